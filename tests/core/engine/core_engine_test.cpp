// The sing-box, Hysteria and ShadowsocksR managers, each over a fake core
// that insists on the real core's command line and configuration file: one
// table of the three engines' specifics, the same life cycle for each.
#include "core/engine/core_engine.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "config/config.h"
#include "core/hysteria/manager.h"
#include "core/singbox/manager.h"
#include "core/ssr/manager.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "supervise/tasks.h"

namespace vostrel::engine {
namespace {

using namespace std::chrono_literals;
using testing::processExists;
using testing::TempDir;
using testing::waitFor;

node::Node makeNode(const std::string& id, const std::string& name, const std::string& protocol) {
  node::Node n;
  n.ID = id;
  n.Name = name;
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

// One engine's specifics, as the table below gives them.
struct EngineCase {
  std::string name;        // the engine's name
  std::string binary;      // its file in bin/
  std::string configFile;  // its file in run/
  std::string protocol;    // of the nodes it serves here
  // The whole message of a start without the binary, compared exactly by MissingBinary and as a
  // prefix by FailedStarts.
  std::string notInstalled;
  // Only the head of the message: the failing call and the system's reason follow it.
  std::string startFailed;
  // Logged by the manager when the process ends, whether it was stopped, killed or left by itself.
  std::string exitLine;
  // The first line of a start's log. It depends on the node alone, so counting its copies counts
  // the starts.
  std::function<std::string(const node::Node&)> startLine;
  // Whether Status names the node in Nodes. When false the list stays empty and the JSON has no
  // "nodes" key.
  bool listsNodes;
  // Takes the data directory, under which the manager finds bin/ and run/.
  std::function<std::unique_ptr<CoreEngine>(const std::string& dataDir)> make;
  // Returned through the base type, so the tests can hand it to Start without knowing the engine.
  std::function<std::unique_ptr<StartInputs>(const node::Node&)> inputs;
  // What the file must hold for a node, read back.
  std::function<void(const std::string& text, const node::Node&)> checkFile;
};

// Built once, on the first call, and kept until the program ends, so references into it stay
// valid. The order of the rows matters: the suite's parameters are indexes into it, and the
// watchdog test stops the engine at index 1.
const std::vector<EngineCase>& engineCases() {
  static const std::vector<EngineCase> cases = {
      {"singbox", "sing-box", "singbox.json", "tuic", "sing-box 核心未安装，请在组件管理中安装", "启动 sing-box 失败",
       "sing-box 进程已退出",
       [](const node::Node& n) { return "已启动(sing-box/tuic): " + n.Name.str() + " (127.0.0.1:443)"; }, true,
       [](const std::string& d) { return std::make_unique<singbox::Manager>(d, 1080, 1081); },
       [](const node::Node& n) {
         // These ports differ on purpose from the manager's 1080 and 1081: finding 20001 in the
         // file and in Status shows that the inputs won over the constructor's values.
         auto in = std::make_unique<singbox::Inputs>();
         in->node = n;
         in->socksPort = 20001;
         in->httpPort = 20002;
         in->logLevel = "info";
         return in;
       },
       [](const std::string& text, const node::Node& n) {
         auto j = nlohmann::json::parse(text);
         EXPECT_EQ(j["log"]["level"], "info");
         EXPECT_EQ(j["inbounds"][0]["listen_port"], 20001);
         EXPECT_EQ(j["outbounds"][0]["type"], "tuic");
         EXPECT_EQ(j["outbounds"][0]["uuid"], n.UUID.str());
       }},
      {"hysteria", "hysteria", "hysteria.yaml", "hysteria2", "Hysteria 核心未安装，请在组件管理中安装",
       "启动 Hysteria 失败", "Hysteria 进程已退出",
       [](const node::Node& n) { return "已启动(hysteria2): " + n.Name.str() + " (127.0.0.1:443)"; }, true,
       [](const std::string& d) { return std::make_unique<hysteria::Manager>(d, 1080, 1081); },
       [](const node::Node& n) {
         auto in = std::make_unique<hysteria::Inputs>();
         in->node = n;
         return in;
       },
       [](const std::string& text, const node::Node& n) {
         // Compares only the two ends of the file, whose text and order are fixed; what lies
         // between them is left open. The inputs carry no ports here, so the listeners show the
         // manager's own 1080 and 1081.
         EXPECT_TRUE(text.starts_with("server: \"127.0.0.1:443\"\nauth: \"" + n.Password.str() + "\"\n")) << text;
         EXPECT_TRUE(text.ends_with("socks5:\n  listen: 127.0.0.1:1080\nhttp:\n  listen: 127.0.0.1:1081\n")) << text;
       }},
      {"ssr", "ssr-local", "ssr.json", "ssr", "ShadowsocksR 核心未安装，请在组件管理中安装", "启动 SSR 失败",
       "SSR 进程已退出", [](const node::Node& n) { return "已启动(ssr): " + n.Name.str() + " (127.0.0.1:443)"; },
       false, [](const std::string& d) { return std::make_unique<ssr::Manager>(d, 1080, 1081); },
       [](const node::Node& n) {
         auto in = std::make_unique<ssr::Inputs>();
         in->node = n;
         return in;
       },
       [](const std::string& text, const node::Node& n) {
         auto j = nlohmann::json::parse(text);
         EXPECT_EQ(j["local_port"], 1080);
         EXPECT_EQ(j["password"], n.Password.str());
         EXPECT_EQ(j["method"], "chacha20-ietf-poly1305");
       }},
  };
  return cases;
}

// A line's text without its "YYYY-MM-DD HH:MM:SS " stamp.
std::vector<std::string> texts(const std::vector<std::string>& lines) {
  // The stamp takes 10 + 1 + 8 + 1 = 20 characters. The size test keeps substr from throwing on a
  // line shorter than that, which is passed on unchanged.
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.size() > 20 ? l.substr(20) : l);
  return out;
}

// Matches a line's whole text, not a part of it, over everything the log still holds, since 0 asks
// for no limit. Output arrives while the test runs, so for lines that may be late call it inside
// waitFor.
bool logged(const Engine& e, const std::string& text) {
  auto lines = texts(e.Logs(0));
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// The parameter is a row index in engineCases(). Each test gets a data directory of its own, and
// since the engines are locals of the test body they are destroyed before dir is.
struct CoreEngines : ::testing::TestWithParam<size_t> {
  const EngineCase& c() const { return engineCases()[GetParam()]; }
  TempDir dir;
  std::string data() const { return dir.path(); }
  node::Node node(const std::string& id = "n1", const std::string& name = "main") const {
    return makeNode(id, name, c().protocol);
  }
  // The inputs are a temporary that dies when this statement ends. Reload later starts the same
  // node again, so an engine has to keep what it needs from them beyond the call.
  Status start(CoreEngine& e, const node::Node& n) const { return e.Start(*c().inputs(n)); }
};

// No fake core is installed here, so the start must fail on its first check and leave no trace: no
// wish to run recorded and no configuration written.
TEST_P(CoreEngines, MissingBinary) {
  auto e = c().make(data());
  auto st = start(*e, node());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), c().notInstalled);
  EXPECT_FALSE(e->Status().Running);
  EXPECT_FALSE(e->Expected());
  EXPECT_FALSE(files::exists(e->configPath()));
}

// Follows one engine from before its start until after its stop. The status taken while it runs,
// s, is compared again after the stop, so the stages can't be reordered.
TEST_P(CoreEngines, StartStatusLogsStop) {
  testing::installFakeEngine(data(), c().binary);
  auto e = c().make(data());
  EXPECT_EQ(e->Name(), c().name);
  EXPECT_EQ(e->configPath(), data() + "/run/" + c().configFile);
  auto n = node();
  ASSERT_TRUE(start(*e, n).has_value());
  EXPECT_TRUE(e->Expected());
  EXPECT_TRUE(e->Running());

  auto s = e->Status();
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Engine, c().name);
  // Left unset rather than false, which is why the encoded status further down has no
  // "core_installed" key at all.
  EXPECT_FALSE(s.CoreInstalled.has_value());
  EXPECT_EQ(s.Version, "");
  EXPECT_EQ(s.NodeID, "n1");
  EXPECT_EQ(s.NodeName, "main");
  EXPECT_EQ(s.Nodes, c().listsNodes ? std::vector<std::string>{"main"} : std::vector<std::string>{});
  EXPECT_GT(s.PID, 0);
  EXPECT_TRUE(timefmt::parseRFC3339(s.StartedAt).has_value());
  const bool singbox = c().name == "singbox";
  EXPECT_EQ(s.SocksPort, singbox ? 20001 : 1080);  // sing-box reports the ports of its start
  EXPECT_EQ(s.HTTPPort, singbox ? 20002 : 1081);
  // Encodes and parses again because a missing key and an empty value look alike in the struct but
  // not in the JSON.
  auto j = nlohmann::json::parse(json::encode(s));
  EXPECT_EQ(j.contains("nodes"), c().listsNodes);
  EXPECT_FALSE(j.contains("core_installed"));

