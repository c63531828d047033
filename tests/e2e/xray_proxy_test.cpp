// End to end: the proxy is started through the API on a real core (Debian's
// v2ray behind a wrapper that takes the Xray command line), and a page from a
// local HTTP server is fetched through the local SOCKS5 and HTTP ports and a
// real proxy server on loopback. The page is asked for by a host name that
// only the proxy server resolves (its own DNS hosts table), so a fetch can
// only succeed through the server, and the server's access log must show it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "core/xray/manager.h"
#include "node/node.h"
#include "shunt/shunt.h"
#include "supervise/clock.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "support/fake_http_server.h"
#include "support/netns.h"
#include "support/proxy_harness.h"
#include "support/xray_schema.h"
#include "supervise/health.h"

namespace vostrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
constexpr const char* kPage = "hello through the core";
constexpr const char* kHost = "test.internal";
// Further names that only the server cores resolve, for the split routing.
constexpr const char* kHostA = "a.test.internal";
constexpr const char* kHostB = "b.test.internal";
constexpr const char* kHostC = "c.test.internal";

class XrayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v2ray = process::lookPath("v2ray");
    if (!v2ray) GTEST_SKIP() << "v2ray is not installed (Debian package v2ray)";
    v2ray_ = *v2ray;
    pki_ = makeTestPKI(certs_.path(), {"localhost", "127.0.0.1"});
    ASSERT_FALSE(pki_.caFile.empty());

    writeGeoFixtures(h_.dataDir() + "/geo");
    // The wrapper takes the Xray command line and hands it to v2ray.
    installXrayWrapper(h_.dataDir(), v2ray_, pki_.caFile);
    h_.start();
    page_.on("/page", FakeReply::text(kPage));
    ASSERT_TRUE(page_.error().empty()) << page_.error();
    api_ = h_.login();
  }

  void TearDown() override {
    servers_.clear();  // kills the server cores
  }

  // Starts a v2ray server with one inbound on a free port; its access log is
  // returned through `accessLog`.
  int startServer(const std::string& inbound, std::string& accessLog) {
    V2rayServer s = startV2rayServer(v2ray_, server_.path() + "/s" + std::to_string(servers_.size()), inbound,
                                     {kHost, kHostA, kHostB, kHostC});
    EXPECT_NE(s.port, 0) << "server core did not listen";
    accessLog = s.accessLog;
    servers_.push_back(std::move(s.child));
    return s.port;
  }

  std::string addNode(node::Node n) { return h_.addNode(n); }

  nlohmann::json start(const nlohmann::json& body) {
    auto r = api_->postJSON("/api/proxy/start", body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    EXPECT_EQ(j["ok"], true) << r.body;
    return j["status"];
  }

  // The page through both local ports, and the server's record of it.
  void expectTraffic(const std::string& accessLog) {
    ASSERT_TRUE(waitFor([&] { return portOpen(h_.socksPort()) && portOpen(h_.httpPort()); }, 20s));
    std::string viaSocks = fetchUntilServed([&] { return fetchViaSocks(h_.socksPort(), kHost, page_.port(), "/page"); });
    EXPECT_NE(viaSocks.find(kPage), std::string::npos) << viaSocks << coreLog();
    std::string viaHTTP =
        fetchUntilServed([&] { return fetchViaHTTPProxy(h_.httpPort(), kHost, page_.port(), "/page"); });
    EXPECT_NE(viaHTTP.find(kPage), std::string::npos) << viaHTTP << coreLog();
    const std::string seen = "accepted tcp:" + std::string(kHost) + ":" + std::to_string(page_.port());
    EXPECT_TRUE(waitFor([&] {
      auto log = files::readFile(accessLog).value_or("");
      size_t first = log.find(seen);
      return first != std::string::npos && log.find(seen, first + 1) != std::string::npos;
    })) << files::readFile(accessLog).value_or("(no access log)");
    EXPECT_GE(page_.count("/page"), 2u);
  }

  // A core that has just opened its ports may still be setting up its
  // outbounds: the first fetch is retried until it is served or time runs out.
  template <class F>
  std::string fetchUntilServed(F fetch) {
    std::string out;
    waitFor([&] {
      out = fetch();
      return out.find(kPage) != std::string::npos;
    }, 20s);
    return out;
  }

  std::string coreLog() {
    std::string out = "\ncore log:\n";
    for (const auto& l : h_.xray().Logs(0)) out += l + "\n";
    return out;
  }

  void stopAndCheck() {
    auto r = api_->post("/api/proxy/stop", "");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["status"]["running"], false);
    EXPECT_TRUE(waitFor([&] { return !portOpen(h_.socksPort()); }));
    EXPECT_NE(h_.diaryText().find("[状态] 代理已停止"), std::string::npos);
  }

  node::Node baseNode(const std::string& name, const std::string& protocol, int port) {
    node::Node n;
    n.Name = name;
    n.Protocol = protocol;
    n.Address = "127.0.0.1";
    n.Port = port;
    return n;
  }

  ProxyHarness h_;
  FakeHTTPServer page_;
  TempDir server_;
  TempDir certs_;
  TestPKI pki_;
  std::string v2ray_;
  std::vector<process::Child> servers_;
  std::unique_ptr<TestClient> api_;
};

