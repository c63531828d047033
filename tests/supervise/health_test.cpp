#include "supervise/health.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/engine/engine.h"
#include "diary/diary.h"
#include "support/temp_dir.h"

namespace vostrel::supervise {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// ---- the rule -------------------------------------------------------------------------------

// Each round gives every member's state, '+' answering and '-' not; the
// active member follows the switches. Expected: the switches, each with the
// round (from 0) in which it happened.
struct RuleCase {
  const char* name;
  int threshold;
  std::vector<std::string> rounds;
  std::vector<std::pair<int, HealthSwitch>> switches;
};

TEST(FailoverRule, SequencesOfChecksAndTheirSwitches) {
  const RuleCase cases[] = {
      {"a healthy main node stays", 3, {"++", "++", "++", "++"}, {}},
      {"the threshold of failures in a row moves to the backup", 3, {"-+", "-+", "-+"},
       {{2, {.from = 0, .to = 1, .failures = 3}}}},
      {"a pass breaks the streak", 3, {"-+", "-+", "++", "-+", "-+"}, {}},
      {"one failure is enough with a threshold of 1", 1, {"-+"}, {{0, {.from = 0, .to = 1, .failures = 1}}}},
      {"a failing backup is passed over", 2, {"--+", "--+"}, {{1, {.from = 0, .to = 2, .failures = 2}}}},
      {"no backup answers: stay, and move once one does", 2, {"--", "--", "--", "-+"},
       {{3, {.from = 0, .to = 1, .failures = 4}}}},
      {"back to the first node after the threshold of passes in a row", 2, {"-+", "-+", "-+", "++", "++"},
       {{1, {.from = 0, .to = 1, .failures = 2}}, {4, {.from = 1, .to = 0, .back = true}}}},
      {"a failure of the first node starts its passes again", 2, {"-+", "-+", "++", "-+", "++", "++"},
       {{1, {.from = 0, .to = 1, .failures = 2}}, {5, {.from = 1, .to = 0, .back = true}}}},
      {"a failing backup moves on to the next", 2, {"-++", "-++", "--+", "--+"},
       {{1, {.from = 0, .to = 1, .failures = 2}}, {3, {.from = 1, .to = 2, .failures = 2}}}},
      {"the order after the last backup wraps to the first node", 2, {"-++", "-++", "--+", "+--"},
       // Round 3: the backup's second failure; node 2 is down, node 0 up.
       {{1, {.from = 0, .to = 1, .failures = 2}}, {3, {.from = 1, .to = 0, .failures = 2}}}},
      {"the first node's passes win over the backup's failures", 2, {"-+", "-+", "+-", "+-"},
       {{1, {.from = 0, .to = 1, .failures = 2}}, {3, {.from = 1, .to = 0, .back = true}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailoverRule rule;
    size_t active = 0;
    std::vector<std::pair<int, HealthSwitch>> got;
    for (size_t r = 0; r < c.rounds.size(); ++r) {
      const std::string& up = c.rounds[r];
      auto probe = [&](std::span<const size_t> which) {
        std::vector<bool> ok;
        for (size_t m : which) ok.push_back(up.at(m) == '+');
        return ok;
      };
      if (auto sw = rule.round(up.size(), active, c.threshold, probe)) {
        got.emplace_back(static_cast<int>(r), *sw);
        active = sw->to;
      }
    }
    ASSERT_EQ(got.size(), c.switches.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.switches[i].first) << "switch " << i;
      EXPECT_EQ(got[i].second, c.switches[i].second) << "switch " << i << ": " << got[i].second.from << "→"
                                                     << got[i].second.to;
    }
  }
}

// Below the threshold only the exit is checked, and while a backup is the
// exit the first node beside it; the others only when a move is due.
TEST(FailoverRule, ChecksOnlyWhatTheRoundNeeds) {
  FailoverRule rule;
  std::vector<std::vector<size_t>> asked;
  auto probe = [&](std::span<const size_t> which) {
    asked.emplace_back(which.begin(), which.end());
    std::vector<bool> ok;
    for (size_t m : which) ok.push_back(m == 2);
    return ok;
  };
  EXPECT_FALSE(rule.round(3, 0, 2, probe));
  EXPECT_EQ(rule.failures(), 1);
  EXPECT_FALSE(rule.lastOK());
  auto sw = rule.round(3, 0, 2, probe);
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->to, 2u);
  EXPECT_EQ(rule.failures(), 0);
  EXPECT_FALSE(rule.round(3, 2, 2, probe));
  EXPECT_TRUE(rule.lastOK());
  const std::vector<std::vector<size_t>> want = {{0}, {0}, {1, 2}, {2, 0}};
  EXPECT_EQ(asked, want);
}

// ---- the checker ----------------------------------------------------------------------------

// Virtual time: each sleep moves both clocks on at once; after `budget`
// sleeps the sleeper is told to stop.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int budget) : budget_(budget) {}
  timefmt::TimePoint wallNow() override { return wall_; }
  Mono monoNow() override { return mono_; }
  bool sleepUntil(Mono deadline, std::stop_token stop) override {
    if (stop.stop_requested() || budget_-- <= 0) return false;
    if (deadline > mono_) {
      wall_ += std::chrono::duration_cast<timefmt::Clock::duration>(deadline - mono_);
      mono_ = deadline;
    }
    return true;
  }

 private:
  timefmt::TimePoint wall_ = timefmt::Clock::from_time_t(1798761600);  // 2027-01-01 00:00 UTC
  Mono mono_{std::chrono::hours(1000)};
  int budget_;
};

// A fail-over start of three nodes as the manager would show it, steered by the test.
struct FakeXray {
  xray::HealthView view{{{"id-a", "A", 4001}, {"id-b", "B", 4002}, {"id-c", "C", 4003}}, 0, 1};
  bool running = true;
  std::map<int, bool> up{{4001, true}, {4002, true}, {4003, true}};
  std::vector<std::pair<Clock::Mono, size_t>> switches;
  std::vector<int> checkedPorts;
  std::string url;
  bool controlHeld = false;
};

struct CheckerFixture {
  TempDir dir;
  config::Config settings;
  engine::Engines engines;
  diary::Diary diary{dir.file("diary.log")};
  FakeXray x;
  FakeClock* clock = nullptr;

