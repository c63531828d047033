#include "supervise/tasks.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <thread>

#include "config/config.h"
#include "core/engine/engine.h"
#include "core/xray/manager.h"
#include "diary/diary.h"
#include "supervise/schedule.h"
#include "support/cores.h"
#include "support/daemon.h"

namespace vostrel::supervise {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::waitFor;

// Local wall-clock time on 2026-12-14 (a Monday) plus `days`.
timefmt::TimePoint local(int hour, int minute, int days = 0) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14 + days;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return timefmt::Clock::from_time_t(std::mktime(&tm));
}

// Virtual time: every sleep moves both clocks on at once. `budget` sleeps are
// granted, then the sleeper is told to stop, which ends the task under test.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(timefmt::TimePoint wall, int budget) : wall_(wall), budget_(budget) {}
  timefmt::TimePoint wallNow() override { return wall_; }
  Mono monoNow() override { return mono_; }
  bool sleepUntil(Mono deadline, std::stop_token stop) override {
    if (stop.stop_requested() || budget_-- <= 0) return false;
    if (deadline > mono_) {
      wall_ += std::chrono::duration_cast<timefmt::Clock::duration>(deadline - mono_);
      mono_ = deadline;
    }
    if (onSleep) onSleep();
    return true;
  }
  // Sets the wall clock, as NTP does on a router that booted in 1970.
  void jumpWall(timefmt::TimePoint to) { wall_ = to; }
  // Time passes without a sleep (a slow check).
  void pass(std::chrono::nanoseconds d) {
    mono_ += std::chrono::duration_cast<Mono::duration>(d);
    wall_ += std::chrono::duration_cast<timefmt::Clock::duration>(d);
  }
  std::function<void()> onSleep;

 private:
  timefmt::TimePoint wall_;
  Mono mono_{std::chrono::hours(1000)};
  int budget_;
};

// An engine seen through the face, steered by the test.
class FakeEngine final : public engine::Engine {
 public:
  FakeEngine(std::string name, Clock* clock) : name_(std::move(name)), clock_(clock) {}
  bool expected = true;
  bool running = true;
  bool failReload = false;
  std::vector<timefmt::TimePoint> reloads;  // wall time of each reload
  std::vector<Clock::Mono> reloadsMono;

  std::string_view Name() const override { return name_; }
  vostrel::Status Start(const engine::StartInputs&) override { return {}; }
  vostrel::Status Stop() override { return {}; }
  vostrel::Status Reload() override {
    reloads.push_back(clock_ != nullptr ? clock_->wallNow() : timefmt::TimePoint{});
    reloadsMono.push_back(clock_ != nullptr ? clock_->monoNow() : Clock::Mono{});
    if (onReload) onReload();
    if (failReload) return Fail("boom");
    return {};
  }
  std::function<void()> onReload;
  bool Expected() const override { return expected; }
  bool Running() const override { return running; }
  engine::EngineStatus Status() override { return {}; }
  std::vector<std::string> Logs(int) const override { return {}; }
  const ErrorKind& NotRunning() const override { return kNotRunning; }

 private:
  static inline const ErrorKind kNotRunning{"代理未在运行"};
  std::string name_;
  Clock* clock_;
};

const Clock::Mono kMono0{std::chrono::hours(1000)};

TEST(Schedule, WaitComputations) {
  const auto mon0200 = local(2, 0);
  EXPECT_EQ(durationUntil("03:00", mon0200), 1h);
  EXPECT_EQ(durationUntil("2:00", mon0200), 24h);  // not later than now: tomorrow
  EXPECT_EQ(durationUntil("7:05", mon0200), 5h + 5min);
  for (const char* bad : {"25:00", "12:60", "x", "", "3"}) {
    EXPECT_EQ(durationUntil(bad, mon0200), 22h) << bad;  // 00:00 tomorrow
  }
  EXPECT_EQ(durationUntilWeekday("03:00", 1, mon0200), 1h);
  EXPECT_EQ(durationUntilWeekday("03:00", 1, local(5, 0)), 24h * 6 + 22h);
  EXPECT_EQ(durationUntilWeekday("03:00", 2, mon0200), 25h);
  EXPECT_EQ(durationUntilWeekday("03:00", 9, mon0200), durationUntilWeekday("03:00", 0, mon0200));

  EXPECT_EQ(periodFor("interval", "", 0, 0, mon0200), Duration(24h));
  EXPECT_EQ(periodFor("interval", "", 0, 25, mon0200), Duration(24h));
  EXPECT_EQ(periodFor("interval", "", 0, 3, mon0200), Duration(3h));
  EXPECT_EQ(periodFor("daily", "04:30", 0, 0, mon0200), Duration(2h + 30min));
  EXPECT_EQ(periodFor("off", "04:30", 0, 0, mon0200), std::nullopt);
  EXPECT_EQ(periodFor("", "04:30", 0, 0, mon0200), std::nullopt);
}

