// A core update while the engine runs on that core: the new binary checks
// the running configuration first (a refusal replaces nothing), the previous
// binary is kept as bin/<name>.prev, the engine is reloaded on the new one,
// and a rollback swaps the two back. The cores are fake scripts delivered by
// release archives from a loopback mirror; the engine is a small one that
// runs the installed binary as a child, as the real engines do.
#include <archive.h>
#include <archive_entry.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/router.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/process.h"
#include "core/components/manager.h"
#include "core/engine/engine.h"
#include "core/socksengine/engine.h"
#include "diary/diary.h"
#include "logsink/sink.h"
#include "support/daemon.h"
#include "support/apiserver.h"
#include "support/cores.h"
#include "support/fake_http_server.h"

#ifndef VOSTREL_SOURCE_DIR
#define VOSTREL_SOURCE_DIR "."
#endif

namespace vostrel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const ErrorKind kStubNotRunning{"代理未在运行"};

// Runs bin/<binary> <args> <config> as its core; a reload starts it again on
// whatever binary is in place then.
class ChildEngine final : public engine::Engine {
 public:
  ChildEngine(std::string binary, std::vector<std::string> args, std::string config)
      : binary_(std::move(binary)), args_(std::move(args)), config_(std::move(config)) {}
  std::string_view Name() const override { return "stub"; }
  ::vostrel::Status Start(const engine::StartInputs&) override { return launch(); }
  ::vostrel::Status Stop() override {
    if (!child_.valid()) return Fail(kStubNotRunning);
    child_.kill();
    child_.wait();
    child_ = {};
    return {};
  }
  ::vostrel::Status Reload() override {
    ++reloads;
    (void)Stop();
    return launch();
  }
  bool Expected() const override { return child_.valid(); }
  bool Running() const override { return child_.valid() && ::kill(child_.pid(), 0) == 0; }
  engine::EngineStatus Status() override { return {}; }
  std::vector<std::string> Logs(int) const override { return {}; }
  const ErrorKind& NotRunning() const override { return kStubNotRunning; }

  ::vostrel::Status launch() {
    // A core that dies at start, as its engine would report it.
    if (!failsToStart.empty() && files::readFile(binary_).value_or("").find(failsToStart) != std::string::npos) {
      return Fail("启动失败: 进程已退出");
    }
    process::Options o;
    o.argv = {binary_};
    o.argv.insert(o.argv.end(), args_.begin(), args_.end());
    o.argv.push_back(config_);
    o.output = process::Output::Null;
    auto c = process::spawn(o);
    if (!c) return std::unexpected(c.error());
    child_ = std::move(*c);
    return {};
  }
  pid_t pid() const { return child_.pid(); }

  int reloads = 0;
  std::string failsToStart;  // a binary holding this text does not start

 private:
  const std::string binary_;
  const std::vector<std::string> args_;
  const std::string config_;
  process::Child child_;
};

