/*
 * Runs the core manager against a fake core through start, status, reload, switch of the exit
 * node, stop, version query and installation. Each test gets a fresh data directory, puts the fake
 * core into it and steers that core by small settings written there; what the core received is
 * read back from the written configuration and from the captured log. Two states run through the
 * tests: whether the core is running, and whether it is expected to run. A core that dies by
 * itself stays expected, which is what lets a reload revive it, while a stop or a failed start
 * clears the expectation. Install tests fetch archives from a loopback HTTP server that serves as
 * the download mirror.
 */
#include "core/xray/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include <nlohmann/json.hpp>
#include "config/config.h"
#include "core/engine/ready.h"
#include "core/engine/traffic.h"
#include "diary/diary.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "support/fake_http_server.h"
#include "support/schema.h"

namespace vostrel::xray {
namespace {

using namespace std::chrono_literals;
using testing::FakeHTTPServer;
using testing::FakeReply;
using testing::processExists;
using testing::TempDir;
using testing::waitFor;

// Nodes made here share address, port and UUID and differ only in id and name. A test that has to
// tell them apart in the written configuration must set the ports itself.
node::Node vless(const std::string& id, const std::string& name) {
  node::Node n;
  n.ID = id;
  n.Name = name;
  n.Protocol = "vless";
  n.Address = "127.0.0.1";
  n.Port = 443;
  n.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  return n;
}

// The ports differ on purpose from the 1080 and 1081 given to the manager's constructor, so a
// status shows which pair it reports. XrayExtra is filled in because a test writes through it.
// GeoDir is only a path here; the directory exists once a test writes the geo fixtures.
BuildOptions options(const std::string& dataDir) {
  BuildOptions o;
  o.Primary = vless("n1", "main");
  o.SocksPort = 20001;
  o.HTTPPort = 20002;
  o.XrayExtra = config::XrayExtra{};
  o.GeoDir = dataDir + "/geo";
  return o;
}

// A lines' text without its "YYYY-MM-DD HH:MM:SS " stamp.
std::vector<std::string> texts(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // The stamp takes 20 characters: ten for the date, a space, eight for the time and a space. A
  // line no longer than that is returned whole.
  for (const auto& l : lines) out.push_back(l.size() > 20 ? l.substr(20) : l);
  return out;
}

// Compares whole lines without their stamp, not parts of lines. The core's output arrives
// asynchronously, so callers mostly wrap this in waitFor.
bool logged(Manager& m, std::string_view text) {
  for (const auto& t : texts(m.Logs(0))) {
    if (t == text) return true;
  }
  return false;
}

// GoogleTest builds a new fixture object for each test, so the temporary directory, and with it
// the installed core and its settings, is not shared between tests.
struct Fixture : ::testing::Test {
  TempDir dir;
  std::string data() const { return dir.path(); }
};

using XrayManager = Fixture;

// A start without a core fails before the configuration is written and leaves nothing expected, so
// there is nothing for a later reload to revive. The version is then empty text.
TEST_F(XrayManager, MissingBinary) {
  Manager m(data(), 1080, 1081, "");
  auto st = m.Start(options(data()));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kNotInstalled));
  EXPECT_EQ(st.error().message(), "Xray 核心未安装，请先安装（或手动放置到数据目录 bin/ 下）");
  EXPECT_FALSE(m.Status().Running);
  EXPECT_FALSE(m.Expected());
  EXPECT_FALSE(files::exists(m.configPath()));
  EXPECT_EQ(m.Version(), "");
}