TEST(Watchdog, RevivesUpToTenTimesAWindow) {
  TempDir dir;
  diary::Diary d(dir.file("diary.log"));
  diary::SetProcessDiary(&d);
  FakeEngine xray("xray", nullptr), other("singbox", nullptr);
  xray.running = false;
  other.expected = false;  // stopped by the user: left alone
  other.running = false;
  const auto start = kMono0;
  const engine::Engines engines({&xray, &other});
  Watchdog w(engines, start);

  xray.failReload = true;  // a failed reload does not count
  w.tick(start + 1min);
  xray.failReload = false;
  for (int i = 0; i < 12; ++i) w.tick(start + 2min + i * 1min);
  EXPECT_EQ(xray.reloads.size(), 11u);  // one failure, then ten successes, then skipped
  EXPECT_TRUE(other.reloads.empty());

  w.tick(start + 23h);  // still the same window
  EXPECT_EQ(xray.reloads.size(), 11u);
  w.tick(start + 24h + 1min);  // a new window
  EXPECT_EQ(xray.reloads.size(), 12u);

  auto lines = d.Read(0);
  diary::SetProcessDiary(nullptr);
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("看门狗检测到 xray 异常退出，正在重启"));
  EXPECT_TRUE(has("看门狗重启 xray 失败: boom"));
  EXPECT_TRUE(has("看门狗已重启 xray"));
}

TEST(Watchdog, RevivesAKilledCoreThroughItsManager) {
  TempDir dir;
  testing::installFakeCore(dir.path());
  xray::Manager m(dir.path(), 1080, 1081, "");
  xray::BuildOptions o;
  o.Primary.ID = "n1";
  o.Primary.Name = "main";
  o.Primary.Protocol = "vless";
  o.Primary.Address = "127.0.0.1";
  o.Primary.Port = 443;
  o.Primary.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  o.SocksPort = 20001;
  o.HTTPPort = 20002;
  o.XrayExtra = config::XrayExtra{};
  ASSERT_TRUE(m.Start(o).has_value());
  pid_t first = m.Status().PID;
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return !m.Status().Running; }, 10s));
  EXPECT_TRUE(m.Expected());

  const engine::Engines engines({&m});
  Watchdog w(engines, kMono0);
  w.tick(kMono0 + 1min);
  auto s = m.Status();
  EXPECT_TRUE(s.Running);
  EXPECT_NE(s.PID, first);

  // Stopped by the user: the watchdog leaves it stopped.
  ASSERT_TRUE(m.Stop().has_value());
  w.tick(kMono0 + 2min);
  EXPECT_FALSE(m.Status().Running);
}