  // The keyword struct is needed: stat is also the name of a function. The mask 0777 drops the
  // file type bits, leaving the permissions, which must be 0600 because the file holds the node's
  // credentials.
  struct stat st {};
  ASSERT_EQ(::stat(e->configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  c().checkFile(files::readFile(e->configPath()).value_or(""), n);
  // The fake core checked its command line and the file before it said this.
  ASSERT_TRUE(waitFor([&] { return logged(*e, "ready"); })) << ::testing::PrintToString(e->Logs(0));
  // The pid the fake core prints must be the one Status gave, so Status reports the core itself
  // and not some process around it.
  EXPECT_TRUE(logged(*e, "fake " + c().binary + " pid " + std::to_string(s.PID) + " config " + e->configPath()));
  EXPECT_EQ(texts(e->Logs(0)).front(), c().startLine(n));
  EXPECT_EQ(texts(e->Logs(1)), std::vector<std::string>{"ready"});

  // Stop returns only when the process is gone, so the next checks need no wait.
  ASSERT_TRUE(e->Stop().has_value());
  EXPECT_FALSE(e->Expected());
  EXPECT_FALSE(processExists(s.PID));
  auto stopped = e->Status();
  EXPECT_FALSE(stopped.Running);
  EXPECT_EQ(stopped.PID, 0);
  EXPECT_TRUE(stopped.NodeID.empty());
  EXPECT_TRUE(stopped.Nodes.empty());
  EXPECT_TRUE(stopped.StartedAt.empty());
  // The ports outlast the stop: sing-box goes on reporting 20001, the port of its last start, and
  // doesn't fall back to 1080.
  EXPECT_EQ(stopped.SocksPort, s.SocksPort);
  // The exit line may reach the log after Stop has returned, hence the wait here, though the
  // process itself is already gone.
  EXPECT_TRUE(waitFor([&] { return logged(*e, c().exitLine); }));
  EXPECT_TRUE(files::exists(e->configPath()));  // stays after a stop

  // Stopping again: this engine's own not-running error, told apart by identity.
  auto again = e->Stop();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "代理未在运行");
  EXPECT_TRUE(Is(again.error(), e->NotRunning()));
  // Each engine has a not-running error of its own, so a caller that handles several engines must
  // compare with the NotRunning() of the one it called. The other managers are built only for that
  // and never started.
  for (const auto& other : engineCases()) {
    if (other.name == c().name) continue;
    auto o = other.make(data());
    EXPECT_FALSE(Is(again.error(), o->NotRunning())) << other.name;
  }
  // A stop also ends the right to reload: otherwise a scheduled restart could bring back a core
  // the user had stopped.
  auto reload = e->Reload();
  ASSERT_FALSE(reload.has_value());
  EXPECT_TRUE(Is(reload.error(), e->NotRunning()));
}

TEST_P(CoreEngines, KilledThenReloadedWithTheSameNode) {
  testing::installFakeEngine(data(), c().binary);
  auto e = c().make(data());
  ASSERT_TRUE(start(*e, node()).has_value());
  pid_t first = e->Status().PID;
  // The signal goes straight to the process, past the manager, which learns of the death only from
  // the exit itself.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return !e->Running(); }));
  // A death leaves Expected set, while Stop clears it. That difference tells a crashed core from
  // one that was meant to end.
  EXPECT_TRUE(e->Expected());
  EXPECT_TRUE(waitFor([&] { return logged(*e, c().exitLine); }));
  EXPECT_EQ(e->Status().PID, 0);

  // With the file removed, the reload can't succeed on what the first start left behind; it has to
  // write the configuration anew.
  std::filesystem::remove(e->configPath());
  ASSERT_TRUE(e->Reload().has_value());
  auto s = e->Status();
  EXPECT_TRUE(s.Running);
  EXPECT_NE(s.PID, first);
  EXPECT_EQ(s.NodeID, "n1");
  EXPECT_TRUE(files::exists(e->configPath()));  // written again from the same inputs
  auto starts = texts(e->Logs(0));
  // One start line from the first start and one from the reload, so a reload after a death logs
  // like any start. Count before the next reload, which starts the core once more.
  EXPECT_EQ(std::count(starts.begin(), starts.end(), c().startLine(node())), 2);
  // A reload of a running engine is the scheduled restart: a new process.
  ASSERT_TRUE(e->Reload().has_value());
  EXPECT_NE(e->Status().PID, s.PID);
  EXPECT_FALSE(processExists(s.PID));
}

TEST_P(CoreEngines, ExitOnItsOwnThenStopClearsExpected) {
  testing::installFakeEngine(data(), c().binary);
  auto e = c().make(data());
  ASSERT_TRUE(start(*e, node()).has_value());
  ASSERT_TRUE(waitFor([&] { return logged(*e, "ready"); }));
  testing::setFake(data(), c().binary + ".exit");
  ASSERT_TRUE(waitFor([&] { return !e->Running(); }));
  EXPECT_TRUE(logged(*e, "exiting on cue"));
  EXPECT_TRUE(e->Expected());
  auto st = e->Stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), e->NotRunning()));
  EXPECT_FALSE(e->Expected());
  EXPECT_FALSE(e->Reload().has_value());

  // A core that refuses its configuration at once fails the start with its
  // own words, and is not expected to run.
  std::filesystem::remove(data() + "/fake/" + c().binary + ".exit");
  testing::setFake(data(), c().binary + ".behaviour", "exit-now");
  auto refused = start(*e, node());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), kCoreExited));
  EXPECT_EQ(refused.error().message().find("核心启动失败: "), 0u) << refused.error().message();
  EXPECT_NE(refused.error().message().find("FATAL start service: bad configuration"), std::string::npos);
  EXPECT_FALSE(e->Running());
  EXPECT_FALSE(e->Expected());
  EXPECT_TRUE(waitFor([&] { return logged(*e, c().exitLine); }));
  EXPECT_TRUE(logged(*e, "FATAL start service: bad configuration"));
}

