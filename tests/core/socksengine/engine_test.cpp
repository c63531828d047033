// The per-instance SOCKS engine: the sing-box configuration of an instance,
// and a fake sing-box per instance run, replaced, stopped and counted.
#include "core/socksengine/engine.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "core/engine/ready.h"
#include "logsink/sink.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "support/schema_typed.h"

namespace vostrel::socksengine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;
using testing::waitFor;

socks::Instance instance(std::string id = "0123456789abcdef") {
  socks::Instance in;
  in.ID = std::move(id);
  in.Name = "kid";
  in.Enabled = true;
  in.NodeID = "n1";
  in.Core = "singbox";
  in.Ports = {{1080, "socks5", "", socks::InboundAuth{true, {{"u1", "p1"}, {"u2", "p2"}}}},
              {8118, "http", "0.0.0.0", socks::InboundAuth{true, {{"h", "hp"}}}},
              {1081, "socks5", "::1", socks::InboundAuth{false, {{"off", "x"}}}}};
  return in;
}

// UUID, Password and Method are set for every protocol, so an outbound that took a field not its
// own would show: vless, for instance, must come out with the uuid and without the password. SNI
// stays empty, which makes the address the TLS server name.
node::Node nodeOf(const std::string& protocol) {
  node::Node n;
  n.ID = "n1";
  n.Name = "node";
  n.Protocol = protocol;
  n.Address = "198.51.100.7";
  n.Port = 443;
  n.UUID = "uuid-1";
  n.Password = "pw";
  n.Method = "aes-128-gcm";
  return n;
}

