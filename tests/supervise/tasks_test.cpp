#include "supervise/tasks.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <thread>

#include "config/config.h"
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

// Virtual time: every sleep moves it on at once. `budget` sleeps are granted,
// then the sleeper is told to stop, which ends the task under test.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(timefmt::TimePoint start, int budget) : now_(start), budget_(budget) {}
  timefmt::TimePoint now() override { return now_; }
  bool sleep(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (stop.stop_requested() || budget_-- <= 0) return false;
    now_ += std::chrono::duration_cast<timefmt::Clock::duration>(d);
    if (onSleep) onSleep();
    return true;
  }
  std::function<void()> onSleep;

 private:
  timefmt::TimePoint now_;
  int budget_;
};

struct FakeEngine {
  bool expected = true;
  bool running = true;
  bool failReload = false;
  std::vector<timefmt::TimePoint> reloads;
  Engine view(const std::string& name, Clock* clock) {
    return Engine{name, [this] { return expected; }, [this] { return running; },
                  [this, clock]() -> Status {
                    reloads.push_back(clock != nullptr ? clock->now() : timefmt::TimePoint{});
                    if (failReload) return Fail("boom");
                    return {};
                  }};
  }
};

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
  FakeEngine xray, other;
  xray.running = false;
  other.expected = false;  // stopped by the user: left alone
  other.running = false;
  const auto start = local(0, 0);
  Watchdog w({xray.view("xray", nullptr), other.view("singbox", nullptr)}, start);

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

  Watchdog w({xrayEngine(m)}, local(0, 0));
  w.tick(local(0, 1));
  auto s = m.Status();
  EXPECT_TRUE(s.Running);
  EXPECT_NE(s.PID, first);

  // Stopped by the user: the watchdog leaves it stopped.
  ASSERT_TRUE(m.Stop().has_value());
  w.tick(local(0, 2));
  EXPECT_FALSE(m.Status().Running);
}

TEST(Watchdog, RunStopsAtOnceOnShutdown) {
  FakeEngine e;
  Watchdog w({e.view("xray", nullptr)}, timefmt::Clock::now());
  std::jthread t([&](std::stop_token stop) { w.run(systemClock(), stop); });
  t.request_stop();
  t.join();  // would hang for a minute without a prompt wake-up
  EXPECT_TRUE(e.reloads.empty());
}

TEST(RestartScheduler, IntervalAndChangedTime) {
  config::Config c;
  config::ApplyDefaults(c);
  c.RestartMode = "interval";
  c.RestartIntervalHours = 0;  // missing: every 24 hours
  {
    FakeClock clock(local(2, 0), 48 * 2 + 1);
    FakeEngine running, stopped;
    stopped.running = false;
    runRestartScheduler(c, {running.view("xray", &clock), stopped.view("hysteria", &clock)}, clock, {});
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
    FakeEngine e;
    clock.onSleep = [&] {
      WriterLock lk(c.mutex());
      c.RestartTime = "06:00";
    };
    runRestartScheduler(c, {e.view("xray", &clock)}, clock, {});
    ASSERT_FALSE(e.reloads.empty());
    EXPECT_EQ(e.reloads[0], local(6, 0));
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
          calls.push_back({clock.now(), targets, s.GFWList ? s.GFWList->at(0) : ""});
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
  EXPECT_GT(clock.now(), local(2, 0, 2));  // time did pass: the loop ran
}

}  // namespace
}  // namespace vostrel::supervise