// A watched fail-over start: a port per node, kept by every reload; a move
// of the exit rebuilds with that node first and the others after it in their
// order, each health inbound still leading to its own node; a reload keeps
// the move, a new start begins with the first node again.
TEST_F(XrayManager, SwitchMainReordersAndKeepsEachNodesPort) {
  testing::installFakeCore(data());
  Manager m(data(), 1080, 1081, "");
  auto o = options(data());
  // The three node ports serve as markers: layout below recognises a node in the written file by
  // its port alone.
  o.Primary.Port = 1001;
  o.Failovers = {vless("n2", "b1"), vless("n3", "b2")};
  o.Failovers[0].Port = 1002;
  o.Failovers[1].Port = 1003;
  o.HealthChecks = true;
  ASSERT_TRUE(m.Start(o).has_value());
  auto view = m.Health();
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->members.size(), 3u);
  EXPECT_EQ(view->active, 0u);
  // Kept from the first start to be compared later: the start number has to survive a switch, and
  // each member has to keep its health port.
  const uint64_t first = view->start;
  const std::vector<HealthMember> members = view->members;
  EXPECT_EQ(members[2].id, "n3");

  // Which node each outbound tag carries, and which tag each health port reaches.
  auto layout = [&] {
    // Reads the file again on each call, so the result reflects the latest write. A missing file
    // is parsed as an empty object and gives empty maps.
    auto cfg = nlohmann::json::parse(files::readFile(m.configPath()).value_or("{}"));
    std::map<std::string, int> nodePort;  // outbound tag → node port
    for (const auto& ob : cfg["outbounds"]) {
      auto text = ob.dump();
      for (int p : {1001, 1002, 1003}) {
        // Searches the outbound's text because the port is nested deep in it. dump() writes no
        // spaces, so the pattern has none either.
        if (text.find("\"port\":" + std::to_string(p)) != std::string::npos) nodePort[ob["tag"]] = p;
      }
    }
    std::map<std::string, std::string> inboundOut;  // health inbound tag → outbound tag
    for (const auto& r : cfg["routing"]["rules"]) {
      if (r.contains("inboundTag") && r["inboundTag"][0].get<std::string>().starts_with("health-")) {
        inboundOut[r["inboundTag"][0]] = r["outboundTag"];
      }
    }
    std::map<int, int> healthPortToNode;  // health inbound port → node port
    for (const auto& in : cfg["inbounds"]) {
      std::string tag = in["tag"];
      // Joins the maps: health port to inbound tag, to outbound tag, to node port. A tag that
      // leads nowhere gives 0, which the comparison with the wanted map rejects.
      if (tag.starts_with("health-")) healthPortToNode[in["port"]] = nodePort[inboundOut[tag]];
    }
    return std::make_pair(nodePort, healthPortToNode);
  };
  // Built once and used again after the switch, because a health port belongs to a node and not to
  // the outbound tag that carries it at the moment.
  const std::map<int, int> wantHealth = {
      {members[0].port, 1001}, {members[1].port, 1002}, {members[2].port, 1003}};
  EXPECT_EQ(layout().first.at("proxy"), 1001);
  EXPECT_EQ(layout().second, wantHealth);
  using Names = std::map<std::string, std::string, std::less<>>;
  EXPECT_EQ(m.OutboundNodeNames(), (Names{{"proxy", "main"}, {"node-1", "b1"}, {"node-2", "b2"}}));

  // The index counts in the order of the start: main, b1, b2. Moving to 2 puts b2 first and leaves
  // main and b1 behind it, so the ports read 1003, 1001, 1002.
  ASSERT_TRUE(m.SwitchMain(2).has_value());
  const std::map<std::string, int> moved = {{"proxy", 1003}, {"node-1", 1001}, {"node-2", 1002}};
  EXPECT_EQ(layout().first, moved);
  EXPECT_EQ(layout().second, wantHealth);
  // The explainer's names follow the file written: the exit is the switched-to node.
  EXPECT_EQ(m.OutboundNodeNames(), (Names{{"proxy", "b2"}, {"node-1", "main"}, {"node-2", "b1"}}));
  auto s = m.Status();
  EXPECT_EQ(s.NodeID, "n3");
  EXPECT_EQ(s.Nodes, (std::vector<std::string>{"b2", "main", "b1"}));
  view = m.Health();
  ASSERT_TRUE(view.has_value());
  // The active index still counts in the order of the start, so it is 2 even though n3 now comes
  // first in the file. The start number stays because a switch belongs to the same start.
  EXPECT_EQ(view->active, 2u);
  EXPECT_EQ(view->start, first);
  EXPECT_EQ(view->members[0].port, members[0].port);

  // The watchdog's reload keeps the move.
  ASSERT_TRUE(m.Reload().has_value());
  EXPECT_EQ(layout().first, moved);
  EXPECT_EQ(m.Health()->active, 2u);

  // A new start: the first node, a new start number.
  ASSERT_TRUE(m.Start(o).has_value());
  EXPECT_EQ(layout().first.at("proxy"), 1001);
  EXPECT_EQ(m.Health()->active, 0u);
  EXPECT_NE(m.Health()->start, first);
  ASSERT_TRUE(m.Stop().has_value());
  EXPECT_FALSE(m.Health().has_value());

  // Off: no health inbounds, the balancer as before.
  o.HealthChecks = false;
  ASSERT_TRUE(m.Start(o).has_value());
  EXPECT_FALSE(m.Health().has_value());
  EXPECT_TRUE(layout().second.empty());
  // Without health checks the first node is tagged node-0, where the watched form calls it proxy.
  EXPECT_EQ(layout().first.at("node-0"), 1001);
  ASSERT_TRUE(m.Stop().has_value());
}

TEST_F(XrayManager, StoppedStatusHasPortsOnly) {
  Manager m(data(), 1080, 1081, "");
  // Compares the exact text, so it also shows that unset fields such as the version, the PID and
  // the nodes are left out. With no start so far, the ports are the constructor's.
  EXPECT_EQ(json::encode(m.Status()),
            R"({"core_installed":false,"running":false,"engine":"xray","socks_port":1080,"http_port":1081})");
}

TEST_F(XrayManager, StartStatusStop) {
  testing::installFakeCore(data());
  testing::writeGeoFixtures(data() + "/geo");
  Manager m(data(), 1080, 1081, "");
  auto o = options(data());
  // A fail-over node without health checks gives the balancer form, which is why the first
  // outbound is looked up as node-0 below.
  o.Failovers = {vless("n2", "backup")};
  ASSERT_TRUE(m.Start(o).has_value());
  EXPECT_TRUE(m.Expected());

  auto s = m.Status();
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.CoreInstalled, true);
  EXPECT_EQ(s.Version, "1.8.24");
  EXPECT_EQ(s.Engine, "xray");
  EXPECT_EQ(s.NodeID, "n1");
  EXPECT_EQ(s.NodeName, "main");
  EXPECT_EQ(s.Nodes, (std::vector<std::string>{"main", "backup"}));
  EXPECT_GT(s.PID, 0);
  EXPECT_EQ(s.SocksPort, 20001);  // the last start's ports
  EXPECT_EQ(s.HTTPPort, 20002);
  ASSERT_FALSE(s.StartedAt.empty());
  EXPECT_TRUE(timefmt::parseRFC3339(s.StartedAt).has_value());
  EXPECT_EQ(s.StartedAt.find('.'), std::string::npos);  // whole seconds

  // The configuration, the arguments and the geo directory reached the core.
  struct stat st {};
  ASSERT_EQ(::stat(m.configPath().c_str(), &st), 0);
  // Only the owner may read or write the file, which carries the UUID of each node.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cfg = json::parse(files::readFile(m.configPath()).value_or(""));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)["outbounds"][0]["tag"], "node-0");
  // The core prints its pid and asset lines before "ready", so once that line is in the log the
  // other two can be checked without waiting.
  ASSERT_TRUE(waitFor([&] { return logged(m, "ready"); }));
  EXPECT_TRUE(logged(m, "fake core pid " + std::to_string(s.PID) + " config " + m.configPath()));
  EXPECT_TRUE(logged(m, "asset=" + data() + "/geo"));
  // The manager's own start line comes ahead of anything the core prints.
  EXPECT_EQ(texts(m.Logs(0)).front(), "已启动: main + backup 模式=global dns=false");

  ASSERT_TRUE(m.Stop().has_value());
  EXPECT_FALSE(m.Expected());
  EXPECT_FALSE(processExists(s.PID));
  auto stopped = m.Status();
  EXPECT_FALSE(stopped.Running);
  EXPECT_EQ(stopped.PID, 0);
  EXPECT_TRUE(stopped.NodeID.empty());
  EXPECT_TRUE(stopped.StartedAt.empty());
  EXPECT_TRUE(stopped.Nodes.empty());
  // The ports of the last start outlive the stop, while node, PID, start time and node list are
  // cleared.
  EXPECT_EQ(stopped.SocksPort, 20001);
  // The exit line may reach the log after Stop has returned, hence the wait.
  EXPECT_TRUE(waitFor([&] { return logged(m, "Xray 进程已退出"); }));
  EXPECT_TRUE(files::exists(m.configPath()));  // stays after a stop

  // Stopping twice is reported as an error of its own kind, not passed over as a success.
  auto again = m.Stop();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), kNotRunning));
  EXPECT_EQ(again.error().message(), "代理未在运行");
}

