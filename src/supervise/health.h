// The health check of a fail-over start: while Xray runs a main node with
// backups, every health_interval seconds a real request (the latency test's
// URL and timing) goes through the running core to the active node, over a
// loopback SOCKS inbound of that node's own. After health_failures failures
// in a row the exit moves to the next backup that passes a check; while a
// backup is the exit, the first node is checked too (through its own
// inbound, the exit untouched), and once it has passed health_failures
// checks in a row the exit moves back to it. A move is a reload with the
// order changed, under the proxy-control lock, and a diary line.
//
// The checks themselves run without any lock: they wait for the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "config/config.h"
#include "core/engine/engine.h"
#include "core/xray/manager.h"
#include "core/xray/realdelay.h"
#include "supervise/clock.h"

namespace vostrel::supervise {

// The deadline of one check's requests: the real latency test's.
inline constexpr std::chrono::milliseconds kHealthTimeout = xray::kLatencyTimeout;
// How often a checker that is off looks at health_interval again.
inline constexpr std::chrono::seconds kHealthIdle{5};

// Whether each member (by its index in the start's order) answers now.
using HealthProbeFn = std::function<std::vector<bool>(std::span<const size_t> members)>;

// A move of the exit from member `from` to member `to`.
struct HealthSwitch {
  size_t from = 0;
  size_t to = 0;
  bool back = false;  // to the first member, which has passed its checks again
  int failures = 0;   // the failures of `from` in a row that caused a fail-over
  bool operator==(const HealthSwitch&) const = default;
};

// The switching rules alone: no time, no core, no thread.
class FailoverRule {
 public:
  // One round with member `active` of `members` as the exit and `threshold`
  // (health_failures) as both the failures that move it away and the passes
  // in a row that bring it back to the first member.
  std::optional<HealthSwitch> round(size_t members, size_t active, int threshold, const HealthProbeFn& probe);
  // Counters from zero (a new start).
  void reset() { *this = FailoverRule{}; }

  int failures() const { return failures_; }
  bool lastOK() const { return lastOK_; }
  // The last round reached the threshold and no backup passed.
  bool noBackup() const { return noBackup_; }

 private:
  int failures_ = 0;     // of the active member, in a row
  int firstPasses_ = 0;  // of the first member while a backup is the exit
  bool lastOK_ = false;
  bool noBackup_ = false;
};

// What the checker works on; the Xray manager in the service, stand-ins in tests.
struct HealthDeps {
  const config::Config* settings = nullptr;
  const engine::Engines* engines = nullptr;  // for the proxy-control lock
  std::function<std::optional<xray::HealthView>()> view;
  std::function<Status(size_t member)> switchTo;  // called under the proxy-control lock
  // Whether each port's inbound carries a request of `url` within `timeout`.
  std::function<std::vector<bool>(std::span<const int> ports, const config::LatencyURL& url,
                                  std::chrono::milliseconds timeout)>
      probe;
};

// The service's check: whether a request of `url` through each port's SOCKS
// inbound gets its status line within `timeout` (the latency test's request).
std::vector<bool> probeThroughSocks(std::span<const int> ports, const config::LatencyURL& url,
                                    std::chrono::milliseconds timeout);

// The deps for the service's Xray manager, checked with probeThroughSocks.
HealthDeps xrayHealthDeps(const config::Config& settings, const engine::Engines& engines, xray::Manager& xray);

// Locking: mu_ guards the report only; it is never held across a check or
// a switch. The control lock is taken only for a switch.
class HealthChecker {
 public:
  explicit HealthChecker(HealthDeps deps) : d_(std::move(deps)) {}

  // One round at wall time `now`: nothing while no watched start runs.
  void tick(timefmt::TimePoint now);
  // A round every health_interval seconds (read afresh after each), until `stop`.
  void run(Clock& clock, std::stop_token stop);

  // The state of the check while a watched start runs and health_interval
  // is not 0 (the active node alone before the start's first round).
  std::optional<engine::HealthReport> report() const;

 private:
  HealthDeps d_;
  FailoverRule rule_;
  uint64_t start_ = 0;  // the start the counters belong to
  mutable Mutex mu_;
  std::optional<engine::HealthReport> report_ GUARDED_BY(mu_);
  uint64_t reportStart_ GUARDED_BY(mu_) = 0;
};

}  // namespace vostrel::supervise
