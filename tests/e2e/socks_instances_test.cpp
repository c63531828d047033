// SOCKS instances serving real traffic inside a loopback-only network
// namespace. The proxy runs on Debian's v2ray behind the Xray wrapper; the
// nodes are v2ray VLESS servers on loopback whose DNS alone knows the page's
// host name, so a page can only arrive through a server, and each server's
// access log shows which one carried it. curl is the client, through the
// instances' SOCKS5 (with and without an account) and HTTP ports.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/process.h"
#include "node/node.h"
#include "socks/socks.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "support/fake_http_server.h"
#include "support/netns.h"
#include "support/proxy_harness.h"

namespace vostrel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kUUID = "0e7b3c52-3a7e-4f43-9a0b-6f3d2c1e5a90";
constexpr const char* kPage = "hello through an instance";
constexpr const char* kHost = "inst.internal";

class SocksE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v2ray = process::lookPath("v2ray");
    if (!v2ray || !process::lookPath("curl")) GTEST_SKIP() << "v2ray and curl are needed";
    v2ray_ = *v2ray;
    installXrayWrapper(h_.dataDir(), v2ray_);
    // The global mode sends geoip:private direct: the core reads it from a geo file.
    writeGeoFixtures(h_.dataDir() + "/geo");
    h_.start();
    page_.on("/page", FakeReply::text(kPage));
    ASSERT_TRUE(page_.error().empty()) << page_.error();
    api_ = h_.login();
  }

  // A VLESS server on loopback and the node that points at it.
  std::string server(const std::string& name, V2rayServer& out) {
    out = startV2rayServer(v2ray_, dirs_.path() + "/" + name,
                           R"("protocol":"vless","settings":{"clients":[{"id":")" + std::string(kUUID) +
                               R"("}],"decryption":"none"})",
                           {kHost});
    EXPECT_NE(out.port, 0) << name << " did not listen";
    node::Node n;
    n.Name = name;
    n.Protocol = "vless";
    n.Address = "127.0.0.1";
    n.Port = out.port;
    n.UUID = kUUID;
    return h_.addNode(n);
  }

  std::string addInstance(const json& body) {
    auto r = api_->postJSON("/api/socks", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["instance"].value("id", "");
  }

  std::string url() const { return "http://" + std::string(kHost) + ":" + std::to_string(page_.port()) + "/page"; }

  // Retried while a just-started core sets its outbounds up.
  std::string fetch(const std::string& kind, int port, const std::string& user = "") {
    std::string out;
    waitFor([&] {
      out = curlThrough(kind, port, user, url());
      return out.find(kPage) != std::string::npos;
    }, 20s);
    return out;
  }

  static size_t seen(const V2rayServer& s) {
    auto log = files::readFile(s.accessLog).value_or("");
    size_t n = 0;
    for (size_t at = log.find(std::string("accepted tcp:") + kHost); at != std::string::npos;
         at = log.find(std::string("accepted tcp:") + kHost, at + 1)) {
      ++n;
    }
    return n;
  }

  std::string coreLog() {
    std::string out = "\ncore log:\n";
    for (const auto& l : api_->get("/api/proxy/logs?engine=xray").json()["lines"]) out += l.get<std::string>() + "\n";
    return out + files::readFile(h_.dataDir() + "/run/config.json").value_or("(no configuration)");
  }

  ProxyHarness h_;
  FakeHTTPServer page_;
  TempDir dirs_;
  std::string v2ray_;
  std::unique_ptr<TestClient> api_;
};