// The options name a geo directory that was never created here, so the core is started without the
// asset variable and reports none.
TEST_F(XrayManager, NoGeoFilesNoAssetVariable) {
  testing::installFakeCore(data());
  Manager m(data(), 1080, 1081, "");
  ASSERT_TRUE(m.Start(options(data())).has_value());
  EXPECT_TRUE(waitFor([&] { return logged(m, "asset=none"); }));
}

// With the variable set Xray looks nowhere else: one file alone would leave
// the other's categories (geosite:cn is always named) unresolved.
TEST_F(XrayManager, OneGeoFileNoAssetVariable) {
  testing::writeGeoFixtures(data() + "/geo");
  // Leaves the directory with one file of the pair, which hasGeo has to count as no geo data.
  std::filesystem::remove(data() + "/geo/geosite.dat");
  EXPECT_FALSE(hasGeo(data() + "/geo"));
  testing::installFakeCore(data());
  Manager m(data(), 1080, 1081, "");
  ASSERT_TRUE(m.Start(options(data())).has_value());
  EXPECT_TRUE(waitFor([&] { return logged(m, "asset=none"); }));
  testing::writeGeoFixtures(data() + "/geo");
  // The second file is back and the answer changes at once: hasGeo looks at the disk on each call.
  EXPECT_TRUE(hasGeo(data() + "/geo"));
}

// The installed release's version decides the form written.
TEST_F(XrayManager, WritesTheFormOfTheInstalledRelease) {
  testing::installFakeCore(data());
  for (const auto& [version, typed] : std::vector<std::pair<std::string, bool>>{
           {"Xray 1.8.24 (Xray, Penetrates Everything.) Custom", true},
           {"Xray 26.7.28 (Xray, Penetrates Everything.) Custom", false}}) {
    testing::setFake(data(), "version", version);
    // A new manager for each version, because a manager caches the version it has read and would
    // go on writing the form of the previous release.
    Manager m(data(), 1080, 1081, "");
    ASSERT_TRUE(m.Start(options(data())).has_value());
    auto cfg = nlohmann::json::parse(files::readFile(m.configPath()).value_or("{}"));
    // The rules of 1.8.24 carry a "type" key, those of 26.7.28 leave it out.
    EXPECT_EQ(cfg["routing"]["rules"][0].contains("type"), typed) << version;
    ASSERT_TRUE(m.Stop().has_value());
  }
}

// The counters' listener goes into the file for the releases that serve it
// (the metrics `listen` key came with 25.6.8), on a loopback port of the
// start's own that a reload keeps; the traffic collector's source then names
// that port. Older releases and v2ray get none, and the source says so.
TEST_F(XrayManager, MetricsListenerOnTheReleasesThatServeIt) {
  testing::installFakeCore(data());
  struct Case {
    std::string version;
    bool metrics;
    std::string release;  // the schema table's release
  };
  // 25.6.8 and 25.5.16 lie on either side of the release that brought the listener. The V2Ray line
  // shows that the product name counts as well as the number.
  for (const Case& c : {Case{"Xray 26.7.28 (Xray, Penetrates Everything.) Custom", true, "26.7.28"},
                        Case{"Xray 25.6.8 (Xray, Penetrates Everything.) Custom", true, "25.6.8"},
                        Case{"Xray 25.5.16 (Xray, Penetrates Everything.) Custom", false, ""},
                        Case{"V2Ray 4.34.0 (V2Fly, a community-driven edition of V2Ray.) Custom", false, ""}}) {
    SCOPED_TRACE(c.version);
    testing::setFake(data(), "version", c.version);
    Manager m(data(), 1080, 1081, "");
    // Holds a plain pointer to the manager. Being declared after it, this object is destroyed
    // first.
    engine::Engines engines({&m});
    auto o = options(data());
    o.XrayExtra->BufferSizeKB = 64;  // a policy of its own, kept beside the counters
    ASSERT_TRUE(m.Start(o).has_value());
    const std::string text = files::readFile(m.configPath()).value_or("{}");
    auto cfg = nlohmann::json::parse(text);
    // The user's own policy value must survive in the same "policy" object that receives the
    // counter switches.
    EXPECT_EQ(cfg["policy"]["levels"]["0"]["bufferSize"], 64);
    const engine::StatsEndpoint st = m.Stats();
    const engine::TrafficSource src = engine::trafficSourceOf(engines);
    EXPECT_TRUE(src.running);
    if (!c.metrics) {
      // No trace of the counters may be left in the file. The source still says running, so its
      // reader can tell a core without counters from a stopped one.
      EXPECT_FALSE(cfg.contains("metrics"));
      EXPECT_FALSE(cfg.contains("stats"));
      EXPECT_EQ(st.kind, engine::StatsEndpoint::Kind::none);
      EXPECT_EQ(src.kind, engine::TrafficSource::Kind::none);
      ASSERT_TRUE(m.Stop().has_value());
      continue;
    }
    // The port is chosen at the start, so the test takes it from the manager and expects the file
    // and the traffic source to name the same one.
    ASSERT_EQ(st.kind, engine::StatsEndpoint::Kind::xrayMetrics);
    ASSERT_NE(st.port, 0);
    EXPECT_EQ(cfg["metrics"]["listen"], "127.0.0.1:" + std::to_string(st.port));
    EXPECT_EQ(cfg["metrics"]["tag"], "metrics");
    EXPECT_TRUE(cfg["stats"].is_object());
    EXPECT_EQ(cfg["policy"]["system"]["statsOutboundDownlink"], true);
    EXPECT_EQ(cfg["policy"]["system"]["statsInboundUplink"], true);
    // Checks the whole file against the schema as it stands for this case's release, so a key that
    // this release does not know would be caught.
    EXPECT_TRUE(testing::schema::Conforms(testing::schema::Table::named("xray-26"), text, {}, c.release));
    EXPECT_EQ(src.kind, engine::TrafficSource::Kind::xrayMetrics);
    EXPECT_EQ(src.port, st.port);
    EXPECT_TRUE(src.secret.empty());
    // A reload keeps the port; the start changes (the new core counts from zero).
    ASSERT_TRUE(m.Reload().has_value());
    const engine::TrafficSource again = engine::trafficSourceOf(engines);
    EXPECT_EQ(again.port, st.port);
    EXPECT_NE(again.startID, src.startID);
    ASSERT_TRUE(m.Stop().has_value());
    // After a stop neither the source nor the endpoint may go on naming the old port.
    EXPECT_FALSE(engine::trafficSourceOf(engines).running);
    EXPECT_EQ(m.Stats().kind, engine::StatsEndpoint::Kind::none);
  }
}

