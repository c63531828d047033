/*
 * Drives a traffic collector against fake HTTP servers that play the core, and checks the totals,
 * rates, sample ring, errors and connection list it publishes. A test sets the reply body, calls
 * pollOnce with a made-up clock in milliseconds, then reads the resulting JSON through view() or
 * connections(). The collector learns kind, port, secret and start id from a callback, so a test
 * changes the core under it by changing captured variables. A rate needs two polls of the same
 * run, which is why the rate checks begin with a baseline poll.
 */
#include "core/engine/traffic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "support/fake_http_server.h"
#include "support/wait.h"

namespace vostrel::engine {
namespace {

using testing::FakeHTTPServer;
using testing::FakeReply;

// A /debug/vars body as Xray writes it: expvars beside "stats".
std::string debugVars(uint64_t proxyUp, uint64_t proxyDown, uint64_t directDown, uint64_t socksDown) {
  // Doubled braces are literal JSON braces for fmt; the five single pairs take the arguments in
  // order. proxyUp is used twice, for socks-in and node-0. The other counters are fixed, so
  // expected sums carry small constants: node-1 adds 1 each way to proxy, and direct always has 10
  // up.
  return fmt::format(
      R"({{"cmdline":["xray","run"],"memstats":{{"Alloc":123,"BySize":[{{"Size":8,"Mallocs":1}}]}},)"
      R"("observatory":null,"stats":{{"inbound":{{"socks-in":{{"uplink":{},"downlink":{}}},)"
      R"("http-in":{{"uplink":5,"downlink":7}},"inst-abcd1234-0":{{"uplink":1,"downlink":2}},)"
      R"("inst-abcd1234-1":{{"uplink":3,"downlink":4}}}},)"
      R"("outbound":{{"node-0":{{"uplink":{},"downlink":{}}},"node-1":{{"uplink":1,"downlink":1}},)"
      R"("direct":{{"uplink":10,"downlink":{}}},"block":{{"uplink":0,"downlink":0}},)"
      R"("metrics":{{"uplink":999,"downlink":999}}}},"user":{{}}}}}})",
      proxyUp, socksDown, proxyUp, proxyDown, directDown);
}

// Serves /debug/vars from a body the test changes between polls.
struct FakeXray {
  FakeHTTPServer server;
  std::mutex mu;
  std::string body;
  // Atomic because tests flip it directly, without taking mu, while the handler may read it.
  std::atomic<bool> hang{false};
  FakeXray() {
    // The reply is built from the current body under the lock, so set() can run beside a request
    // without the handler copying a half-written string.
    server.on("/debug/vars", [this](const testing::SeenRequest&) {
      FakeReply r;
      std::lock_guard l(mu);
      r.body = body;
      r.hang = hang.load();
      return r;
    });
  }
  void set(std::string b) {
    std::lock_guard l(mu);
    body = std::move(b);
  }
  // Describes the fake as a running Xray. Keeping the default start id over several polls makes
  // them one run; passing another id stands for a restart.
  TrafficSource source(std::string startID = "run-1") {
    TrafficSource s;
    s.kind = TrafficSource::Kind::xrayMetrics;
    s.running = true;
    s.port = server.port();
    s.startID = std::move(startID);
    return s;
  }
};

// Parses the published stats text. A parse failure is recorded and a default value returned, so
// the caller's checks go on instead of reading an empty result.
json::Value statsOf(const TrafficCollector& c) {
  auto v = c.view();
  auto parsed = json::parse(v.stats);
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(json::Value());
}

TEST(TrafficCollector, XrayTotalsRatesAndGroups) {
  FakeXray x;
  ASSERT_EQ(x.server.error(), "");
  // The callback builds a fresh source at each call, so the collector sees whatever the captured
  // objects hold at that moment.
  TrafficCollector c([&] { return x.source(); });
  x.set(debugVars(100, 1000, 50, 2000));
  ASSERT_TRUE(c.pollOnce(1'000'000).has_value());
  x.set(debugVars(300, 5000, 2050, 6000));
  ASSERT_TRUE(c.pollOnce(1'002'000).has_value());

  // Only the second body counts for totals, since the core reports running sums: proxy up is 300 +
  // 1 = 301.
  json::Value s = statsOf(c);
  EXPECT_EQ(s["core"], "xray");
  // proxy = node-0 + node-1; the metrics handler counts nowhere.
  EXPECT_EQ(s["totals"]["outbound"]["proxy"]["up"], 301);
  EXPECT_EQ(s["totals"]["outbound"]["proxy"]["down"], 5001);
  EXPECT_EQ(s["totals"]["outbound"]["direct"]["down"], 2050);
  // The overall figure sums the outbound side only: 301 proxy + 10 direct + 0 block = 311. Adding
  // the inbound side too would count the same traffic twice.
  EXPECT_EQ(s["totals"]["all"]["up"], 311);
  EXPECT_EQ(s["totals"]["inbound"]["socks"]["down"], 6000);
  EXPECT_EQ(s["totals"]["inbound"]["http"]["down"], 7);
  // Both ports of one instance are one figure.
  EXPECT_EQ(s["totals"]["inbound"]["instances"]["abcd1234"]["down"], 6);
  // Rates over the 2 s between the polls.
  EXPECT_EQ(s["rates"]["outbound"]["proxy"]["up"], 100);
  // (5001 - 1001) bytes over 2 s gives 2000 per second; the constant 1 of node-1 cancels out.
  EXPECT_EQ(s["rates"]["outbound"]["proxy"]["down"], 2000);
  EXPECT_EQ(s["rates"]["outbound"]["direct"]["down"], 1000);
  EXPECT_EQ(s["rates"]["inbound"]["socks"]["down"], 2000);
  // Two polls give one sample, because the first has nothing to be compared with.
  ASSERT_EQ(s["ring"]["t"].size(), 1u);
  EXPECT_EQ(s["ring"]["t"][0], 1'002'000);
  EXPECT_EQ(s["ring"]["proxy_down"][0], 2000);
  EXPECT_EQ(s["ring"]["direct_down"][0], 1000);
  // The start of the counting period is the time of the first poll, not of the latest.
  EXPECT_EQ(s["since"], 1'000'000);
}

TEST(TrafficCollector, RingKeepsTheLastSlotsOnly) {
  FakeXray x;
  TrafficCollector c([&] { return x.source(); });
  // The loop below polls once more than this, since poll 0 is only the baseline. That leaves
  // kRingSlots + 40 samples, 40 more than the ring holds.
  const size_t polls = TrafficCollector::kRingSlots + 40;
  for (size_t i = 0; i <= polls; ++i) {
    x.set(debugVars(i * 2000, 0, 0, 0));
    ASSERT_TRUE(c.pollOnce(static_cast<int64_t>(i) * 2000).has_value());
  }
  json::Value s = statsOf(c);
  ASSERT_EQ(s["ring"]["t"].size(), TrafficCollector::kRingSlots);
  // Oldest first, newest last, the first 40 samples gone.
  EXPECT_EQ(s["ring"]["t"][0], static_cast<int64_t>(polls - TrafficCollector::kRingSlots + 1) * 2000);
  EXPECT_EQ(s["ring"]["t"][TrafficCollector::kRingSlots - 1], static_cast<int64_t>(polls) * 2000);
  // Each step adds 2000 bytes in 2 s, so every kept sample is 1000 per second, the oldest
  // included.
  EXPECT_EQ(s["ring"]["proxy_up"][0], 1000);
}

TEST(TrafficCollector, RestartResetsTotals) {
  FakeXray x;
  std::string startID = "run-1";
  // startID is captured by reference, so assigning to it later looks to the collector like a new
  // core process.
  TrafficCollector c([&] { return x.source(startID); });
  x.set(debugVars(100, 100000, 0, 0));
  ASSERT_TRUE(c.pollOnce(0).has_value());
  x.set(debugVars(200, 200000, 0, 0));
  ASSERT_TRUE(c.pollOnce(2000).has_value());
  ASSERT_EQ(statsOf(c)["ring"]["t"].size(), 1u);

  // Counters that went down: the core started over although the id is the same.
  x.set(debugVars(10, 500, 0, 0));
  // Proxy down falls from 200001 to 501. A plain difference would be negative, or wrap round in
  // unsigned arithmetic, so the poll has to become a new baseline with rate 0 and an empty ring.
  ASSERT_TRUE(c.pollOnce(4000).has_value());
  json::Value s = statsOf(c);
  EXPECT_EQ(s["totals"]["outbound"]["proxy"]["down"], 501);
  EXPECT_EQ(s["rates"]["outbound"]["proxy"]["down"], 0);
  EXPECT_EQ(s["ring"]["t"].size(), 0u);
  EXPECT_EQ(s["since"], 4000);

  // A new start id resets even when the counters happen to be higher.
  x.set(debugVars(20, 900000, 0, 0));
  ASSERT_TRUE(c.pollOnce(6000).has_value());
  ASSERT_EQ(statsOf(c)["ring"]["t"].size(), 1u);
  startID = "run-2";
  // The body is the same as at 6000, so nothing but the changed id can cause this reset.
  ASSERT_TRUE(c.pollOnce(8000).has_value());
  s = statsOf(c);
  EXPECT_EQ(s["since"], 8000);
  EXPECT_EQ(s["ring"]["t"].size(), 0u);
}

TEST(TrafficCollector, HangingListenerIsBoundedByTheTimeOut) {
  FakeXray x;
  x.set(debugVars(1, 1, 1, 1));
  // A short time-out keeps the test quick; the 3 s limit checked below leaves room for a slow
  // machine.
  TrafficCollector c([&] { return x.source(); }, std::chrono::milliseconds(300));
  ASSERT_TRUE(c.pollOnce(0).has_value());
  x.hang = true;
  auto t0 = std::chrono::steady_clock::now();
  Status st = c.pollOnce(2000);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kTrafficTimeout)) << st.error().message();
  EXPECT_LT(took, std::chrono::seconds(3));
  // The figures of the last good poll stay, with the error beside them.
  json::Value s = statsOf(c);
  EXPECT_EQ(s["totals"]["outbound"]["proxy"]["up"], 2);
  EXPECT_EQ(s["error"], "流量统计接口无响应");
  x.hang = false;
  x.server.stop();
}