  CheckerFixture(int interval, int failures) {
    WriterLock lk(settings.mutex());
    settings.HealthInterval = interval;
    settings.HealthFailures = failures;
    settings.LatencyTestURL = "http://check.test/204";
  }

  HealthDeps deps() {
    HealthDeps d;
    d.settings = &settings;
    d.engines = &engines;
    d.view = [this]() -> std::optional<xray::HealthView> {
      if (!x.running) return std::nullopt;
      return x.view;
    };
    d.switchTo = [this](size_t m) -> Status {
      // Under the proxy-control lock: another thread cannot take it.
      std::thread other([this] {
        const bool got = engines.control().tryLock();
        if (got) engines.control().unlock();
        x.controlHeld = !got;
      });
      other.join();
      x.switches.emplace_back(clock->monoNow(), m);
      x.view.active = m;
      return {};
    };
    d.probe = [this](std::span<const int> ports, const config::LatencyURL& url, std::chrono::milliseconds) {
      x.url = url.host + url.target;
      std::vector<bool> ok;
      for (int p : ports) {
        x.checkedPorts.push_back(p);
        ok.push_back(x.up[p]);
      }
      return ok;
    };
    return d;
  }

  std::string diaryText() {
    std::string out;
    for (const auto& l : diary.Read(0)) out += l + "\n";
    return out;
  }
};

TEST(HealthChecker, ChecksEveryIntervalMovesTheExitAndReports) {
  CheckerFixture f(10, 2);
  diary::SetProcessDiary(&f.diary);
  FakeClock clock(100);
  f.clock = &clock;
  const Clock::Mono t0 = clock.monoNow();
  HealthChecker hc(f.deps());
  // Before the first round: only which node is the exit.
  auto before = hc.report();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->ActiveNodeID, "id-a");
  EXPECT_TRUE(before->LastCheckAt.empty());