TEST_F(XrayManager, OutsideKillThenReloadWithLastOptions) {
  testing::installFakeCore(data());
  Manager m(data(), 1080, 1081, "");
  auto o = options(data());
  o.Mode = "whitelist";
  ASSERT_TRUE(m.Start(o).has_value());
  pid_t first = m.Status().PID;
  ASSERT_TRUE(waitFor([&] { return logged(m, "ready"); }));

  ::kill(first, SIGKILL);
  // The manager learns of the death asynchronously, so the test waits for the status to change.
  ASSERT_TRUE(waitFor([&] { return !m.Status().Running; }));
  // Unlike a stop, a kill from outside leaves the core expected, and the reload below relies on
  // that.
  EXPECT_TRUE(m.Expected());
  EXPECT_TRUE(waitFor([&] { return logged(m, "Xray 进程已退出"); }));
  EXPECT_EQ(m.Status().PID, 0);

  // With the file gone, the check further down can only pass if the reload writes the
  // configuration again.
  std::filesystem::remove(m.configPath());
  ASSERT_TRUE(m.Reload().has_value());
  auto s = m.Status();
  EXPECT_TRUE(s.Running);
  EXPECT_NE(s.PID, first);
  EXPECT_EQ(s.NodeID, "n1");
  // The same options again: the mode of the last start is in the rewritten configuration.
  auto cfg = json::parse(files::readFile(m.configPath()).value_or(""));
  ASSERT_TRUE(cfg.has_value());
  // In whitelist mode the last rule is a catch-all for IPv4, which makes the mode visible in the
  // file.
  EXPECT_EQ((*cfg)["routing"]["rules"].back()["ip"][0], "0.0.0.0/0");
  auto all = texts(m.Logs(0));
  // One start line from the start and one from the reload. Both name the same node and mode.
  EXPECT_EQ(std::count(all.begin(), all.end(), "已启动: main 模式=whitelist dns=false"), 2);
}

// A reload writes the very configuration of the last start, rule lists
// included (they are kept compressed in between), even when the list a new
// start would read has changed meanwhile.
TEST_F(XrayManager, ReloadWritesTheLastStartsListsAgain) {
  testing::installFakeCore(data());
  Manager m(data(), 1080, 1081, "");
  auto o = options(data());
  o.Mode = "bypass_mainland";
  std::vector<std::string> china;
  // Entries site0.cn to site4999.cn and one long name of another kind make the list large and
  // mixed enough to exercise the compressed copy.
  for (int i = 0; i < 5000; ++i) china.push_back("site" + std::to_string(i) + ".cn");
  china.push_back("full:" + std::string(200, 'x') + ".cn");
  o.ChnDomains = Strings::domains(china);
  o.ChnIPs = {"1.0.1.0/24", "2400:da00::/32"};
  o.LanIPs = {"10.0.0.0/8"};
  o.BlockDomains = Strings::domains({"ads.example.test"});
  ASSERT_TRUE(m.Start(o).has_value());
  const std::string first = files::readFile(m.configPath()).value_or("");
  // Makes sure the lists are in the file at all; two files without them would also be equal at the
  // end.
  ASSERT_NE(first.find("\"domain:site4999.cn\""), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return logged(m, "ready"); }));

  ::kill(m.Status().PID, SIGKILL);
  ASSERT_TRUE(waitFor([&] { return !m.Status().Running; }));
  std::filesystem::remove(m.configPath());
  ASSERT_TRUE(m.Reload().has_value());
  // Byte for byte the same, so order and prefixes of the entries have to come back unchanged as
  // well.
  EXPECT_EQ(files::readFile(m.configPath()).value_or(""), first);
}