TEST_P(CoreEngines, StartWhileRunningTakesTheNewNode) {
  testing::installFakeEngine(data(), c().binary);
  auto e = c().make(data());
  ASSERT_TRUE(start(*e, node()).has_value());
  pid_t first = e->Status().PID;
  auto other = node("n2", "other");
  // A password of its own lets the Hysteria and ShadowsocksR file checks tell this node from the
  // first.
  other.Password = "second-pw";
  ASSERT_TRUE(start(*e, other).has_value());
  EXPECT_FALSE(processExists(first));  // the old core ignores TERM: it was killed
  auto s = e->Status();
  EXPECT_TRUE(s.Running);
  EXPECT_NE(s.PID, first);
  EXPECT_EQ(s.NodeID, "n2");
  EXPECT_EQ(s.NodeName, "other");
  c().checkFile(files::readFile(e->configPath()).value_or(""), other);
  // The old process's exit, reported later, does not mark the new one stopped.
  ASSERT_TRUE(waitFor([&] { return e->liveChildren() == 1; }));
  // liveChildren drops to 1 once the old exit has been dealt with. Only after that does this check
  // prove that the exit was credited to the old process and not to the new one.
  EXPECT_TRUE(e->Running());
}

// A start that fails once the old core was stopped leaves nothing running;
// the checks that come first (the binary, the inputs) leave the old core alone.
TEST_P(CoreEngines, FailedStarts) {
  struct Case {
    const char* name;
    // Runs after a first, good start and spoils either the data directory or the node of the
    // second. Null stands for the case that passes another engine's inputs.
    std::function<void(const std::string& dataDir, node::Node&)> prepare;
    // DATA stands for the case's temporary directory, whose path is known only inside the loop.
    std::string wantPrefix;
    // False for the cases refused by a check that comes before the old core is stopped.
    bool stopsOld = true;
  };
  // The lambdas below capture this by reference, so it must outlive the table. The first two cases
  // differ by it: with mode 0644 the file exists and passes the installed check, and exec fails
  // only after the old core is gone; a removed file is noticed while the old core still runs.
  const std::string binary = c().binary;
  std::vector<Case> cases = {
      {"binary not executable",
       [&](const std::string& d, node::Node&) { ::chmod((d + "/bin/" + binary).c_str(), 0644); },
       c().startFailed + ": exec DATA/bin/" + binary + ": Permission denied"},
      {"binary gone", [&](const std::string& d, node::Node&) { std::filesystem::remove(d + "/bin/" + binary); },
       c().notInstalled, false},
      {"run directory blocked",
       [](const std::string& d, node::Node&) {
         // A plain file in the directory's place makes mkdir fail even for root, where taking away
         // permissions would not.
         std::filesystem::remove_all(d + "/run");
         testing::writeFileMode(d + "/run", "not a directory", 0644);
       },
       "mkdir DATA/run"},
      {"wrong inputs through the face", nullptr, "引擎启动参数不匹配", false},
  };
  // Only sing-box serves WireGuard here. makeNode sets no local address, so building the
  // configuration fails after the old core was stopped but before the file is touched.
  if (c().name == "singbox") {
    cases.push_back({"WireGuard without a local address",
                     [](const std::string&, node::Node& n) { n.Protocol = "wireguard"; },
                     "节点配置无效: wireguard 节点缺少本机地址(wg_address)"});
  }
  // Each case gets a new directory and engine, so damage done by one doesn't reach the next.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    testing::installFakeEngine(d.path(), binary);
    auto e = c().make(d.path());
    ASSERT_TRUE(start(*e, node()).has_value());
    // Until the core prints, its shell may not have opened the script, and a
    // case that removes the binary would end it.
    ASSERT_TRUE(waitFor([&] { return logged(*e, "ready"); }));
    pid_t old = e->Status().PID;
    const std::string before = files::readFile(e->configPath()).value_or("");
    auto n = node("n3", "bad");
    Status st;
    if (k.prepare) {
      k.prepare(d.path(), n);
      st = start(*e, n);
    } else {
      // Start takes the base type, so the compiler accepts inputs meant for another engine. The
      // mismatch has to be caught at run time, by the name that engine() returns.
      struct Foreign final : StartInputs {
        std::string_view engine() const override { return "elsewhere"; }
      };
      st = e->Start(Foreign{});
    }
    ASSERT_FALSE(st.has_value());
    std::string want = k.wantPrefix;
    // Replaces the four letters of DATA, so "mkdir DATA/run" becomes "mkdir " with the real path
    // and "/run". Messages without the word stay as they are.
    if (auto at = want.find("DATA"); at != std::string::npos) want.replace(at, 4, d.path());
    EXPECT_TRUE(st.error().message().starts_with(want)) << st.error().message();
    if (k.stopsOld) {
      EXPECT_FALSE(e->Running());
      // A failed start also clears Expected, so the old core, stopped on its behalf, isn't taken
      // for a crashed one.
      EXPECT_FALSE(e->Expected());
      EXPECT_FALSE(processExists(old));
    } else {
      EXPECT_TRUE(e->Running());
      // The same pid shows that the old core was left alone, not stopped and started again.
      EXPECT_EQ(e->Status().PID, old);
    }
    // The view compares the characters; two const char pointers would compare addresses.
    if (std::string_view(k.name) == "WireGuard without a local address") {
      EXPECT_EQ(files::readFile(e->configPath()).value_or(""), before);  // nothing written
    }
  }
}

