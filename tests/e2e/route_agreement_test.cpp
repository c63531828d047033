// The routing explainer against the real core: a split node's rules send a
// table of destinations to two loopback VLESS servers, direct, or nowhere;
// each destination is fetched through the running core (Debian's v2ray
// behind the Xray wrapper), the servers' access logs and the page server say
// which exit it took, and the explainer, reading the file the core was
// started with, must name that exit.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "core/xray/explain.h"
#include "node/node.h"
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

TEST(RouteAgreement, ExplainerNamesTheExitTheCoreTook) {
  if (!insideLoopbackNamespace()) return;
  auto v2ray = process::lookPath("v2ray");
  if (!v2ray) GTEST_SKIP() << "v2ray is not installed (Debian package v2ray)";
  ProxyHarness h;
  TempDir serverDir;
  writeGeoFixtures(h.dataDir() + "/geo");
  installXrayWrapper(h.dataDir(), *v2ray);
  h.start();
  FakeHTTPServer page;
  page.on("/page", FakeReply::text(kPage));
  auto api = h.login();

  const std::vector<std::string> hosts = {"a.test.internal", "b.test.internal", "c.test.internal",
                                          "other.test.internal", "deep.b.test.internal"};
  const std::string vless =
      R"("protocol":"vless","settings":{"clients":[{"id":")" + std::string(kUUID) + R"("}],"decryption":"none"})";
  V2rayServer a = startV2rayServer(*v2ray, serverDir.path() + "/a", vless, hosts);
  V2rayServer b = startV2rayServer(*v2ray, serverDir.path() + "/b", vless, hosts);
  ASSERT_NE(a.port, 0);
  ASSERT_NE(b.port, 0);
  auto node = [&](const char* name, int port) {
    node::Node n;
    n.Name = name;
    n.Protocol = "vless";
    n.Address = "127.0.0.1";
    n.Port = port;
    n.UUID = kUUID;
    return h.addNode(n);
  };
  std::string nodeA = node("exit-a", a.port);
  std::string nodeB = node("exit-b", b.port);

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
  auto started = api->postJSON("/api/proxy/start", {{"node_id", stored->ID}});
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(waitFor([&] { return portOpen(h.socksPort()); }, 20s));

  // The outbound tags of the file the core runs, by the server port they reach.
  std::string cfgPath = files::join(files::join(h.dataDir(), "run"), "config.json");
  auto cfgText = files::readFile(cfgPath);
  ASSERT_TRUE(cfgText.has_value());
  auto cfg = json::parse(*cfgText);
  ASSERT_TRUE(cfg.has_value());
  std::map<std::string, std::string> exitOfTag = {{"direct", "direct"}, {"block", "block"}};
  for (const auto& o : (*cfg)["outbounds"]) {
    auto vnext = o["settings"].value("vnext", json::Value::array());
    if (vnext.empty()) continue;
    int port = vnext[0].value("port", 0);
    exitOfTag[o.value("tag", "")] = port == a.port ? "A" : port == b.port ? "B" : "?";
  }

  xray::RouteExplainer ex(xray::ExplainDeps{
      .geoDir = h.dataDir() + "/geo",
      .resolve = [](const std::string&) { return std::vector<std::string>{}; },  // only the servers know these names
      .nodeName = {},
      .ruleSource = {},
  });

  // What the core did with one destination: the server whose log shows it,
  // direct (served, in no log) or block (not served).
  auto logOf = [](const std::string& path) { return files::readFile(path).value_or(""); };
  auto coreTook = [&](const std::string& host) {
    const std::string seen = "accepted tcp:" + host + ":" + std::to_string(page.port());
    size_t served = page.count("/page");
    std::string body;
    // A core that just opened its port may still set up its outbounds.
    waitFor([&] {
      body = fetchViaSocks(h.socksPort(), host, page.port(), "/page", 3s);
      return body.find(kPage) != std::string::npos || host.find("c.test") != std::string::npos;
    }, 10s);
    if (body.find(kPage) == std::string::npos) return std::string("block");
    waitFor([&] { return logOf(a.accessLog).find(seen) != std::string::npos || logOf(b.accessLog).find(seen) != std::string::npos; },
            2s);
    if (logOf(a.accessLog).find(seen) != std::string::npos) return std::string("A");
    if (logOf(b.accessLog).find(seen) != std::string::npos) return std::string("B");
    EXPECT_GT(page.count("/page"), served);
    return std::string("direct");
  };

  struct Case {
    std::string target;
    std::string expected;  // where the rules say it must go
  };
  const Case cases[] = {
      {"a.test.internal", "A"},            // full:
      {"b.test.internal", "B"},            // domain:
      {"deep.b.test.internal", "B"},       // domain: takes sub-domains
      {"c.test.internal", "block"},        // a plain entry
      {"127.0.0.1", "direct"},             // CIDR and port
      {"other.test.internal", "A"},        // the split node's default
  };
  for (const Case& c : cases) {
    std::string took = coreTook(c.target);
    auto answer = ex.Explain({c.target, page.port(), "tcp"}, "run", [&] { return files::readFile(cfgPath); });
    ASSERT_TRUE(answer.has_value()) << c.target << ": " << answer.error().message();
    EXPECT_EQ(took, c.expected) << c.target << "\nA:\n" << logOf(a.accessLog) << "B:\n" << logOf(b.accessLog);
    EXPECT_EQ(exitOfTag[answer->outbound], took) << c.target << " explained as " << answer->outbound;
  }
  (void)api->post("/api/proxy/stop", "");
}

}  // namespace
}  // namespace vostrel::testing