TEST_F(XrayManager, StopOnDeadProcessClearsExpected) {
  testing::installFakeCore(data());
  Manager m(data(), 1080, 1081, "");
  ASSERT_TRUE(m.Start(options(data())).has_value());
  ASSERT_TRUE(waitFor([&] { return logged(m, "ready"); }));
  testing::setFake(data(), "exit");  // the core leaves on its own
  ASSERT_TRUE(waitFor([&] { return !m.Status().Running; }));
  EXPECT_TRUE(logged(m, "exiting on cue"));
  EXPECT_TRUE(m.Expected());

  // The stop fails because no process is left, yet it still withdraws the expectation. That is why
  // the reload after it reports not running instead of reviving the core.
  auto st = m.Stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "代理未在运行");
  EXPECT_FALSE(m.Expected());
  auto r = m.Reload();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kNotRunning));
}

TEST_F(XrayManager, StartWhileRunningReplacesTheProcess) {
  testing::installFakeCore(data());
  Manager m(data(), 1080, 1081, "");
  ASSERT_TRUE(m.Start(options(data())).has_value());
  pid_t first = m.Status().PID;
  auto o = options(data());
  o.Primary = vless("n9", "other");
  // No stop is needed in between: a start over a running core replaces it.
  ASSERT_TRUE(m.Start(o).has_value());
  EXPECT_FALSE(processExists(first));  // the old core ignores TERM: it was killed
  auto s = m.Status();
  EXPECT_TRUE(s.Running);
  EXPECT_NE(s.PID, first);
  EXPECT_EQ(s.NodeName, "other");
  EXPECT_TRUE(m.Expected());
  // Once the old process has been reaped, its exit has not marked the new one stopped.
  ASSERT_TRUE(waitFor([&] { return m.liveChildren() == 1; }));
  EXPECT_TRUE(m.Status().Running);
  EXPECT_EQ(m.Status().PID, s.PID);
}

// The core's own check before a running core is replaced: a refused file
// leaves the running core as it was (same process, still expected), its
// words in the error, the engine's log and the diary; an accepted one is
// started; the candidate file is gone either way. A first start is not
// checked, and a core that died is not started on a refused file.
TEST_F(XrayManager, PreflightCheckBeforeReplacing) {
  testing::installFakeCore(data());
  diary::Diary d(dir.file("diary.log"));
  // The diary pointer is process-wide while d is local to this test, so it has to be cleared
  // before d goes away.
  diary::SetProcessDiary(&d);
  // Two seconds keep the hanging check below short; the same number appears in the expected
  // message.
  Manager m(data(), 1080, 1081, "", ManagerOptions{.checkWait = 2s});
  const std::string calls = data() + "/fake/check-calls";
  const std::string candidate = m.configPath() + ".check";
  // The fake core appends a line to this file for each check it is asked to make, so the count of
  // line feeds is the count of checks.
  auto checks = [&] {
    auto text = files::readFile(calls).value_or("");
    return std::count(text.begin(), text.end(), '\n');
  };
  ASSERT_TRUE(m.Start(options(data())).has_value());
  EXPECT_EQ(checks(), 0);  // nothing ran before: no check
  const pid_t first = m.Status().PID;
  ASSERT_TRUE(waitFor([&] { return logged(m, "ready"); }));

  testing::setFake(data(), "check", "refuse");
  auto o = options(data());
  o.Primary = vless("n9", "other");
  for (int how = 0; how < 2; ++how) {  // a reload, then a start of another node over the running one
    auto st = how == 0 ? m.Reload() : m.Start(o);
    ASSERT_FALSE(st.has_value()) << how;
    EXPECT_TRUE(Is(st.error(), engine::kCoreRefused));
    EXPECT_TRUE(st.error().message().starts_with("核心拒绝新配置: ")) << st.error().message();
    EXPECT_NE(st.error().message().find("unknown field \"bogus\""), std::string::npos) << st.error().message();
    auto s = m.Status();
    EXPECT_TRUE(s.Running);
    EXPECT_EQ(s.PID, first);
    EXPECT_EQ(s.NodeName, "main");
    // A refusal must not touch the expectation while the old core runs; otherwise that core would
    // not be revived if it died later.
    EXPECT_TRUE(m.Expected());
    EXPECT_TRUE(testing::processAlive(first));
    EXPECT_FALSE(files::exists(candidate));
  }
  // Each attempt was checked once, on a candidate beside the live configuration and with the same
  // owner-only mode. The running core's own file is not the one handed to the check.
  EXPECT_EQ(files::readFile(calls).value_or(""), candidate + " 600\n" + candidate + " 600\n");
  auto lines = d.Read(0);
  // Exactly two diary lines, one for each refusal in the loop, each with the engine's name and the
  // core's own words.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("xray 核心拒绝新配置: ") != std::string::npos &&
                                   l.find("unknown field \"bogus\"") != std::string::npos;
                          }),
            2)
      << ::testing::PrintToString(lines);
  const auto ring = m.Logs(0);
  EXPECT_TRUE(std::any_of(ring.begin(), ring.end(),
                          [](const std::string& l) { return l.find("核心拒绝新配置: ") != std::string::npos; }));

  // A check that never ends is a refusal too.
  testing::setFake(data(), "check", "hang");
  auto st = m.Reload();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("核心拒绝新配置: 检查 2 秒内未完成"), std::string::npos) << st.error().message();
  EXPECT_EQ(m.Status().PID, first);

  // Accepted: the new file runs.
  std::filesystem::remove(data() + "/fake/check");
  ASSERT_TRUE(m.Start(o).has_value());
  auto s = m.Status();
  EXPECT_NE(s.PID, first);
  EXPECT_EQ(s.NodeName, "other");
  // Two refused, one that hung and one accepted. The first start added none.
  EXPECT_EQ(checks(), 4);
  EXPECT_FALSE(files::exists(candidate));

  // Died, then refused: not started, no longer expected.
  testing::setFake(data(), "check", "refuse");
  ASSERT_EQ(::kill(s.PID, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return !m.Running(); }));
  ASSERT_TRUE(m.Expected());
  // The same refusal has another outcome when no core is left running: there is nothing to keep,
  // so the expectation is withdrawn as well.
  st = m.Reload();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), engine::kCoreRefused));
  EXPECT_FALSE(m.Running());
  EXPECT_FALSE(m.Expected());
  auto all = texts(m.Logs(0));
  // Counts only the accepted start of this node; the refused attempts wrote no start line.
  EXPECT_EQ(std::count(all.begin(), all.end(), "已启动: other 模式=global dns=false"), 1);
  diary::SetProcessDiary(nullptr);
}