TEST_F(XrayE2E, VLESS) {
  std::string access;
  int port = startServer(R"("protocol":"vless","settings":{"clients":[{"id":")" + std::string(kUUID) +
                             R"("}],"decryption":"none"})",
                         access);
  auto n = baseNode("vless-node", "vless", port);
  n.UUID = kUUID;
  auto st = start({{"node_id", addNode(n)}});
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["engine"], "xray");
  EXPECT_EQ(st["version"], "4.34.0");
  EXPECT_EQ(st["node_name"], "vless-node");
  EXPECT_EQ(st["socks_port"], h_.socksPort());
  expectTraffic(access);
  EXPECT_NE(h_.diaryText().find("[状态] 代理启动(xray): vless-node"), std::string::npos);

  // Killed from outside: seen as stopped, still expected, the exit in the log.
  pid_t pid = st["pid"].get<int>();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitFor([&] { return api_->get("/api/proxy/status").json()["status"]["running"] == false; }));
  auto status = api_->get("/api/proxy/status").json()["status"];
  EXPECT_FALSE(status.contains("pid"));
  EXPECT_FALSE(status.contains("node_id"));
  EXPECT_TRUE(h_.xray().Expected());
  auto logs = api_->get("/api/proxy/logs?engine=xray&tail=1").json();
  ASSERT_EQ(logs["lines"].size(), 1u);
  EXPECT_TRUE(logs["lines"][0].get<std::string>().ends_with(" Xray 进程已退出"));

  // The watchdog's way back: a reload with the same options.
  ASSERT_TRUE(h_.xray().Reload().has_value());
  EXPECT_TRUE(waitFor([&] { return portOpen(h_.socksPort()); }, 20s));
  std::string again = fetchUntilServed([&] { return fetchViaSocks(h_.socksPort(), kHost, page_.port(), "/page"); });
  EXPECT_NE(again.find(kPage), std::string::npos) << coreLog();
  stopAndCheck();
  EXPECT_FALSE(h_.xray().Expected());
}

// Another program holds the SOCKS port: v2ray cannot bind it and exits at
// once. The start answers 500 with v2ray's own words, nothing is left
// expected to run (the watchdog would revive the same failure), and the
// diary says so.
TEST_F(XrayE2E, PortHeldByAnotherProgramFailsTheStartWithTheCoresWords) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(h_.socksPort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);

  auto n = baseNode("vless-node", "vless", freePort());
  n.UUID = kUUID;
  auto r = api_->postJSON("/api/proxy/start", {{"node_id", addNode(n)}});
  ::close(holder);
  EXPECT_EQ(r.status, 500) << r.body;
  const std::string error = r.json().value("error", "");
  EXPECT_TRUE(error.starts_with("核心启动失败: ")) << error;
  EXPECT_NE(error.find("address already in use"), std::string::npos) << error;
  EXPECT_NE(error.find(std::to_string(h_.socksPort())), std::string::npos) << error;
  EXPECT_FALSE(h_.xray().Running());
  EXPECT_FALSE(h_.xray().Expected());
  EXPECT_EQ(api_->get("/api/proxy/status").json()["status"]["running"], false);
  EXPECT_NE(h_.diaryText().find("xray 核心启动失败: "), std::string::npos) << h_.diaryText();
  EXPECT_EQ(h_.diaryText().find("代理启动(xray)"), std::string::npos) << h_.diaryText();
}

