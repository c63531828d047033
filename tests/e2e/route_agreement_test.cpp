// The routing explainer against the real core: a split node's rules send a
// table of destinations to two loopback VLESS servers, direct, or nowhere;
// each destination is fetched through the running core (Debian's v2ray
// behind the Xray wrapper), the servers' access logs and the page server say
// which exit it took, and the explainer, reading the file the core was
// started with, must name that exit.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "core/xray/explain.h"
#include "base/sync.h"
#include "config/config.h"
#include "node/node.h"
#include "routing/rules.h"
#include "shunt/shunt.h"
#include "support/cores.h"
#include "support/fake_http_server.h"
#include "support/netns.h"
#include "support/proxy_harness.h"

namespace vostrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
constexpr const char* kPage = "hello through the core";

// Two VLESS servers A and B on loopback, the page server, and the service
// with Debian's v2ray behind the Xray wrapper.
class RouteAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v2ray = process::lookPath("v2ray");
    if (!v2ray) GTEST_SKIP() << "v2ray is not installed (Debian package v2ray)";
    v2ray_ = *v2ray;
  }

  // Inside the namespace only.
  void startAll() {
    writeGeoFixtures(h.dataDir() + "/geo");
    installXrayWrapper(h.dataDir(), v2ray_);
    h.start();
    page.on("/page", FakeReply::text(kPage));
    api = h.login();
    const std::vector<std::string> hosts = {"a.test.internal", "b.test.internal", "c.test.internal",
                                            "other.test.internal", "deep.b.test.internal"};
    const std::string vless =
        R"("protocol":"vless","settings":{"clients":[{"id":")" + std::string(kUUID) + R"("}],"decryption":"none"})";
    a = startV2rayServer(v2ray_, serverDir.path() + "/a", vless, hosts);
    b = startV2rayServer(v2ray_, serverDir.path() + "/b", vless, hosts);
    ASSERT_NE(a.port, 0);
    ASSERT_NE(b.port, 0);
    nodeA = node("exit-a", a.port);
    nodeB = node("exit-b", b.port);
  }

  std::string node(const char* name, int port) {
    node::Node n;
    n.Name = name;
    n.Protocol = "vless";
    n.Address = "127.0.0.1";
    n.Port = port;
    n.UUID = kUUID;
    return h.addNode(n);
  }

  void startProxy(const nlohmann::json& body) {
    auto started = api->postJSON("/api/proxy/start", body);
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(waitFor([&] { return portOpen(h.socksPort()); }, 20s));
  }

  std::string configPath() const { return files::join(files::join(h.dataDir(), "run"), "config.json"); }

  // The outbound tags of the file the core runs, by the server port they reach.
  std::map<std::string, std::string> exitsOfTags() {
    std::map<std::string, std::string> out = {{"direct", "direct"}, {"block", "block"}};
    auto cfg = json::parse(files::readFile(configPath()).value_or(""));
    EXPECT_TRUE(cfg.has_value());
    if (!cfg) return out;
    for (const auto& o : (*cfg)["outbounds"]) {
      auto vnext = o["settings"].value("vnext", json::Value::array());
      if (vnext.empty()) continue;
      int port = vnext[0].value("port", 0);
      out[o.value("tag", "")] = port == a.port ? "A" : port == b.port ? "B" : "?";
    }
    return out;
  }

  static std::string logOf(const std::string& path) { return files::readFile(path).value_or(""); }

  // What the core did with one destination: the server whose log shows it,
  // direct (served, in no log) or block (not served).
  std::string coreTook(const std::string& host, bool expectServed) {
    const std::string seen = "accepted tcp:" + host + ":" + std::to_string(page.port());
    size_t served = page.count("/page");
    std::string body;
    // A core that just opened its port may still set up its outbounds.
    waitFor([&] {
      body = fetchViaSocks(h.socksPort(), host, page.port(), "/page", 3s);
      return body.find(kPage) != std::string::npos || !expectServed;
    }, 10s);
    if (body.find(kPage) == std::string::npos) return "block";
    waitFor([&] { return logOf(a.accessLog).find(seen) != std::string::npos || logOf(b.accessLog).find(seen) != std::string::npos; },
            2s);
    if (logOf(a.accessLog).find(seen) != std::string::npos) return "A";
    if (logOf(b.accessLog).find(seen) != std::string::npos) return "B";
    EXPECT_GT(page.count("/page"), served);
    return "direct";
  }

  struct Case {
    std::string target;
    std::string expected;  // where the rules say it must go
  };
  // Each destination through the core, then the explainer over the core's file.
  void agree(const std::vector<Case>& cases) {
    auto exits = exitsOfTags();
    xray::RouteExplainer ex(xray::ExplainDeps{
        .geoDir = h.dataDir() + "/geo",
        // Only the servers know the test names; localhost is the system's.
        .resolve = [](const std::string& host) {
          return host == "localhost" ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
        },
        .nodeName = {},
        .ruleSource = {},
    });
    for (const Case& c : cases) {
      std::string took = coreTook(c.target, c.expected != "block");
      auto answer = ex.Explain({c.target, page.port(), "tcp"}, "run", [&] { return files::readFile(configPath()); });
      ASSERT_TRUE(answer.has_value()) << c.target << ": " << answer.error().message();
      EXPECT_EQ(took, c.expected) << c.target << "\nA:\n" << logOf(a.accessLog) << "B:\n" << logOf(b.accessLog);
      EXPECT_EQ(exits[answer->outbound], took) << c.target << " explained as " << answer->outbound;
    }
  }

  std::string v2ray_;
  ProxyHarness h;
  TempDir serverDir;
  FakeHTTPServer page;
  std::unique_ptr<TestClient> api;
  V2rayServer a;
  V2rayServer b;
  std::string nodeA;
  std::string nodeB;
};