// In contrast to a configuration the core refuses, these failures cost the running core: it is
// stopped, and nothing is expected afterwards.
TEST_F(XrayManager, FailedStartsLeaveNothingRunning) {
  struct Case {
    const char* name;
    // Runs after a first good start, and may change the next start's options or the data directory
    // under the running core.
    std::function<void(BuildOptions&, const std::string& dataDir)> prepare;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"unsupported protocol",
       [](BuildOptions& o, const std::string&) { o.Primary.Protocol = "hysteria2"; },
       "不支持的协议: hysteria2"},
      {"fail-over member",
       [](BuildOptions& o, const std::string&) {
         // The main node is valid here. The error has to name the fail-over node, so that the user
         // knows which one to change.
         auto bad = vless("n3", "bad");
         bad.Protocol = "tuic";
         o.Failovers = {bad};
       },
       "备用节点 bad: 不支持的协议: tuic"},
      {"binary not executable",
       [](BuildOptions&, const std::string& d) { ::chmod((d + "/bin/xray").c_str(), 0644); },
       "启动 Xray 失败: exec DATA/bin/xray: Permission denied"},
      {"run directory blocked",
       [](BuildOptions&, const std::string& d) {
         // A plain file takes the place of the run directory, so nothing can be created below it.
         // The empty prefix accepts whatever message the system gives.
         std::filesystem::remove_all(d + "/run");
         testing::writeFileMode(d + "/run", "not a directory", 0644);
       },
       ""},
  };
  for (const auto& c : cases) {
    TempDir d;
    testing::installFakeCore(d.path());
    Manager m(d.path(), 1080, 1081, "");
    // Has to succeed, or there would be no running core whose end the case could check.
    ASSERT_TRUE(m.Start(options(d.path())).has_value()) << c.name;
    pid_t old = m.Status().PID;
    auto o = options(d.path());
    c.prepare(o, d.path());
    auto st = m.Start(o);
    ASSERT_FALSE(st.has_value()) << c.name;
    std::string want = c.wantPrefix;
    // The directory is only known at run time, so the expected text holds the word DATA, four
    // characters long, which is replaced here.
    if (auto at = want.find("DATA"); at != std::string::npos) want.replace(at, 4, d.path());
    EXPECT_TRUE(st.error().message().starts_with(want)) << c.name << ": " << st.error().message();
    EXPECT_FALSE(m.Status().Running) << c.name;
    EXPECT_FALSE(m.Expected()) << c.name;  // the running core was stopped first
    EXPECT_FALSE(processExists(old)) << c.name;
  }
}

TEST_F(XrayManager, CoreExitingAtOnce) {
  testing::installFakeCore(data());
  testing::setFake(data(), "behaviour", "exit-now");
  Manager m(data(), 1080, 1081, "");
  // The start fails with the core's own words and leaves nothing to revive.
  auto st = m.Start(options(data()));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), engine::kCoreExited));
  EXPECT_TRUE(st.error().message().starts_with("核心启动失败: ")) << st.error().message();
  EXPECT_NE(st.error().message().find("bad config"), std::string::npos) << st.error().message();
  EXPECT_FALSE(m.Status().Running);
  EXPECT_FALSE(m.Expected());
  // A failed start is not expected to run, so a reload has nothing to start again.
  EXPECT_FALSE(m.Reload().has_value());
  EXPECT_TRUE(waitFor([&] { return logged(m, "Xray 进程已退出"); }));
  auto lines = texts(m.Logs(0));
  auto bad = std::find(lines.begin(), lines.end(), "bad config");
  auto exit = std::find(lines.begin(), lines.end(), "Xray 进程已退出");
  ASSERT_NE(bad, lines.end());
  // The core's own words stand in the log before the line about its exit, so the reason can be
  // read ahead of the result.
  EXPECT_LT(bad, exit);
}

TEST_F(XrayManager, RingKeepsTheLast1000Lines) {
  testing::installFakeCore(data());
  testing::setFake(data(), "behaviour", "many-lines");
  Manager m(data(), 1080, 1081, "");
  ASSERT_TRUE(m.Start(options(data())).has_value());
  ASSERT_TRUE(waitFor([&] { return logged(m, "ready"); }));
  auto lines = texts(m.Logs(0));
  ASSERT_EQ(lines.size(), 1000u);
  // start line, pid line, asset line, line 1..1100, ready: 1104 in all, the first 104 gone.
  EXPECT_EQ(lines.front(), "line 102");
  EXPECT_EQ(lines[lines.size() - 2], "line 1100");
  // A positive count returns the newest lines, still oldest first; 0 returns all that are kept.
  EXPECT_EQ(texts(m.Logs(2)), (std::vector<std::string>{"line 1100", "ready"}));
}