TEST(SocksEngineConfig, InboundsOutboundsAndRoute) {
  auto cfg = BuildConfig(instance(), nodeOf("shadowsocks"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  const json want = json::parse(R"({
    "inbounds": [
      {"type": "socks", "tag": "inst-01234567-0", "listen": "127.0.0.1", "listen_port": 1080,
       "users": [{"username": "u1", "password": "p1"}, {"username": "u2", "password": "p2"}]},
      {"type": "http", "tag": "inst-01234567-1", "listen": "0.0.0.0", "listen_port": 8118,
       "users": [{"username": "h", "password": "hp"}]},
      {"type": "socks", "tag": "inst-01234567-2", "listen": "::1", "listen_port": 1081}
    ],
    "log": {"level": "warn", "timestamp": true},
    "outbounds": [
      {"type": "shadowsocks", "tag": "proxy", "server": "198.51.100.7", "server_port": 443,
       "method": "aes-128-gcm", "password": "pw"},
      {"type": "direct", "tag": "direct"},
      {"type": "block", "tag": "block"}
    ],
    "route": {"final": "proxy", "auto_detect_interface": true}
  })");
  // JSON objects compare equal whatever the order of their keys, so the order has to be checked on
  // the encoded text below.
  EXPECT_EQ(*cfg, want);
  // Written with the keys of every object in alphabetical order.
  const std::string text = vostrel::json::encode(*cfg, 2);
  // find gives the first place of each key. If "log" were missing, its npos would pass for a large
  // position, but the full comparison above has already shown that the key is there.
  EXPECT_LT(text.find("\"inbounds\""), text.find("\"log\""));
  EXPECT_LT(text.find("\"listen\""), text.find("\"tag\""));

  socks::Instance none = instance();
  // Without a port there is nothing to listen on, so the builder refuses instead of writing an
  // empty inbound list.
  none.Ports.clear();
  EXPECT_EQ(BuildConfig(none, nodeOf("shadowsocks")).error().message(), "实例无有效端口");
}

TEST(SocksEngineConfig, NodeOutboundByProtocol) {
  // want is not yet JSON in the rows that hold the bare word TLS: the loop puts the usual TLS
  // object there before parsing. Rows whose TLS differs from it write theirs out in full.
  struct Case {
    const char* protocol;
    // May be empty, for a protocol that needs no change; the loop checks it before the call.
    std::function<void(node::Node&)> change;
    const char* want;  // the outbound beyond tag, server and server_port
  };
  const char* tlsN = R"("tls": {"enabled": true, "server_name": "198.51.100.7"})";
  const Case cases[] = {
      {"tuic", {}, R"({"type": "tuic", "uuid": "uuid-1", "password": "pw", "congestion_control": "cubic", TLS})"},
      {"naive", [](node::Node& n) { n.Username = "me"; n.SNI = "sni.test"; n.Insecure = true; },
       R"({"type": "naive", "password": "pw", "username": "me",
           "tls": {"enabled": true, "server_name": "sni.test", "insecure": true}})"},
      {"anytls", {}, R"({"type": "anytls", "password": "pw", TLS})"},
      {"vless", {}, R"({"type": "vless", "uuid": "uuid-1"})"},
      {"vmess", [](node::Node& n) { n.Security = "tls"; n.Network = "ws"; n.WSPath = "/w"; },
       R"({"type": "vmess", "uuid": "uuid-1", "tls": {"enabled": true, "server_name": "198.51.100.7"},
           "transport": {"type": "ws", "path": "/w"}})"},
      {"trojan", [](node::Node& n) { n.Security = "tls"; n.Insecure = true; n.Fingerprint = "chrome"; },
       R"({"type": "trojan", "password": "pw",
           "tls": {"enabled": true, "server_name": "198.51.100.7", "insecure": true,
                   "utls": {"enabled": true, "fingerprint": "chrome"}}})"},
      {"hysteria2", [](node::Node& n) { n.Obfs = "ob"; },
       R"({"type": "hysteria2", "password": "pw", "obfs": {"type": "salamander", "password": "ob"}, TLS})"},
      {"ss-rust", {}, R"({"type": "shadowsocks", "method": "aes-128-gcm", "password": "pw"})"},
  };
  for (const Case& c : cases) {
    node::Node n = nodeOf(c.protocol);
    if (c.change) c.change(n);
    auto cfg = BuildConfig(instance(), n);
    ASSERT_TRUE(cfg.has_value()) << c.protocol << ": " << cfg.error().message();
    std::string wantText = c.want;
    // Has to run before the parse. The search is case-sensitive, so the ordinary "tls" keys are
    // left alone, and 3 is the length of the word replaced: the anytls row becomes {"type":
    // "anytls", "password": "pw", "tls": {...}}.
    if (auto at = wantText.find("TLS"); at != std::string::npos) wantText.replace(at, 3, tlsN);
    json want = json::parse(wantText);
    // These three are the same for every protocol and are added here, so the table above shows
    // only what differs.
    want["tag"] = "proxy";
    want["server"] = "198.51.100.7";
    want["server_port"] = 443;
    // The node's outbound has to be the first one, and it is compared whole, so an extra key fails
    // as surely as a missing one.
    EXPECT_EQ((*cfg)["outbounds"][0], want) << c.protocol;
  }
  // An instance does not serve WireGuard, while the file for several nodes, checked further down,
  // carries it as an endpoint.
  auto wg = BuildConfig(instance(), nodeOf("wireguard"));
  ASSERT_FALSE(wg.has_value());
  EXPECT_EQ(wg.error().message(), "sing-box 实例不支持协议 wireguard");
}

