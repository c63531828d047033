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
namespace vostrel::xray {
class Manager;
}

namespace vostrel::supervise {

// How the tasks see one engine manager.
struct Engine {
  std::string name;  // "xray", "hysteria", "singbox", "ssr"
  std::function<bool()> expected;
  std::function<bool()> running;
  std::function<Status()> reload;
};
Engine xrayEngine(xray::Manager& m);

inline constexpr std::chrono::seconds kWatchdogTick{60};
inline constexpr std::chrono::hours kWatchdogWindow{24};
inline constexpr int kMaxRevivals = 10;

// Counts successful revivals per engine in a fixed 24-hour window that starts
// when the watchdog does. Used by one thread only.
class Watchdog {
 public:
  Watchdog(std::vector<Engine> engines, timefmt::TimePoint start);
  // One check of every engine, in order.
  void tick(timefmt::TimePoint now);
  // A check every minute (the first a minute after the start) until `stop`.
  void run(Clock& clock, std::stop_token stop);

 private:
  std::vector<Engine> engines_;
  std::map<std::string, int> revived_;
  timefmt::TimePoint windowStart_;
};

// Reloads every running engine at the time the restart settings give, until `stop`.
void runRestartScheduler(const config::Config& settings, std::vector<Engine> engines, Clock& clock,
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