std::string gzipped(const std::string& data) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* o, const void* b, size_t n) -> la_ssize_t {
        static_cast<std::string*>(o)->append(static_cast<const char*>(b), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The fixture core claiming `version`, accepting or refusing configurations.
std::string fakeCore(const std::string& version, bool accepts) {
  std::string s = files::readFile(std::string(VOSTREL_SOURCE_DIR) + "/tests/fixtures/cores/fake-core-update.sh").value();
  s.replace(s.find("@VERSION@"), 9, version);
  s.replace(s.find("@CHECK@"), 7, accepts ? "accept" : "refuse");
  return s;
}

const std::string kGH = "https://github.com/";
const std::string kXray = kGH + "XTLS/Xray-core/releases/latest/download/Xray-linux-64.zip";
const std::string kHysteria = kGH + "apernet/hysteria/releases/latest/download/hysteria-linux-amd64";
const std::string kSingBox = kGH + "SagerNet/sing-box/releases/download/v1/sing-box-1.12.0-linux-amd64.tar.gz";
const std::string kCache = kGH + "example/cache/releases/download/api-cache/";

class UpdateGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mirror.error().empty()) << mirror.error();
    opts.os = "linux";
    opts.arch = "amd64";
    opts.releaseCache = kCache;
    opts.deadline = 20s;
    opts.checkTimeout = 10s;
    config = api.dataDir() + "/run/config.json";
    writeFileMode(config, R"({"outbounds":[]})", 0600);
    mirror.on("/" + kCache + "sing-box-release-api.json",
              FakeReply::text(nlohmann::json{{"assets",
                                              {{{"name", "sing-box-1.12.0-linux-amd64.tar.gz"},
                                                {"browser_download_url", kSingBox}}}}}
                                  .dump()));
  }
  void TearDown() override {
    for (auto* e : {&xray, &singbox, &hysteria}) (void)e->Stop();
    if (socksEngine) socksEngine->StopAll();
  }

  // The next release of each core, as the mirror serves it.
  void release(const std::string& component, const std::string& version, bool accepts) {
    const std::string core = fakeCore(version, accepts);
    if (component == "xray") {
      mirror.on("/" + kXray, FakeReply::text(makeZip({{"xray", core, 0755}})));
    } else if (component == "sing-box") {
      mirror.on("/" + kSingBox,
                FakeReply::text(makeTarGz({{"sing-box-1.12.0-linux-amd64/sing-box", core, 0755}})));
    } else {
      mirror.on("/" + kHysteria, FakeReply::text(gzipped(core)));
    }
  }
  std::string bin(const std::string& name) const { return api.dataDir() + "/bin/" + name; }
  std::string calls() const { return files::readFile(api.dataDir() + "/fake/calls").value_or(""); }
  std::string diary() {
    std::string all;
    for (const auto& l : api.diary().Read(100)) all += l + "\n";
    return all;
  }
  nlohmann::json listed(TestClient& c, const std::string& name) {
    auto r = c.get("/api/components");
    EXPECT_EQ(r.status, 200) << r.body;
    const nlohmann::json all = r.json();
    for (const auto& i : all["components"]) {
      if (i["name"] == name) return i;
    }
    return {};
  }
  void startAPI() {
    api.deps().components = &manager;
    api.deps().coreUsers = [this](std::string_view component) -> std::optional<components::CoreUser> {
      if (component == "xray") return components::CoreUser{&xray, config, {"XRAY_LOCATION_ASSET=/nonexistent"}, {}};
      if (component == "sing-box") {
        components::CoreUser u{&singbox, config, {}, {}};
        if (socksEngine) {
          for (auto& inst : socksEngine->RunningInstances()) {
            u.others.push_back({"Socks 实例 " + inst.id.substr(0, 8), inst.configPath,
                                [this, id = inst.id] { return socksEngine->Reload(id); }});
          }
        }
        return u;
      }
      if (component == "hysteria") return components::CoreUser{&hysteria, config, {}, {}};
      return std::nullopt;
    };
    api.start();
  }

  ApiServer api;
  FakeHTTPServer mirror;
  components::Options opts;
  std::string config;
  components::Manager manager{api.dataDir(), mirror.base(), [this] {
                                opts.os = "linux";
                                opts.arch = "amd64";
                                opts.releaseCache = kCache;
                                opts.deadline = 20s;
                                opts.checkTimeout = 10s;
                                return opts;
                              }()};
  std::unique_ptr<logsink::Sink> sink;  // where the instances' lines go (outlives the engine below)
  std::unique_ptr<socksengine::Engine> socksEngine;  // the SOCKS instances' own sing-box processes, when a test runs any
  ChildEngine xray{bin("xray"), {"run", "-c"}, api.dataDir() + "/run/config.json"};
  ChildEngine singbox{bin("sing-box"), {"run", "-c"}, api.dataDir() + "/run/config.json"};
  ChildEngine hysteria{bin("hysteria"), {"client", "-c"}, api.dataDir() + "/run/config.json"};
};