// Every instance file, for each protocol the engine serves and each release
// line, holds only keys sing-box takes; older releases are refused.
TEST(SocksEngineConfig, SchemaOfEveryRow) {
  const auto& table = testing::schema::Table::named("singbox");
  struct Row {
    const char* protocol;
    std::function<void(node::Node&)> change;
  };
  // One row for each form that changes the set of keys: TLS options, REALITY, the transports,
  // multiplex, obfs with port hopping, ShadowTLS and UDP over TCP. Only names of keys and types of
  // values are at stake, so the keys themselves can be any text.
  const Row rows[] = {
      {"tuic", [](node::Node& n) { n.ALPN = "h3"; }},
      {"naive", [](node::Node& n) { n.Username = "me"; }},
      {"anytls", {}},
      {"vless", [](node::Node& n) { n.Security = "reality"; n.PublicKey = "pbk"; n.Flow = "xtls-rprx-vision"; }},
      {"vless", [](node::Node& n) { n.Network = "grpc"; n.Security = "tls"; n.Mux = true; }},
      {"vmess", [](node::Node& n) { n.Network = "httpupgrade"; n.WSHost = "h"; }},
      {"trojan", [](node::Node& n) { n.Security = "tls"; n.Network = "ws"; n.WSHost = "h"; }},
      {"hysteria2", [](node::Node& n) { n.Obfs = "ob"; n.Hop = "20000-30000"; n.HopInterval = 30; }},
      {"shadowsocks", [](node::Node& n) { n.ShadowTLS = true; n.ShadowTLSPassword = "s"; }},
      {"ss-rust", [](node::Node& n) { n.UoT = true; }},
  };
  for (std::string release : {"1.12.24", "1.13.2"}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(release + " " + r.protocol);
      node::Node n = nodeOf(r.protocol);
      if (r.change) r.change(n);
      auto cfg = BuildConfig(instance(), n, singbox::ParseVersion(release));
      // Comparing as text is enough for the two releases of this loop: "1.12.24" sorts before
      // "1.13" at its fourth character, and "1.13.2" sorts after it because it is longer.
      if (n.Protocol == "naive" && release < "1.13") {
        ASSERT_FALSE(cfg.has_value());
        EXPECT_EQ(cfg.error().message(), "sing-box " + release + " 不支持 naive 出站，需要 1.13 或更高");
        continue;
      }
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      EXPECT_TRUE(testing::schema::ConformsTyped(table, vostrel::json::encode(*cfg), release));
    }
  }
  // tuic is accepted on 1.12.24 in the loop above, so the refusal here can only come from the
  // release.
  auto old = BuildConfig(instance(), nodeOf("tuic"), singbox::ParseVersion("1.11.15"));
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().message(), "sing-box 版本过旧（1.11.15），请更新到 1.12 或更高");
}