TEST_F(SocksE2E, AccountsPortsAndFailOverThroughXray) {
  if (!insideLoopbackNamespace()) return;
  V2rayServer mainSrv, serverB, serverC;
  const std::string mainNode = server("main", mainSrv);
  const std::string nodeB = server("b", serverB);
  const std::string nodeC = server("c", serverC);

  // On the main node: an open SOCKS5 port and an HTTP port.
  const int openSocks = freePort(), httpPort = freePort();
  addInstance({{"name", "open"}, {"enabled", true}, {"node_id", mainNode},
               {"ports", {{{"port", openSocks}, {"protocol", "socks5"}}, {{"port", httpPort}, {"protocol", "http"}}}}});
  // On node B, behind an account.
  const int lockedPort = freePort();
  addInstance({{"name", "locked"}, {"enabled", true}, {"node_id", nodeB},
               {"ports", {{{"port", lockedPort}, {"protocol", "socks5"},
                           {"auth", {{"enabled", true}, {"users", {{{"username", "kid"}, {"password", "s3cret pw"}}}}}}}}}});
  // On node C, failing over to B.
  const int failPort = freePort();
  const std::string failing = addInstance({{"name", "fails-over"}, {"enabled", true}, {"node_id", nodeC},
                                           {"backup_ids", {nodeB}}, {"auto_switch", true},
                                           {"ports", {{{"port", failPort}, {"protocol", "socks5"}}}}});

  auto started = api_->postJSON("/api/proxy/start", {{"node_id", mainNode}});
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(waitFor([&] { return portOpen(openSocks) && portOpen(lockedPort) && portOpen(failPort); }, 20s))
      << coreLog();

  // A fetch that a core still setting up drops is retried, so the servers'
  // logs are compared before and after rather than counted exactly.
  EXPECT_NE(fetch("socks5", openSocks).find(kPage), std::string::npos) << coreLog();
  const size_t viaMain = seen(mainSrv);
  EXPECT_GE(viaMain, 1u);
  EXPECT_NE(fetch("http", httpPort).find(kPage), std::string::npos) << coreLog();
  EXPECT_GT(seen(mainSrv), viaMain);
  EXPECT_EQ(seen(serverB), 0u);

  EXPECT_NE(fetch("socks5", lockedPort, "kid:s3cret pw").find(kPage), std::string::npos) << coreLog();
  EXPECT_GE(seen(serverB), 1u);
  const size_t served = page_.count("/page");
  EXPECT_EQ(curlThrough("socks5", lockedPort, "kid:wrong", url()).find(kPage), std::string::npos);
  EXPECT_EQ(curlThrough("socks5", lockedPort, "", url()).find(kPage), std::string::npos);
  EXPECT_EQ(page_.count("/page"), served);

  const size_t viaB = seen(serverB);
  EXPECT_NE(fetch("socks5", failPort).find(kPage), std::string::npos) << coreLog();
  EXPECT_GE(seen(serverC), 1u);
  EXPECT_EQ(seen(serverB), viaB);

  // Node C's server goes away: the next probe moves the instance to B, the
  // main core is reloaded, and its traffic now passes through B.
  serverC.child.kill();
  serverC.child.wait();
  ASSERT_TRUE(waitFor([&] { return !portOpen(serverC.port); }));
  auto probe = api_->post("/api/socks/probe", "");
  ASSERT_EQ(probe.status, 200) << probe.body;
  json result;
  const json results = probe.json()["results"];
  for (const auto& r : results) {
    if (r["instance_id"] == failing) result = r;
  }
  EXPECT_EQ(result, (json{{"instance_id", failing}, {"ok", true}, {"switched", true}, {"current_node_id", nodeB}}));
  ASSERT_TRUE(waitFor([&] { return portOpen(failPort); }, 20s)) << coreLog();
  EXPECT_NE(fetch("socks5", failPort).find(kPage), std::string::npos) << coreLog();
  EXPECT_GT(seen(serverB), viaB);

  // Stopping the proxy closes the instance ports with it.
  ASSERT_EQ(api_->post("/api/proxy/stop", "").status, 200);
  EXPECT_TRUE(waitFor([&] { return !portOpen(openSocks) && !portOpen(failPort); }));
}

}  // namespace
}  // namespace vostrel::testing
