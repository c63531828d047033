#include "supervise/tasks.h"

#include <fmt/format.h>

#include <tuple>

#include "base/log.h"
#include "config/config.h"
#include "core/engine/engine.h"
#include "core/engine/ready.h"
#include "diary/diary.h"
#include "supervise/schedule.h"

namespace vostrel::supervise {

// ---- watchdog ------------------------------------------------------------------------------

Watchdog::Watchdog(const engine::Engines& engines, Clock::Mono start)
    : engines_(engines), start_(start), windowStart_(start) {}

void Watchdog::tick(Clock::Mono now) {
  if (now - windowStart_ > kWatchdogWindow) {
    revived_.clear();
    windowStart_ = now;
  }
  for (engine::Engine* e : engines_.all()) {
    // Held from the check to the reload: a start or stop through the API
    // meanwhile would otherwise be undone by this revival.
    MutexLock control(engines_.control());
    if (!e->Expected() || e->Running()) continue;
    const std::string name(e->Name());
    int& count = revived_[name];
    if (count >= kMaxRevivals) {
      log::printf("看门狗：{} 当日重启次数达上限，跳过", name);
      continue;
    }
    log::printf("看门狗：{} 进程异常退出，正在重启……", name);
    diary::DiaryEvent(diary::kState, "看门狗检测到 " + name + " 异常退出，正在重启");
    if (auto st = e->Reload(); !st) {
      // A core's own lines come on one line: the log and the diary are read line by line.
      const std::string why = engine::oneLine(st.error().message());
      if (Is(st.error(), engine::kCoreRefused)) {
        // Not started and no longer expected: the next check leaves it, and
        // the refusal uses none of the day's revivals.
        log::printf("看门狗：{} 的配置被核心拒绝，不再重启: {}", name, why);
        diary::DiaryEvent(diary::kState, "看门狗未重启 " + name + "（配置被核心拒绝）: " + why);
        continue;
      }
      log::printf("看门狗：{} 重启失败: {}", name, why);
      diary::DiaryEvent(diary::kState, "看门狗重启 " + name + " 失败: " + why);
      continue;
    }
    ++count;
    diary::DiaryEvent(diary::kState, "看门狗已重启 " + name);
  }
}

void Watchdog::run(Clock& clock, std::stop_token stop) {
  // Fixed instants start + k·tick: a slow check (a reload waits up to 5 s
  // for the old core) does not push the later ones back; instants missed
  // altogether are skipped, not made up.
  Clock::Mono next = start_ + kWatchdogTick;
  while (clock.sleepUntil(next, stop)) {
    tick(clock.monoNow());
    const Clock::Mono now = clock.monoNow();
    next += kWatchdogTick;
    // Duration division drops the fraction, so this lands on the first instant after `now` that is
    // still a whole number of ticks from the start. With `next` at 120 s and `now` at 250 s, 130 /
    // 60 + 1 = 3 ticks, which gives 300 s. When both are equal, it moves on by one tick.
    if (next <= now) next += ((now - next) / kWatchdogTick + 1) * kWatchdogTick;
  }
}

// ---- scheduled restart ---------------------------------------------------------------------

namespace {

struct RestartSettings {
  std::string mode;
  std::string time;
  int32_t weekday = 0;
  int32_t hours = 0;
  bool operator==(const RestartSettings&) const = default;
};

RestartSettings readRestart(const config::Config& c) {
  ReaderLock lk(c.mutex());
  return {c.RestartMode, c.RestartTime, c.RestartWeekday, c.RestartIntervalHours};
}

// What a change of which ends a pending rule-update wait.
struct UpdateSettings {
  std::string mode;
  std::string time;
  int32_t weekday = 0;
  int32_t hours = 0;
  std::vector<bool> flags;  // in the order of kUpdateTargets
  bool operator==(const UpdateSettings&) const = default;
};

UpdateSettings readUpdate(const config::Config& c) {
  ReaderLock lk(c.mutex());
  const config::RuleUpdate& u = c.Update;
  UpdateSettings s{u.Mode, u.Time, u.WeekDay, u.IntervalHours, {}};
  for (const char* name : kUpdateTargets) {
    bool on = false;
    if (u.Flags) {
      auto it = u.Flags->find(name);
      on = it != u.Flags->end() && it->second;
    }
    s.flags.push_back(on);
  }
  return s;
}

}  // namespace

void runRestartScheduler(const config::Config& settings, const engine::Engines& engines, Clock& clock,
                         std::stop_token stop) {
  while (!stop.stop_requested()) {
    RestartSettings s = readRestart(settings);
    auto period = periodFor(s.mode, s.time, s.weekday, s.hours, clock.wallNow());
    if (!period) {
      if (!clock.sleep(kSlice, stop)) return;
      continue;
    }
    WaitEnd end = sleepSchedule(
        clock, stop, *period, [&] { return readRestart(settings) == s; }, isTimeOfDay(s.mode));
    if (end == WaitEnd::Stopped) return;
    if (end == WaitEnd::Changed) continue;
    log::line("定时重启：重启运行中的代理引擎");
    diary::DiaryEvent(diary::kState, "定时重启：重启运行中的代理引擎");
    MutexLock control(engines.control());
    for (engine::Engine* e : engines.all()) {
      if (!e->Running()) continue;
      // A refused configuration leaves the core running; the engine has
      // logged the core's words and written them to the diary.
      if (auto st = e->Reload(); !st) log::printf("定时重启：{} 重启失败: {}", e->Name(), engine::oneLine(st.error().message()));
    }
  }
}

void runRuleUpdateScheduler(const config::Config& settings, RuleUpdateFn update, Clock& clock, std::stop_token stop) {
  while (!stop.stop_requested()) {
    UpdateSettings s = readUpdate(settings);
    auto period = periodFor(s.mode, s.time, s.weekday, s.hours, clock.wallNow());
    if (!period) {
      if (!clock.sleep(kSlice, stop)) return;
      continue;
    }
    WaitEnd end = sleepSchedule(
        clock, stop, *period, [&] { return readUpdate(settings) == s; }, isTimeOfDay(s.mode));
    if (end == WaitEnd::Stopped) return;
    if (end == WaitEnd::Changed) continue;

    std::vector<std::string> targets;
    for (size_t i = 0; i < std::size(kUpdateTargets); ++i) {
      if (s.flags[i]) targets.emplace_back(kUpdateTargets[i]);
    }
    if (targets.empty()) {
      if (!clock.sleep(kSlice, stop)) return;
      continue;
    }
    config::RuleSources sources;
    {
      ReaderLock lk(settings.mutex());
      sources = settings.Sources;
    }
    update(targets, sources);
  }
}

}  // namespace vostrel::supervise