// The real latency test's sing-box file: several nodes, each behind its own
// loopback SOCKS inbound and routed by it alone; a node sing-box cannot
// carry costs only its own inbound. Every row of every release line holds
// only keys sing-box takes.
TEST(SocksEngineConfig, NodesConfigOneInboundPerCarriedNode) {
  const auto& table = testing::schema::Table::named("singbox");
  node::Node tuic = nodeOf("tuic");
  tuic.ALPN = "h3";
  node::Node hy2 = nodeOf("hysteria2");
  hy2.Obfs = "ob";
  node::Node naive = nodeOf("naive");  // an outbound from 1.13 only
  naive.Username = "me";
  node::Node stls = nodeOf("shadowsocks");
  stls.ShadowTLS = true;
  stls.ShadowTLSPassword = "s";
  node::Node ssh = nodeOf("ssh");
  ssh.Username = "root";
  node::Node plain = nodeOf("shadowsocks");
  // Shadowsocks with the method "none" does not encrypt; it still has to be carried like any other
  // method.
  plain.Method = "none";
  node::Node wg = nodeOf("wireguard");
  wg.Password = "cHJmvmE5OLnzgA==";
  wg.PublicKey = "cHVibGlja2V5";
  wg.WGAddress = "10.0.0.2/32";
  // The places matter below: naive is 2, the ShadowTLS node is 3 and WireGuard is 6. A node put in
  // between moves the expected tags and the entries of refused.
  std::vector<const node::Node*> nodes{&tuic, &hy2, &naive, &stls, &ssh, &plain, &wg};
  // ports runs alongside nodes: the node at place i is reached through ports[i], so both lists
  // need the same length.
  std::vector<int> ports{21001, 21002, 21003, 21004, 21005, 21006, 21007};

  for (std::string release : {"1.12.24", "1.13.2"}) {
    SCOPED_TRACE(release);
    // Gives back a plain value, not an error: a node that cannot be carried is noted in refused at
    // its own place, with "" for one that is, and the others go on.
    NodesConfig nc = BuildNodesConfig(nodes, ports, singbox::ParseVersion(release));
    EXPECT_TRUE(testing::schema::ConformsTyped(table, vostrel::json::encode(nc.config), release));
    ASSERT_EQ(nc.refused.size(), nodes.size());
    const bool old = release < "1.13";
    EXPECT_EQ(nc.refused[2], old ? "sing-box 1.12.24 不支持 naive 出站，需要 1.13 或更高" : "");
    for (size_t i : {0, 1, 3, 4, 5, 6}) EXPECT_EQ(nc.refused[i], "") << i;
    // Seven nodes, less naive on 1.12.24, leave six. The inbounds and the route rules have to come
    // to the same number, so a refused node leaves no listening port without a route.
    EXPECT_EQ(nc.carried, old ? 6u : 7u);

    const json c = json::parse(vostrel::json::encode(nc.config));
    ASSERT_EQ(c["inbounds"].size(), nc.carried);
    ASSERT_EQ(c["route"]["rules"].size(), nc.carried);
    // Tags follow the node's place; each inbound leads to its own node only.
    std::set<std::string> tags;
    // A node's tag may belong to an outbound or, for WireGuard, to an endpoint, so both lists go
    // into one set before the inbounds are matched against it.
    for (const auto& o : c["outbounds"]) tags.insert(o["tag"].get<std::string>());
    if (c.contains("endpoints")) {
      for (const auto& e : c["endpoints"]) tags.insert(e["tag"].get<std::string>());
    }
    for (size_t k = 0; k < c["inbounds"].size(); ++k) {
      const auto& in = c["inbounds"][k];
      EXPECT_EQ(in["type"], "socks");
      EXPECT_EQ(in["listen"], "127.0.0.1");  // the ports carry the nodes without a password
      const std::string tag = in["tag"];
      // Cutting off the three characters of "rd-" leaves the node's place. With naive dropped on
      // 1.12.24 the place k among the inbounds is no longer the place i among the nodes, so the
      // port is looked up by i: "rd-3" has to listen on 21004.
      const size_t i = std::stoul(tag.substr(3));
      EXPECT_EQ(in["listen_port"], ports[i]);
      // The rule names one inbound and one outbound under the same tag. A rule that named more
      // would let one node's connection be measured through another.
      EXPECT_EQ(c["route"]["rules"][k], json({{"inbound", {tag}}, {"outbound", tag}}));
      EXPECT_TRUE(tags.contains(tag)) << tag;
    }
    // Traffic that no rule matches goes out directly and through none of the nodes.
    EXPECT_EQ(c["route"]["final"], "direct");
    // ShadowTLS takes a second outbound beside "rd-3" itself; its tag is built from the same
    // place, so several such nodes in one file do not clash.
    EXPECT_TRUE(tags.contains("rd-3-shadowtls"));
    ASSERT_TRUE(c.contains("endpoints"));
    EXPECT_EQ(c["endpoints"][0]["tag"], "rd-6");
  }
  // Transparent mode on: every outbound and endpoint of the test's core
  // dials with core_mark, in the table; off, none does.
  for (std::string release : {"1.12.24", "1.13.2"}) {
    SCOPED_TRACE(release);
    // The mark is an optional last argument, and 0xff is 255, the value the transparent-mode
    // inbounds of the ordinary core go with.
    const NodesConfig marked = BuildNodesConfig(nodes, ports, singbox::ParseVersion(release), 0xff);
    const std::string text = vostrel::json::encode(marked.config);
    EXPECT_TRUE(testing::schema::ConformsTyped(table, text, release));
    const json c = json::parse(text);
    ASSERT_FALSE(c["outbounds"].empty());
    // No outbound type is passed over here, so the direct route has to carry the mark as well as
    // the nodes.
    for (const auto& o : c["outbounds"]) EXPECT_EQ(o.value("routing_mark", 0), 0xff) << o.dump();
    ASSERT_TRUE(c.contains("endpoints"));
    for (const auto& e : c["endpoints"]) EXPECT_EQ(e.value("routing_mark", 0), 0xff) << e.dump();
    // Built without the last argument, which must mean no mark at all: the key has to be absent,
    // not 0. The object is const, so reading "endpoints" needs the key to exist; the first loop
    // has asserted that for the same nodes and releases.
    const json plain = json::parse(vostrel::json::encode(BuildNodesConfig(nodes, ports, singbox::ParseVersion(release)).config));
    for (const auto& o : plain["outbounds"]) EXPECT_FALSE(o.contains("routing_mark")) << o.dump();
    for (const auto& e : plain["endpoints"]) EXPECT_FALSE(e.contains("routing_mark")) << e.dump();
  }

  // A release below 1.12 refuses every node for the same reason, and the function still returns,
  // with nothing carried and one reason for each node.
  NodesConfig old = BuildNodesConfig(nodes, ports, singbox::ParseVersion("1.11.15"));
  EXPECT_EQ(old.carried, 0u);
  for (const auto& why : old.refused) EXPECT_EQ(why, "sing-box 版本过旧（1.11.15），请更新到 1.12 或更高");
}