// The range is half open, giving 0, 1 and 2, one for each row of engineCases(); a new row needs a
// higher end to be tested. The engine's name becomes the test's suffix, so it may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, CoreEngines, ::testing::Range<size_t>(0, 3),
                         [](const ::testing::TestParamInfo<size_t>& info) { return engineCases()[info.param].name; });

// The watchdog sees each of them the same way: killed, they come back;
// stopped by the user, they stay stopped.
TEST(CoreEnginesWatchdog, RevivesEachKilledCore) {
  TempDir dir;
  // Owns the managers, while list holds plain pointers to them for Engines. Growing the vector
  // moves the unique_ptrs but not the managers, so those pointers stay good.
  std::vector<std::unique_ptr<CoreEngine>> owned;
  std::vector<Engine*> list;
  std::vector<pid_t> first;
  for (const auto& c : engineCases()) {
    testing::installFakeEngine(dir.path(), c.binary);
    owned.push_back(c.make(dir.path()));
    list.push_back(owned.back().get());
    // The node is named after its engine, so the check after the tick also shows that each engine
    // came back with its own node.
    ASSERT_TRUE(owned.back()->Start(*c.inputs(makeNode("n-" + c.name, c.name, c.protocol))).has_value());
    first.push_back(owned.back()->Status().PID);
  }
  for (pid_t p : first) ASSERT_EQ(::kill(p, SIGKILL), 0);
  // Wait for each death to be noticed before the tick, or the watchdog would find an engine still
  // running and leave it.
  for (auto* e : list) ASSERT_TRUE(waitFor([&] { return !e->Running(); }));

  const Engines engines(list);
  // The watchdog is handed its time, so the test counts minutes from an arbitrary zero and never
  // sleeps through them.
  const auto t0 = supervise::Clock::Mono{};
  supervise::Watchdog w(engines, t0);
  w.tick(t0 + 1min);
  for (size_t i = 0; i < list.size(); ++i) {
    auto s = list[i]->Status();
    EXPECT_TRUE(s.Running) << s.Engine;
    EXPECT_NE(s.PID, first[i]) << s.Engine;
    EXPECT_EQ(s.NodeName, engineCases()[i].name);
  }

  // Index 1 is Hysteria. The engine at index 0 is the control: it must still be running after the
  // same tick.
  ASSERT_TRUE(list[1]->Stop().has_value());
  w.tick(t0 + 2min);
  EXPECT_FALSE(list[1]->Running());
  EXPECT_TRUE(list[0]->Running());
}

