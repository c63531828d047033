/*
 * Checks the traffic, connection and route-test endpoints through a real API server whose
 * dependencies each test fills in before starting it. Traffic figures travel from a fake metrics
 * listener through a collector, which the tests poll by hand, into the reply. Route answers come
 * from an explainer that reads a configuration text supplied by a callback. Replies for an absent
 * dependency or a stopped core are covered as well.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "core/engine/traffic.h"
#include "core/xray/manager.h"
#include "core/xray/realdelay.h"
#include "core/xray/explain.h"
#include "support/apiserver.h"
#include "support/cores.h"
#include "support/temp_dir.h"
#include "support/fake_http_server.h"

namespace vostrel::testing {
namespace {

// Without a collector the two reads still succeed and carry a reason in place of figures, while
// the route test, which has nothing to answer with, fails with 503.
TEST(TrafficAPI, NoCollectorNoExplainer) {
  ApiServer s;
  s.start();
  auto c = s.login();
  auto r = c->get("/api/traffic");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"reason":"当前核心不提供流量统计","stats":null})" "\n");
  r = c->get("/api/traffic/connections");
  EXPECT_EQ(r.body, R"({"connections":[],"ok":true,"reason":"当前核心不提供流量统计"})" "\n");
  r = c->postJSON("/api/route/test", {{"target", "example.com"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json()["error"], "路由测试不可用");
  // Behind the login like everything else.
  EXPECT_EQ(s.client()->get("/api/traffic").status, 401);
}

TEST(TrafficAPI, FiguresFromTheCollectorAndAReadKeepsItFast) {
  FakeHTTPServer metrics;
  metrics.on("/debug/vars", FakeReply::text(R"({"stats":{"inbound":{},"outbound":{"node-0":{"uplink":7,"downlink":9}}}})"));
  // The source is described by hand, so no core is needed; the port is the one the fake listener
  // got.
  engine::TrafficCollector collector([&] {
    engine::TrafficSource src;
    src.kind = engine::TrafficSource::Kind::xrayMetrics;
    src.running = true;
    src.port = metrics.port();
    src.startID = "1";
    return src;
  });
  // Polled once before the server starts, so that figures are there for the first read.
  ASSERT_TRUE(collector.pollOnce(1000).has_value());
  ApiServer s;
  s.deps().traffic = &collector;
  s.start();
  auto c = s.login();
  auto now = std::chrono::steady_clock::now();
  // Taken before any read of the endpoint, this is the baseline for the fast interval expected
  // further down.
  EXPECT_EQ(collector.intervalAt(now), engine::TrafficCollector::kSlowInterval);
  auto r = c->get("/api/traffic");
  ASSERT_EQ(r.status, 200);
  auto j = r.json();
  EXPECT_EQ(j["ok"], true);
  // The counter came in under the tag node-0 and is reported under the proxy group.
  EXPECT_EQ(j["stats"]["totals"]["outbound"]["proxy"]["down"], 9);
  EXPECT_FALSE(j.contains("reason"));
  // Asks with a fresh time, because the earlier one lies before the read that sped the collector
  // up.
  EXPECT_EQ(collector.intervalAt(std::chrono::steady_clock::now()), engine::TrafficCollector::kFastInterval);
  r = c->get("/api/traffic/connections");
  // Not the reason given without a collector: here there is a source, but one of a kind that lists
  // no connections.
  EXPECT_EQ(r.json()["reason"], "当前核心不列出连接");
}

// A start of an Xray release that serves counters: the collector's source
// names the port the start picked, and the figures read there reach the
// reply (a fake listener stands on that port in the core's place).
TEST(TrafficAPI, FiguresFromThePortTheXrayStartPicked) {
  TempDir dir;
  installFakeCore(dir.path());
  // The version the fake core reports makes it a release that serves counters; the check on the
  // endpoint's kind below depends on it.
  setFake(dir.path(), "version", "Xray 26.7.28 (Xray, Penetrates Everything.) Custom");
  auto ports = xray::freeLoopbackPorts(2);
  ASSERT_TRUE(ports.has_value());
  // The manager and the build options further down are given the same two ports and have to agree.
  xray::Manager m(dir.path(), (*ports)[0], (*ports)[1], "");
  engine::Engines engines({&m});
  xray::BuildOptions o;
  o.Primary.ID = "n1";
  o.Primary.Name = "main";
  o.Primary.Protocol = "vless";
  o.Primary.Address = "127.0.0.1";
  o.Primary.Port = 443;
  o.Primary.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  o.SocksPort = (*ports)[0];
  o.HTTPPort = (*ports)[1];
  o.XrayExtra = config::XrayExtra{};
  ASSERT_TRUE(m.Start(o).has_value());
  // Read after the start, since it is the start that picks the metrics port.
  const engine::StatsEndpoint st = m.Stats();
  ASSERT_EQ(st.kind, engine::StatsEndpoint::Kind::xrayMetrics);

  FakeHTTPServer::Options at;
  at.port = st.port;
  FakeHTTPServer metrics(at);
  // Stops the test if the listener landed elsewhere, as the collector would then read from a port
  // nobody serves.
  ASSERT_EQ(metrics.port(), st.port);
  metrics.on("/debug/vars", FakeReply::text(R"({"memstats":{},"stats":{)"
                                            R"("inbound":{"socks-in":{"uplink":5,"downlink":70}},)"
                                            R"("outbound":{"proxy":{"uplink":4,"downlink":60},"direct":{"uplink":1,"downlink":10},)"
                                            R"("metrics":{"uplink":900,"downlink":900}}}})"));
  // Derives the source from the engines instead of fixing it, which lets the poll after the stop
  // notice that the core is gone.
  engine::TrafficCollector collector([&engines] { return engine::trafficSourceOf(engines); });
  ASSERT_TRUE(collector.pollOnce(1000).has_value());
  ApiServer s;
  s.deps().traffic = &collector;
  s.start();
  auto c = s.login();
  auto j = c->get("/api/traffic").json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["stats"]["totals"]["outbound"]["proxy"]["down"], 60);
  EXPECT_EQ(j["stats"]["totals"]["outbound"]["direct"]["up"], 1);
  EXPECT_EQ(j["stats"]["totals"]["inbound"]["socks"]["down"], 70);
  // proxy 60 plus direct 10 makes 70, the same as came in through socks; with the metrics
  // handler's 900 counted it would be 970.
  EXPECT_EQ(j["stats"]["totals"]["all"]["down"], 70);  // the listener's own handler left out
  EXPECT_FALSE(j.contains("reason"));
  ASSERT_TRUE(m.Stop().has_value());
  // The fake listener is still up and would still answer, so the null figures below follow from
  // the engine's state and not from a failed read. A stopped core is no error for the poll.
  ASSERT_TRUE(collector.pollOnce(3000).has_value());
  j = c->get("/api/traffic").json();
  EXPECT_TRUE(j["stats"].is_null());
}

TEST(TrafficAPI, RouteTestAnswersFromTheConfiguration) {
  ApiServer s;
  // The resolver is a fixed answer, so no real lookup takes place. The name callback knows only
  // the tag proxy and returns an empty string for others, which is why the direct exit below has
  // an empty node_name.
  xray::RouteExplainer ex(xray::ExplainDeps{
      .geoDir = s.dataDir(),
      .resolve = [](const std::string&) { return std::vector<std::string>{"192.0.2.1"}; },
      .nodeName = [](std::string_view tag) { return tag == "proxy" ? std::string("香港 01") : std::string(); },
      .ruleSource = {},
  });
  // The order of the outbounds matters: Xray sends what no rule matches to the first one, here
  // proxy. Only the second rule has a ruleTag, so the two differ in how their source is reported.
  std::string cfg = R"({"outbounds":[{"tag":"proxy"},{"tag":"direct"}],
    "dns":{"servers":[{"address":"223.5.5.5","domains":["domain:cn.example"]},{"address":"1.1.1.1"}]},
    "routing":{"rules":[{"type":"field","domain":["domain:cn.example"],"outboundTag":"direct"},
      {"domain":["keyword:jp"],"outboundTag":"shunt-0","ruleTag":"shunt:日本"}]}})";
  bool running = true;
  s.deps().explainer = &ex;
  // Captures the flag and the text by reference, so the test can stop the core later without
  // restarting the server.
  s.deps().routeConfig = [&]() -> Result<api::RouteConfig> {
    if (!running) return Fail("核心未运行，没有可解释的配置");
    // The build's record of the node behind each exit.
    return api::RouteConfig{"v1", [&] { return Result<std::string>(cfg); }, {{"shunt-0", "日本 02"}}};
  };
  s.start();
  auto c = s.login();
  auto r = c->postJSON("/api/route/test", {{"target", "www.cn.example"}, {"port", 443}, {"network", "tcp"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"addresses":["192.0.2.1"],"dns":{"rule":"domain:cn.example","server":"223.5.5.5"},"node_name":"",)"
            R"("ok":true,"outbound":"direct","rule":{"entry":"domain:cn.example","index":0,"kind":"domain",)"
            R"("source":"自定义规则或规则列表（出口 direct）"},"target":"www.cn.example"})"
            "\n");
  r = c->postJSON("/api/route/test", {{"target", "198.51.100.4"}});
  auto j = r.json();
  // An address matches neither domain rule and falls to the first outbound, hence the null rule;
  // having no name to resolve, it has no DNS part either.
  EXPECT_EQ(j["outbound"], "proxy");
  EXPECT_EQ(j["node_name"], "香港 01");
  EXPECT_TRUE(j["rule"].is_null());
  EXPECT_TRUE(j["dns"].is_null());
  // A split exit names its node.
  j = c->postJSON("/api/route/test", {{"target", "www.jp.example"}}).json();
  EXPECT_EQ(j["outbound"], "shunt-0");
  // The name callback returns nothing for shunt-0, so this comes from the map handed over with the
  // configuration.
  EXPECT_EQ(j["node_name"], "日本 02");
  EXPECT_EQ(j["rule"]["source"], "shunt:日本");
  struct Bad {
    nlohmann::json body;
    int status;
  };
  // In turn an empty target, an unknown network, a port above 65535 and a target that is not a
  // string.
  for (const Bad& b : {Bad{{{"target", ""}}, 400}, Bad{{{"target", "a.example"}, {"network", "sctp"}}, 400},
                       Bad{{{"target", "a.example"}, {"port", 70000}}, 400}, Bad{{{"target", 5}}, 400}}) {
    EXPECT_EQ(c->postJSON("/api/route/test", b.body).status, b.status) << b.body.dump();
  }
  running = false;
  r = c->postJSON("/api/route/test", {{"target", "a.example"}});
  // The callback's failure becomes a 409 with its own text, distinct from the 503 given when there
  // is no explainer at all.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["error"], "核心未运行，没有可解释的配置");
}

}  // namespace
}  // namespace vostrel::testing