// Custom rules (a proxied and a direct name), rule list entries (the user's
// block list, gfwlist), the LAN addresses and the default, in the ordinary
// form on node A.
TEST_F(RouteAgreement, CustomRulesAndRuleLists) {
  if (!insideLoopbackNamespace()) return;
  startAll();
  {
    WriterLock l(h.config().mutex());
    h.config().RoutingMode = "gfwlist";
    h.config().ListUsage.UseBlock = true;
  }
  const std::string rulesDir = files::join(h.dataDir(), "rules");
  ASSERT_TRUE(files::mkdirAll(rulesDir).has_value());
  ASSERT_TRUE(files::atomicWrite(files::join(rulesDir, "gfwlist"), "a.test.internal\n", 0644).has_value());
  ASSERT_TRUE(files::atomicWrite(files::join(rulesDir, "block_host"), "c.test.internal\n", 0644).has_value());
  auto custom = [&](std::string kind, std::vector<std::string> entries, std::string action) {
    routing::Rule r;
    r.Kind = std::move(kind);
    r.Entries = std::move(entries);
    r.Action = std::move(action);
    auto added = h.rules().Add(r);
    ASSERT_TRUE(added.has_value()) << added.error().message();
  };
  custom("domain", {"full:localhost"}, "direct");
  custom("domain", {"full:b.test.internal"}, "proxy");
  startProxy({{"node_id", nodeA}});
  auto text = files::readFile(configPath()).value_or("");
  ASSERT_NE(text.find("domain:c.test.internal"), std::string::npos) << text;  // the lists are in the file
  ASSERT_NE(text.find("domain:a.test.internal"), std::string::npos) << text;
  agree({
      {"a.test.internal", "A"},      // the gfwlist entry
      {"b.test.internal", "A"},      // a proxied custom rule
      {"c.test.internal", "block"},  // the user's block list
      {"localhost", "direct"},       // a direct custom rule (the core resolves it itself)
      {"127.0.0.1", "direct"},       // the LAN addresses
      {"other.test.internal", "A"},  // nothing matches: the first outbound
  });
  (void)api->post("/api/proxy/stop", "");
}

// A split node: full:, domain: with a sub-domain, a plain entry, a CIDR with
// a port, and the node's default.
TEST_F(RouteAgreement, SplitNode) {
  if (!insideLoopbackNamespace()) return;
  startAll();
  auto rule = [&](const char* remarks, std::vector<std::string> domains, std::vector<std::string> ips = {},
                  std::string port = "") {
    shunt::ShuntRule r;
    r.Remarks = remarks;
    r.Group = "agree";
    r.Network = "tcp";
    r.Domains = std::move(domains);
    r.IPs = std::move(ips);
    r.Port = std::move(port);
    auto added = h.shunt().AddRule(r);
    EXPECT_TRUE(added.has_value()) << remarks << ": " << (added ? "" : added.error().message());
    return added ? added->ID : std::string();
  };
  std::string toA = rule("to-a", {"full:a.test.internal"});
  std::string toB = rule("to-b", {"domain:b.test.internal"});
  std::string drop = rule("drop", {"c.test.internal"});
  std::string local = rule("local", {}, {"127.0.0.0/8"}, std::to_string(page.port()));
  shunt::ShuntNode split;
  split.Name = "split";
  split.Group = "agree";
  split.DefaultNode = nodeA;
  split.Assignments = {{toA, {nodeA}}, {toB, {nodeB}}, {drop, {"_blackhole"}}, {local, {"_direct"}}};
  auto stored = h.shunt().AddNodeValidated(split, [&](std::string_view id) { return h.nodes().Get(id).has_value(); });
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  startProxy({{"node_id", stored->ID}});
  agree({
      {"a.test.internal", "A"},          // full:
      {"b.test.internal", "B"},          // domain:
      {"deep.b.test.internal", "B"},     // domain: takes sub-domains
      {"c.test.internal", "block"},      // a plain entry
      {"127.0.0.1", "direct"},           // CIDR and port
      {"other.test.internal", "A"},      // the split node's default
  });
  (void)api->post("/api/proxy/stop", "");
}

}  // namespace
}  // namespace vostrel::testing
