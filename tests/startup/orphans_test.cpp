// Nothing the service started outlives it: not its cores, not what they left
// running beside themselves, not an event command or a geoview run, even when
// the service itself is killed with SIGKILL and gets no chance to clean up.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "node/node.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "support/testclient.h"

namespace vostrel::testing {
namespace {

// Any core or tool: it leaves a helper running beside itself (as a wrapper
// script that does not exec would), records both pids in pids/, then opens
// the ports of its command line (the fake cores' listener) and waits.
std::string straggler(const std::string& pids) {
  const std::string listener = std::string(VOSTREL_SOURCE_DIR) + "/tests/fixtures/cores/listen.py";
  return "#!/bin/sh\n"
         "case \"$1\" in version|-v|--version|check) echo 'fake 1.0.0'; exit 0 ;; esac\n"
         "sleep 600 &\n"
         "echo \"$$ $!\" > '" + pids + "'/.t.$$ && mv '" + pids + "'/.t.$$ '" + pids + "'/$(basename \"$0\").$$\n"
         "echo ready\n"
         "py=/usr/bin/python3; [ -x \"$py\" ] || py=python3\n"
         "exec \"$py\" '" + listener + "' \"$(basename \"$0\")\" \"$@\"\n";
}

// Every pid recorded in pids/, by the name of the program that wrote it.
std::map<std::string, std::vector<pid_t>> recorded(const std::string& pids) {
  std::map<std::string, std::vector<pid_t>> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(pids, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".")) continue;
    std::ifstream in(e.path());
    pid_t a = 0, b = 0;
    if (in >> a >> b) out[name.substr(0, name.find('.'))].insert(out[name.substr(0, name.find('.'))].end(), {a, b});
  }
  return out;
}

TEST(Orphans, NoChildOrHelperOutlivesAKilledService) {
  TempDir dir;
  const std::string data = dir.path();
  const std::string pids = dir.file("pids");
  std::filesystem::create_directories(pids);
  for (const char* bin : {"xray", "sing-box", "microsocks", "geoview"}) {
    writeFileMode(data + "/bin/" + bin, straggler(pids), 0755);
  }
  // The event command runs on every "ready" line and leaves a helper too. The
  // rule update below downloads from a closed loopback port only.
  const std::string closed = "http://127.0.0.1:" + std::to_string(freePort()) + "/list";
  std::ofstream(data + "/config.json")
      << nlohmann::json{{"rule_sources",
                         {{"gfwlist_url", {closed}},
                          {"chnroute_url", {closed}},
                          {"chnroute6_url", {closed}},
                          {"chnlist_url", {closed}},
                          {"geoip_url", closed},
                          {"geosite_url", closed}}},
                        {"log_event_filter", "^ready$"},
                        {"log_event_cmd", "sleep 600 & echo \"$$ $!\" > " + pids + "/.e.$$ && mv " + pids + "/.e.$$ " +
                                              pids + "/event.$$; wait"}}
             .dump();
  std::string vless, tuic;
  {
    auto store = node::OpenStore(data);
    ASSERT_TRUE(store.has_value());
    node::Node n;
    n.Name = "main";
    n.Protocol = "vless";
    n.Address = "127.0.0.1";
    n.Port = 1;
    n.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
    vless = (*store)->Add(n)->ID.str();
  }

  Daemon d(data, {{"VOSTREL_INITIAL_PASSWORD", "orphan-test-pw"}});
  ASSERT_TRUE(d.waitReady()) << d.log();
  TestClient cl(d.port());
  auto login = cl.postJSON("/api/login", {{"username", "admin"}, {"password", "orphan-test-pw"}});
  ASSERT_EQ(login.status, 200) << login.body;
  cl.setHeader("X-CSRF-Token", login.json()["csrf_token"].get<std::string>());

  // A SOCKS instance on sing-box, started with the proxy; a server instance.
  auto inst = cl.postJSON("/api/socks", {{"name", "kid"},
                                         {"enabled", true},
                                         {"core", "singbox"},
                                         {"node_id", vless},
                                         {"ports", {{{"port", freePort()}, {"protocol", "socks5"}}}}});
  ASSERT_EQ(inst.status, 201) << inst.body;
  auto started = cl.postJSON("/api/proxy/start", {{"node_id", vless}});
  ASSERT_EQ(started.status, 200) << started.body;
  auto srv = cl.postJSON("/api/servers", {{"name", "s"}, {"enabled", true}, {"core", "socks"}, {"protocol", "socks"},
                                          {"port", freePort()}});
  ASSERT_EQ(srv.status, 201) << srv.body;
  auto srvStart = cl.post("/api/servers/" + srv.json()["server"]["id"].get<std::string>() + "/start", "");
  ASSERT_EQ(srvStart.status, 200) << srvStart.body;
  // geoview runs during a rule update that converts the geo databases.
  auto upd = cl.postJSON("/api/rule-files/update", {{"targets", {"gfwlist"}}, {"geo2rule", true}});
  ASSERT_EQ(upd.status, 202) << upd.body;

  const std::vector<std::string> kinds = {"xray", "sing-box", "microsocks", "geoview", "event"};
  ASSERT_TRUE(waitFor(
      [&] {
        auto r = recorded(pids);
        for (const auto& k : kinds) {
          if (!r.contains(k)) return false;
        }
        return true;
      },
      std::chrono::seconds(15)))
      << d.log();
  auto before = recorded(pids);
  for (const auto& [name, list] : before) {
    for (pid_t p : list) ASSERT_TRUE(processAlive(p)) << name << " " << p;
  }

  ASSERT_TRUE(d.stop(SIGKILL).has_value());
  for (const auto& [name, list] : recorded(pids)) {
    for (pid_t p : list) {
      EXPECT_TRUE(waitFor([&] { return !processAlive(p); }, std::chrono::seconds(5))) << name << " pid " << p;
    }
  }
}

// What escaped even that (the guard itself was killed, say) is found by the
// next start of the service on the same data directory, and by nothing else.
TEST(Orphans, NextStartEndsWhatAPredecessorLeftBehind) {
  TempDir dir;
  TempDir other;
  auto mine = process::spawn({.argv = {"sleep", "600"},
                              .env = {"VOSTREL_OWNER=" + std::filesystem::canonical(dir.path()).string() + "#1"},
                              .output = process::Output::Null});
  auto theirs = process::spawn({.argv = {"sleep", "600"},
                                .env = {"VOSTREL_OWNER=" + std::filesystem::canonical(other.path()).string() + "#1"},
                                .output = process::Output::Null});
  ASSERT_TRUE(mine.has_value() && theirs.has_value());
  Daemon d(dir.path());
  ASSERT_TRUE(d.waitReady()) << d.log();
  EXPECT_TRUE(waitFor([&] { return !processAlive(mine->pid()); }, std::chrono::seconds(5)));
  EXPECT_TRUE(processAlive(theirs->pid()));
}

}  // namespace
}  // namespace vostrel::testing
