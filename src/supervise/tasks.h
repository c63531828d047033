// The three background tasks that keep the proxy healthy without the user:
// the watchdog revives an engine whose process died on its own, the restart
// scheduler restarts running engines on a schedule, and the rule-update
// scheduler downloads the selected rule lists on a schedule.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "supervise/clock.h"

namespace vostrel::config {
class Config;
struct RuleSources;
}  // namespace vostrel::config
namespace vostrel::engine {
class Engines;
}

namespace vostrel::supervise {

inline constexpr std::chrono::seconds kWatchdogTick{60};
inline constexpr std::chrono::hours kWatchdogWindow{24};
inline constexpr int kMaxRevivals = 10;

// Counts successful revivals per engine in a fixed 24-hour window that starts
// when the watchdog does. The window and the ticks are monotonic time, so
// setting the wall clock neither resets nor stretches them. Used by one
// thread only; the engines outlive it.
class Watchdog {
 public:
  Watchdog(const engine::Engines& engines, Clock::Mono start);
  // One check of every engine, in order.
  void tick(Clock::Mono now);
  // A check at every whole minute after `start` (the first a minute after
  // it), however long a check took, until `stop`.
  void run(Clock& clock, std::stop_token stop);

 private:
  const engine::Engines& engines_;
  std::map<std::string, int, std::less<>> revived_;
  const Clock::Mono start_;
  Clock::Mono windowStart_;
};

// Reloads every running engine at the time the restart settings give, until `stop`.
void runRestartScheduler(const config::Config& settings, const engine::Engines& engines, Clock& clock,
                         std::stop_token stop);

// Updates `targets` (in order) from `sources`: the rule-list updater's
// scheduled run, which logs its start and every result.
using RuleUpdateFn = std::function<void(const std::vector<std::string>& targets, const config::RuleSources& sources)>;

// The six update targets, in the order they are updated.
inline constexpr const char* kUpdateTargets[] = {"gfwlist", "chnlist", "chnroute", "chnroute6", "geoip", "geosite"};

// Runs `update` on the flagged targets at the time the rule-update settings
// give, until `stop`.
void runRuleUpdateScheduler(const config::Config& settings, RuleUpdateFn update, Clock& clock, std::stop_token stop);

}  // namespace vostrel::supervise
