// The server manager over real children: a fake core script under every
// server binary name, in a temporary data directory.
#include "core/serverengine/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "server/builders.h"
#include "support/cores.h"
#include "support/daemon.h"

namespace vostrel::serverengine {
namespace {

using namespace vostrel::server;

using namespace std::chrono_literals;
using testing::TempDir;
using testing::waitFor;

constexpr const char* kID = "0123456789abcdef";

Instance make(const char* core, const char* protocol, std::vector<User> users = {{"u1", "p1", "id-1"}}) {
  Instance in;
  in.ID = kID;
  in.Name = "srv";
  in.Enabled = true;
  in.Core = core;
  in.Protocol = protocol;
  in.Port = 8443;
  in.Users = std::move(users);
  in.SSRProtocol = "origin";
  in.SSRObfs = "plain";
  return in;
}

bool hasLine(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (l.ends_with(text)) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class ServerManager : public ::testing::Test {
 protected:
  TempDir data;
  Manager m{data.path()};
  std::string dir() const { return data.path() + "/server/" + kID; }
  std::vector<std::string> logs() const { return m.Logs(kID, 0); }
  bool logged(std::string_view text) const {
    return waitFor([&] { return hasLine(logs(), text); });
  }
};

TEST_F(ServerManager, EachCoreGetsItsFileAndCommandLine) {
  struct Case {
    Instance in;
    const char* binary;
    std::vector<std::string> args;  // after the binary; "DIR" stands for the instance directory
  };
  const Case cases[] = {
      {make("xray", "vless"), "xray", {"run", "-c", "DIR/config.json"}},
      {make("singbox", "tuic"), "sing-box", {"run", "-c", "DIR/singbox.json"}},
      {make("hysteria", "hysteria2"), "hysteria", {"server", "-c", "DIR/config.yaml"}},
      {make("ssr", "shadowsocks"), "ssr-server", {"-c", "DIR/ssr.json"}},
      {make("ss-rust", "shadowsocks"), "ssserver", {"-c", "DIR/ssrust.json"}},
      {make("socks", "socks", {}), "microsocks", {"-i", "0.0.0.0", "-p", "8443"}},
      {make("socks", "socks", {{"alice", "pw \"x\"", ""}, {"bob", "y", ""}}),
       "microsocks",
       {"-i", "0.0.0.0", "-p", "8443", "-u", "alice", "-P", "pw \"x\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary);
    testing::installFakeServer(data.path(), c.binary);
    ASSERT_TRUE(m.Start(c.in).has_value());
    EXPECT_TRUE(m.Status(kID));
    // Only this start's lines: the log is kept across restarts.
    std::vector<std::string> lines;
    size_t from = 0;
    ASSERT_TRUE(waitFor([&] {
      lines = logs();
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].ends_with("服务端已启动: srv (" + c.in.Core + "/" + c.in.Protocol + " :8443)")) from = i;
      }
      return lines.back().ends_with(" ready") && from + 1 < lines.size();
    })) << joined(logs());
    std::vector<std::string> args;
    for (size_t i = from; i < lines.size(); ++i) {
      auto at = lines[i].find("arg<");
      if (at != std::string::npos) args.push_back(lines[i].substr(at + 4, lines[i].size() - at - 5));
    }
    std::vector<std::string> want;
    for (auto a : c.args) want.push_back(a.starts_with("DIR") ? dir() + a.substr(3) : a);
    EXPECT_EQ(args, want);

    auto launch = BuildLaunch(c.in, dir());
    ASSERT_TRUE(launch.has_value());
    if (!launch->file.empty()) {
      EXPECT_EQ(files::readFile(dir() + "/" + launch->file), launch->content);
      struct stat st {};
      ASSERT_EQ(::stat((dir() + "/" + launch->file).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    ASSERT_TRUE(m.Stop(kID).has_value());
    EXPECT_FALSE(m.Status(kID));
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ServerManager, MissingBinaryWritesNothing) {
  auto st = m.Start(make("singbox", "vless"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "核心 singbox 未安装");
  EXPECT_FALSE(files::exists(dir()));
  EXPECT_FALSE(m.Status(kID));
  EXPECT_EQ(m.binPath("singbox"), data.path() + "/bin/sing-box");
  EXPECT_EQ(m.binPath("other"), data.path() + "/bin/other");
}

TEST_F(ServerManager, BuilderErrorStopsTheStartBeforeAnyFile) {
  testing::installFakeServer(data.path(), "ssserver");
  auto st = m.Start(make("ss-rust", "shadowsocks", {}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "参数无效");
  EXPECT_FALSE(files::exists(dir() + "/ssrust.json"));
  testing::installFakeServer(data.path(), "v2fly");
  st = m.Start(make("v2fly", "vless"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "未知核心 v2fly");
}

TEST_F(ServerManager, RestartReplacesTheProcessAndItsEndIsNotTheNewOnes) {
  testing::installFakeServer(data.path(), "microsocks");
  auto in = make("socks", "socks", {});
  ASSERT_TRUE(m.Start(in).has_value());
  const pid_t first = m.pid(kID);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(m.Start(in).has_value());
  const pid_t second = m.pid(kID);
  EXPECT_NE(second, first);
  // The old one was killed and reaped before the new one was launched.
  EXPECT_FALSE(testing::processExists(first));
  EXPECT_TRUE(m.Status(kID));
  ASSERT_TRUE(waitFor([&] { return testing::processExists(second); }));
  // The old child's exit may be logged (a stop logs it) but must not end the
  // new one: the instance stays running with the new pid.
  auto exitLines = [&] {
    auto lines = logs();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with("服务端进程已退出"); });
  };
  const auto before = exitLines();
  EXPECT_LE(before, 1) << joined(logs());
  EXPECT_TRUE(m.Status(kID));
  EXPECT_EQ(m.pid(kID), second);

  // An exit of its own is noticed and logged.
  testing::setFake(data.path(), "microsocks.exit");
  ASSERT_TRUE(waitFor([&] { return !m.Status(kID); })) << joined(logs());
  EXPECT_TRUE(waitFor([&] { return exitLines() == before + 1; })) << joined(logs());
  EXPECT_TRUE(hasLine(logs(), "exiting on cue"));
  EXPECT_FALSE(testing::processExists(second));
}

TEST_F(ServerManager, LogKeepsTheLast500LinesAcrossRestarts) {
  testing::installFakeServer(data.path(), "microsocks");
  testing::setFake(data.path(), "microsocks.behaviour", "lines");
  ASSERT_TRUE(m.Start(make("socks", "socks", {})).has_value());
  ASSERT_TRUE(logged("ready"));
  auto lines = logs();
  ASSERT_EQ(lines.size(), 500u);
  // start line, "fake …", four arguments, 600 numbered lines, "ready": the
  // oldest 107 are gone.
  EXPECT_TRUE(lines.front().ends_with(" line 102")) << lines.front();
  EXPECT_EQ(m.Logs(kID, 2).size(), 2u);
  EXPECT_TRUE(m.Logs(kID, 2).back().ends_with(" ready"));
  EXPECT_EQ(m.Logs(kID, 9999).size(), 500u);
  // Time-stamped as YYYY-MM-DD HH:MM:SS.
  EXPECT_EQ(lines.back().size(), std::string("2024-01-01 00:00:00 ready").size());
  EXPECT_EQ(lines.back()[4], '-');
  EXPECT_EQ(lines.back()[19], ' ');

  m.StopAll();
  EXPECT_FALSE(m.Status(kID));
  EXPECT_EQ(m.Logs(kID, 0).size(), 500u);  // kept after the stop
}

TEST_F(ServerManager, UnknownIdsAndStopsOfNothing) {
  EXPECT_FALSE(m.Status("fedcba9876543210"));
  EXPECT_TRUE(m.Logs("fedcba9876543210", 200).empty());
  EXPECT_TRUE(m.Stop("fedcba9876543210").has_value());
  EXPECT_TRUE(m.Stop("../weird").has_value());
  m.StopAll();
}

TEST_F(ServerManager, StopAllStopsEveryInstance) {
  testing::installFakeServer(data.path(), "microsocks");
  std::vector<pid_t> pids;
  for (const char* id : {"00000000000000a1", "00000000000000a2", "00000000000000a3"}) {
    auto in = make("socks", "socks", {});
    in.ID = id;
    ASSERT_TRUE(m.Start(in).has_value());
    pids.push_back(m.pid(id));
  }
  m.StopAll();
  for (pid_t p : pids) EXPECT_FALSE(testing::processExists(p));
  for (const char* id : {"00000000000000a1", "00000000000000a2", "00000000000000a3"}) EXPECT_FALSE(m.Status(id));
}

// The instance directory is named by the stored id, which a hand-edited or
// restored servers.json may have set to anything.
TEST_F(ServerManager, IdsNeverLeadOutsideTheServerDirectory) {
  testing::installFakeServer(data.path(), "xray");
  TempDir outside;
  const std::vector<std::string> bad = {
      "../../" + outside.path().substr(1),
      "..",
      outside.path(),
      "0123456789abcdef/../../x",
      std::string("0123456789abcde\0", 16),
      "0123456789ABCDEF",
      "",
  };
  for (const auto& id : bad) {
    SCOPED_TRACE(id);
    auto in = make("xray", "vless");
    in.ID = id;
    auto st = m.Start(in);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with("服务 ID 无效: \"")) << st.error().message();
    EXPECT_FALSE(m.Status(id));
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_FALSE(files::exists(data.path() + "/server"));

  // A link or a file in place of the instance directory is refused, not followed.
  ASSERT_TRUE(files::mkdirAll(data.path() + "/server"));
  std::filesystem::create_directory_symlink(outside.path(), dir());
  auto st = m.Start(make("xray", "vless"));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("not a directory"), std::string::npos) << st.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  std::filesystem::remove(dir());
  testing::writeFileMode(dir(), "a file", 0600);
  EXPECT_FALSE(m.Start(make("xray", "vless")).has_value());
  std::filesystem::remove(dir());

  // Links planted inside the directory are replaced, never written through.
  ASSERT_TRUE(files::mkdirAll(dir()));
  const std::string victim = outside.file("victim");
  testing::writeFileMode(victim, "untouched", 0600);
  std::filesystem::create_symlink(victim, dir() + "/config.json");
  std::filesystem::create_symlink(outside.file("tmp-victim"), dir() + "/config.json.tmp");
  ASSERT_TRUE(m.Start(make("xray", "vless")).has_value());
  EXPECT_EQ(files::readFile(victim), "untouched");
  EXPECT_FALSE(files::exists(outside.file("tmp-victim")));
  EXPECT_FALSE(std::filesystem::is_symlink(dir() + "/config.json"));
  EXPECT_TRUE(files::readFile(dir() + "/config.json")->starts_with("{"));
}

}  // namespace
}  // namespace vostrel::serverengine