// A core killed from outside whose configuration is now refused: the
// watchdog's revival fails with the core's words and leaves it not expected,
// so the next check does not try the refused configuration again.
TEST(CoreEnginesWatchdog, RefusedRevivalIsNotRetried) {
  TempDir dir;
  testing::installFakeEngine(dir.path(), "sing-box");
  const int port = testing::freePort();
  singbox::Manager m(dir.path(), port, port + 1);
  singbox::Inputs in;
  in.node = makeNode("n1", "main", "tuic");
  in.socksPort = port;
  in.httpPort = port + 1;
  ASSERT_TRUE(m.Start(in).has_value());
  testing::setFake(dir.path(), "sing-box.behaviour", "exit-now");
  ASSERT_EQ(::kill(m.Status().PID, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return !m.Running(); }));
  EXPECT_TRUE(m.Expected());

  const Engines engines({&m});
  const auto t0 = supervise::Clock::Mono{};
  supervise::Watchdog w(engines, t0);
  ::testing::internal::CaptureStderr();
  w.tick(t0 + 1min);
  w.tick(t0 + 2min);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(m.Running());
  EXPECT_FALSE(m.Expected());
  EXPECT_NE(err.find("看门狗：singbox 重启失败: 核心启动失败: "), std::string::npos) << err;
  size_t attempts = 0;
  for (size_t at = err.find("正在重启"); at != std::string::npos; at = err.find("正在重启", at + 1)) ++attempts;
  EXPECT_EQ(attempts, 1u) << err;
}