// On Linux /proc/self/task has one directory for each thread of the process, and the iterator
// leaves out "." and "..", so the entries are the threads. The count takes in the whole process,
// so it is of use only when compared with an earlier one.
long threadCount() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Gives each test a fresh directory, a log sink that writes into it and an engine that reports to
// that sink. No core is installed here: a test puts in the fake sing-box itself, which leaves room
// for checking a start without one.
class SocksEngineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::ProcSetOptions opts;
    opts.stopWait = 5s;
    engine_ = std::make_unique<Engine>(dir_.path(), opts);
    sink_ = logsink::Sink::New(true, dir_.path(), "", "");
    // The engine gets a bare pointer while sink_ keeps ownership, so the sink has to outlive the
    // engine.
    engine_->SetSink(sink_.get());
  }
  // Read anew at each call, and empty while the file does not exist, so it can be polled with
  // waitFor from the start.
  std::string sinkText() { return files::readFile(dir_.path() + "/logs/proxy.log").value_or(""); }

  TempDir dir_;
  std::unique_ptr<logsink::Sink> sink_;
  // Declared last and so destroyed first: the engine goes while its sink and its directory still
  // exist.
  std::unique_ptr<Engine> engine_;
};

TEST_F(SocksEngineRun, RefusesWithoutTheCoreOrWithABadId) {
  // Has to come before the fake core is installed: the empty directory is what brings the refusal.
  EXPECT_EQ(engine_->Start("0123456789abcdef", instance(), nodeOf("vless")).error().message(),
            "sing-box 核心未安装，无法驱动该 Socks 实例");
  testing::installFakeEngine(dir_.path(), "sing-box");
  // The ID names a directory under run/socks-inst, so one with "../" in it would lead out of that
  // place and must be refused before anything is written.
  EXPECT_FALSE(engine_->Start("../../etc", instance("../../etc"), nodeOf("vless")).has_value());
  auto bad = engine_->Start("0123456789abcdef", instance(), nodeOf("wireguard"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "sing-box 实例不支持协议 wireguard");
  EXPECT_FALSE(engine_->Running("0123456789abcdef"));
  // An ID the engine has never seen answers false, the same as one that was refused.
  EXPECT_FALSE(engine_->Running("never"));
}

// The start is done when the instance's first port listens or sing-box has
// exited: an exit fails it with sing-box's own words; a core neither up nor
// dead at the bound counts as started, with a log line.
TEST_F(SocksEngineRun, StartWaitsForTheFirstPortOrTheExit) {
  testing::installFakeEngine(dir_.path(), "sing-box");
  const std::string id = "00000000000000c1";
  socks::Instance in = instance(id);
  // A free port is taken because the fake core really listens in this test. Only the first port is
  // replaced, as it is the one Start waits for.
  in.Ports[0].Port = testing::freePort();

  // The fake reads its behaviour from a file, so setFake has to come before the Start it is meant
  // for.
  testing::setFake(dir_.path(), "sing-box.behaviour", "exit-now");
  auto refused = engine_->Start(id, in, nodeOf("vless"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), engine::kCoreExited));
  EXPECT_TRUE(refused.error().message().starts_with("核心启动失败: ")) << refused.error().message();
  EXPECT_NE(refused.error().message().find("FATAL start service: bad configuration"), std::string::npos);
  EXPECT_FALSE(engine_->Running(id));

  testing::setFake(dir_.path(), "sing-box.behaviour", "run");
  // The same ID starts after the failure above, so a failed start must leave nothing that blocks
  // the next one.
  ASSERT_TRUE(engine_->Start(id, in, nodeOf("vless")).has_value());
  // heldBy answers with an optional: true says that this very process holds the port. It would not
  // be enough to find the port open, since another process could be the one listening.
  EXPECT_EQ(engine::heldBy(engine_->pid(id), {.host = "", .port = in.Ports[0].Port}), std::optional<bool>(true));

  engine::ProcSetOptions opts;
  // An engine of its own with a bound of 300 ms keeps the timeout case short; the bound comes back
  // in the log line as "0.3".
  opts.readyWait = 300ms;
  Engine shortWait(dir_.path(), opts);
  testing::setFake(dir_.path(), "sing-box.behaviour", "no-port");
  ::testing::internal::CaptureStderr();
  auto st = shortWait.Start(id, in, nodeOf("vless"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(shortWait.Running(id));
  EXPECT_NE(err.find("Socks 实例 " + id + "：0.3 秒内端口 " + std::to_string(in.Ports[0].Port) + " 仍未就绪"),
            std::string::npos)
      << err;
}

// A reload (after sing-box was replaced) builds the instance's file anew and
// lets the core check it before the running process goes: refused, the same
// process keeps serving, and the core's words come back.
TEST_F(SocksEngineRun, ReloadChecksTheNewFileBeforeTheProcessGoes) {
  testing::installFakeEngine(dir_.path(), "sing-box");
  const std::string id = "00000000000000d1";
  socks::Instance in = instance(id);
  in.Ports[0].Port = testing::freePort();
  // Nothing has been started under this ID yet, so there is no file to build anew. The message
  // shows the first eight characters of the ID only.
  EXPECT_EQ(engine_->Reload(id).error().message(), "Socks 实例 00000000 未在运行");
  ASSERT_TRUE(engine_->Start(id, in, nodeOf("vless")).has_value());
  // The process number is how a reload is judged below: the same number after a refused one,
  // another after an accepted one.
  const pid_t first = engine_->pid(id);
  const std::string cfg = dir_.path() + "/run/socks-inst/" + id + "/config.json";
  auto running = engine_->RunningInstances();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].id, id);
  EXPECT_EQ(running[0].configPath, cfg);

  testing::setFake(dir_.path(), "sing-box.check", "refuse");
  auto refused = engine_->Reload(id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), engine::kCoreRefused));
  EXPECT_NE(refused.error().message().find("unknown field \"bogus\""), std::string::npos) << refused.error().message();
  // Running alone would not do, since a stop followed by a new start would pass it too; the equal
  // process number shows that the process was never replaced.
  EXPECT_EQ(engine_->pid(id), first);
  EXPECT_TRUE(engine_->Running(id));
  // Checked as a file of the owner's alone, and gone after.
  EXPECT_EQ(files::readFile(dir_.path() + "/fake/sing-box.check-calls").value_or(""), cfg + ".check 600\n");
  // The check works on a file beside the real one, so the configuration of the running process is
  // not overwritten by one the core turns down.
  EXPECT_FALSE(files::exists(cfg + ".check"));

  testing::setFake(dir_.path(), "sing-box.check", "accept");
  // Reload takes the ID alone, so the engine has to keep the instance and the node given to the
  // last Start.
  ASSERT_TRUE(engine_->Reload(id).has_value());
  EXPECT_NE(engine_->pid(id), first);
  EXPECT_TRUE(engine_->Running(id));
  // Asked without waiting: the old process must be gone by the time Reload returns, or it could
  // still hold the ports the new one needs.
  EXPECT_FALSE(testing::processExists(first));

  // Stopped by its owner: nothing to reload.
  engine_->Stop(id);
  EXPECT_FALSE(engine_->Reload(id).has_value());
  EXPECT_FALSE(engine_->Running(id));
  EXPECT_TRUE(engine_->RunningInstances().empty());
}

