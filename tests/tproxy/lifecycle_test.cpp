// The interception follows the proxy's core, through proxy control and the
// engines' exit and readiness, in a network namespace of the test's own:
// applied once a transparent start's core is ready, gone the moment the core
// dies, back when it is revived, gone on stop; a start whose apply is
// refused leaves neither the table nor the core behind.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "config/config.h"
#include "core/xray/manager.h"
#include "node/node.h"
#include "base/files.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "support/netns.h"
#include "support/proxy_harness.h"
#include "support/temp_dir.h"
#include "support/testclient.h"
#include "support/wait.h"
#include "tproxy/kernel.h"

namespace vostrel::testing {
namespace {

bool haveNft() { return process::lookPath("nft").has_value() && process::lookPath("ip").has_value(); }

// Whether `nft list table inet vostrel` finds the table.
bool tableThere() {
  process::Options o;
  o.argv = {"nft", "list", "table", "inet", "vostrel"};
  auto r = process::runWithTimeout(o, std::chrono::seconds(30));
  return r && r->status.success();
}

std::string policyRules() {
  process::Options o;
  o.argv = {"ip", "rule"};
  auto r = process::runWithTimeout(o, std::chrono::seconds(30));
  return r ? r->output : "";
}

node::Node vless() {
  node::Node n;
  n.Name = "lan";
  n.Protocol = "vless";
  n.Address = "127.0.0.1";
  n.Port = 443;
  n.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  return n;
}

void enableTransparent(ProxyHarness& h) {
  tproxy::Settings t;
  t.Enabled = true;
  t.Interfaces = {};  // every interface but loopback
  ASSERT_TRUE(config::Change(h.config(), [&](config::Config& c) REQUIRES(c.mutex()) { config::SetTProxy(c, t); }));
}

TEST(TproxyLifecycle, InterceptionExistsOnlyWhileTheCoreRuns) {
  if (!insideLoopbackNamespace()) return;
  if (!haveNft()) GTEST_SKIP() << "nft (nftables) and ip (iproute2) are needed";
  tproxy::Interception ic;
  ProxyHarness h;
  installFakeCore(h.dataDir());
  h.setInterception(&ic);
  enableTransparent(h);
  h.start();
  auto c = h.login();
  const std::string id = h.addNode(vless());

  auto r = c->postJSON("/api/proxy/start", {{"node_id", id}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(tableThere());
  EXPECT_NE(policyRules().find("lookup 100"), std::string::npos);
  EXPECT_TRUE(ic.state().applied);

  // The core dies: the LAN goes direct at once.
  const pid_t pid = h.xray().Status().PID;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The table goes first, then the rule and route: wait for all of them.
  EXPECT_TRUE(waitUntil([] { return !tableThere() && policyRules().find("lookup 100") == std::string::npos; },
                        std::chrono::seconds(1)))
      << policyRules();
  EXPECT_EQ(ic.state().reason, "核心已退出");

  // A revival (the watchdog's reload) brings it back once the core is ready.
  ASSERT_TRUE(h.xray().Reload());
  EXPECT_TRUE(tableThere());
  EXPECT_TRUE(ic.state().applied);

  // Stop: nothing of ours is left.
  ASSERT_EQ(c->postJSON("/api/proxy/stop", nlohmann::json::object()).status, 200);
  EXPECT_FALSE(tableThere());
  EXPECT_EQ(policyRules().find("lookup 100"), std::string::npos);
  EXPECT_FALSE(ic.state().applied);

  // Transparent mode off: a start applies nothing.
  ASSERT_TRUE(config::Change(h.config(), [](config::Config& cfg) REQUIRES(cfg.mutex()) { cfg.TProxy.reset(); }));
  ASSERT_EQ(c->postJSON("/api/proxy/start", {{"node_id", id}}).status, 200);
  EXPECT_FALSE(tableThere());
}

// A host without nft: the start is refused with the reason, and neither the
// core nor any part of the interception is left.
TEST(TproxyLifecycle, RefusedApplyStopsTheCore) {
  if (!insideLoopbackNamespace()) return;
  tproxy::Interception ic(tproxy::Host{.nft = "/nonexistent/nft"});
  ProxyHarness h;
  installFakeCore(h.dataDir());
  h.setInterception(&ic);
  enableTransparent(h);
  h.start();
  auto c = h.login();
  const std::string id = h.addNode(vless());
  auto r = c->postJSON("/api/proxy/start", {{"node_id", id}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.json()["error"], "透明代理需要 nftables 的 tproxy 支持（OpenWrt: kmod-nft-tproxy kmod-nft-socket）");
  EXPECT_FALSE(h.xray().Running());
  EXPECT_FALSE(h.xray().Expected());
  EXPECT_FALSE(ic.state().applied);
  if (haveNft()) {
    EXPECT_FALSE(tableThere());
    EXPECT_EQ(policyRules().find("lookup 100"), std::string::npos);
  }
}

}  // namespace
}  // namespace vostrel::testing

namespace vostrel::testing {
namespace {

// What a killed run left (its table, its rule and route under the table
// number of the settings) is gone once the next run of the service is up.
TEST(TproxyLifecycle, StartUpRemovesWhatAKilledRunLeft) {
  if (!insideLoopbackNamespace()) return;
  if (!haveNft()) GTEST_SKIP() << "nft (nftables) and ip (iproute2) are needed";
  TempDir data;
  tproxy::Settings left;
  left.Table = 321;
  // The file names the table the crashed run used.
  ASSERT_TRUE(files::atomicWrite(data.path() + "/config.json", R"({"tproxy":{"table":321}})", 0600));
  ASSERT_TRUE(tproxy::apply(left, tproxy::Inputs{}));
  ASSERT_TRUE(tableThere());
  ASSERT_NE(policyRules().find("lookup 321"), std::string::npos);

  Daemon d(data.path());
  ASSERT_TRUE(d.waitReady()) << d.log();
  EXPECT_FALSE(tableThere()) << d.log();
  EXPECT_EQ(policyRules().find("lookup 321"), std::string::npos) << policyRules();
  EXPECT_EQ(d.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace vostrel::testing

namespace vostrel::testing {
namespace {

// The service itself: a transparent start applies, a kill -9 of the core
// removes, and a shutdown leaves nothing of ours behind.
TEST(TproxyLifecycle, TheServiceRemovesEverythingAtShutdown) {
  if (!insideLoopbackNamespace()) return;
  if (!haveNft()) GTEST_SKIP() << "nft (nftables) and ip (iproute2) are needed";
  TempDir data;
  ASSERT_TRUE(files::atomicWrite(data.path() + "/config.json", R"({"tproxy":{"enabled":true,"interfaces":[]}})", 0600));
  installFakeCore(data.path());
  Daemon d(data.path(), {{"VOSTREL_INITIAL_PASSWORD", "first-secret-pw"}});
  ASSERT_TRUE(d.waitReady()) << d.log();
  TestClient c(d.port());
  auto login = c.postJSON("/api/login", {{"username", "admin"}, {"password", "first-secret-pw"}});
  ASSERT_EQ(login.status, 200) << login.body;
  c.setHeader("X-CSRF-Token", login.json()["csrf_token"].get<std::string>());
  auto created = c.postJSON("/api/nodes", {{"name", "lan"},
                                           {"protocol", "vless"},
                                           {"address", "127.0.0.1"},
                                           {"port", 443},
                                           {"uuid", "a3482e88-686a-4a58-8126-99c9df64b7bf"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json()["node"].value("id", "");
  auto started = c.postJSON("/api/proxy/start", {{"node_id", id}});
  ASSERT_EQ(started.status, 200) << started.body << d.log();
  EXPECT_TRUE(tableThere());
  auto status = c.get("/api/tproxy/status");
  EXPECT_EQ(status.json()["status"]["applied"], true) << status.body;
  EXPECT_EQ(status.json()["status"]["port"], 12345) << status.body;

  EXPECT_EQ(d.stop(SIGTERM), 0) << d.log();
  EXPECT_FALSE(tableThere());
  EXPECT_EQ(policyRules().find("lookup 100"), std::string::npos) << policyRules();
}

}  // namespace
}  // namespace vostrel::testing