// sing-box's own check ("check -c") before a running core is replaced: a
// refused file leaves the core as it was and the refusal in the error; the
// engines without a check (Hysteria, ShadowsocksR) reload without one.
TEST(SingboxManager, CheckBeforeReplacing) {
  TempDir dir;
  testing::installFakeEngine(dir.path(), "sing-box");
  const int port = testing::freePort();
  singbox::Manager m(dir.path(), port, port + 1);
  singbox::Inputs in;
  in.node = makeNode("n1", "main", "tuic");
  in.socksPort = port;
  in.httpPort = port + 1;
  ASSERT_TRUE(m.Start(in).has_value());
  const std::string calls = dir.path() + "/fake/sing-box.check-calls";
  EXPECT_FALSE(files::exists(calls));  // a first start is not checked
  const pid_t first = m.Status().PID;

  testing::setFake(dir.path(), "sing-box.check", "refuse");
  auto st = m.Reload();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kCoreRefused));
  EXPECT_NE(st.error().message().find("核心拒绝新配置: FATAL[0000] decode config at " + m.configPath() +
                                      ".check: outbounds[0].bogus"),
            std::string::npos)
      << st.error().message();
  EXPECT_TRUE(m.Running());
  EXPECT_EQ(m.Status().PID, first);
  EXPECT_TRUE(testing::processAlive(first));
  EXPECT_EQ(files::readFile(calls).value_or(""), m.configPath() + ".check 600\n");
  EXPECT_FALSE(files::exists(m.configPath() + ".check"));

  std::filesystem::remove(dir.path() + "/fake/sing-box.check");
  ASSERT_TRUE(m.Reload().has_value());
  EXPECT_NE(m.Status().PID, first);
  EXPECT_FALSE(files::exists(m.configPath() + ".check"));
}

