// Subscriptions fetched through the running proxy: where its SOCKS port is
// found, and an import that goes through it (microsocks standing in for the
// core's SOCKS inbound).
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/subscriptions.h"
#include "base/process.h"
#include "config/config.h"
#include "core/engine/engine.h"
#include "support/daemon.h"
#include "support/fake_http_server.h"

namespace vostrel::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeHTTPServer;
using testing::FakeReply;
using testing::TempDir;

// An engine that only reports a status.
class StatusEngine : public engine::Engine {
 public:
  explicit StatusEngine(std::string name) : name_(std::move(name)) {}
  engine::EngineStatus status;

  std::string_view Name() const override { return name_; }
  vostrel::Status Start(const engine::StartInputs&) override { return {}; }
  vostrel::Status Stop() override { return {}; }
  vostrel::Status Reload() override { return {}; }
  bool Expected() const override { return status.Running; }
  bool Running() const override { return status.Running; }
  engine::EngineStatus Status() override { return status; }
  std::vector<std::string> Logs(int) const override { return {}; }
  const ErrorKind& NotRunning() const override { return kNotRunning; }

 private:
  static inline const ErrorKind kNotRunning{"代理未在运行"};
  std::string name_;
};

void setListen(config::Config& c, const std::string& listen) {
  WriterLock lk(c.mutex());
  c.SocksListen = listen;
}

TEST(SubscriptionProxy, TheRunningEnginesSocksPort) {
  StatusEngine xray("xray"), singbox("singbox");
  const engine::Engines engines({&xray, &singbox});
  config::Config cfg;
  ProxyLocator locate = runningProxy(engines, cfg);
  EXPECT_EQ(locate(), "") << "nothing runs";

  singbox.status.Running = true;
  singbox.status.SocksPort = 7891;
  const struct {
    std::string listen;
    std::string want;
  } cases[] = {
      {"", "127.0.0.1:7891"},
      {"0.0.0.0", "127.0.0.1:7891"},
      {"::", "[::1]:7891"},
      {"192.0.2.7", "192.0.2.7:7891"},
  };
  for (const auto& c : cases) {
    setListen(cfg, c.listen);
    EXPECT_EQ(locate(), c.want) << c.listen;
  }
  singbox.status.SocksPort = 0;
  EXPECT_EQ(locate(), "") << "a running core without a SOCKS port";
}

TEST(SubscriptionProxy, ImportThroughTheLocatedProxy) {
  auto bin = process::lookPath("microsocks");
  if (!bin) GTEST_SKIP() << "microsocks is needed";
  const int port = testing::freePort();
  process::Options o;
  o.argv = {*bin, "-i", "127.0.0.1", "-p", std::to_string(port)};
  o.output = process::Output::Null;
  auto proxy = process::spawn(o);
  ASSERT_TRUE(proxy) << proxy.error().message();
  ASSERT_TRUE(testing::waitFor([&] { return testing::portOpen(port); }));

  // Loopback is this test's only network.
  ::setenv("VOSTREL_ALLOW_PRIVATE_FETCH", "1", 1);
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  srv.on("/sub", FakeReply::text("trojan://pw@t.example:443#t\n"));
  TempDir dir;
  node::Store nodes(dir.file("nodes.json"));
  ASSERT_TRUE(nodes.Load());
  subscribe::Sub want;
  want.URL = srv.url("/sub");
  want.Via = "proxy";
  int asked = 0;
  ProxyLocator locate = [&] {
    ++asked;
    return fmt::format("127.0.0.1:{}", port);
  };
  auto imp = importSub(want, nodes, 5s, locate);
  ASSERT_TRUE(imp) << imp.error().message();
  EXPECT_EQ(imp->added, 1);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(imp->sub.Via, "proxy");

  // Direct needs no proxy, and does not ask for one.
  want.Via.clear();
  ASSERT_TRUE(importSub(want, nodes, 5s, locate));
  EXPECT_EQ(asked, 1);

  // The proxy gone: "proxy" fails with the cause, nothing is stored.
  proxy->kill();
  (void)proxy->wait();
  want.Via = "proxy";
  size_t before = nodes.Size();
  auto gone = importSub(want, nodes, 5s, locate);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("socks5 proxy 127.0.0.1:"), std::string::npos) << gone.error().message();
  EXPECT_EQ(nodes.Size(), before);
  ::unsetenv("VOSTREL_ALLOW_PRIVATE_FETCH");
}

}  // namespace
}  // namespace vostrel::api