TEST_F(XrayManager, OverLongLineAndFlood) {
  testing::installFakeCore(data());
  testing::setFake(data(), "behaviour", "long-line");
  Manager m(data(), 1080, 1081, "");
  ASSERT_TRUE(m.Start(options(data())).has_value());
  ASSERT_TRUE(waitFor([&] { return logged(m, "ready"); }));
  auto lines = texts(m.Logs(0));
  auto after = std::find(lines.begin(), lines.end(), "after long line");
  ASSERT_NE(after, lines.end());
  // The entry just before holds exactly 262,144 characters of the long line, and the line after it
  // is an entry of its own.
  EXPECT_EQ(*(after - 1), std::string(256 * 1024, 'x'));

  testing::setFake(data(), "behaviour", "flood");
  ASSERT_TRUE(m.Start(options(data())).has_value());
  // Waits until the ring is full and its newest line comes from the flood, so that the stop below
  // is timed under load.
  ASSERT_TRUE(waitFor([&] { return m.Logs(0).size() == 1000 && m.Logs(1)[0].ends_with("flood"); }));
  // The service stays responsive and the stop is prompt while the core floods.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(m.Status().Running);
  ASSERT_TRUE(m.Stop().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(m.Logs(0).size(), 1000u);
}

TEST_F(XrayManager, VersionIsCachedForAMinute) {
  testing::installFakeCore(data());
  // A clock the test can move. The lambda holds its own share of the pointer, so the value lives
  // as long as the function that the manager's options carry.
  auto now = std::make_shared<std::atomic<int64_t>>(1'700'000'000);
  ManagerOptions mo;
  mo.now = [now] { return timefmt::TimePoint(std::chrono::seconds(now->load())); };
  Manager m(data(), 1080, 1081, "", mo);
  EXPECT_EQ(m.Version(), "1.8.24");
  EXPECT_EQ(m.Version(), "1.8.24");
  // Status reports the version too, and has to take it from the cache: after seven queries the
  // core has been asked once.
  for (int i = 0; i < 5; ++i) (void)m.Status();
  EXPECT_EQ(testing::fakeVersionCalls(data()), 1);
  *now += 59;
  (void)m.Version();
  // 59 seconds after the first query the cached value still holds. Two more make 61, and the next
  // call asks the core again.
  EXPECT_EQ(testing::fakeVersionCalls(data()), 1);
  *now += 2;
  testing::setFake(data(), "version", "Xray 25.1.1 (Xray)\n");
  EXPECT_EQ(m.Version(), "25.1.1");
  EXPECT_EQ(testing::fakeVersionCalls(data()), 2);
  // Output with one field: empty, and the cache stays as it was.
  *now += 61;
  testing::setFake(data(), "version", "garbage\n");
  EXPECT_EQ(m.Version(), "");
  // The cache had expired, so the core was asked a third time although its answer gave no version.
  EXPECT_EQ(testing::fakeVersionCalls(data()), 3);
}

TEST_F(XrayManager, ConcurrentCallersAgree) {
  testing::installFakeCore(data());
  Manager m(data(), 1080, 1081, "");
  std::vector<std::thread> ts;
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        // Only starts are counted: four threads with three rounds each make twelve, and none may
        // fail because another thread replaces the core at the same moment. Status and Reload are
        // called for the contention alone.
        if (m.Start(options(data()))) ++started;
        (void)m.Status();
        (void)m.Reload();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(started.load(), 12);
  // Whatever the order of the calls, one core has to be running at the end, and the stop has to
  // end the process that the status names.
  auto s = m.Status();
  EXPECT_TRUE(s.Running);
  ASSERT_TRUE(m.Stop().has_value());
  EXPECT_FALSE(processExists(s.PID));
}

// ---- install ---------------------------------------------------------------------------------

std::string releasePath() {
  // The mirror's address is followed by the whole release address, so the server sees the latter
  // as its path. The fallback name only serves platforms without an asset, where the fixture skips
  // the test.
  auto asset = assetName();
  return "/" + std::string(kReleaseBase) + asset.value_or("unsupported.zip");
}

std::string fakeCoreText(const std::string& version) {
  // A shell script is core enough for an install: it prints the line from which the manager takes
  // the second field as the version.
  return "#!/bin/sh\necho \"Xray " + version + " (Xray, Penetrates Everything.)\"\n";
}

// The digest file a release publishes beside an archive.
std::string digestFile(const std::string& archive) {
  // Only the SHA2-256 line is computed from the archive. The other values match nothing, so a
  // check passes only if it reads the right line.
  return "MD5= 0123\nSHA1= 4567\nSHA2-256= " + ids::sha256Hex(archive) + "\nSHA2-512= 89ab\n";
}

// Adds a loopback HTTP server to the data directory. A test first registers replies for the
// release path, then gives mirror() to the manager, which sends its downloads there.
struct InstallFixture : Fixture {
  FakeHTTPServer server;
  void SetUp() override {
    if (!assetName()) GTEST_SKIP() << "no release asset for this platform";
    ASSERT_TRUE(server.error().empty()) << server.error();
  }
  // The slash at the end is needed because the release address is appended to this text as it is.
  std::string mirror() const { return server.base() + "/"; }
  // The archive at the release location, with its digest file beside it.
  void serveRelease(const std::string& zip) {
    server.on(releasePath(), FakeReply::text(zip));
    server.on(releasePath() + ".dgst", FakeReply::text(digestFile(zip)));
  }
};

using XrayInstall = InstallFixture;

TEST_F(XrayInstall, FromTheMirror) {
  serveRelease(testing::makeZip({
      {"README.md", "readme"},
      {"xray", fakeCoreText("9.9.9"), 0755},
      {"geoip.dat", "geo"},
  }));
  Manager m(data(), 1080, 1081, mirror());
  ASSERT_TRUE(m.Install().has_value());
  struct stat st {};
  ASSERT_EQ(::stat(m.binPath().c_str(), &st), 0);
  // The installed core must be executable, or neither a start nor the version query below could
  // run it.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(m.Version(), "9.9.9");
  // The whole archive is unpacked into bin/, not the core alone.
  EXPECT_TRUE(files::exists(data() + "/bin/README.md"));
  EXPECT_TRUE(logged(m, "核心已安装(经镜像 " + mirror() + "): 9.9.9"));
  // Nothing but the extracted files is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(data() + "/bin")) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"README.md", "geoip.dat", "xray"}));
}

TEST_F(XrayInstall, MirrorFromTheEnvironmentAndRedirects) {
  // The release page redirects to the release-object host; the mirror
  // rewrites that hop as well, so everything stays on the loopback server.
  const std::string object = "https://objects.githubusercontent.com/release/xray.zip";
  server.on(releasePath(), FakeReply::redirect(302, object));
  // Here the core lies in a subdirectory of the archive, and the install has to find it all the
  // same.
  std::string zip = testing::makeZip({{"bin/xray", fakeCoreText("1.2.3"), 0755}});
  server.on("/" + object, FakeReply::text(zip));
  server.on(releasePath() + ".dgst", FakeReply::text(digestFile(zip)));
  ::setenv("VOSTREL_GH_MIRROR", mirror().c_str(), 1);
  config::Config cfg;
  // The variable is set only around this call, so that it does not reach the tests that run later
  // in the same process.
  std::string fromEnv = cfg.GHMirror();
  ::unsetenv("VOSTREL_GH_MIRROR");
  ASSERT_EQ(fromEnv, mirror());
  Manager m(data(), 1080, 1081, fromEnv);
  ASSERT_TRUE(m.Install().has_value());
  EXPECT_EQ(m.Version(), "1.2.3");
  // The second hop arrived at the mirror as a path made of the full object address, and it was
  // fetched once.
  EXPECT_EQ(server.count("/" + object), 1u);
}

TEST_F(XrayInstall, RedirectLoopStops) {
  // The release path redirects to itself, so only a limit on the hops can end the download.
  server.on(releasePath(), FakeReply::redirect(302, server.url(releasePath())));
  Manager m(data(), 1080, 1081, mirror());
  auto st = m.Install();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("下载失败: ")) << st.error().message();
  EXPECT_NE(st.error().message().find("重定向次数过多"), std::string::npos) << st.error().message();
  // Ten requests in all, the first one included, before the download gives up.
  EXPECT_EQ(server.count(releasePath()), 10u);
}

TEST_F(XrayInstall, FailuresKeepTheWorkingBinary) {
  std::string good = testing::makeZip({{"xray", fakeCoreText("2.0.0"), 0755}});
  struct Case {
    const char* name;
    FakeReply reply;
    std::string wantPrefix;
    std::optional<std::string> digestOf = std::nullopt;  // what the published digest is taken of; none: not published
  };
  // A valid archive of another version. Its digest is well formed but does not belong to the
  // archive served, which forces the mismatch.
  const std::string other = testing::makeZip({{"xray", fakeCoreText("6.6.6"), 0755}});
  // The broken archives are published with the digest of their own broken bytes. They pass the
  // digest check, so the failure has to come from the unpacking step.
  const std::vector<Case> cases = {
      {"digest not published", FakeReply::text(good), "校验失败: 无法获取摘要文件: HTTP 404"},
      {"digest of another archive", FakeReply::text(good), "SHA256 校验失败: got " + ids::sha256Hex(good), other},
      {"not found", FakeReply::text("nope", 404), "下载失败: HTTP 404 (" + mirror() + releasePath().substr(1) + ")"},
      {"corrupt archive", FakeReply::text(std::string(4096, '\x17')), "解压失败: ", std::string(4096, '\x17')},
      {"truncated archive", FakeReply::text(good.substr(0, good.size() / 2)), "解压失败: ",
       good.substr(0, good.size() / 2)},
      {"archive without the core", FakeReply::text(testing::makeZip({{"README.md", "x"}})),
       "解压失败: 压缩包内未找到 xray", testing::makeZip({{"README.md", "x"}})},
      {"body breaks off", [&] {
         auto r = FakeReply::text(good);
         // The connection ends after ten bytes of the body, so the download itself must notice
         // that the rest did not come.
         r.closeAfter = 10;
         return r;
       }(),
       "下载失败: "},
  };
  for (const auto& c : cases) {
    TempDir d;
    const std::string old = "#!/bin/sh\necho 'Xray 1.0.0 old'\n";
    testing::writeFileMode(d.path() + "/bin/xray", old, 0755);
    // Each round registers the same two paths again with the replies of its own case.
    server.on(releasePath(), c.reply);
    if (c.digestOf) {
      server.on(releasePath() + ".dgst", FakeReply::text(digestFile(*c.digestOf)));
    } else {
      server.on(releasePath() + ".dgst", FakeReply::text("nope", 404));
    }
    Manager m(d.path(), 1080, 1081, mirror());
    auto st = m.Install();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.wantPrefix)) << c.name << ": " << st.error().message();
    // The old core must be unchanged byte for byte, whichever step failed.
    EXPECT_EQ(files::readFile(d.path() + "/bin/xray").value_or(""), old) << c.name;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d.path() + "/bin")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"xray"}) << c.name;  // no archive, no temporary file
  }
}