TEST(TrafficCollector, MalformedRepliesAreErrors) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"not JSON", "<html>oops</html>"},
      {"cut off", R"({"stats":{"inbound":{"socks-in":{"uplink":)"},
      {"no stats", R"({"memstats":{}})"},
      {"stats not an object", R"({"stats":[1,2]})"},
      {"counters not an object", R"({"stats":{"outbound":{"direct":7}}})"},
      {"array", "[]"},
  };
  // Each case gets its own server and collector, so there are no earlier good figures and the view
  // must be "null" with a reason. After a good poll the old figures would stay instead, as the
  // hanging listener test shows.
  for (const Case& k : cases) {
    FakeXray x;
    x.set(k.body);
    TrafficCollector c([&] { return x.source(); });
    Status st = c.pollOnce(0);
    ASSERT_FALSE(st.has_value()) << k.name;
    EXPECT_TRUE(Is(st.error(), kTrafficMalformed)) << k.name << ": " << st.error().message();
    auto v = c.view();
    EXPECT_EQ(v.stats, "null") << k.name;
    EXPECT_TRUE(v.reason.starts_with("读取流量统计失败")) << k.name << ": " << v.reason;
  }
}

TEST(TrafficCollector, NoInterfaceAndNoCore) {
  TrafficSource none;
  none.running = true;
  TrafficCollector c([&] { return none; });
  // A running core without a statistics interface is a normal state: the poll succeeds, and only
  // the reason tells why there are no figures.
  EXPECT_TRUE(c.pollOnce(0).has_value());
  auto v = c.view();
  EXPECT_EQ(v.stats, "null");
  EXPECT_EQ(v.reason, "当前核心不提供流量统计");
  EXPECT_EQ(c.connections().reason, "当前核心不提供流量统计");
  none.running = false;
  // No poll happens after running changes, so view() must ask the source itself rather than repeat
  // a stored reason.
  EXPECT_EQ(c.view().reason, "核心未运行");
}