xray::BuildOptions xrayOptions() {
  xray::BuildOptions o;
  o.Primary.ID = "n1";
  o.Primary.Name = "main";
  o.Primary.Protocol = "vless";
  o.Primary.Address = "127.0.0.1";
  o.Primary.Port = 443;
  o.Primary.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  o.SocksPort = 20001;
  o.HTTPPort = 20002;
  o.XrayExtra = config::XrayExtra{};
  return o;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A dead core whose configuration its own check now refuses: the revival
// does not start it, says why in the log and the diary, uses none of the
// day's revivals and is not tried again at the next check.
TEST(Watchdog, RefusedConfigurationIsNotRevived) {
  TempDir dir;
  diary::Diary d(dir.file("diary.log"));
  diary::SetProcessDiary(&d);
  testing::installFakeCore(dir.path());
  xray::Manager m(dir.path(), 1080, 1081, "");
  ASSERT_TRUE(m.Start(xrayOptions()).has_value());
  ASSERT_EQ(::kill(m.Status().PID, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return !m.Running(); }, 10s));
  testing::setFake(dir.path(), "check", "refuse");

  const engine::Engines engines({&m});
  Watchdog w(engines, kMono0);
  ::testing::internal::CaptureStderr();
  w.tick(kMono0 + 1min);
  w.tick(kMono0 + 2min);
  const std::string err = ::testing::internal::GetCapturedStderr();
  auto lines = d.Read(0);
  diary::SetProcessDiary(nullptr);
  EXPECT_FALSE(m.Running());
  EXPECT_FALSE(m.Expected());
  auto ring = m.Logs(0);
  EXPECT_EQ(std::count_if(ring.begin(), ring.end(), [](const std::string& l) { return l.find("已启动") != std::string::npos; }),
            1);  // the first start only
  EXPECT_NE(err.find("看门狗：xray 的配置被核心拒绝，不再重启: 核心拒绝新配置: "), std::string::npos) << err;
  size_t attempts = 0;
  for (size_t at = err.find("正在重启"); at != std::string::npos; at = err.find("正在重启", at + 1)) ++attempts;
  EXPECT_EQ(attempts, 1u) << err;
  EXPECT_TRUE(hasLine(lines, "看门狗未重启 xray（配置被核心拒绝）: 核心拒绝新配置: "));
  EXPECT_TRUE(hasLine(lines, "unknown field \"bogus\""));
  EXPECT_FALSE(hasLine(lines, "看门狗已重启 xray"));
}

// The scheduled restart of a running core whose new file is refused leaves
// the core running as it was; once accepted, the restart replaces it.
TEST(RestartScheduler, RefusedConfigurationLeavesTheCoreRunning) {
  TempDir dir;
  diary::Diary d(dir.file("diary.log"));
  diary::SetProcessDiary(&d);
  testing::installFakeCore(dir.path());
  xray::Manager m(dir.path(), 1080, 1081, "");
  ASSERT_TRUE(m.Start(xrayOptions()).has_value());
  const pid_t first = m.Status().PID;
  testing::setFake(dir.path(), "check", "refuse");
  config::Config c;
  config::ApplyDefaults(c);
  c.RestartMode = "interval";
  c.RestartIntervalHours = 1;
  {
    FakeClock clock(local(2, 0), 2);  // two half-hour slices: one restart
    runRestartScheduler(c, engine::Engines({&m}), clock, {});
  }
  EXPECT_TRUE(m.Running());
  EXPECT_TRUE(m.Expected());
  EXPECT_EQ(m.Status().PID, first);
  EXPECT_TRUE(testing::processAlive(first));
  auto lines = d.Read(0);
  EXPECT_TRUE(hasLine(lines, "定时重启：重启运行中的代理引擎"));
  EXPECT_TRUE(hasLine(lines, "xray 核心拒绝新配置: "));

  std::filesystem::remove(dir.path() + "/fake/check");
  {
    FakeClock clock(local(2, 0), 2);
    runRestartScheduler(c, engine::Engines({&m}), clock, {});
  }
  diary::SetProcessDiary(nullptr);
  EXPECT_TRUE(m.Running());
  EXPECT_NE(m.Status().PID, first);
}

TEST(Watchdog, RunStopsAtOnceOnShutdown) {
  FakeEngine e("xray", nullptr);
  const engine::Engines engines({&e});
  Watchdog w(engines, systemClock().monoNow());
  std::jthread t([&](std::stop_token stop) { w.run(systemClock(), stop); });
  const auto begin = std::chrono::steady_clock::now();
  t.request_stop();
  t.join();  // would hang for a minute without a prompt wake-up
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_TRUE(e.reloads.empty());
}

