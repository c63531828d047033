/*
 * Moves the exit of a fail-over start between its members according to live probes. In the loop,
 * run sleeps for the configured interval and calls tick, which takes a view of the running start,
 * lets FailoverRule::round decide through a probe callback, and carries out a decision under the
 * control lock once a second view agrees with the first. The rule's counters and start_ are used
 * without a lock, so ticks must not overlap; the report alone is guarded and may be read from
 * other threads.
 */
#include "supervise/health.h"

#include <fmt/format.h>

#include "base/log.h"
#include "core/engine/ready.h"
#include "core/xray/realdelay.h"
#include "diary/diary.h"

namespace vostrel::supervise {

// ---- the rule --------------------------------------------------------------------------------

std::optional<HealthSwitch> FailoverRule::round(size_t members, size_t active, int threshold,
                                                const HealthProbeFn& probe) {
  noBackup_ = false;
  if (members == 0 || active >= members) return std::nullopt;
  threshold = std::max(threshold, 1);
  // Answers come back by position: slot 0 is the active member, slot 1 the first member, asked
  // only while a backup is the exit.
  std::vector<size_t> ask{active};
  if (active != 0) ask.push_back(0);
  std::vector<bool> ok = probe(ask);
  // A probe that answers for fewer members than asked counts the rest as failed, which also keeps
  // the indexing below in range.
  ok.resize(ask.size(), false);
  lastOK_ = ok[0];
  failures_ = ok[0] ? 0 : failures_ + 1;
  firstPasses_ = active != 0 && ok[1] ? firstPasses_ + 1 : 0;

  // Tested before the failures, so a recovered first member wins even when the active backup fails
  // in the same round.
  if (active != 0 && firstPasses_ >= threshold) {
    failures_ = 0;
    firstPasses_ = 0;
    return HealthSwitch{.from = active, .to = 0, .back = true};
  }
  if (failures_ < threshold) return std::nullopt;
  // The others in order after the active one; the first that passes now.
  std::vector<size_t> candidates;
  // Wraps around the order: with 4 members and member 2 active the candidates are 3, 0, 1. The
  // first member can therefore be chosen here too, without its run of passes.
  for (size_t k = 1; k < members; ++k) candidates.push_back((active + k) % members);
  std::vector<bool> pass = candidates.empty() ? std::vector<bool>{} : probe(candidates);
  pass.resize(candidates.size(), false);
  for (size_t k = 0; k < candidates.size(); ++k) {
    if (!pass[k]) continue;
    HealthSwitch sw{.from = active, .to = candidates[k], .back = false, .failures = failures_};
    failures_ = 0;
    firstPasses_ = 0;
    return sw;
  }
  // failures_ is kept, so the next failed round asks the backups again at once instead of counting
  // up from zero.
  noBackup_ = true;
  return std::nullopt;
}

// ---- the checker -----------------------------------------------------------------------------

HealthDeps xrayHealthDeps(const config::Config& settings, const engine::Engines& engines, xray::Manager& xray) {
  // The deps keep pointers and references to all three arguments, which must outlive every copy of
  // them.
  HealthDeps d;
  d.settings = &settings;
  d.engines = &engines;
  d.view = [&xray] { return xray.Health(); };
  d.switchTo = [&xray](size_t member) { return xray.SwitchMain(member); };
  d.probe = probeThroughSocks;
  return d;
}

std::vector<bool> probeThroughSocks(std::span<const int> ports, const config::LatencyURL& url,
                                    std::chrono::milliseconds timeout) {
  std::vector<bool> ok;
  for (const auto& r : xray::timeThroughSocks(ports, url, timeout)) ok.push_back(r.has_value());
  return ok;
}

namespace {

struct Knobs {
  int32_t interval = 0;
  int32_t failures = config::kDefaultHealthFailures;
  std::string url;
};

// Copies the settings out so that the config lock is released before the slow probes begin.
Knobs knobs(const config::Config& c) {
  ReaderLock lk(c.mutex());
  return {c.HealthInterval, c.HealthFailures, c.LatencyTestURL};
}

}  // namespace

void HealthChecker::tick(timefmt::TimePoint now) {
  auto view = d_.view();
  if (!view || view->members.empty()) {
    MutexLock lk(mu_);
    report_.reset();
    return;
  }
  // Failures counted against an earlier start say nothing about this one's nodes.
  if (view->start != start_) {
    rule_.reset();
    start_ = view->start;
  }
  const Knobs k = knobs(*d_.settings);
  auto url = config::parseLatencyURL(k.url.empty() ? config::kDefaultLatencyURL : std::string_view(k.url));
  // A configured URL that does not parse falls back to the default like an empty one, so the
  // checks go on.
  if (!url) url = config::parseLatencyURL(config::kDefaultLatencyURL);
  const auto& members = view->members;
  HealthProbeFn probe = [&](std::span<const size_t> which) {
    std::vector<int> ports;
    ports.reserve(which.size());
    for (size_t m : which) ports.push_back(members[m].port);
    return d_.probe(ports, *url, kHealthTimeout);
  };
  auto sw = rule_.round(members.size(), view->active, k.failures, probe);
  size_t active = view->active;

  if (sw) {
    // A start or stop through the API meanwhile makes this switch moot.
    MutexLock control(d_.engines->control());
    // The probes ran without the lock, so the indices in sw hold only if the start and its active
    // member are still the same.
    auto again = d_.view();
    if (again && again->start == view->start && again->active == view->active) {
      const std::string& to = members[sw->to].name;
      std::string line = sw->back ? fmt::format("健康检查: 节点 {} 已恢复，切换回 {}", to, to)
                                  : fmt::format("健康检查: 主节点 {} 连续 {} 次失败，切换到 {}",
                                                members[sw->from].name, sw->failures, to);
      log::line(line);
      diary::DiaryEvent(diary::kState, line);
      if (auto st = d_.switchTo(sw->to); !st) {
        const std::string why = fmt::format("健康检查: 切换到 {} 失败: {}", to, engine::oneLine(st.error().message()));
        log::line(why);
        diary::DiaryEvent(diary::kState, why);
      }
      active = sw->to;
    }
  } else if (rule_.noBackup() && rule_.failures() == std::max(k.failures, 1)) {
    // Said once, when the threshold is first reached; later rounds try again quietly.
    const std::string line = fmt::format("健康检查: 主节点 {} 连续 {} 次失败，没有可用的备用节点",
                                         members[active].name, rule_.failures());
    log::line(line);
    diary::DiaryEvent(diary::kState, line);
  }

  MutexLock lk(mu_);
  reportStart_ = view->start;
  report_ = engine::HealthReport{.ActiveNodeID = members[active].id,
                                 .LastCheckAt = timefmt::rfc3339(now),
                                 .LastOK = rule_.lastOK(),
                                 .Failures = rule_.failures()};
}

void HealthChecker::run(Clock& clock, std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Read before the sleep: an interval changed from 3600 to 60 takes effect only after the hour
    // already begun.
    const int32_t interval = knobs(*d_.settings).interval;
    if (interval <= 0) {
      {
        MutexLock lk(mu_);
        report_.reset();
      }
      if (!clock.sleep(kHealthIdle, stop)) return;
      continue;
    }
    if (!clock.sleep(std::chrono::seconds(interval), stop)) return;
    tick(clock.wallNow());
  }
}

std::optional<engine::HealthReport> HealthChecker::report() const {
  if (knobs(*d_.settings).interval <= 0) return std::nullopt;
  auto view = d_.view();
  if (!view || view->active >= view->members.size()) return std::nullopt;
  engine::HealthReport r;
  {
    MutexLock lk(mu_);
    // Before the first round of this start: only which node is the exit.
    if (report_ && reportStart_ == view->start) r = *report_;
  }
  // Taken from the fresh view rather than the stored report, so a switch since the last round
  // shows at once.
  r.ActiveNodeID = view->members[view->active].id;
  return r;
}

}  // namespace vostrel::supervise
