// The memory bounds of started cores, read back from /proc: a Go core's
// environment carries GOMEMLIMIT (from the setting in force at its spawn),
// every core's OOM score is raised above the service's, and the status shows
// the running core's resident memory.
#include "core/engine/limits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "core/socksengine/engine.h"
#include "core/ssr/manager.h"
#include "socks/socks.h"
#include "core/xray/manager.h"
#include "support/cores.h"
#include "support/daemon.h"

namespace vostrel::engine {
namespace {

using testing::TempDir;

// The child's environment entries, NUL-separated in /proc/PID/environ.
std::vector<std::string> environOf(pid_t pid) {
  std::string raw = files::readFile("/proc/" + std::to_string(pid) + "/environ").value_or("");
  std::vector<std::string> out;
  size_t at = 0;
  while (at < raw.size()) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string memLimitOf(pid_t pid) {
  for (const auto& e : environOf(pid)) {
    if (e.starts_with("GOMEMLIMIT=")) return e;
  }
  return "";
}

std::string scoreOf(pid_t pid) {
  std::string s = files::readFile("/proc/" + std::to_string(pid) + "/oom_score_adj").value_or("");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

node::Node node(const std::string& protocol) {
  node::Node n;
  n.ID = "n1";
  n.Name = "main";
  n.Protocol = protocol;
  n.Address = "127.0.0.1";
  n.Port = 443;
  n.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  n.Password = "pw";
  n.SSRProtocol = "origin";
  n.SSRObfs = "plain";
  n.Method = "chacha20-ietf-poly1305";
  return n;
}

struct Limits : ::testing::Test {
  void TearDown() override { SetCoreMemoryLimit(nullptr); }
  TempDir dir;
};

TEST_F(Limits, GoCoreGetsTheLimitAndEveryCoreAHigherScore) {
  testing::installFakeCore(dir.path());
  testing::installFakeEngine(dir.path(), "ssr-local");
  int32_t limit = 200;
  SetCoreMemoryLimit([&] { return limit; });
  const int port = testing::freePort();

  xray::Manager x(dir.path(), port, port + 1, "");
  xray::BuildOptions o;
  o.Primary = node("vless");
  o.SocksPort = port;
  o.HTTPPort = port + 1;
  o.XrayExtra = config::XrayExtra{};
  ASSERT_TRUE(x.Start(o).has_value());
  auto s = x.Status();
  EXPECT_EQ(memLimitOf(s.PID), "GOMEMLIMIT=200MiB");
  EXPECT_EQ(scoreOf(s.PID), std::to_string(kCoreOOMScoreAdj));
  EXPECT_GT(s.RSSKiB, 0);
  EXPECT_NE(json::encode(s).find("\"rss_kib\":"), std::string::npos) << json::encode(s);

  // The setting is read at each spawn: 0 is none.
  limit = 0;
  ASSERT_TRUE(x.Reload().has_value());
  s = x.Status();
  EXPECT_EQ(memLimitOf(s.PID), "");
  EXPECT_EQ(scoreOf(s.PID), std::to_string(kCoreOOMScoreAdj));
  ASSERT_TRUE(x.Stop().has_value());
  s = x.Status();
  EXPECT_EQ(s.RSSKiB, 0);
  EXPECT_EQ(json::encode(s).find("rss_kib"), std::string::npos) << json::encode(s);

  // ShadowsocksR is no Go core: no limit, the same score.
  limit = 200;
  ssr::Manager r(dir.path(), port, port + 1);
  ssr::Inputs in;
  in.node = node("ssr");
  ASSERT_TRUE(r.Start(in).has_value());
  const pid_t pid = r.Status().PID;
  EXPECT_EQ(memLimitOf(pid), "");
  EXPECT_EQ(scoreOf(pid), std::to_string(kCoreOOMScoreAdj));
  EXPECT_GT(r.Status().RSSKiB, 0);
}

// A SOCKS instance's sing-box is a Go core of its own.
TEST_F(Limits, SocksInstanceCore) {
  testing::installFakeEngine(dir.path(), "sing-box");
  SetCoreMemoryLimit([] { return 64; });
  socksengine::Engine e(dir.path());
  socks::Instance in;
  in.ID = "00000000000000c1";
  in.Name = "kid";
  in.Enabled = true;
  in.NodeID = "n1";
  in.Core = "singbox";
  in.Ports = {{testing::freePort(), "socks5", "", socks::InboundAuth{}}};
  ASSERT_TRUE(e.Start(in.ID, in, node("vless")).has_value());
  const pid_t pid = e.pid(in.ID);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(memLimitOf(pid), "GOMEMLIMIT=64MiB");
  EXPECT_EQ(scoreOf(pid), std::to_string(kCoreOOMScoreAdj));
}

// The service's own score goes down where it may (CAP_SYS_RESOURCE); where
// it may not, it stays and one line says so. In a child, so that this test
// process keeps its score.
TEST(CoreLimits, ServiceScore) {
  EXPECT_EXIT(
      {
        const std::string before = scoreOf(::getpid());
        lowerServiceOOMScore();
        const std::string after = scoreOf(::getpid());
        std::_Exit(after == std::to_string(kServiceOOMScoreAdj) || after == before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CoreLimits, GoCoresAndTheirEnvironment) {
  for (const char* go : {"xray", "/data/bin/sing-box", "bin/hysteria"}) EXPECT_TRUE(isGoCore(go)) << go;
  for (const char* other : {"ssr-local", "/data/bin/ssserver", "microsocks", "xray.sh", ""}) {
    EXPECT_FALSE(isGoCore(other)) << other;
  }
  SetCoreMemoryLimit([] { return 96; });
  std::vector<std::string> env{"A=1"};
  addCoreLimits("/d/bin/sing-box", env);
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "GOMEMLIMIT=96MiB"}));
  // One the start names itself is left as it is.
  std::vector<std::string> own{"GOMEMLIMIT=1GiB"};
  addCoreLimits("xray", own);
  EXPECT_EQ(own, (std::vector<std::string>{"GOMEMLIMIT=1GiB"}));
  std::vector<std::string> none;
  addCoreLimits("ssr-local", none);
  EXPECT_TRUE(none.empty());
  SetCoreMemoryLimit(nullptr);
  addCoreLimits("xray", none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(residentKiB(0), std::nullopt);
  EXPECT_GT(residentKiB(::getpid()).value_or(0), 0);
}

}  // namespace
}  // namespace vostrel::engine