TEST_F(UpdateGuard, ARefusedConfigurationKeepsTheRunningCoreAndAnAcceptedOneReloads) {
  startAPI();
  auto c = api.login();
  release("xray", "1.0.0", true);
  ASSERT_EQ(c->post("/api/components/xray/update", "").status, 200);
  const std::string first = *files::readFile(bin("xray"));
  EXPECT_FALSE(files::exists(bin("xray.prev")));
  ASSERT_TRUE(xray.launch().has_value());
  const pid_t running = xray.pid();

  // The new binary refuses what the core runs: nothing is replaced.
  release("xray", "2.0.0", false);
  auto refused = c->post("/api/components/xray/update", "");
  EXPECT_EQ(refused.status, 500) << refused.body;
  const std::string words = refused.json()["error"];
  EXPECT_THAT(words, HasSubstr("新版本核心拒绝了当前运行的配置: "));
  EXPECT_THAT(words, HasSubstr("unknown field \"fingerprint\""));
  EXPECT_THAT(words, HasSubstr(config));
  EXPECT_EQ(*files::readFile(bin("xray")), first);
  EXPECT_FALSE(files::exists(bin("xray.prev")));
  EXPECT_EQ(xray.pid(), running);
  EXPECT_TRUE(xray.Running());
  EXPECT_EQ(xray.reloads, 0);
  EXPECT_THAT(calls(), HasSubstr(" run -test -c " + config + "\n"));
  EXPECT_THAT(diary(), HasSubstr("组件 xray 更新失败: 新版本核心拒绝了当前运行的配置: "));
  // No temporary file of the refused binary stays behind.
  EXPECT_THAT(*files::readFile(bin("xray")), HasSubstr("1.0.0"));
  for (const auto& e : std::filesystem::directory_iterator(api.dataDir() + "/bin")) {
    EXPECT_THAT(e.path().filename().string(), ::testing::AnyOf("xray")) << "left behind";
  }

  // One that accepts replaces it, keeps the previous one and reloads the core on it.
  release("xray", "3.0.0", true);
  auto accepted = c->post("/api/components/xray/update", "");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.json()["component"]["version"], "3.0.0");
  EXPECT_EQ(accepted.json()["component"]["previous_version"], "1.0.0");
  EXPECT_EQ(accepted.json()["component"]["reloaded"], true);
  EXPECT_EQ(*files::readFile(bin("xray.prev")), first);
  EXPECT_EQ(*files::readFile(bin("xray")), fakeCore("3.0.0", true));
  EXPECT_EQ(xray.reloads, 1);
  EXPECT_NE(xray.pid(), running);
  EXPECT_TRUE(xray.Running());
  EXPECT_THAT(diary(), HasSubstr("组件 xray 的运行中核心已在新版本上重新加载"));
  auto item = listed(*c, "xray");
  EXPECT_EQ(item["previous"], true);
  EXPECT_EQ(item["previous_version"], "1.0.0");

  // The rollback swaps them, checked and reloaded the same way.
  auto back = c->post("/api/components/xray/rollback", "");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.json()["component"]["version"], "1.0.0");
  EXPECT_EQ(back.json()["component"]["previous_version"], "3.0.0");
  EXPECT_EQ(*files::readFile(bin("xray")), first);
  EXPECT_EQ(*files::readFile(bin("xray.prev")), fakeCore("3.0.0", true));
  EXPECT_EQ(xray.reloads, 2);
  EXPECT_THAT(diary(), HasSubstr("组件 xray 已回滚到版本 1.0.0（保留的版本 3.0.0）"));
  EXPECT_EQ(api.client()->post("/api/components/xray/rollback", "").status, 401);
}

// A stopped engine is not checked against and not started; the check and
// the reload belong to the core's own engine, with its own check command.
TEST_F(UpdateGuard, EachCoreChecksInItsOwnWordsOnlyWhileItRuns) {
  startAPI();
  auto c = api.login();
  struct Case {
    const char* component;
    ChildEngine* engine;
    const char* check;  // the call the check makes; empty: none
  };
  const Case cases[] = {
      {"xray", &xray, " run -test -c "},
      {"sing-box", &singbox, " check -c "},
      {"hysteria", &hysteria, ""},
  };
  for (const auto& k : cases) {
    release(k.component, "1.0.0", true);
    ASSERT_EQ(c->post(std::string("/api/components/") + k.component + "/update", "").status, 200) << k.component;
    // Stopped: even a refusing binary is installed, since nothing runs on it.
    release(k.component, "2.0.0", false);
    auto stopped = c->post(std::string("/api/components/") + k.component + "/update", "");
    ASSERT_EQ(stopped.status, 200) << k.component << stopped.body;
    EXPECT_EQ(stopped.json()["component"].contains("reloaded"), false) << k.component;
    EXPECT_EQ(k.engine->reloads, 0) << k.component;
    ::unlink((api.dataDir() + "/fake/calls").c_str());

    ASSERT_TRUE(k.engine->launch().has_value());
    release(k.component, "3.0.0", true);
    auto ok = c->post(std::string("/api/components/") + k.component + "/update", "");
    ASSERT_EQ(ok.status, 200) << k.component << ok.body;
    EXPECT_EQ(k.engine->reloads, 1) << k.component;
    EXPECT_EQ(ok.json()["component"]["previous_version"], "2.0.0") << k.component;
    if (*k.check != '\0') {
      EXPECT_THAT(calls(), HasSubstr(k.check + config + "\n")) << k.component;
    } else {
      EXPECT_THAT(calls(), ::testing::Not(HasSubstr(" check "))) << k.component;
      EXPECT_THAT(calls(), ::testing::Not(HasSubstr(" -test "))) << k.component;
    }
    (void)k.engine->Stop();
  }
  // Nothing kept, nothing to roll back to.
  auto none = c->post("/api/components/geoview/rollback", "");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json()["error"], "没有保留的旧版本，无法回滚");
  EXPECT_EQ(c->post("/api/components/nope/rollback", "").status, 400);
}