// A real core's own check: once the geo file the configuration names is
// broken, v2ray's "-test" refuses the new file; the start over the running
// core answers 500 with v2ray's words and the running core keeps serving
// (it read its geo file at its own start).
TEST_F(XrayE2E, RefusedConfigurationLeavesTheRunningCoreServing) {
  std::string access;
  int port = startServer(R"("protocol":"vless","settings":{"clients":[{"id":")" + std::string(kUUID) +
                             R"("}],"decryption":"none"})",
                         access);
  auto n = baseNode("vless-node", "vless", port);
  n.UUID = kUUID;
  const std::string id = addNode(n);
  auto st = start({{"node_id", id}});
  const int pid = st["pid"].get<int>();
  expectTraffic(access);

  writeFileMode(h_.dataDir() + "/geo/geoip.dat", "not a geo list", 0644);
  auto r = api_->postJSON("/api/proxy/start", {{"node_id", id}});
  EXPECT_EQ(r.status, 500) << r.body;
  const std::string error = r.json().value("error", "");
  EXPECT_TRUE(error.starts_with("核心拒绝新配置: ")) << error;
  EXPECT_NE(error.find("config.json.check"), std::string::npos) << error;  // v2ray names the file it refused
  auto status = api_->get("/api/proxy/status").json()["status"];
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["pid"], pid);
  EXPECT_FALSE(files::exists(h_.xray().configPath() + ".check"));
  EXPECT_NE(h_.diaryText().find("xray 核心拒绝新配置: "), std::string::npos) << h_.diaryText();
  std::string still = fetchUntilServed([&] { return fetchViaSocks(h_.socksPort(), kHost, page_.port(), "/page"); });
  EXPECT_NE(still.find(kPage), std::string::npos) << coreLog();
  stopAndCheck();
}

TEST_F(XrayE2E, VMess) {
  std::string access;
  int port = startServer(R"("protocol":"vmess","settings":{"clients":[{"id":")" + std::string(kUUID) +
                             R"(","alterId":0}]})",
                         access);
  auto n = baseNode("vmess-node", "vmess", port);
  n.UUID = kUUID;
  start({{"node_ids", {addNode(n)}}});
  expectTraffic(access);
  stopAndCheck();
}

// WebSocket in the form v2ray 4.34 takes: the path reaches the server (a
// wrong one would be refused), and the Host as a header (v2ray has no
// wsSettings.host, which the newer releases want instead).
TEST_F(XrayE2E, VMessOverWebSocket) {
  std::string access;
  int port = startServer(R"("protocol":"vmess","settings":{"clients":[{"id":")" + std::string(kUUID) +
                             R"("}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/ray"}})",
                         access);
  auto n = baseNode("vmess-ws", "vmess", port);
  n.UUID = kUUID;
  n.Network = "ws";
  n.WSPath = "/ray";
  n.WSHost = "cdn.example.test";
  start({{"node_id", addNode(n)}});
  auto cfg = nlohmann::json::parse(files::readFile(h_.xray().configPath()).value_or("{}"));
  EXPECT_EQ(cfg["outbounds"][0]["streamSettings"]["wsSettings"],
            nlohmann::json({{"path", "/ray"}, {"headers", {{"Host", "cdn.example.test"}}}}));
  expectTraffic(access);
  stopAndCheck();

  // The handshake itself, seen by a plain HTTP server standing in for the node's server.
  FakeHTTPServer ws;
  auto probe = baseNode("ws-probe", "vmess", ws.port());
  probe.UUID = kUUID;
  probe.Network = "ws";
  probe.WSPath = "/ray";
  probe.WSHost = "cdn.example.test";
  start({{"node_id", addNode(probe)}});
  ASSERT_TRUE(waitFor([&] { return portOpen(h_.socksPort()); }, 20s));
  ASSERT_TRUE(waitFor([&] {
    (void)fetchViaSocks(h_.socksPort(), kHost, page_.port(), "/page", 2s);
    return !ws.requests().empty();
  }, 20s));
  const auto seen = ws.requests().front();
  EXPECT_EQ(seen.path, "/ray");
  EXPECT_EQ(seen.header("Host"), "cdn.example.test");
  EXPECT_EQ(seen.header("Upgrade"), "websocket");
  stopAndCheck();
}

