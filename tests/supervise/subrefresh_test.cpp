// The scheduled subscription refresh against a loopback subscription server,
// with the real stores and the refresh of the API, on injected times.
#include "supervise/subrefresh.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>

#include "api/subscriptions.h"
#include "diary/diary.h"
#include "node/node.h"
#include "subscribe/subscription.h"
#include "support/daemon.h"
#include "support/fake_http_server.h"

namespace vostrel::supervise {
namespace {

using namespace std::chrono_literals;
using testing::FakeHTTPServer;
using testing::FakeReply;
using testing::TempDir;

// Each import of this list yields two nodes and one failure: a and b are stored, c is the one
// counted as failed. The `2u` sizes and the diary counts below depend on that split.
const std::string kYAML =
    "proxies:\n"
    "  - {name: a, type: trojan, server: 127.0.1.1, port: 443, password: pw}\n"
    "  - {name: b, type: hysteria2, server: 127.0.1.2, port: 443, password: pw}\n"
    "  - {name: c, type: snell, server: 127.0.1.3, port: 443}\n";

TEST(SubRefresher, RefreshesDueSubscriptionsAndSurvivesAFailingSource) {
  ::setenv("VOSTREL_ALLOW_PRIVATE_FETCH", "1", 1);
  TempDir dir;
  diary::Diary d(dir.file("diary.log"));
  diary::SetProcessDiary(&d);

  // Guards `reply`, which the test swaps through `setReply` while the feed's handler copies it out
  // to answer a request.
  std::mutex mu;
  FakeReply reply = FakeReply::text(kYAML);
  FakeHTTPServer feed;
  feed.on("/sub", [&](const testing::SeenRequest&) {
    std::lock_guard lk(mu);
    return reply;
  });
  auto setReply = [&](FakeReply r) {
    std::lock_guard lk(mu);
    reply = std::move(r);
  };

  timefmt::TimePoint wall = timefmt::Clock::now();
  Clock::Mono mono{1000h};
  // The store reads `wall` by reference, so the times it records move with `advance` and can be
  // compared with the `wall` given to `tick`.
  subscribe::Store subs(dir.file("subscriptions.json"), [&] { return wall; });
  auto nodes = node::OpenStore(dir.path());
  ASSERT_TRUE(nodes);
  // Imports over HTTP from the loopback feed, then sets the interval on the result before storing
  // it, so the stored copy returned here already carries its ID and `RefreshHours`.
  auto add = [&](const std::string& name, int hours) {
    auto imp = api::importSub(feed.url("/sub"), name, **nodes);
    EXPECT_TRUE(imp) << imp.error().message();
    imp->sub.RefreshHours = hours;
    auto stored = subs.Add(std::move(imp->sub));
    EXPECT_TRUE(stored);
    return *stored;
  };
  const subscribe::Sub every2h = add("two-hourly", 2);
  const subscribe::Sub never = add("never", 0);
  ASSERT_EQ(every2h.NodeIDs.size(), 2u);

  int calls = 0;
  SubRefresher r(subs, [&](const subscribe::Sub& s) -> Result<SubRefreshResult> {
    ++calls;
    auto out = api::refreshSubscription(subs, **nodes, nullptr, nullptr, s, 5s);
    if (!out) return Fail(out.error());
    return SubRefreshResult{out->added, out->failed, out->keptInUse};
  });
  // Moves both clocks by the same amount, so elapsed time is equal whichever one a check uses.
  auto advance = [&](std::chrono::hours h) {
    wall += h;
    mono += h;
  };

  advance(1h);
  EXPECT_EQ(r.tick(wall, mono), 0);  // not due yet
  advance(1h);
  EXPECT_EQ(r.tick(wall, mono), 1);  // due: refreshed, its old nodes replaced
  // The state after the first refresh is the baseline for the failing fetch, which must keep these
  // node IDs, and for the later success, which must replace them.
  auto after = subs.Get(every2h.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->RefreshHours, 2);
  ASSERT_EQ(after->NodeIDs.size(), 2u);
  EXPECT_NE(after->NodeIDs, every2h.NodeIDs);
  for (const auto& id : every2h.NodeIDs) EXPECT_FALSE((*nodes)->Get(id)) << "old node " << id;
  EXPECT_EQ(r.tick(wall, mono), 0);  // stored just now: not due again

  // A failing source changes nothing and is tried again one interval later.
  setReply(FakeReply::text("gone", 500));
  advance(2h);
  // `tick` counts the attempt even though the fetch fails with HTTP 500.
  EXPECT_EQ(r.tick(wall, mono), 1);
  EXPECT_EQ(subs.Get(every2h.ID)->NodeIDs, after->NodeIDs);
  for (const auto& id : after->NodeIDs) EXPECT_TRUE((*nodes)->Get(id)) << "kept node " << id;
  advance(1h);
  // The failure was at hour 4, so hour 5 is too early and hour 6 is due again.
  EXPECT_EQ(r.tick(wall, mono), 0);
  setReply(FakeReply::text(kYAML));
  advance(1h);
  EXPECT_EQ(r.tick(wall, mono), 1);
  EXPECT_NE(subs.Get(every2h.ID)->NodeIDs, after->NodeIDs);

  // A day on, the subscription without an interval was never fetched.
  advance(24h);
  // Twelve two-hour intervals have passed, yet one tick refreshes once: missed intervals are not
  // made up.
  EXPECT_EQ(r.tick(wall, mono), 1);
  // The calls fall at hours 2, 4, 6 and 30.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(subs.Get(never.ID)->NodeIDs, never.NodeIDs);

  auto lines = d.Read(0);
  diary::SetProcessDiary(nullptr);
  ::unsetenv("VOSTREL_ALLOW_PRIVATE_FETCH");
  auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // Successes at hours 2, 6 and 30; the single failure below is hour 4.
  EXPECT_EQ(count("[更新] 定时刷新订阅 two-hourly：新增 2 个节点，失败 1 个，保留使用中 0 个"), 3);
  EXPECT_EQ(count("[更新] 定时刷新订阅 two-hourly 失败: 拉取订阅失败（旧节点已保留）: 订阅拉取失败: HTTP 500"), 1);
  EXPECT_EQ(count("never"), 0);
}

TEST(SubRefresher, RunStopsPromptly) {
  TempDir dir;
  subscribe::Store subs(dir.file("subscriptions.json"));
  SubRefresher r(subs, [](const subscribe::Sub&) -> Result<SubRefreshResult> { return SubRefreshResult{}; });
  std::jthread t([&](std::stop_token stop) { r.run(systemClock(), stop); });
  const auto begin = std::chrono::steady_clock::now();
  t.request_stop();
  // The thread uses `r` by reference, so it has to end before `r` goes out of scope.
  t.join();  // returns without waiting for a tick
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

}  // namespace
}  // namespace vostrel::supervise