TEST(TrafficCollector, WatchingPollsFasterAndWakesTheThread) {
  FakeXray x;
  x.set(debugVars(1, 1, 1, 1));
  TrafficCollector c([&] { return x.source(); });
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(c.intervalAt(now), TrafficCollector::kSlowInterval);
  c.start();
  ASSERT_TRUE(x.server.waitForRequests(1));
  // The thread sleeps 60 s now; a console starting to watch wakes it.
  c.watch();
  // Without the wake-up, the second request would come only after the slow interval had run out.
  ASSERT_TRUE(x.server.waitForRequests(2));
  EXPECT_EQ(c.intervalAt(std::chrono::steady_clock::now()), TrafficCollector::kFastInterval);
  // Watching expires by itself: one second past kWatchFor the slow interval applies again, with no
  // call to end it.
  EXPECT_EQ(c.intervalAt(std::chrono::steady_clock::now() + TrafficCollector::kWatchFor + std::chrono::seconds(1)),
            TrafficCollector::kSlowInterval);
  c.stop();
}

// sing-box: per-connection counters grouped by the chain's last outbound,
// one line of the streaming /traffic, the bearer secret.
TEST(TrafficCollector, ClashAPIConnectionsAndTraffic) {
  FakeHTTPServer server;
  std::mutex mu;
  std::string conns;
  server.on("/connections", [&](const testing::SeenRequest& r) {
    // The refusal carries "{}", which is valid JSON, so a collector that looked only at whether
    // the body parses would miss it.
    if (r.header("Authorization") != "Bearer s3cret") return FakeReply::text("{}", 401);
    std::lock_guard l(mu);
    return FakeReply::text(conns);
  });
  FakeReply traffic;
  const std::string line = R"({"up":321,"down":654})";
  traffic.body = line + "\n" + line + "\n";
  // 21 bytes of JSON and the newline make 22. In chunks of 7 the line arrives in pieces, so the
  // reader has to join them and stop at the newline, not at the end of the stream.
  traffic.hangAfter = line.size() + 1;  // the stream goes on: one line must be enough
  traffic.chunked = true;
  traffic.chunkSize = 7;
  server.on("/traffic", traffic);
  TrafficSource src;
  src.kind = TrafficSource::Kind::clashAPI;
  src.running = true;
  src.port = server.port();
  src.secret = "s3cret";
  src.startID = "a";
  TrafficCollector c([&] { return src; });

  auto conn = [](const char* id, uint64_t up, uint64_t down, const char* chain, const char* inbound) {
    return fmt::format(
        R"({{"id":"{}","upload":{},"download":{},"chains":["{}"],"rule":"final","start":"2026-01-01T00:00:00Z",)"
        R"("metadata":{{"network":"tcp","type":"{}","sourceIP":"127.0.0.1","sourcePort":"5000",)"
        R"("destinationIP":"198.51.100.1","destinationPort":"443","host":"example.com"}}}})",
        id, up, down, chain, inbound);
  };
  {
    std::lock_guard l(mu);
    conns = fmt::format(R"({{"uploadTotal":30,"downloadTotal":300,"connections":[{},{}],"memory":1}})",
                        conn("c1", 10, 100, "proxy", "mixed/mixed-in"), conn("c2", 20, 200, "direct", "socks/inst-ff00aa11-0"));
  }
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.pollOnce(0).has_value());
  // Waiting for the stalled stream to end would show up here as a slow poll.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  {
    std::lock_guard l(mu);
    // c1 grew, c2 closed, c3 opened.
    conns = fmt::format(R"({{"uploadTotal":100,"downloadTotal":1500,"connections":[{},{}]}})",
                        conn("c1", 50, 1100, "proxy", "mixed/mixed-in"), conn("c3", 5, 50, "block", "http/http-in"));
  }
  ASSERT_TRUE(c.pollOnce(2000).has_value());
  json::Value s = statsOf(c);
  EXPECT_EQ(s["core"], "sing-box");
  EXPECT_EQ(s["totals"]["outbound"]["proxy"]["down"], 1100);
  // c2 is gone from the second list, yet its 200 bytes stay in the direct total; closed
  // connections must not make totals shrink.
  EXPECT_EQ(s["totals"]["outbound"]["direct"]["down"], 200);
  EXPECT_EQ(s["totals"]["outbound"]["block"]["down"], 50);
  // c1 went from 100 to 1100 in 2 s, hence 500 per second.
  EXPECT_EQ(s["rates"]["outbound"]["proxy"]["down"], 500);
  // A mixed inbound is counted under socks.
  EXPECT_EQ(s["totals"]["inbound"]["socks"]["down"], 1100);
  EXPECT_EQ(s["totals"]["inbound"]["http"]["up"], 5);
  EXPECT_EQ(s["totals"]["inbound"]["instances"]["ff00aa11"]["down"], 200);
  // Taken from the core's own downloadTotal. The connections seen add up to only 1100 + 200 + 50 =
  // 1350, as one that opens and closes between polls is in no list.
  EXPECT_EQ(s["totals"]["all"]["down"], 1500);
  // The overall rates come from the /traffic line; the difference of the totals would give (100 -
  // 30) / 2 = 35 up instead.
  EXPECT_EQ(s["rates"]["all"]["up"], 321);
  EXPECT_EQ(s["rates"]["all"]["down"], 654);

  auto list = c.connections();
  EXPECT_EQ(list.reason, "");
  auto parsed = json::parse(list.list);
  ASSERT_TRUE(parsed.has_value());
  // The list shows open connections only, so c2 is absent although its bytes still count in the
  // totals.
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0]["outbound"], "proxy");
  EXPECT_EQ((*parsed)[0]["destination"], "198.51.100.1:443");
  EXPECT_EQ((*parsed)[1]["inbound"], "http/http-in");

  // The core's own totals going down: a new run starts from nothing.
  {
    std::lock_guard l(mu);
    conns = R"({"uploadTotal":1,"downloadTotal":2,"connections":null})";
  }
  // The poll itself succeeds, with null connections read as an empty list, but the view holds no
  // figures until the next poll of the new run.
  ASSERT_TRUE(c.pollOnce(4000).has_value());
  EXPECT_EQ(c.view().stats, "null");
  ASSERT_TRUE(c.pollOnce(6000).has_value());
  EXPECT_EQ(statsOf(c)["totals"]["outbound"]["proxy"]["down"], 0);

  // A wrong secret is an error, not figures of zero.
  src.secret = "wrong";
  Status st = c.pollOnce(8000);
  EXPECT_FALSE(st.has_value());
  server.stop();
}