// The schedulers on the real clock, waiting for a time hours away (and with
// nothing scheduled at all), end as soon as they are asked to.
TEST(Schedulers, StopPromptlyOnShutdown) {
  for (const char* mode : {"daily", ""}) {
    SCOPED_TRACE(mode);
    config::Config c;
    config::ApplyDefaults(c);
    c.RestartMode = mode;
    c.Update.Mode = mode;
    FakeEngine e("xray", nullptr);
    const engine::Engines engines({&e});
    std::jthread restarter([&](std::stop_token stop) { runRestartScheduler(c, engines, systemClock(), stop); });
    std::jthread updater([&](std::stop_token stop) {
      runRuleUpdateScheduler(c, [](const std::vector<std::string>&, const config::RuleSources&) {}, systemClock(),
                             stop);
    });
    const auto begin = std::chrono::steady_clock::now();
    restarter.request_stop();
    updater.request_stop();
    restarter.join();
    updater.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_TRUE(e.reloads.empty());
  }
}

// A router without a real-time clock boots in 1970 and jumps years ahead
// when NTP answers: the watchdog's ticks and its 24-hour window follow the
// monotonic clock, so the jump neither resets nor stretches the window, and
// a slow check does not push the later ticks back.
TEST(Watchdog, MonotonicTicksAndWindowThroughAWallClockJump) {
  FakeClock clock(timefmt::Clock::from_time_t(300), 24 * 60 + 5);  // 1970-01-01 00:05 UTC
  FakeEngine dead("xray", &clock);
  dead.running = false;  // every revival "fails" to stay up: the watchdog tries on each tick
  int sleeps = 0;
  clock.onSleep = [&] {
    if (++sleeps == 30) clock.jumpWall(local(12, 0));  // NTP: 2026
  };
  const engine::Engines engines({&dead});
  Watchdog w(engines, clock.monoNow());
  w.run(clock, {});

  // Ten revivals in the first window, none until 24 hours of monotonic time
  // have passed, then the new window's.
  ASSERT_EQ(dead.reloadsMono.size(), 15u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(dead.reloadsMono[i], kMono0 + (i + 1) * 1min) << i;
  EXPECT_EQ(dead.reloadsMono[10], kMono0 + 24h + 1min);
  EXPECT_EQ(dead.reloadsMono[14], kMono0 + 24h + 5min);
}

TEST(Watchdog, SlowChecksKeepTheFixedInstants) {
  FakeClock clock(local(0, 0), 4);
  FakeEngine slow("xray", &clock);
  slow.running = false;
  slow.onReload = [&] { clock.pass(slow.reloadsMono.size() == 2 ? 150s : 5s); };  // the second overruns two instants
  const engine::Engines engines({&slow});
  Watchdog w(engines, clock.monoNow());
  w.run(clock, {});
  // 60 s, 120 s; the instants at 180 s and 240 s passed during the slow
  // check and are skipped, not made up: then 300 s and 360 s.
  EXPECT_EQ(slow.reloadsMono, (std::vector<Clock::Mono>{kMono0 + 60s, kMono0 + 120s, kMono0 + 300s, kMono0 + 360s}));
}

TEST(RestartScheduler, IntervalAndChangedTime) {
  config::Config c;
  config::ApplyDefaults(c);
  c.RestartMode = "interval";
  c.RestartIntervalHours = 0;  // missing: every 24 hours
  {
    FakeClock clock(local(2, 0), 48 * 2 + 1);
    FakeEngine running("xray", &clock), stopped("hysteria", &clock);
    stopped.running = false;
    runRestartScheduler(c, engine::Engines({&running, &stopped}), clock, {});
    ASSERT_EQ(running.reloads.size(), 2u);
    EXPECT_EQ(running.reloads[0], local(2, 0, 1));
    EXPECT_EQ(running.reloads[1], local(2, 0, 2));
    EXPECT_TRUE(stopped.reloads.empty());
  }
  {
    // A daily wait for 05:00 started at 02:00; at 02:30 the time becomes 06:00.
    c.RestartMode = "daily";
    c.RestartTime = "05:00";
    FakeClock clock(local(2, 0), 10);
    FakeEngine e("xray", &clock);
    clock.onSleep = [&] {
      WriterLock lk(c.mutex());
      c.RestartTime = "06:00";
    };
    runRestartScheduler(c, engine::Engines({&e}), clock, {});
    ASSERT_FALSE(e.reloads.empty());
    EXPECT_EQ(e.reloads[0], local(6, 0));
  }
}

// A daily time is a wall-clock time: when the clock is set meanwhile, the
// wait is computed anew. An interval is monotonic time and ignores the jump.
TEST(RestartScheduler, WallClockJumps) {
  config::Config c;
  config::ApplyDefaults(c);
  c.RestartMode = "daily";
  c.RestartTime = "04:00";
  {
    std::tm boot{};
    boot.tm_year = 70;
    boot.tm_mday = 1;
    boot.tm_min = 5;
    boot.tm_isdst = -1;
    FakeClock clock(timefmt::Clock::from_time_t(std::mktime(&boot)), 20);  // 00:05 local, 1970
    FakeEngine e("xray", &clock);
    int sleeps = 0;
    clock.onSleep = [&] {
      if (++sleeps == 1) clock.jumpWall(local(2, 0));  // NTP, thirty minutes in
    };
    runRestartScheduler(c, engine::Engines({&e}), clock, {});
    ASSERT_FALSE(e.reloads.empty());
    EXPECT_EQ(e.reloads[0], local(4, 0));  // not 3 h 55 min after boot, which would be 05:25
  }
  {
    c.RestartMode = "interval";
    c.RestartIntervalHours = 3;
    FakeClock clock(local(2, 0), 13);  // two intervals of six slices, and one more
    FakeEngine e("xray", &clock);
    int sleeps = 0;
    clock.onSleep = [&] {
      if (++sleeps == 2) clock.jumpWall(local(2, 0, -3650));  // set back ten years
    };
    runRestartScheduler(c, engine::Engines({&e}), clock, {});
    ASSERT_EQ(e.reloadsMono.size(), 2u);
    EXPECT_EQ(e.reloadsMono[0], kMono0 + 3h);
    EXPECT_EQ(e.reloadsMono[1], kMono0 + 6h);
  }
}

TEST(RuleUpdateScheduler, WeeklyTargetsAndNoTargets) {
  config::Config c;
  config::ApplyDefaults(c);
  c.Update.Mode = "weekly";
  c.Update.WeekDay = 1;
  c.Update.Time = "03:00";
  c.Update.Flags = config::UpdateFlags{{"gfwlist", true}, {"chnlist", false}, {"geosite", true}, {"geoip", false},
                                       {"chnroute", false}, {"chnroute6", false}};
  c.Sources.GFWList = std::vector<std::string>{"http://127.0.0.1:1/gfw"};

  struct Call {
    timefmt::TimePoint at;
    std::vector<std::string> targets;
    std::string gfwSource;
  };
  for (int startHour : {2, 5}) {
    FakeClock clock(local(startHour, 0), 400);  // a week of 30-minute slices
    std::vector<Call> calls;
    runRuleUpdateScheduler(
        c,
        [&](const std::vector<std::string>& targets, const config::RuleSources& s) {
          calls.push_back({clock.wallNow(), targets, s.GFWList ? s.GFWList->at(0) : ""});
        },
        clock, {});
    ASSERT_FALSE(calls.empty()) << startHour;
    // Monday 02:00 → that day at 03:00; Monday 05:00 → the next Monday.
    EXPECT_EQ(calls[0].at, startHour == 2 ? local(3, 0) : local(3, 0, 7)) << startHour;
    EXPECT_EQ(calls[0].targets, (std::vector<std::string>{"gfwlist", "geosite"}));
    EXPECT_EQ(calls[0].gfwSource, "http://127.0.0.1:1/gfw");
  }

  for (auto& [name, on] : *c.Update.Flags) on = false;
  c.Update.Mode = "interval";
  c.Update.IntervalHours = 1;
  FakeClock clock(local(2, 0), 200);
  int calls = 0;
  runRuleUpdateScheduler(
      c,
      [&](const std::vector<std::string>&, const config::RuleSources&) { ++calls; },
      clock, {});
  EXPECT_EQ(calls, 0);
  EXPECT_GT(clock.wallNow(), local(2, 0, 2));  // time did pass: the loop ran
}

}  // namespace
}  // namespace vostrel::supervise