TEST_F(XrayInstall, RefusedWhileRunning) {
  testing::installFakeCore(data());
  Manager m(data(), 1080, 1081, mirror());
  ASSERT_TRUE(m.Start(options(data())).has_value());
  auto st = m.Install();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "代理运行中，请先停止再更新核心");
  // The refusal comes before any download: the server has seen no request.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(XrayInstallHelpers, AssetTable) {
  struct Case {
    const char* os;
    const char* arch;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"windows", "amd64", "Xray-windows-64.zip"},
      {"linux", "amd64", "Xray-linux-64.zip"},
      {"linux", "arm64", "Xray-linux-arm64-v8a.zip"},
      {"linux", "arm", "Xray-linux-arm32-v7a.zip"},
      {"linux", "mipsle", "Xray-linux-mips32le.zip"},
      {"linux", "riscv64", "暂不支持的自动安装平台: linux/riscv64（请手动放置 xray 二进制到 bin/ 目录）"},
      {"darwin", "arm64", "暂不支持的自动安装平台: darwin/arm64（请手动放置 xray 二进制到 bin/ 目录）"},
  };
  for (const auto& c : cases) {
    auto r = assetFor(c.os, c.arch);
    // One column serves both outcomes: the asset name on success, the error text for a platform
    // without one.
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vostrel::xray
