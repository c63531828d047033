// End to end, in a loopback-only network namespace: a ShadowsocksR node is
// started through the API, and a page from a local HTTP server is fetched
// through the local SOCKS5 port and a real proxy server on loopback.
// Debian's ss-local (shadowsocks-libev) stands in for ssr-local: it is given
// exactly the command line and the generated file, which it reads as its own
// when the protocol is "origin", the obfuscation "plain" and the cipher an
// AEAD one. ss-server is the server; its verbose log names every target.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "core/engine/engine.h"
#include "core/ssr/manager.h"
#include "node/node.h"
#include "supervise/tasks.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "support/fake_http_server.h"
#include "support/netns.h"
#include "support/proxy_harness.h"

namespace vostrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPage = "hello through ssr-local";
constexpr const char* kCipher = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "ssr \"pw\" #1";

TEST(SSRE2E, TrafficThroughTheAPIAndBackAfterTheWatchdog) {
  if (!insideLoopbackNamespace()) return;
  auto ssLocal = process::lookPath("ss-local");
  auto ssServer = process::lookPath("ss-server");
  if (!ssLocal || !ssServer) GTEST_SKIP() << "ss-local and ss-server are needed (Debian package shadowsocks-libev)";

  ProxyHarness h;
  std::filesystem::create_directories(h.dataDir() + "/bin");
  std::filesystem::create_symlink(*ssLocal, h.dataDir() + "/bin/ssr-local");
  h.start();
  FakeHTTPServer page;
  ASSERT_TRUE(page.error().empty()) << page.error();
  page.on("/page", FakeReply::text(kPage));

  TempDir serverDir;
  const int serverPort = freePort();
  const std::string serverLog = serverDir.path() + "/ss-server.log";
  process::Options o;
  o.argv = {"/bin/sh", "-c",
            "exec '" + *ssServer + "' -s 127.0.0.1 -p " + std::to_string(serverPort) + " -k '" + kPassword + "' -m " +
                kCipher + " -v >'" + serverLog + "' 2>&1"};
  o.output = process::Output::Null;
  auto server = process::spawn(o);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  ASSERT_TRUE(waitFor([&] { return portOpen(serverPort); }, 20s)) << files::readFile(serverLog).value_or("");

  node::Node n;
  n.Name = "ssr-node";
  n.Protocol = "ssr";
  n.Address = "127.0.0.1";
  n.Port = serverPort;
  n.Password = kPassword;
  n.Method = kCipher;
  n.SSRProtocol = "origin";
  n.SSRObfs = "plain";
  auto api = h.login();
  auto r = api->postJSON("/api/proxy/start", {{"node_id", h.addNode(n)}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto st = r.json()["status"];
  EXPECT_EQ(st["engine"], "ssr");
  EXPECT_EQ(st["node_name"], "ssr-node");
  EXPECT_FALSE(st.contains("nodes"));

  auto coreLog = [&] {
    std::string out = "\ncore log:\n";
    for (const auto& l : h.ssr().Logs(0)) out += l + "\n";
    return out + "server log:\n" + files::readFile(serverLog).value_or("");
  };
  // ss-server resolves names with the system resolver: the page is asked for
  // as "localhost", sent on unresolved by the client, and named in the log.
  auto fetch = [&] {
    std::string out;
    waitFor([&] {
      out = fetchViaSocks(h.socksPort(), "localhost", page.port(), "/page");
      return out.find(kPage) != std::string::npos;
    }, 20s);
    return out;
  };
  const std::string seen = "connect to localhost:" + std::to_string(page.port());
  auto timesSeen = [&] {
    auto text = files::readFile(serverLog).value_or("");
    size_t count = 0;
    for (size_t at = text.find(seen); at != std::string::npos; at = text.find(seen, at + 1)) ++count;
    return count;
  };

  ASSERT_TRUE(waitFor([&] { return portOpen(h.socksPort()); }, 20s)) << coreLog();
  EXPECT_NE(fetch().find(kPage), std::string::npos) << coreLog();
  EXPECT_TRUE(waitFor([&] { return timesSeen() >= 1; })) << coreLog();
  EXPECT_EQ(api->get("/api/proxy/status").json()["status"]["engine"], "ssr");

  // Killed from outside, the client is brought back by the watchdog and
  // carries traffic again.
  pid_t pid = st["pid"].get<pid_t>();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return !h.ssr().Running(); }));
  EXPECT_TRUE(h.ssr().Expected());
  const auto t0 = supervise::Clock::Mono{};
  supervise::Watchdog w(h.engines(), t0);
  w.tick(t0 + 1min);
  auto revived = h.ssr().Status();
  ASSERT_TRUE(revived.Running);
  EXPECT_NE(revived.PID, pid);
  ASSERT_TRUE(waitFor([&] { return portOpen(h.socksPort()); }, 20s)) << coreLog();
  EXPECT_NE(fetch().find(kPage), std::string::npos) << coreLog();
  EXPECT_TRUE(waitFor([&] { return timesSeen() >= 2; })) << coreLog();

  auto stop = api->post("/api/proxy/stop", "");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.json()["status"]["running"], false);
  EXPECT_TRUE(waitFor([&] { return !portOpen(h.socksPort()); }));
  EXPECT_FALSE(h.ssr().Expected());
}

}  // namespace
}  // namespace vostrel::testing