// A core neither ready nor dead when the bound runs out counts as started,
// and the log says so.
TEST(SingboxManager, CoreStillStartingAtTheBoundCountsAsStarted) {
  TempDir dir;
  testing::installFakeEngine(dir.path(), "sing-box");
  testing::setFake(dir.path(), "sing-box.behaviour", "no-port");
  const int port = testing::freePort();
  singbox::Manager m(dir.path(), port, port + 1, EngineOptions{.readyWait = 300ms});
  singbox::Inputs in;
  in.node = makeNode("n1", "main", "tuic");
  in.socksPort = port;
  in.httpPort = port + 1;
  ::testing::internal::CaptureStderr();
  auto st = m.Start(in);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(m.Running());
  EXPECT_TRUE(m.Expected());
  EXPECT_NE(err.find("singbox：0.3 秒内端口 " + std::to_string(port) + " 仍未就绪"), std::string::npos) << err;

  // Another program accepting on the port does not make the core ready.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  EXPECT_EQ(heldBy(::getpid(), {.host = "", .port = port}), std::optional<bool>(true));
  EXPECT_EQ(heldBy(m.Status().PID, {.host = "", .port = port}), std::optional<bool>(false));
  ::testing::internal::CaptureStderr();
  auto again = m.Start(in);
  const std::string err2 = ::testing::internal::GetCapturedStderr();
  ::close(holder);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_NE(err2.find("仍未就绪"), std::string::npos) << err2;
}

// dns_enhanced is read from the live settings at every start; the DNS switch
// and the listen addresses are those set at start-up.
TEST(SingboxManager, LiveDNSRecordAndListen) {
  TempDir dir;
  testing::installFakeEngine(dir.path(), "sing-box");
  config::Config settings;
  settings.DNSEnhanced.RemoteDNS = "9.9.9.9";
  singbox::Manager m(dir.path(), 1080, 1081);
  m.SetDNS(true, &settings);
  m.SetListen("0.0.0.0", "::1");
  singbox::Inputs in;
  in.node = makeNode("n1", "main", "anytls");
  in.socksPort = 1080;
  in.httpPort = 1081;
  ASSERT_TRUE(m.Start(in).has_value());
  auto read = [&] { return nlohmann::json::parse(files::readFile(m.configPath()).value_or("{}")); };
  auto j = read();
  EXPECT_EQ(j["dns"]["servers"][2]["server"], "9.9.9.9");
  EXPECT_EQ(j["inbounds"][0]["listen"], "0.0.0.0");
  EXPECT_EQ(j["inbounds"][1]["listen"], "::1");
  EXPECT_EQ(j["log"]["level"], "warn");
  {
    WriterLock lk(settings.mutex());
    settings.DNSEnhanced.RemoteDNS = "8.8.4.4";
    settings.DNSEnhanced.FakeDNS = true;
  }
  ASSERT_TRUE(m.Reload().has_value());
  j = read();
  EXPECT_EQ(j["dns"]["servers"][2]["server"], "8.8.4.4");
  EXPECT_EQ(j["dns"]["servers"].size(), 4u);
}

}  // namespace
}  // namespace vostrel::engine