TEST(TrafficTags, Groups) {
  EXPECT_EQ(outboundGroupOf("node-3", "metrics"), OutGroup::proxy);
  EXPECT_EQ(outboundGroupOf("shunt-0", "metrics"), OutGroup::proxy);
  EXPECT_EQ(outboundGroupOf("socks-out-abcd", "metrics"), OutGroup::proxy);
  EXPECT_EQ(outboundGroupOf("direct", "metrics"), OutGroup::direct);
  EXPECT_EQ(outboundGroupOf("block", "metrics"), OutGroup::block);
  // The second argument names the tag of the metrics handler, which belongs to no group, so
  // reading the statistics does not count as traffic.
  EXPECT_EQ(outboundGroupOf("metrics", "metrics"), OutGroup::none);
  std::string id;
  // The id lies between "inst-" and the last dash, so it may hold dashes itself; only the trailing
  // number is cut off. Callers that don't need the id pass nullptr.
  EXPECT_EQ(inboundKindOf("inst-ab-cd-12", &id), InKind::instance);
  EXPECT_EQ(id, "ab-cd");
  EXPECT_EQ(inboundKindOf("tproxy-in", nullptr), InKind::transparent);
  EXPECT_EQ(inboundKindOf("dns-direct", nullptr), InKind::none);
}

}  // namespace
}  // namespace vostrel::engine