// The real latency test: an HTTP request through each node, all carried by
// one temporary core. The test URL names a host that only the server core
// resolves, so an answer proves the request went through the node.
TEST_F(XrayE2E, RealDelayThroughEachNode) {
  page_.on("/generate_204", FakeReply::text("", 204));
  std::string access;
  int port = startServer(R"("protocol":"vmess","settings":{"clients":[{"id":")" + std::string(kUUID) +
                             R"(","alterId":0}]})",
                         access);
  auto good = baseNode("real-good", "vmess", port);
  good.UUID = kUUID;
  auto dead = baseNode("real-dead", "vmess", freePort());
  dead.UUID = kUUID;
  auto other = baseNode("real-hy2", "hysteria2", port);
  other.Password = "pw";
  // One the installed core refuses at load (v2ray has no REALITY): it
  // reports why and must not fail the others' run.
  auto refused = baseNode("real-reality", "vless", port);
  refused.UUID = kUUID;
  refused.Security = "reality";
  refused.SNI = "www.example.com";
  refused.PublicKey = "key";
  std::string g = addNode(good), d = addNode(dead), o = addNode(other), x = addNode(refused);

  const std::string url = "http://" + std::string(kHost) + ":" + std::to_string(page_.port()) + "/generate_204";
  auto put = api_->putJSON("/api/settings", {{"latency_test_url", url}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(api_->get("/api/settings").json()["settings"]["latency_test_url"], url);

  auto r = api_->postJSON("/api/nodes/delay", {{"ids", {g, d, o, x, "missing"}}, {"mode", "real"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["mode"], "real");
  const auto& res = j["results"];
  EXPECT_TRUE(res[g].contains("delay_ms")) << r.body << coreLog();
  EXPECT_TRUE(res[d].contains("error")) << r.body;
  EXPECT_FALSE(res[d].contains("delay_ms")) << r.body;
  EXPECT_NE(res[o]["error"].get<std::string>().find("不支持的协议"), std::string::npos) << r.body;
  // sing-box would carry both, but is not installed.
  EXPECT_NE(res[o]["error"].get<std::string>().find("（需要 sing-box，但未安装）"), std::string::npos) << r.body;
  EXPECT_EQ(res[x]["error"], "REALITY 需要 Xray（当前 v2ray 4.34.0）（需要 sing-box，但未安装）") << r.body;
  EXPECT_EQ(res["missing"]["error"], "节点不存在");
  EXPECT_GE(page_.count("/generate_204"), 1u);
  const std::string seen = "accepted tcp:" + std::string(kHost) + ":" + std::to_string(page_.port());
  EXPECT_TRUE(waitFor([&] { return files::readFile(access).value_or("").find(seen) != std::string::npos; }))
      << files::readFile(access).value_or("(no access log)");

  // The temporary cores and their configurations (which hold the nodes'
  // credentials) are gone once the reply is out.
  auto leftNothing = [&] {
    for (const auto& e : std::filesystem::directory_iterator(h_.dataDir() + "/run")) {
      EXPECT_EQ(e.path().filename().string().find("realdelay-"), std::string::npos) << e.path();
    }
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      auto cmd = files::readFile(e.path().string() + "/cmdline").value_or("");
      // Only this test's own: other runs on the machine have theirs.
      EXPECT_EQ(cmd.find(h_.dataDir() + "/run/realdelay-"), std::string::npos) << cmd;
    }
  };
  leftNothing();

  // With sing-box installed (a fake that opens the SOCKS ports of its file
  // and never answers) the two nodes Xray cannot carry go to it, started
  // beside the Xray run: their requests reach its ports and time out there,
  // while the Xray node is still measured under the same deadline.
  installFakeEngine(h_.dataDir(), "sing-box");
  setFake(h_.dataDir(), "sing-box.version", "sing-box version 1.12.24\n");
  r = api_->postJSON("/api/nodes/delay", {{"ids", {g, o, x}}, {"mode", "real"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto jb = r.json();
  const auto& both = jb["results"];
  EXPECT_TRUE(both[g].contains("delay_ms")) << r.body << coreLog();
  EXPECT_EQ(both[o]["error"], "超时") << r.body;
  EXPECT_EQ(both[x]["error"], "超时") << r.body;
  leftNothing();
  std::filesystem::remove(h_.dataDir() + "/bin/sing-box");

  // The TCP test says which mode it ran; bad modes and URLs are refused.
  EXPECT_EQ(api_->postJSON("/api/nodes/delay", {{"ids", {g}}}).json()["mode"], "tcp");
  auto bad = api_->postJSON("/api/nodes/delay", {{"mode", "ping"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "无效的测速模式");
  for (const char* u : {"https://example.com/", "ftp://x/", "http://", "http://user@h/", "http://h:99999/", "h/x"}) {
    auto p = api_->putJSON("/api/settings", {{"latency_test_url", u}});
    EXPECT_EQ(p.status, 400) << u;
    EXPECT_EQ(p.json()["error"], "测试地址无效（应为 http:// 地址）") << u;
  }
  EXPECT_EQ(api_->putJSON("/api/settings", {{"latency_test_url", ""}}).status, 200);
  EXPECT_EQ(api_->get("/api/settings").json()["settings"]["latency_test_url"], "http://www.gstatic.com/generate_204");
}

TEST_F(XrayE2E, TrojanWithTLS) {
  std::string access;
  int port = startServer(R"("protocol":"trojan","settings":{"clients":[{"password":"trojan-pw"}]},)"
                         R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[)"
                         R"({"certificateFile":")" + pki_.certFile + R"(","keyFile":")" + pki_.keyFile + R"("}]}})",
                         access);
  auto n = baseNode("trojan-node", "trojan", port);
  n.Password = "trojan-pw";
  n.Security = "tls";
  n.SNI = "localhost";
  start({{"node_id", addNode(n)}});
  expectTraffic(access);
  stopAndCheck();
}

TEST_F(XrayE2E, ShadowsocksWithSSServer) {
  auto ss = process::lookPath("ss-server");
  if (!ss) GTEST_SKIP() << "ss-server is not installed (Debian package shadowsocks-libev)";
  int port = freePort();
  std::string log = server_.path() + "/ss-server.log";
  process::Options o;
  o.argv = {"/bin/sh", "-c",
            "exec '" + *ss + "' -s 127.0.0.1 -p " + std::to_string(port) +
                " -k ss-pw -m chacha20-ietf-poly1305 -v >'" + log + "' 2>&1"};
  o.output = process::Output::Null;
  auto child = process::spawn(o);
  ASSERT_TRUE(child.has_value());
  servers_.push_back(std::move(*child));
  ASSERT_TRUE(waitFor([&] { return portOpen(port); }, 20s));

  auto n = baseNode("ss-node", "shadowsocks", port);
  n.Method = "chacha20-ietf-poly1305";
  n.Password = "ss-pw";
  start({{"node_id", addNode(n)}});
  ASSERT_TRUE(waitFor([&] { return portOpen(h_.socksPort()) && portOpen(h_.httpPort()); }, 20s));
  // ss-server resolves names with the system resolver, so the page is asked
  // for as "localhost": the client core leaves names unresolved and sends
  // them on, and the server's verbose log names what it connected to.
  std::string viaSocks =
      fetchUntilServed([&] { return fetchViaSocks(h_.socksPort(), "localhost", page_.port(), "/page"); });
  EXPECT_NE(viaSocks.find(kPage), std::string::npos) << viaSocks << coreLog();
  std::string viaHTTP =
      fetchUntilServed([&] { return fetchViaHTTPProxy(h_.httpPort(), "localhost", page_.port(), "/page"); });
  EXPECT_NE(viaHTTP.find(kPage), std::string::npos) << viaHTTP << coreLog();
  const std::string seen = "connect to localhost:" + std::to_string(page_.port());
  EXPECT_TRUE(waitFor([&] {
    auto text = files::readFile(log).value_or("");
    size_t first = text.find(seen);
    return first != std::string::npos && text.find(seen, first + 1) != std::string::npos;
  })) << files::readFile(log).value_or("");
  stopAndCheck();
}

TEST_F(XrayE2E, FailoverSet) {
  std::string accessMain, accessBackup;
  std::string vless = R"("protocol":"vless","settings":{"clients":[{"id":")" + std::string(kUUID) +
                      R"("}],"decryption":"none"})";
  int mainPort = startServer(vless, accessMain);
  int backupPort = startServer(vless, accessBackup);
  auto a = baseNode("main", "vless", mainPort);
  a.UUID = kUUID;
  auto b = baseNode("backup", "vless", backupPort);
  b.UUID = kUUID;
  std::string idA = addNode(a), idB = addNode(b);
  // Without the health check the members form a balancer.
  ASSERT_EQ(api_->putJSON("/api/settings", {{"health_interval", 0}}).status, 200);
  auto st = start({{"node_ids", {idA, idB}}});
  EXPECT_EQ(st["nodes"], nlohmann::json::array({"main", "backup"}));
  EXPECT_EQ(st["node_id"], idA);
  auto cfg = nlohmann::json::parse(files::readFile(h_.xray().configPath()).value_or("{}"));
  EXPECT_EQ(cfg["outbounds"][1]["tag"], "node-1");
  EXPECT_EQ(cfg["routing"]["balancers"][0]["tag"], "proxy");
  // The balancer carries the traffic (v2ray 4.34 picks a member at random):
  // of sixteen fetches both members serve some (all on one: 1 in 32,768).
  // Before rules reached it through balancerTag, every fetch left through
  // the first member. The fetches run together: each takes the core's idle
  // close of about two seconds.
  ASSERT_TRUE(waitFor([&] { return portOpen(h_.socksPort()); }, 20s));
  const std::string seen = "accepted tcp:" + std::string(kHost) + ":" + std::to_string(page_.port());
  std::string first = fetchUntilServed([&] { return fetchViaSocks(h_.socksPort(), kHost, page_.port(), "/page"); });
  EXPECT_NE(first.find(kPage), std::string::npos) << first << coreLog();
  std::vector<std::string> got(15);
  {
    std::vector<std::jthread> fetches;
    for (auto& g : got) {
      fetches.emplace_back([&] { g = fetchUntilServed([&] { return fetchViaSocks(h_.socksPort(), kHost, page_.port(), "/page"); }); });
    }
  }
  for (const auto& g : got) EXPECT_NE(g.find(kPage), std::string::npos) << g << coreLog();
  EXPECT_TRUE(waitFor([&] {
    return files::readFile(accessMain).value_or("").find(seen) != std::string::npos &&
           files::readFile(accessBackup).value_or("").find(seen) != std::string::npos;
  })) << "main:\n" << files::readFile(accessMain).value_or("") << "backup:\n" << files::readFile(accessBackup).value_or("");
  stopAndCheck();
}

// The health check on a real core: the first server stops, and within
// interval × failures and one reload the traffic leaves through the second;
// the first comes back, passes its checks through its own inbound, and the
// traffic moves back to it. The checks ask for kHost, the traffic for
// kHostB, so that each server's access log tells the two apart.
TEST_F(XrayE2E, HealthCheckMovesTheExitToTheBackupAndBack) {
  if (!insideLoopbackNamespace()) return;
  page_.on("/generate_204", FakeReply::text("", 204));
  std::string accessMain, accessBackup;
  const std::string vless = R"("protocol":"vless","settings":{"clients":[{"id":")" + std::string(kUUID) +
                            R"("}],"decryption":"none"})";
  int mainPort = startServer(vless, accessMain);
  int backupPort = startServer(vless, accessBackup);
  ASSERT_TRUE(mainPort != 0 && backupPort != 0);
  auto a = baseNode("main", "vless", mainPort);
  a.UUID = kUUID;
  auto b = baseNode("backup", "vless", backupPort);
  b.UUID = kUUID;
  std::string idA = addNode(a), idB = addNode(b);
  const std::string url = "http://" + std::string(kHost) + ":" + std::to_string(page_.port()) + "/generate_204";
  auto put = api_->putJSON("/api/settings",
                           {{"health_interval", 2}, {"health_failures", 2}, {"latency_test_url", url}});
  ASSERT_EQ(put.status, 200) << put.body;
  auto st = start({{"node_ids", {idA, idB}}});
  EXPECT_EQ(st["node_id"], idA);

  // One inbound per node, on loopback, routed to that node's outbound before
  // every other rule; no balancer: the check chooses the exit.
  auto cfg = nlohmann::json::parse(files::readFile(h_.xray().configPath()).value_or("{}"));
  ASSERT_TRUE(XrayConformsText(cfg.dump(), xray::ParseCoreVersion("4.34.0")));
  EXPECT_FALSE(cfg["routing"].contains("balancers"));
  EXPECT_EQ(cfg["routing"]["rules"][0]["inboundTag"], nlohmann::json::array({"health-0"}));
  EXPECT_EQ(cfg["routing"]["rules"][0]["outboundTag"], "proxy");
  EXPECT_EQ(cfg["routing"]["rules"][1]["inboundTag"], nlohmann::json::array({"health-1"}));
  EXPECT_EQ(cfg["routing"]["rules"][1]["outboundTag"], "node-1");

  std::jthread checker([this](std::stop_token stop) { h_.health().run(supervise::systemClock(), stop); });
  ASSERT_TRUE(waitFor([&] { return portOpen(h_.socksPort()); }, 20s));
  const std::string seen = "accepted tcp:" + std::string(kHostB) + ":" + std::to_string(page_.port());
  auto count = [&](const std::string& log) {
    const std::string text = files::readFile(log).value_or("");
    size_t n = 0;
    for (size_t at = text.find(seen); at != std::string::npos; at = text.find(seen, at + 1)) ++n;
    return n;
  };
  // Traffic that reached the page and was carried by the server whose log is `log`.
  auto servedBy = [&](const std::string& log, std::chrono::seconds within) {
    return waitFor([&] {
      const size_t before = count(log);
      std::string got = fetchViaSocks(h_.socksPort(), kHostB, page_.port(), "/page", 3s);
      return got.find(kPage) != std::string::npos && waitFor([&] { return count(log) > before; }, 2s);
    }, within);
  };
  EXPECT_TRUE(servedBy(accessMain, 20s)) << coreLog();
  EXPECT_TRUE(waitFor([&] {
    auto h = api_->get("/api/proxy/status").json()["status"]["health"];
    return h.is_object() && h.contains("last_check_at") && h["last_ok"] == true;
  }, 20s)) << api_->get("/api/proxy/status").body;
  auto health = api_->get("/api/proxy/status").json()["status"]["health"];
  EXPECT_EQ(health["active_node_id"], idA);
  EXPECT_EQ(health["failures"], 0);

  // The first server goes: interval × failures (4 s), one reload, and the margin of a loaded machine.
  servers_[0].kill();
  ASSERT_TRUE(waitFor([&] { return !portOpen(mainPort); }, 10s));
  const size_t backupBefore = count(accessBackup);
  EXPECT_TRUE(servedBy(accessBackup, 40s)) << coreLog() << h_.diaryText();
  EXPECT_GT(count(accessBackup), backupBefore);
  EXPECT_NE(h_.diaryText().find("健康检查: 主节点 main 连续 2 次失败，切换到 backup"), std::string::npos)
      << h_.diaryText();
  auto moved = api_->get("/api/proxy/status").json()["status"];
  EXPECT_EQ(moved["health"]["active_node_id"], idB);
  EXPECT_EQ(moved["node_id"], idB);

  // The first server comes back on its port: checked through its own inbound, then the exit again.
  process::Options o;
  o.argv = {v2ray_, "-config", server_.path() + "/s0/config.json"};
  o.output = process::Output::Null;
  auto again = process::spawn(o);
  ASSERT_TRUE(again.has_value());
  servers_[0] = std::move(*again);
  ASSERT_TRUE(waitFor([&] { return portOpen(mainPort); }, 20s));
  EXPECT_TRUE(servedBy(accessMain, 40s)) << coreLog() << h_.diaryText();
  EXPECT_NE(h_.diaryText().find("健康检查: 节点 main 已恢复，切换回 main"), std::string::npos) << h_.diaryText();
  EXPECT_EQ(api_->get("/api/proxy/status").json()["status"]["health"]["active_node_id"], idA);
  checker.request_stop();
  checker.join();
  stopAndCheck();
  EXPECT_FALSE(api_->get("/api/proxy/status").json()["status"].contains("health"));
}