// A new binary that passes the check but whose core does not start: the
// previous one goes back in place and the engine runs on it again.
TEST_F(UpdateGuard, ACoreThatDoesNotStartOnTheNewBinaryIsPutBack) {
  startAPI();
  auto c = api.login();
  release("xray", "1.0.0", true);
  ASSERT_EQ(c->post("/api/components/xray/update", "").status, 200);
  const std::string first = *files::readFile(bin("xray"));
  ASSERT_TRUE(xray.launch().has_value());
  xray.failsToStart = "4.0.0-broken";
  release("xray", "4.0.0-broken", true);
  auto r = c->post("/api/components/xray/update", "");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_THAT(r.json()["error"].get<std::string>(), HasSubstr("新版本核心启动失败，已恢复原版本"));
  EXPECT_EQ(*files::readFile(bin("xray")), first);
  EXPECT_EQ(xray.reloads, 2);
  EXPECT_TRUE(xray.Running());
  EXPECT_EQ(listed(*c, "xray")["version"], "1.0.0");
}

// The kept binary checks the running configuration before a rollback too:
// refused, both stay where they are and the core keeps running.
TEST_F(UpdateGuard, ARollbackTheKeptBinaryRefusesChangesNothing) {
  startAPI();
  auto c = api.login();
  release("xray", "1.0.0", false);
  ASSERT_EQ(c->post("/api/components/xray/update", "").status, 200);
  release("xray", "2.0.0", true);
  ASSERT_EQ(c->post("/api/components/xray/update", "").status, 200);
  ASSERT_TRUE(xray.launch().has_value());
  const pid_t running = xray.pid();
  auto refused = c->post("/api/components/xray/rollback", "");
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(refused.json()["error"].get<std::string>(), HasSubstr("旧版本核心拒绝了当前运行的配置: "));
  EXPECT_EQ(*files::readFile(bin("xray")), fakeCore("2.0.0", true));
  EXPECT_EQ(*files::readFile(bin("xray.prev")), fakeCore("1.0.0", false));
  EXPECT_EQ(xray.pid(), running);
  EXPECT_EQ(xray.reloads, 0);
  EXPECT_THAT(diary(), HasSubstr("组件 xray 回滚失败: 旧版本核心拒绝了当前运行的配置"));
}

