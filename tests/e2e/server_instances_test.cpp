// Server instances serving real traffic, in a loopback-only network
// namespace: each is created and started through the API and used by a real
// client on loopback to fetch a page from a local HTTP server.
//   - microsocks (Debian's) as the "socks" core, used by curl with and
//     without credentials;
//   - Xray servers run by Debian's v2ray behind a wrapper that takes the Xray
//     command line: plain VLESS, which needs no certificate, and Trojan over
//     TLS with a certificate made for the test; the client is this system's
//     own proxy started on a node of the same kind, fetched through its local
//     SOCKS port.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "config/config.h"
#include "node/node.h"
#include "core/serverengine/manager.h"
#include "server/store.h"
#include "support/apiserver.h"
#include "support/cores.h"
#include "support/fake_http_server.h"
#include "support/netns.h"
#include "support/proxy_harness.h"

namespace vostrel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPage = "hello from behind the server";
constexpr const char* kUUID = "5783a3e7-e373-51cd-8642-c83782b807c5";
constexpr const char* kTrojanPassword = "trojan-pw";

// The API with the server routes, over a data directory of its own.
struct ServerAPI {
  ServerAPI() {
    auto s = server::OpenStore(api.dataDir());
    EXPECT_TRUE(s.has_value());
    store = std::move(*s);
    manager = std::make_unique<serverengine::Manager>(api.dataDir());
    api.deps().servers = store.get();
    api.deps().serverManager = manager.get();
  }
  ~ServerAPI() { manager->StopAll(); }
  void start() {
    api.start();
    client = api.login();
  }
  std::string add(const json& body) {
    auto r = client->postJSON("/api/servers", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["server"].value("id", "");
  }
  std::string logs(const std::string& id) {
    return "\nserver log:\n" + client->get("/api/servers/" + id + "/logs").body;
  }

  ApiServer api;
  std::unique_ptr<server::Store> store;
  std::unique_ptr<serverengine::Manager> manager;
  std::unique_ptr<TestClient> client;
};

// curl through a SOCKS5 proxy, the target handed to it unresolved; `user` as "name:password" or empty.
std::string curlVia(int socksPort, const std::string& user, int pagePort) {
  return curlThrough("socks5", socksPort, user, "http://127.0.0.1:" + std::to_string(pagePort) + "/page");
}

TEST(ServerE2E, MicrosocksWithAndWithoutAccount) {
  if (!insideLoopbackNamespace()) return;
  auto microsocks = process::lookPath("microsocks");
  if (!microsocks || !process::lookPath("curl")) GTEST_SKIP() << "microsocks and curl are needed";
  ServerAPI s;
  std::filesystem::create_directories(s.api.dataDir() + "/bin");
  std::filesystem::create_symlink(*microsocks, s.api.dataDir() + "/bin/microsocks");
  s.start();
  FakeHTTPServer page;
  ASSERT_TRUE(page.error().empty()) << page.error();
  page.on("/page", FakeReply::text(kPage));

  const int withAccount = freePort();
  const std::string password = "p\"a ss:wörd";
  const std::string locked = s.add({{"name", "locked"},
                                    {"enabled", true},
                                    {"core", "socks"},
                                    {"protocol", "socks"},
                                    {"listen", "127.0.0.1"},
                                    {"port", withAccount},
                                    {"users", {{{"username", "alice"}, {"password", password}}}}});
  ASSERT_EQ(s.client->post("/api/servers/" + locked + "/start", "").status, 200);
  ASSERT_TRUE(waitFor([&] { return portOpen(withAccount); }, 20s)) << s.logs(locked);

  const std::string fetched = curlVia(withAccount, "alice:" + password, page.port());
  EXPECT_NE(fetched.find(kPage), std::string::npos) << fetched << s.logs(locked);
  EXPECT_EQ(curlVia(withAccount, "alice:wrong", page.port()).find(kPage), std::string::npos);
  EXPECT_EQ(curlVia(withAccount, "", page.port()).find(kPage), std::string::npos);
  EXPECT_EQ(page.count("/page"), 1u);

  const int open = freePort();
  const std::string anyone = s.add({{"name", "open"},
                                    {"enabled", true},
                                    {"core", "socks"},
                                    {"protocol", "socks"},
                                    {"listen", "127.0.0.1"},
                                    {"port", open}});
  ASSERT_EQ(s.client->post("/api/servers/" + anyone + "/start", "").status, 200);
  ASSERT_TRUE(waitFor([&] { return portOpen(open); }, 20s)) << s.logs(anyone);
  EXPECT_NE(curlVia(open, "", page.port()).find(kPage), std::string::npos) << s.logs(anyone);

  ASSERT_EQ(s.client->post("/api/servers/" + locked + "/stop", "").status, 200);
  EXPECT_TRUE(waitFor([&] { return !portOpen(withAccount); }));
  EXPECT_TRUE(portOpen(open));
}

// The console's default new server: Xray serving VLESS, nothing else asked
// for. It runs without any certificate and a plain VLESS client gets through;
// a wrong user id does not.
TEST(ServerE2E, PlainVLESSServesAPlainVLESSClient) {
  if (!insideLoopbackNamespace()) return;
  auto v2ray = process::lookPath("v2ray");
  if (!v2ray) GTEST_SKIP() << "v2ray is not installed (Debian package v2ray)";
  ServerAPI s;
  installXrayWrapper(s.api.dataDir(), *v2ray, "");
  s.start();
  const int port = freePort();
  const std::string id = s.add({{"name", "vless"},
                                {"enabled", true},
                                {"core", "xray"},
                                {"protocol", "vless"},
                                {"port", port},
                                {"users", {{{"username", "user1"}, {"password", "unused"}, {"uuid", kUUID}}}}});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(s.client->post("/api/servers/" + id + "/start", "").status, 200);
  ASSERT_TRUE(waitFor([&] { return portOpen(port); }, 20s)) << s.logs(id);

  ProxyHarness h;
  writeGeoFixtures(h.dataDir() + "/geo");
  installXrayWrapper(h.dataDir(), *v2ray, "");
  h.start();
  FakeHTTPServer page;
  ASSERT_TRUE(page.error().empty()) << page.error();
  page.on("/page", FakeReply::text(kPage));
  node::Node n;
  n.Name = "own-server";
  n.Protocol = "vless";
  n.Address = "127.0.0.1";
  n.Port = port;
  n.UUID = kUUID;
  auto api = h.login();
  auto started = api->postJSON("/api/proxy/start", {{"node_id", h.addNode(n)}});
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(waitFor([&] { return portOpen(h.socksPort()); }, 20s));
  // By name: the proxy sends private addresses direct, a name goes to the server.
  std::string got;
  waitFor([&] {
    got = fetchViaSocks(h.socksPort(), "localhost", page.port(), "/page");
    return got.find(kPage) != std::string::npos;
  }, 20s);
  EXPECT_NE(got.find(kPage), std::string::npos) << got << s.logs(id);
  const auto pageCount = page.count("/page");
  EXPECT_GE(pageCount, 1u);

  n.UUID = "00000000-0000-4000-8000-000000000000";
  ASSERT_EQ(api->post("/api/proxy/stop", "").status, 200);
  ASSERT_TRUE(waitFor([&] { return !portOpen(h.socksPort()); }));
  started = api->postJSON("/api/proxy/start", {{"node_id", h.addNode(n)}});
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(waitFor([&] { return portOpen(h.socksPort()); }, 20s));
  EXPECT_EQ(fetchViaSocks(h.socksPort(), "localhost", page.port(), "/page", 3s).find(kPage), std::string::npos);
  EXPECT_EQ(page.count("/page"), pageCount);
  (void)api->post("/api/proxy/stop", "");
}

TEST(ServerE2E, TrojanOverTLSReachedByTheProxyOfThisSystem) {
  if (!insideLoopbackNamespace()) return;
  auto v2ray = process::lookPath("v2ray");
  if (!v2ray) GTEST_SKIP() << "v2ray is not installed (Debian package v2ray)";
  TempDir certs;
  const TestPKI pki = makeTestPKI(certs.path(), {"localhost"});
  ASSERT_FALSE(pki.caFile.empty());
  // The Xray command line handed to v2ray; the client trusts the test authority.
  auto installWrapper = [&](const std::string& dataDir) { installXrayWrapper(dataDir, *v2ray, pki.caFile); };

  ServerAPI s;
  installWrapper(s.api.dataDir());
  s.start();
  const int port = freePort();
  const std::string id = s.add({{"name", "trojan-tls"},
                                {"enabled", true},
                                {"core", "xray"},
                                {"protocol", "trojan"},
                                {"port", port},
                                {"users", {{{"username", "user1"}, {"password", kTrojanPassword}}}}});
  ASSERT_FALSE(id.empty());

  // Without its certificate the core refuses to run: the start fails with
  // the core's own complaint, which is in the instance's log too.
  auto r = s.client->post("/api/servers/" + id + "/start", "");
  ASSERT_EQ(r.status, 500) << r.body;
  const std::string error = r.json()["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("核心启动失败: ")) << error;
  EXPECT_NE(error.find("server.crt"), std::string::npos) << error;
  EXPECT_EQ(s.client->get("/api/servers/" + id + "/status").json()["running"], false);
  std::string log = s.logs(id);
  EXPECT_NE(log.find("服务端进程已退出"), std::string::npos) << log;
  EXPECT_NE(log.find("server.crt"), std::string::npos) << log;

  const std::string dir = s.api.dataDir() + "/server/" + id;
  std::filesystem::copy_file(pki.certFile, dir + "/server.crt");
  std::filesystem::copy_file(pki.keyFile, dir + "/server.key");
  ASSERT_EQ(s.client->post("/api/servers/" + id + "/start", "").status, 200);
  ASSERT_TRUE(waitFor([&] { return portOpen(port); }, 20s)) << s.logs(id);

  // The client side: this system's proxy on a Trojan node over TLS.
  ProxyHarness h;
  writeGeoFixtures(h.dataDir() + "/geo");
  installWrapper(h.dataDir());
  h.start();
  FakeHTTPServer page;
  ASSERT_TRUE(page.error().empty()) << page.error();
  page.on("/page", FakeReply::text(kPage));
  node::Node n;
  n.Name = "own-server";
  n.Protocol = "trojan";
  n.Address = "127.0.0.1";
  n.Port = port;
  n.Password = kTrojanPassword;
  n.Security = "tls";
  n.SNI = "localhost";
  auto api = h.login();
  auto started = api->postJSON("/api/proxy/start", {{"node_id", h.addNode(n)}});
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(waitFor([&] { return portOpen(h.socksPort()); }, 20s));
  std::string got;
  waitFor([&] {
    got = fetchViaSocks(h.socksPort(), "localhost", page.port(), "/page");
    return got.find(kPage) != std::string::npos;
  }, 20s);
  EXPECT_NE(got.find(kPage), std::string::npos) << got << s.logs(id);
  EXPECT_GE(page.count("/page"), 1u);

  // The page came through the server: without it, nothing arrives.
  auto pageCount = page.count("/page");
  ASSERT_EQ(s.client->post("/api/servers/" + id + "/stop", "").status, 200);
  EXPECT_EQ(fetchViaSocks(h.socksPort(), "localhost", page.port(), "/page", 3s).find(kPage), std::string::npos);
  EXPECT_EQ(page.count("/page"), pageCount);
  ASSERT_EQ(s.client->post("/api/servers/" + id + "/start", "").status, 200);
  ASSERT_TRUE(waitFor([&] { return portOpen(port); }, 20s)) << s.logs(id);

  // A wrong password is refused by the server.
  n.Password = "not-the-password";
  ASSERT_EQ(api->post("/api/proxy/stop", "").status, 200);
  ASSERT_TRUE(waitFor([&] { return !portOpen(h.socksPort()); }));
  started = api->postJSON("/api/proxy/start", {{"node_id", h.addNode(n)}});
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(waitFor([&] { return portOpen(h.socksPort()); }, 20s));
  EXPECT_EQ(fetchViaSocks(h.socksPort(), "localhost", page.port(), "/page", 3s).find(kPage), std::string::npos);
  EXPECT_EQ(page.count("/page"), pageCount);
  (void)api->post("/api/proxy/stop", "");
}

}  // namespace
}  // namespace vostrel::testing