TEST_F(SocksEngineRun, ManyInstancesNoThreadEachReplacedAndStopped) {
  testing::installFakeEngine(dir_.path(), "sing-box");
  // The shared reactor exists before the count, so only per-instance threads would show.
  const std::string first = "00000000000000a0";
  ASSERT_TRUE(engine_->Start(first, instance(first), nodeOf("vless")).has_value());
  // Waits for the core's own words to reach the sink, so that process, pipe and reactor are all in
  // use before the threads are counted.
  ASSERT_TRUE(waitFor([&] { return sinkText().find("[socks-inst-00000000] ready") != std::string::npos; }))
      << sinkText();
  const long before = threadCount();

  std::vector<std::string> ids;
  // Sixteen hex digits, the form of an instance ID: i = 1 gives "0000000000000b01". The first
  // eight are the same for all, so the instances share their log and inbound tags, and only the
  // full ID in the directory name keeps their files apart.
  for (int i = 1; i <= 20; ++i) ids.push_back(fmt::format("{:016x}", 0xb00 + i));
  for (const auto& id : ids) ASSERT_TRUE(engine_->Start(id, instance(id), nodeOf("vless")).has_value()) << id;
  for (const auto& id : ids) EXPECT_TRUE(engine_->Running(id)) << id;
  // One more thread is allowed for something shared; with a thread for each instance the count
  // would rise by twenty.
  EXPECT_LE(threadCount(), before + 1) << "twenty instances must not cost a thread each";

  // Its own file, rewritten at every start, mode 0600.
  const std::string cfg = dir_.path() + "/run/socks-inst/" + ids[0] + "/config.json";
  auto text = files::readFile(cfg);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(json::parse(*text)["inbounds"][0]["tag"], "inst-00000000-0");
  struct stat st {};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  // The mask cuts off the file type bits and leaves the permissions. The file holds the node's
  // password and those of the users, so no one but its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A restart replaces the process on the new node.
  const pid_t old = engine_->pid(ids[0]);
  // Restart gets the instance and the node afresh, unlike Reload, so it can move an instance to
  // another node. nodeOf gives both nodes the same name and address, which is why the change is
  // read from the outbound type in the file.
  ASSERT_TRUE(engine_->Restart(ids[0], instance(ids[0]), nodeOf("trojan")).has_value());
  EXPECT_NE(engine_->pid(ids[0]), old);
  EXPECT_FALSE(testing::processExists(old));
  EXPECT_EQ(json::parse(files::readFile(cfg).value())["outbounds"][0]["type"], "trojan");
  EXPECT_NE(sinkText().find("实例已启动(singbox): node (198.51.100.7:443)"), std::string::npos);

  // Killed from outside: not running, and the sink says so.
  ::kill(engine_->pid(ids[1]), SIGKILL);
  // The engine learns of the exit some time after the signal, so this has to wait. The check on
  // the neighbour after it shows that one death does not take down the other instances.
  EXPECT_TRUE(waitFor([&] { return !engine_->Running(ids[1]); }));
  EXPECT_TRUE(engine_->Running(ids[2]));

  // Gathered before StopAll, because afterwards the engine has no process left to name.
  std::vector<pid_t> pids;
  for (const auto& id : ids) pids.push_back(engine_->pid(id));
  engine_->StopAll();
  for (const auto& id : ids) EXPECT_FALSE(engine_->Running(id)) << id;
  for (pid_t p : pids) {
    // The instance killed above may no longer have a process number, and 0 or a negative number
    // does not name a single process on POSIX, so such entries are passed over.
    if (p > 0) {
      EXPECT_FALSE(testing::processExists(p)) << p;
    }
  }
  // The line about the exit reaches the sink on its own time and may come after StopAll has
  // returned, so the file is polled instead of read once.
  EXPECT_TRUE(waitFor([&] { return sinkText().find("实例进程已退出") != std::string::npos; }));
}

}  // namespace
}  // namespace vostrel::socksengine