// The SOCKS instances' own sing-box processes run on the binary too. The new
// one checks each instance's running file first: a refusal replaces nothing
// and names the instance. Accepted, each instance is checked again in its
// release's form and restarted on the new binary; one that does not come up
// on it puts the previous binary back, with every instance running on it.
TEST_F(UpdateGuard, SocksInstancesOnSingboxAreCheckedAndRestartedWithIt) {
  // The fake releases open their files' ports through the fake cores' listener.
  writeFileMode(api.dataDir() + "/fake/listen.py",
                files::readFile(std::string(VOSTREL_SOURCE_DIR) + "/tests/fixtures/cores/listen.py").value(), 0755);
  engine::ProcSetOptions po;
  po.stopWait = 5s;
  socksEngine = std::make_unique<socksengine::Engine>(api.dataDir(), po, 10s);
  sink = logsink::Sink::New(true, api.dataDir(), "", "");
  socksEngine->SetSink(sink.get());
  auto log = [&] { return files::readFile(api.dataDir() + "/logs/proxy.log").value_or(""); };
  startAPI();
  auto c = api.login();
  release("sing-box", "1.0.0", true);
  ASSERT_EQ(c->post("/api/components/sing-box/update", "").status, 200);

  const std::vector<std::string> ids = {"a1000000000000a1", "b2000000000000b2"};
  auto fileOf = [&](const std::string& id) { return api.dataDir() + "/run/socks-inst/" + id + "/config.json"; };
  node::Node n;
  n.ID = "n1";
  n.Name = "node";
  n.Protocol = "vless";
  n.Address = "127.0.0.1";
  n.Port = 443;
  n.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  auto pids = [&] {
    std::vector<pid_t> out;
    for (const auto& id : ids) out.push_back(socksEngine->pid(id));
    return out;
  };
  for (const auto& id : ids) {
    socks::Instance in;
    in.ID = id;
    in.Name = id;
    in.Enabled = true;
    in.NodeID = "n1";
    in.Core = "singbox";
    in.Ports = {{freePort(), "socks5", "127.0.0.1", std::nullopt}};
    ASSERT_TRUE(socksEngine->Start(id, in, n).has_value()) << id;
  }
  ASSERT_TRUE(waitFor([&] { return log().find("[socks-inst-b2000000] core 1.0.0 running") != std::string::npos; }))
      << log();
  const std::vector<pid_t> first = pids();
  ::unlink((api.dataDir() + "/fake/calls").c_str());

  // Refused: nothing replaced, the instances untouched, the instance named.
  release("sing-box", "2.0.0", false);
  auto refused = c->post("/api/components/sing-box/update", "");
  EXPECT_EQ(refused.status, 500) << refused.body;
  const std::string words = refused.json()["error"];
  EXPECT_THAT(words, HasSubstr("新版本核心拒绝了 Socks 实例 a1000000 的运行配置: "));
  EXPECT_THAT(words, HasSubstr("unknown field \"fingerprint\""));
  EXPECT_THAT(calls(), HasSubstr(" check -c " + fileOf(ids[0]) + "\n"));
  EXPECT_THAT(*files::readFile(bin("sing-box")), HasSubstr("1.0.0"));
  EXPECT_FALSE(files::exists(bin("sing-box.prev")));
  EXPECT_EQ(pids(), first);
  for (const auto& id : ids) EXPECT_TRUE(socksEngine->Running(id)) << id;
  EXPECT_THAT(diary(), HasSubstr("组件 sing-box 更新失败: 新版本核心拒绝了 Socks 实例 a1000000 的运行配置"));

  // Accepted: every instance's file checked by the new binary, then each
  // instance checked in its new form and restarted on it.
  release("sing-box", "3.0.0", true);
  auto accepted = c->post("/api/components/sing-box/update", "");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.json()["component"]["restarted"], nlohmann::json({"Socks 实例 a1000000", "Socks 实例 b2000000"}));
  EXPECT_FALSE(accepted.json()["component"].contains("reloaded"));  // the main engine does not run
  EXPECT_EQ(singbox.reloads, 0);
  for (const auto& id : ids) {
    EXPECT_THAT(calls(), HasSubstr(" check -c " + fileOf(id) + "\n")) << id;
    EXPECT_THAT(calls(), HasSubstr(" check -c " + fileOf(id) + ".check\n")) << id;
    EXPECT_FALSE(files::exists(fileOf(id) + ".check")) << id;
  }
  const std::vector<pid_t> second = pids();
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_NE(second[i], first[i]) << ids[i];
    EXPECT_FALSE(processAlive(first[i])) << ids[i];
    EXPECT_TRUE(socksEngine->Running(ids[i])) << ids[i];
    EXPECT_TRUE(waitFor([&] {
      return log().find("[socks-inst-" + ids[i].substr(0, 8) + "] core 3.0.0 running") != std::string::npos;
    })) << log();
  }
  EXPECT_THAT(diary(), HasSubstr("组件 sing-box 上的 Socks 实例 a1000000、Socks 实例 b2000000 已在新版本上重启"));

  // One that passes the check but does not run: the previous binary goes
  // back, and the instances run on it again.
  release("sing-box", "4.0.0-broken", true);
  auto broken = c->post("/api/components/sing-box/update", "");
  EXPECT_EQ(broken.status, 500) << broken.body;
  EXPECT_THAT(broken.json()["error"].get<std::string>(),
              HasSubstr("新版本核心启动失败，已恢复原版本: Socks 实例 a1000000: 核心启动失败"));
  EXPECT_THAT(broken.json()["error"].get<std::string>(), HasSubstr("core 4.0.0-broken cannot start"));
  EXPECT_EQ(*files::readFile(bin("sing-box")), fakeCore("3.0.0", true));
  for (const auto& id : ids) {
    EXPECT_TRUE(socksEngine->Running(id)) << id;
    // The last core this instance's process started as is the previous release.
    const std::string prefix = "[socks-inst-" + id.substr(0, 8) + "] core ";
    EXPECT_TRUE(waitFor([&] {
      const std::string l = log();
      const size_t last = l.rfind(prefix);
      return last != std::string::npos && l.compare(last + prefix.size(), 13, "3.0.0 running") == 0;
    })) << log();
  }
}

}  // namespace
}  // namespace vostrel::testing