// Split routing: one host name leaves through the first server, another
// through the second, a third is dropped, and everything else goes straight
// to its target. Each server's access log shows only its own host.
TEST_F(XrayE2E, SplitRoutingSendsEachClassToItsExit) {
  if (!insideLoopbackNamespace()) return;
  const std::string vless =
      R"("protocol":"vless","settings":{"clients":[{"id":")" + std::string(kUUID) + R"("}],"decryption":"none"})";
  std::string accessA, accessB;
  auto nodeA = baseNode("exit-a", "vless", startServer(vless, accessA));
  auto nodeB = baseNode("exit-b", "vless", startServer(vless, accessB));
  nodeA.UUID = nodeB.UUID = kUUID;
  std::string a = addNode(nodeA), b = addNode(nodeB);

  auto rule = [&](const char* remarks, std::vector<std::string> domains, const char* port = "") {
    shunt::ShuntRule r;
    r.Remarks = remarks;
    r.Group = "e2e";
    r.Network = "tcp";
    r.Domains = std::move(domains);
    r.Port = port;
    auto added = h_.shunt().AddRule(r);
    EXPECT_TRUE(added.has_value());
    return added ? added->ID : std::string();
  };
  std::string toA = rule("to-a", {std::string("full:") + kHostA});
  std::string toB = rule("to-b", {"# the second exit", std::string("domain:") + kHostB});
  std::string drop = rule("drop", {kHostC});
  std::string rest = rule("rest", {}, "1-65535");
  shunt::ShuntNode split;
  split.Name = "split";
  split.Group = "e2e";
  split.DefaultNode = a;
  split.Assignments = {{toA, {a}}, {toB, {b}}, {drop, {"_blackhole"}}, {rest, {"_direct"}}};
  auto stored = h_.shunt().AddNodeValidated(split, [&](std::string_view id) { return h_.nodes().Get(id).has_value(); });
  ASSERT_TRUE(stored.has_value()) << stored.error().message();

  auto st = start({{"node_id", stored->ID}});
  EXPECT_EQ(st["node_name"], "exit-a");
  ASSERT_TRUE(waitFor([&] { return portOpen(h_.socksPort()); }, 20s));
  auto fetch = [&](const char* host) {
    return fetchUntilServed([&] { return fetchViaSocks(h_.socksPort(), host, page_.port(), "/page"); });
  };
  EXPECT_NE(fetch(kHostA).find(kPage), std::string::npos) << coreLog();
  EXPECT_NE(fetch(kHostB).find(kPage), std::string::npos) << coreLog();
  EXPECT_NE(fetch("127.0.0.1").find(kPage), std::string::npos) << coreLog();
  EXPECT_EQ(fetchViaSocks(h_.socksPort(), kHostC, page_.port(), "/page", 3s).find(kPage), std::string::npos);

  auto seen = [&](const char* host) { return "accepted tcp:" + std::string(host) + ":" + std::to_string(page_.port()); };
  auto logOf = [](const std::string& path) { return files::readFile(path).value_or(""); };
  ASSERT_TRUE(waitFor([&] {
    return logOf(accessA).find(seen(kHostA)) != std::string::npos && logOf(accessB).find(seen(kHostB)) != std::string::npos;
  })) << "A:\n" << logOf(accessA) << "B:\n" << logOf(accessB);
  for (const char* host : {kHostB, kHostC, "127.0.0.1"}) EXPECT_EQ(logOf(accessA).find(seen(host)), std::string::npos) << host;
  for (const char* host : {kHostA, kHostC, "127.0.0.1"}) EXPECT_EQ(logOf(accessB).find(seen(host)), std::string::npos) << host;
  EXPECT_EQ(page_.count("/page"), 3u);
  stopAndCheck();
}

}  // namespace
}  // namespace vostrel::testing