  f.x.up[4001] = false;
  f.x.up[4002] = false;
  // Rounds at 10 s and 20 s fail A; at 20 s B fails too and C takes over.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.sleep(10s, {}));
    hc.tick(clock.wallNow());
  }
  ASSERT_EQ(f.x.switches.size(), 1u);
  EXPECT_EQ(f.x.switches[0].first, t0 + 20s);
  EXPECT_EQ(f.x.switches[0].second, 2u);
  EXPECT_TRUE(f.x.controlHeld);
  EXPECT_EQ(f.x.url, "check.test/204");
  auto r = hc.report();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ActiveNodeID, "id-c");
  EXPECT_FALSE(r->LastOK);
  EXPECT_EQ(r->LastCheckAt, timefmt::rfc3339(clock.wallNow()));
  EXPECT_NE(f.diaryText().find("[状态] 健康检查: 主节点 A 连续 2 次失败，切换到 C"), std::string::npos)
      << f.diaryText();

  // A answers again: two passes through its own port, then back.
  f.x.up[4001] = true;
  f.x.checkedPorts.clear();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.sleep(10s, {}));
    hc.tick(clock.wallNow());
  }
  ASSERT_EQ(f.x.switches.size(), 2u);
  EXPECT_EQ(f.x.switches[1].second, 0u);
  const std::vector<int> checked = {4003, 4001, 4003, 4001};
  EXPECT_EQ(f.x.checkedPorts, checked);
  EXPECT_NE(f.diaryText().find("[状态] 健康检查: 节点 A 已恢复，切换回 A"), std::string::npos) << f.diaryText();
  EXPECT_EQ(hc.report()->ActiveNodeID, "id-a");

  // A new start begins its counters afresh: one failure left from before would otherwise move it.
  f.x.up[4001] = false;
  ASSERT_TRUE(clock.sleep(10s, {}));
  hc.tick(clock.wallNow());
  f.x.view.start = 2;
  ASSERT_TRUE(clock.sleep(10s, {}));
  hc.tick(clock.wallNow());
  EXPECT_EQ(f.x.switches.size(), 2u);
  EXPECT_EQ(hc.report()->Failures, 1);

  // Stopped: no report, no checks.
  f.x.running = false;
  f.x.checkedPorts.clear();
  hc.tick(clock.wallNow());
  EXPECT_FALSE(hc.report());
  EXPECT_TRUE(f.x.checkedPorts.empty());
  diary::SetProcessDiary(nullptr);
}

// The loop's rounds come health_interval apart; with 0 it checks nothing
// and reports nothing, however long it runs.
TEST(HealthChecker, RunFollowsTheInterval) {
  CheckerFixture f(0, 3);
  std::vector<Clock::Mono> rounds;
  FakeClock idle(3);
  f.clock = &idle;
  auto deps = f.deps();
  auto probe = deps.probe;
  Clock* now = &idle;
  deps.probe = [&](std::span<const int> ports, const config::LatencyURL& url, std::chrono::milliseconds t) {
    rounds.push_back(now->monoNow());
    return probe(ports, url, t);
  };
  HealthChecker hc(deps);
  hc.run(idle, {});
  EXPECT_TRUE(rounds.empty());
  EXPECT_FALSE(hc.report());

  {
    WriterLock lk(f.settings.mutex());
    f.settings.HealthInterval = 7;
  }
  FakeClock clock(5);
  f.clock = &clock;
  now = &clock;
  const Clock::Mono t0 = clock.monoNow();
  hc.run(clock, {});
  // Five sleeps granted: five rounds, seven seconds apart.
  ASSERT_EQ(rounds.size(), 5u);
  for (size_t i = 0; i < rounds.size(); ++i) EXPECT_EQ(rounds[i], t0 + 7s * static_cast<int>(i + 1));
}

}  // namespace
}  // namespace vostrel::supervise
