/*
 * Starts, stops, reloads and inspects the proxy over HTTP, with fake core programs installed in
 * the harness's data directory. A typical test adds nodes to the stores, posts to the start
 * endpoint and compares the reply with other evidence: the engines' own state, the configuration
 * file under run/, the diary text and the core's log lines. Files set through setFake steer the
 * fake programs, making one exit, refuse its configuration or report another version. The route
 * preview tests instead call the preview directly, over Deps that point at the same stores.
 */
#include "api/proxy.h"

#include <gtest/gtest.h>
#include <set>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "api/hooks.h"
#include "api/router.h"
#include "config/config.h"
#include "core/engine/engine.h"
#include "core/engine/ready.h"
#include "base/files.h"
#include "core/xray/explain.h"
#include "core/singbox/manager.h"
#include "core/xray/manager.h"
#include "node/node.h"
#include "routing/rules.h"
#include "shunt/shunt.h"
#include "core/socksengine/engine.h"
#include "socks/socks.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "support/proxy_harness.h"

namespace vostrel::testing {
namespace {

// Fills in the credentials of many protocols at once, so a test can name nearly any protocol and
// change only the field it is about. An empty core leaves the engine to be chosen from the
// protocol and the node's settings.
node::Node makeNode(const std::string& name, const std::string& protocol, const std::string& core = "") {
  node::Node n;
  n.Name = name;
  n.Protocol = protocol;
  n.Core = core;
  n.Address = "127.0.0.1";
  n.Port = 443;
  n.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  n.Password = "pw";
  n.Method = "aes-256-gcm";
  n.Username = "u";
  n.PublicKey = "k";
  n.WGAddress = "10.0.0.2/32";
  n.SSRProtocol = "origin";
  n.SSRObfs = "plain";
  return n;
}

// GoogleTest builds a new fixture for each test, so every test has its own harness, stores and
// diary, unlike the node tests, which share one server. This is why tests may search the whole
// diary for a missing entry.
class ProxyAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake programs are put in place before the server starts; tests that need one missing
    // remove it again from bin/.
    installFakeCore(h_.dataDir());
    for (const char* core : {"sing-box", "hysteria", "ssr-local"}) installFakeEngine(h_.dataDir(), core);
    h_.start();
    c_ = h_.login();
  }
  Reply startWith(const nlohmann::json& body) { return c_->postJSON("/api/proxy/start", body); }
  // Compares parsed JSON, so the order of members does not matter, but an extra member would fail.
  void expectError(const Reply& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    auto j = r.json();
    EXPECT_EQ(j, (nlohmann::json{{"error", message}, {"ok", false}})) << r.body;
  }
  ProxyHarness h_;
  // Declared after the harness and so destroyed before it: the client goes while its server still
  // exists.
  std::unique_ptr<TestClient> c_;
};

// While no Xray runs, the routing explainer reads what a start of the nodes
// last asked for would write now (the rules of the moment included), built
// without starting anything; before any choice there is nothing to explain.
TEST_F(ProxyAPI, RoutePreviewIsTheLastChosenStartBuiltNow) {
  // Holds the stores that a configuration is built from. The preview needs no request and no
  // session, so the handlers are not involved.
  api::Deps deps;
  deps.config = &h_.config();
  deps.nodes = &h_.nodes();
  deps.engines = &h_.engines();
  deps.routing = &h_.rules();
  deps.shunt = &h_.shunt();
  deps.socks = &h_.socks();
  auto none = api::previewRouteConfig(deps);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "没有可解释的配置：请先选择节点");

  std::string id = h_.addNode(makeNode("alpha", "vless"));
  ASSERT_EQ(startWith({{"node_id", id}}).status, 200);
  // Stopping must not erase the choice of node: the preview below still builds for alpha.
  ASSERT_EQ(c_->postJSON("/api/proxy/stop", nlohmann::json::object()).status, 200);
  // Added after the stop, so the configuration written by the start cannot contain it. Finding it
  // in the answer shows that the preview is built from the rules as they are now.
  routing::Rule r;
  r.Kind = "domain";
  r.Action = "block";
  r.Comment = "广告";
  r.Entries = {"ads.example.test"};
  ASSERT_TRUE(h_.rules().Add(r).has_value());

  auto cfg = api::previewRouteConfig(deps);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // Names resolve to one fixed address, so no DNS query leaves the machine and answers do not
  // vary.
  xray::RouteExplainer ex(xray::ExplainDeps{
      .geoDir = h_.dataDir(),
      .resolve = [](const std::string&) { return std::vector<std::string>{"192.0.2.1"}; },
      .nodeName = [](std::string_view) { return std::string(); },
      .ruleSource = {},
  });
  // The rule names ads.example.test and the query a host below it, so this also checks that a
  // domain entry covers its subdomains.
  auto a = ex.Explain({"www.ads.example.test", 443, "tcp"}, cfg->stamp, cfg->load);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->outbound, "block");
  ASSERT_TRUE(a->rule.has_value());
  // The source joins the kind of rule and its comment, which lets the console tell the user which
  // rule decided.
  EXPECT_EQ(a->rule->source, "custom:广告");
  EXPECT_FALSE(h_.xray().Running());
  // The same inputs give the same configuration, compiled once.
  auto again = api::previewRouteConfig(deps);
  ASSERT_TRUE(again.has_value());
  // The stamp identifies the configuration for the explainer; an equal stamp allows it to keep
  // what it has compiled.
  EXPECT_EQ(again->stamp, cfg->stamp);

  // A node chosen last that sing-box carries has no Xray configuration to explain.
  std::string tuic = h_.addNode(makeNode("beta", "tuic"));
  // Only the choice of node matters here, so the result of this start is not looked at; the stop
  // makes sure that nothing is running when the preview is asked for.
  startWith({{"node_id", tuic}});
  (void)c_->postJSON("/api/proxy/stop", nlohmann::json::object());
  auto other = api::previewRouteConfig(deps);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "所选节点 beta 不由 Xray 承载，没有可解释的配置");
}

// While no core runs, the preview is kept until something it is built from
// changes; each change is seen at the next query, and a query that changes
// nothing has the explainer compile nothing again.
TEST_F(ProxyAPI, RoutePreviewIsKeptUntilItsInputsChange) {
  // The same RoutePreview and explainer live through the whole test, since what they keep between
  // queries is what is being tested.
  api::Deps deps;
  deps.config = &h_.config();
  deps.nodes = &h_.nodes();
  deps.engines = &h_.engines();
  deps.routing = &h_.rules();
  deps.shunt = &h_.shunt();
  deps.socks = &h_.socks();
  const std::string alpha = h_.addNode(makeNode("alpha", "vless"));
  const std::string beta = h_.addNode(makeNode("beta", "vless"));
  ASSERT_EQ(startWith({{"node_id", alpha}}).status, 200);
  ASSERT_EQ(c_->postJSON("/api/proxy/stop", nlohmann::json::object()).status, 200);
  const std::string directList = h_.dataDir() + "/rules/direct_host";
  ASSERT_TRUE(files::mkdirAll(h_.dataDir() + "/rules", 0755));
  // The list is written while the settings do not call for it, so it must have no effect until the
  // row that turns it on.
  ASSERT_TRUE(files::atomicWrite(directList, "ads.example.test\n", 0644, false));
  auto useDirect = [&](bool on) {
    // The lambda writes a guarded setting without a lock in sight, hence the annotation that turns
    // the compile-time lock analysis off for it.
    ASSERT_TRUE(config::Change(h_.config(), [on](config::Config& c) NO_THREAD_SAFETY_ANALYSIS {
      c.ListUsage.UseDirect = on;
    }));
  };
  useDirect(false);

  const std::string geo = h_.dataDir() + "/geo";
  ASSERT_TRUE(files::mkdirAll(geo, 0755));
  writeGeoFixtures(geo);

  api::RoutePreview preview;
  xray::RouteExplainer ex(xray::ExplainDeps{
      .geoDir = geo,
      .resolve = [](const std::string&) { return std::vector<std::string>{"192.0.2.1"}; },
      .nodeName = {},
      .ruleSource = {},
  });
  // Counts how often the explainer calls its loader, which it does only when it has nothing
  // compiled for the stamp it is given.
  int loads = 0;
  // The exit, its node and the rule's source for a name.
  auto ask = [&](const std::string& target) -> std::vector<std::string> {
    // Failures are returned as a one-element list, so a broken step shows its message in the
    // comparison instead of ending the test inside the lambda.
    auto cfg = preview.get(deps);
    if (!cfg) return {"error: " + cfg.error().message()};
    auto a = ex.Explain({target, 443, "tcp"}, cfg->stamp, [&] {
      ++loads;
      return cfg->load();
    });
    if (!a) return {"error: " + a.error().message()};
    // Exits without a node, such as block and direct, are not in the map and give an empty name.
    auto n = cfg->nodeNames.find(a->outbound);
    return {a->outbound, n == cfg->nodeNames.end() ? "" : n->second, a->rule ? a->rule->source : ""};
  };
  using Seen = std::vector<std::string>;
  const std::string target = "www.ads.example.test";
  EXPECT_EQ(ask(target), (Seen{"proxy", "alpha", ""}));
  EXPECT_EQ(ask(target), (Seen{"proxy", "alpha", ""}));
  // Two queries have been made by now, so one load means that the second was answered from what
  // the first compiled.
  EXPECT_EQ(loads, 1) << "nothing changed: compiled once";

  // Shared by the rows through reference captures: the first row stores the id that the update and
  // the deletion need, so the rows cannot be reordered.
  std::string ruleID;
  routing::Rule rule;
  rule.Kind = "domain";
  rule.Action = "block";
  rule.Comment = "广告";
  rule.Entries = {"ads.example.test"};
  struct Case {
    const char* name;
    std::function<void()> change;
    Seen want;
  };
  // Each row changes one input and states the answer from then on. The awkward ones keep sizes
  // equal: "block" and "proxy" both have five letters, and ads becomes adz in the list file, so a
  // file's length alone would miss the change. After the list row the name no longer matches and
  // falls back to the main node.
  const Case cases[] = {
      {"a custom rule added",
       [&] {
         auto r = h_.rules().Add(rule);
         ASSERT_TRUE(r.has_value());
         ruleID = r->ID;
       },
       {"block", "", "custom:广告"}},
      // The same length of file as before: the store's version, not the file, tells.
      {"the rule's action changed",
       [&] {
         rule.Action = "proxy";
         ASSERT_TRUE(h_.rules().Update(ruleID, rule).has_value());
       },
       {"proxy", "alpha", "custom:广告"}},
      {"the rule deleted", [&] { ASSERT_TRUE(h_.rules().Delete(ruleID).has_value()); }, {"proxy", "alpha", ""}},
      {"the settings call for the direct list",
       [&] { useDirect(true); },
       {"direct", "", "list:direct_host"}},
      {"the list file replaced, same size",
       [&] { ASSERT_TRUE(files::atomicWrite(directList, "adz.example.test\n", 0644, false)); },
       {"proxy", "alpha", ""}},
      {"the main node renamed",
       [&] {
         // Renaming touches neither the rules nor the address; only the name shown for the exit
         // has to follow.
         auto n = h_.nodes().Get(alpha);
         ASSERT_TRUE(n.has_value());
         n->Name = "alpha 2";
         ASSERT_TRUE(h_.nodes().Update(alpha, *n).has_value());
       },
       {"proxy", "alpha 2", ""}},
      {"another node chosen",
       [&] {
         // The start records beta as the last choice, and the stop returns to the state that the
         // preview is meant for.
         ASSERT_EQ(startWith({{"node_id", beta}}).status, 200);
         ASSERT_EQ(c_->postJSON("/api/proxy/stop", nlohmann::json::object()).status, 200);
       },
       {"proxy", "beta", ""}},
  };
  for (const auto& c : cases) {
    c.change();
    // Taken after the change and before the queries, so a load made by either query counts towards
    // this row.
    const int before = loads;
    EXPECT_EQ(ask(target), c.want) << c.name;
    EXPECT_EQ(ask(target), c.want) << c.name << ", asked again";
    // An upper bound, as a change need not alter the configuration itself; the second query must
    // never cause another load.
    EXPECT_LE(loads, before + 1) << c.name << ": compiled once for the change";
  }

  // A geo database replaced: the configuration built is the same text, but
  // the category it names is not what the explainer read before.
  routing::Rule cn;
  // This rule refers to a category in the geo database instead of naming a domain, so its meaning
  // depends on a file outside the configuration.
  cn.Kind = "domain";
  cn.Action = "direct";
  cn.Comment = "国内";
  cn.Entries = {"geosite:cn"};
  ASSERT_TRUE(h_.rules().Add(cn).has_value());
  EXPECT_EQ(ask("www.cn.example"), (Seen{"direct", "", "custom:国内"}));
  // Replaces the fixture with an empty database. The rule is still there but matches nothing, so
  // the name must fall through to the main node rather than keep the old answer.
  ASSERT_TRUE(files::atomicWrite(geo + "/geosite.dat", "", 0644, false));  // no category at all
  EXPECT_EQ(ask("www.cn.example"), (Seen{"proxy", "beta", ""}));
}

// A split node's exits name their nodes in the preview.
TEST_F(ProxyAPI, RoutePreviewNamesTheSplitExits) {
  // Only the choice of split node is recorded, with no core started, so this covers the preview of
  // a start that has never been carried out.
  api::Deps deps;
  deps.config = &h_.config();
  deps.nodes = &h_.nodes();
  deps.engines = &h_.engines();
  deps.routing = &h_.rules();
  deps.shunt = &h_.shunt();
  deps.socks = &h_.socks();
  const std::string main = h_.addNode(makeNode("香港 01", "vless"));
  const std::string jp = h_.addNode(makeNode("日本 02", "vless"));
  shunt::ShuntRule r;
  r.Remarks = "日本站点";
  r.Group = "g";
  r.Network = "tcp,udp";
  r.Domains = {"domain:jp.example.test"};
  auto added = h_.shunt().AddRule(r);
  ASSERT_TRUE(added.has_value()) << added.error().message();
  shunt::ShuntNode split;
  split.Name = "分流";
  split.Group = "g";
  split.DefaultNode = main;
  // Assignments are keyed by the rule's id, which is known only after AddRule; names that match no
  // rule use DefaultNode.
  split.Assignments[added->ID] = shunt::ShuntAssign{jp};
  // The store does not know the nodes itself: it asks this callback whether an exit's id exists.
  auto node = h_.shunt().AddNodeValidated(split, [&](std::string_view id) { return h_.nodes().Get(id).has_value(); });
  ASSERT_TRUE(node.has_value()) << node.error().message();
  // Writes the record of the last start directly, in place of a start and a stop through the API.
  ASSERT_TRUE(files::atomicWrite(h_.dataDir() + "/last_start.json",
                                 nlohmann::json{{"node_ids", {node->ID}}}.dump(), 0600, false));

  api::RoutePreview preview;
  auto cfg = preview.get(deps);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  xray::RouteExplainer ex(xray::ExplainDeps{
      .geoDir = h_.dataDir(),
      .resolve = [](const std::string&) { return std::vector<std::string>{"192.0.2.1"}; },
      .nodeName = {},
      .ruleSource = {},
  });
  auto a = ex.Explain({"www.jp.example.test", 443, "tcp"}, cfg->stamp, cfg->load);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // Only the prefix of the tag is checked, as its number is an internal detail; the lookup of the
  // node's name below shows that it is the right exit.
  EXPECT_TRUE(a->outbound.starts_with("shunt-")) << a->outbound;
  EXPECT_EQ(cfg->nodeNames.at(a->outbound), "日本 02");
  auto other = ex.Explain({"www.other.example.test", 443, "tcp"}, cfg->stamp, cfg->load);
  ASSERT_TRUE(other.has_value());
  // No rule covers this name, so it must leave through the default node.
  EXPECT_EQ(cfg->nodeNames.at(other->outbound), "香港 01");
}

// The custom rules and the rule files the settings call for reach the core's
// configuration at the start.
TEST_F(ProxyAPI, StartReadsCustomRulesAndListFiles) {
  // The line ends in a remark after the domain; the rule expected below contains the domain only,
  // so the remark must be dropped on reading.
  writeFileMode(h_.dataDir() + "/rules/proxy_host", "p.example.test # mine\n", 0644);
  {
    // The braces release the lock before the start request, whose handler reads the same settings
    // on another thread.
    WriterLock lk(h_.config().mutex());
    h_.config().ListUsage.UseProxy = true;
  }
  routing::Rule r;
  r.Kind = "ip";
  r.Action = "block";
  r.Entries = {"192.0.2.7"};
  ASSERT_TRUE(h_.rules().Add(r).has_value());
  std::string id = h_.addNode(makeNode("alpha", "vless"));
  ASSERT_EQ(startWith({{"node_id", id}}).status, 200);
  auto text = files::readFile(h_.dataDir() + "/run/config.json");
  ASSERT_TRUE(text.has_value());
  auto cfg = nlohmann::json::parse(*text);
  bool custom = false, list = false;
  // Searches by content because other rules stand in the list too. Braces around a single string
  // make a one-element array, so only a rule with exactly this entry matches; its outbound tag
  // then decides the result.
  for (const auto& rule : cfg["routing"]["rules"]) {
    if (rule.value("ip", nlohmann::json::array()) == nlohmann::json{"192.0.2.7"}) custom = rule["outboundTag"] == "block";
    if (rule.value("domain", nlohmann::json::array()) == nlohmann::json{"domain:p.example.test"}) list = rule["outboundTag"] == "proxy";
  }
  EXPECT_TRUE(custom) << *text;
  EXPECT_TRUE(list) << *text;
}

// A split node starts Xray with its routing instead of the routing mode's:
// the exits become outbounds, the rules follow the order the user gave them,
// and no diary line is written. Its two refusals leave the running proxy be.
TEST_F(ProxyAPI, SplitNodeStart) {
  // The two nodes use different protocols, so the list of outbounds shows which node each exit
  // belongs to.
  std::string good = h_.addNode(makeNode("good", "vless"));
  std::string other = h_.addNode(makeNode("other", "trojan"));
  {
    WriterLock lk(h_.config().mutex());
    // A routing mode with rules of its own is set, so that the exact rule count below would expose
    // any that slipped in.
    h_.config().RoutingMode = "whitelist";
  }
  // Returns the new rule's id. A refused rule makes value() throw, which ends the test at once.
  auto rule = [&](const char* remarks, const char* domain) {
    shunt::ShuntRule r;
    r.Remarks = remarks;
    r.Group = "g";
    r.Network = "tcp,udp";
    r.Domains = {domain};
    return h_.shunt().AddRule(r).value().ID;
  };
  std::string first = rule("first", "first.example.test");
  std::string second = rule("second", "second.example.test");
  std::string gone = rule("gone", "gone.example.test");
  // The order is changed after creation, so the generated rules have to follow the stored order
  // and not the order of adding.
  ASSERT_TRUE(h_.shunt().ReorderRules("g", {second, first, gone}).has_value());

  // Accepts any id, so that split nodes with missing exits can be stored, as if the node had been
  // deleted afterwards.
  auto exists = [](std::string_view) { return true; };
  auto split = [&](std::string name, std::string def, std::map<std::string, std::string, std::less<>> exits) {
    shunt::ShuntNode n;
    n.Name = std::move(name);
    n.Group = "G";
    n.DefaultNode = std::move(def);
    for (auto& [r, e] : exits) n.Assignments[r] = shunt::ShuntAssign{e};
    return h_.shunt().AddNodeValidated(n, exists).value().ID;
  };
  std::string direct = split("direct", "_direct", {});
  std::string missing = split("missing", "0000000000000000", {});
  std::string dangling = split("dangling", good, {{gone, "0000000000000001"}});
  // The rule second is left out and gone has an empty exit, while first is sent through the other
  // node.
  std::string ok = split("ok", good, {{first, other}, {gone, ""}});

  ASSERT_EQ(startWith({{"node_id", good}}).status, 200);
  // The process id serves as the witness: had the proxy been stopped and started again, it would
  // differ.
  pid_t pid = h_.xray().Status().PID;
  expectError(startWith({{"node_id", direct}}), 400, "分流节点默认出口需为具体代理节点（承载主出站）");
  expectError(startWith({{"node_id", missing}}), 404, "分流节点主节点不存在: 0000000000000000");
  EXPECT_EQ(h_.xray().Status().PID, pid);

  // An exit deleted after it was assigned: the start fails naming the rule.
  expectError(startWith({{"node_id", dangling}}), 500, "分流规则生成失败: 规则 \"gone\": 节点不存在");
  // This failure appears only while the rules are being generated, after the running proxy was
  // stopped, so the proxy is off afterwards, unlike after the two refusals above.
  EXPECT_FALSE(h_.xray().Status().Running);

  auto r = startWith({{"node_id", ok}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"]["engine"], "xray");
  // The status names the main node that carries the traffic, not the split node that was asked
  // for.
  EXPECT_EQ(r.json()["status"]["node_name"], "good");
  auto cfg = nlohmann::json::parse(files::readFile(h_.dataDir() + "/run/config.json").value());
  std::vector<std::string> outs;
  for (const auto& o : cfg["outbounds"]) outs.push_back(o["tag"].get<std::string>() + ":" + o["protocol"].get<std::string>());
  // The main node appears twice: as proxy, and again as shunt-0, the default exit. shunt-1 is the
  // node assigned to the rule first.
  EXPECT_EQ(outs, (std::vector<std::string>{"proxy:vless", "direct:freedom", "block:blackhole", "shunt-0:vless",
                                            "shunt-1:trojan"}));
  EXPECT_EQ(cfg["routing"]["domainStrategy"], "IPOnDemand");
  const auto& rules = cfg["routing"]["rules"];
  // Three rules of the group plus a closing one for everything else.
  ASSERT_EQ(rules.size(), 4u) << rules;
  // Without an assignment a rule leaves through the main outbound.
  EXPECT_EQ(rules[0], (nlohmann::json{{"type", "field"}, {"outboundTag", "proxy"}, {"domain", {"second.example.test"}}, {"ruleTag", "shunt:g"}}));
  EXPECT_EQ(rules[1], (nlohmann::json{{"type", "field"}, {"outboundTag", "shunt-1"}, {"domain", {"first.example.test"}}, {"ruleTag", "shunt:g"}}));
  // The last rule matches both networks without a domain, so it must come last or it would take
  // traffic meant for the rules above it.
  EXPECT_EQ(rules[3], (nlohmann::json{{"type", "field"}, {"outboundTag", "shunt-0"}, {"network", "tcp,udp"}, {"ruleTag", "default"}}));
  // The first start entry must also be the last one for good. A second entry written by the split
  // start, whose main node is good, would move the right-hand position.
  EXPECT_EQ(h_.diaryText().find("代理启动"), h_.diaryText().rfind("代理启动(xray): good"));
}

TEST(ProxyEngineChoice, Table) {
  struct Case {
    const char* protocol;
    const char* core;
    api::Engine want;
  };
  // The protocol picks the engine, and a core of "singbox" overrides it. A core of "xray" moves
  // tuic to Xray but leaves hysteria2 with Hysteria. This is the choice from the node alone; the
  // installed versions are taken into account later, at the start.
  const std::vector<Case> cases = {
      {"vless", "", api::Engine::Xray},          {"vmess", "", api::Engine::Xray},
      {"trojan", "", api::Engine::Xray},         {"shadowsocks", "", api::Engine::Xray},
      {"_balancing", "", api::Engine::Xray},     {"vless", "singbox", api::Engine::Singbox},
      {"tuic", "", api::Engine::Singbox},        {"ssh", "", api::Engine::Singbox},
      {"naive", "", api::Engine::Singbox},       {"anytls", "", api::Engine::Singbox},
      {"ss-rust", "", api::Engine::Singbox},     {"_urltest", "", api::Engine::Singbox},
      {"hysteria", "", api::Engine::Singbox},    {"wireguard", "", api::Engine::Singbox},
      {"hysteria2", "", api::Engine::Hysteria},  {"hysteria2", "singbox", api::Engine::Singbox},
      {"hysteria2", "xray", api::Engine::Hysteria}, {"ssr", "", api::Engine::SSR},
      {"tuic", "xray", api::Engine::Xray},
  };
  for (const auto& c : cases) {
    node::Node n;
    n.Protocol = c.protocol;
    n.Core = c.core;
    EXPECT_EQ(api::engineFor(n), c.want) << c.protocol << "/" << c.core;
  }
}

TEST_F(ProxyAPI, RefusedStartsTouchNothing) {
  // A running proxy that none of the refused requests may stop.
  std::string good = h_.addNode(makeNode("good", "vless"));
  ASSERT_EQ(startWith({{"node_id", good}}).status, 200);
  pid_t pid = h_.xray().Status().PID;

  std::string tuic = h_.addNode(makeNode("tuic", "tuic"));
  std::string hy2 = h_.addNode(makeNode("hy2", "hysteria2"));
  std::string hy2sb = h_.addNode(makeNode("hy2sb", "hysteria2", "singbox"));
  std::string ssr = h_.addNode(makeNode("ssr", "ssr"));
  auto urltest = makeNode("ut", "_urltest");
  // The store accepts groups with missing members, so it is the start that has to find and name
  // them.
  urltest.UrltestNodes = {good, "missing-ut"};
  std::string ut = h_.addNode(urltest);
  auto emptyGroup = makeNode("lb-empty", "_balancing");
  std::string lbEmpty = h_.addNode(emptyGroup);
  auto group = makeNode("lb", "_balancing");
  group.BalancingNodes = {good, "missing-lb"};
  std::string lb = h_.addNode(group);

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  };
  // The first id decides the engine, and that check precedes the lookup of the others: the
  // ShadowsocksR row also lists a missing node, yet gets the engine message. Two entries make a
  // fail-over set even when both are the same node. An unknown main or member answers 404, other
  // refusals 400.
  const std::vector<Case> cases = {
      {"not JSON", "{oops", 400, "请求格式错误"},
      {"wrong type", R"({"node_ids":"x"})", 400, "请求格式错误"},
      {"no id", "{}", 400, "缺少 node_id"},
      {"empty list and id", R"({"node_id":"","node_ids":[]})", 400, "缺少 node_id"},
      {"unknown main", R"({"node_id":"nope"})", 404, "主节点不存在: nope"},
      {"fail-over on sing-box", R"({"node_ids":[")" + tuic + R"(",")" + tuic + R"("]})", 400,
       "故障转移暂仅支持 Xray 引擎节点"},
      {"fail-over on Hysteria", R"({"node_ids":[")" + hy2 + R"(",")" + good + R"("]})", 400,
       "故障转移暂仅支持 Xray 引擎节点"},
      {"urltest member missing", R"({"node_id":")" + ut + R"("})", 404, "urltest 成员不存在: missing-ut"},
      {"fail-over on sing-box by choice", R"({"node_ids":[")" + hy2sb + R"(",")" + good + R"("]})", 400,
       "故障转移暂仅支持 Xray 引擎节点"},
      {"fail-over on ShadowsocksR", R"({"node_ids":[")" + ssr + R"(","missing"]})", 400,
       "故障转移暂仅支持 Xray 引擎节点"},
      {"group without members", R"({"node_id":")" + lbEmpty + R"("})", 400, "负载均衡节点没有成员"},
      {"group member missing", R"({"node_id":")" + lb + R"("})", 404, "负载成员不存在: missing-lb"},
      {"fail-over member missing", R"({"node_ids":[")" + good + R"(","gone"]})", 404, "备用节点不存在: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent as raw text, since some bodies are malformed on purpose.
    expectError(c_->post("/api/proxy/start", c.body, {{"Content-Type", "application/json"}}), c.status, c.message);
  }
  auto s = h_.xray().Status();
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.PID, pid);
  // Together with the unchanged process id this shows that no refused request went as far as
  // stopping the proxy.
  EXPECT_EQ(h_.diaryText().find("代理已停止"), std::string::npos);
}

// With transparent mode on, the cores without a transparent inbound refuse
// to start, and the running proxy stays as it was.
TEST_F(ProxyAPI, TransparentModeRefusesHysteriaAndShadowsocksR) {
  std::string good = h_.addNode(makeNode("good", "vless"));
  ASSERT_EQ(startWith({{"node_id", good}}).status, 200);
  pid_t pid = h_.xray().Status().PID;
  tproxy::Settings t;
  // Turned on only after Xray has started, so the running process is there to be disturbed if a
  // refusal came too late.
  t.Enabled = true;
  // The annotation tells the lock analysis that Change calls this with the configuration's mutex
  // held, which SetTProxy needs.
  ASSERT_TRUE(config::Change(h_.config(), [&](config::Config& c) REQUIRES(c.mutex()) { config::SetTProxy(c, t); }));
  for (const char* protocol : {"hysteria2", "ssr"}) {
    SCOPED_TRACE(protocol);
    std::string id = h_.addNode(makeNode(std::string("n-") + protocol, protocol));
    expectError(startWith({{"node_id", id}}), 400, "透明代理模式需要 Xray 或 sing-box 核心");
  }
  EXPECT_EQ(h_.xray().Status().PID, pid);
}

TEST_F(ProxyAPI, StartStatusLogsStop) {
  std::string a = h_.addNode(makeNode("alpha", "vless"));
  std::string b = h_.addNode(makeNode("beta", "trojan"));
  // With both members present node_ids wins: "ignored" is no node and would otherwise give a 404.
  auto r = startWith({{"node_ids", {a, b}}, {"node_id", "ignored"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["ok"], true);
  auto st = j["status"];
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["engine"], "xray");
  // The first of the list is the main node, and the names below keep the order of the request.
  EXPECT_EQ(st["node_id"], a);
  EXPECT_EQ(st["nodes"], nlohmann::json::array({"alpha", "beta"}));
  EXPECT_EQ(st["socks_port"], h_.socksPort());
  EXPECT_EQ(st["http_port"], h_.httpPort());
  EXPECT_EQ(st["core_installed"], true);
  EXPECT_NE(h_.diaryText().find("[状态] 代理启动(xray): alpha"), std::string::npos);

  // The settings reached the configuration.
  auto cfg = nlohmann::json::parse(files::readFile(h_.xray().configPath()).value_or("{}"));
  EXPECT_EQ(cfg["inbounds"][0]["port"], h_.socksPort());
  // The second node of the list becomes an outbound of its own, next to the main one at index 0.
  EXPECT_EQ(cfg["outbounds"][1]["tag"], "node-1");
  EXPECT_FALSE(cfg.contains("dns"));

  auto status = c_->get("/api/proxy/status").json();
  EXPECT_EQ(status["status"]["pid"], st["pid"]);

  // Log lines arrive from the core's process some time after the start has answered. Waiting for
  // them lets the rows that expect the full count compare against a log that has settled.
  ASSERT_TRUE(waitFor([&] { return c_->get("/api/proxy/logs").json()["lines"].size() >= 4; }));
  struct LogCase {
    std::string query;
    size_t want;  // 0: all lines
  };
  size_t all = c_->get("/api/proxy/logs").json()["lines"].size();
  // A tail that is zero, negative or not a number gives every line. An unknown engine name falls
  // back to the current engine, while a known engine that has not run has no lines at all.
  for (const auto& lc : std::vector<LogCase>{{"?tail=2", 2},
                                              {"?tail=0", all},
                                              {"?tail=-3", all},
                                              {"?tail=abc", all},
                                              {"?tail=2&engine=xray", 2},
                                              {"?engine=bogus&tail=1", 1},
                                              {"?engine=singbox", 0},
                                              {"?engine=hysteria&tail=5", 0},
                                              {"?engine=ssr", 0}}) {
    auto lj = c_->get("/api/proxy/logs" + lc.query).json();
    EXPECT_EQ(lj["ok"], true);
    EXPECT_EQ(lj["lines"].size(), lc.want) << lc.query;
  }
  // Lines come oldest first, so index 0 is the manager's own record of the start with nodes, mode
  // and dns setting; a time stands before it, hence the check of the ending.
  auto first = c_->get("/api/proxy/logs?tail=1000").json()["lines"][0].get<std::string>();
  EXPECT_TRUE(first.ends_with(" 已启动: alpha + beta 模式=global dns=false")) << first;

  auto stop = c_->post("/api/proxy/stop", "");
  ASSERT_EQ(stop.status, 200) << stop.body;
  auto stopped = stop.json()["status"];
  EXPECT_EQ(stopped["running"], false);
  // Members that describe a running process are left out after a stop, not set to zero or empty;
  // the ports come from the settings and remain.
  EXPECT_FALSE(stopped.contains("pid"));
  EXPECT_FALSE(stopped.contains("node_id"));
  EXPECT_EQ(stopped["socks_port"], h_.socksPort());
  // Expected tells whether the engine is supposed to be running; after a requested stop it must be
  // off, or the watchdog would bring the core back.
  EXPECT_FALSE(h_.xray().Expected());
}

// Stopping is not an error when nothing runs, and the diary still gets its entry.
TEST_F(ProxyAPI, StopWhenNothingRuns) {
  auto r = c_->post("/api/proxy/stop", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["ok"], true);
  EXPECT_NE(h_.diaryText().find("[状态] 代理已停止"), std::string::npos);
}

TEST_F(ProxyAPI, LoadBalancingGroup) {
  std::string m1 = h_.addNode(makeNode("m1", "vless"));
  std::string m2 = h_.addNode(makeNode("m2", "vmess"));
  auto g = makeNode("group", "_balancing");
  g.BalancingNodes = {m1, m2};
  g.BalancingStrategy = "roundRobin";
  std::string gid = h_.addNode(g);
  auto r = startWith({{"node_id", gid}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The group's own name comes first, followed by its members in their stored order.
  EXPECT_EQ(r.json()["status"]["nodes"], nlohmann::json::array({"group", "m1", "m2"}));
  auto cfg = nlohmann::json::parse(files::readFile(h_.xray().configPath()).value_or("{}"));
  // The first outbound is already a numbered member: with a group there is no single main outbound
  // to lead the list.
  EXPECT_EQ(cfg["outbounds"][0]["tag"], "node-1");
  EXPECT_EQ(cfg["routing"]["balancers"][0]["strategy"]["type"], "roundRobin");
}

TEST_F(ProxyAPI, EngineFailureIsA500) {
  // Removed after the harness has started, so the engine has to look for the binary at each start.
  std::filesystem::remove(h_.dataDir() + "/bin/xray");
  std::string a = h_.addNode(makeNode("alpha", "vless"));
  expectError(startWith({{"node_id", a}}), 500, "Xray 核心未安装，请先安装（或手动放置到数据目录 bin/ 下）");
  // A start is recorded only once it has succeeded.
  EXPECT_EQ(h_.diaryText().find("代理启动"), std::string::npos);
}

TEST_F(ProxyAPI, BehindTheGate) {
  auto anon = std::make_unique<TestClient>(h_.port());
  EXPECT_EQ(anon->get("/api/proxy/status").status, 401);
  EXPECT_EQ(anon->post("/api/proxy/stop", "").status, 401);
  auto noCsrf = h_.login();
  // The session stays valid and only the token is blanked, so the 403 is due to the missing token.
  noCsrf->setHeader("X-CSRF-Token", "");
  EXPECT_EQ(noCsrf->post("/api/proxy/stop", "").status, 403);
  // Refused requests leave other sessions unaffected, and the logged-in client still gets its
  // answer.
  EXPECT_EQ(c_->get("/api/proxy/status").status, 200);
}

}  // namespace
}  // namespace vostrel::testing

namespace vostrel::testing {
namespace {

TEST_F(ProxyAPI, RulesUpdatedHookReloadsARunningXray) {
  EXPECT_FALSE(api::OnRulesUpdated());  // nothing set yet
  // The hook is process-wide and refers to this harness's engines, so it must be cleared before
  // the fixture is destroyed.
  api::SetOnRulesUpdated(api::reloadXrayAfterRulesUpdate(h_.xray(), h_.engines()));

  // Not running: nothing is started and nothing recorded.
  EXPECT_TRUE(api::OnRulesUpdated());
  // The true above says only that a hook was called; with no core running the hook has nothing to
  // do.
  EXPECT_FALSE(h_.xray().Status().Running);
  EXPECT_EQ(h_.diaryText().find("热重载"), std::string::npos);

  std::string a = h_.addNode(makeNode("alpha", "vless"));
  ASSERT_EQ(startWith({{"node_id", a}}).status, 200);
  pid_t before = h_.xray().Status().PID;
  // A reload reads xray_extra afresh from the live settings.
  {
    WriterLock lk(h_.config().mutex());
    // Changed in memory while the core runs. The reload must put it into the file as 64, whereas
    // the configuration of the original start could not contain it.
    h_.config().XrayExtra.BufferSizeKB = 64;
  }
  EXPECT_TRUE(api::OnRulesUpdated());
  auto s = h_.xray().Status();
  EXPECT_TRUE(s.Running);
  // A reload replaces the process, so success shows as a running core with another id.
  EXPECT_NE(s.PID, before);
  EXPECT_NE(h_.diaryText().find("[状态] 代理热重载完成（规则更新后）"), std::string::npos);
  auto cfg = nlohmann::json::parse(files::readFile(h_.xray().configPath()).value_or("{}"));
  EXPECT_EQ(cfg["policy"]["levels"]["0"]["bufferSize"], 64);

  // A reload that fails is recorded with its reason. The binary is removed
  // only once the new core has printed: before that its shell may not have
  // opened the script yet and would end at once.
  const std::string mark = "fake core pid " + std::to_string(s.PID) + " ";
  ASSERT_TRUE(waitFor([&] {
    for (const auto& l : h_.xray().Logs(0))
      if (l.find(mark) != std::string::npos) return true;
    return false;
  }));
  std::filesystem::remove(h_.dataDir() + "/bin/xray");
  // Still true although the reload fails: the failure is reported through the diary, not through
  // this result.
  EXPECT_TRUE(api::OnRulesUpdated());
  EXPECT_NE(h_.diaryText().find("[状态] 代理热重载失败: Xray 核心未安装"), std::string::npos);
  api::SetOnRulesUpdated(nullptr);
}

}  // namespace
}  // namespace vostrel::testing

namespace vostrel::testing {
namespace {

// Searches the log lines returned for a query; text may stand anywhere in a line.
bool logsHave(TestClient& c, const std::string& query, const std::string& text) {
  // The reply is kept in a variable because the loop refers into it; looping over a member of the
  // temporary would leave the reference dangling.
  const auto reply = c.get("/api/proxy/logs" + query).json();
  for (const auto& l : reply["lines"]) {
    if (l.get<std::string>().find(text) != std::string::npos) return true;
  }
  return false;
}

// Every node the console can create starts through the API on its engine;
// the others are stopped, and status and logs answer for the one running.
TEST_F(ProxyAPI, EachNodeStartsOnItsEngine) {
  struct Case {
    const char* protocol;
    const char* core;
    std::string engine;
    std::string diary;  // the diary's text before the node name
    std::string configFile;
  };
  // The first five rows each need another engine than the row before, so each of those starts also
  // has to stop the one that is running. The table ends with an Xray node, which the checks after
  // the loop rely on.
  const std::vector<Case> cases = {
      {"tuic", "", "singbox", "代理启动(sing-box): ", "singbox.json"},
      {"vless", "", "xray", "代理启动(xray): ", "config.json"},
      {"hysteria2", "", "hysteria", "代理启动(hysteria2): ", "hysteria.yaml"},
      {"ssr", "", "ssr", "代理启动(ssr): ", "ssr.json"},
      {"hysteria2", "singbox", "singbox", "代理启动(sing-box): ", "singbox.json"},
      {"wireguard", "", "singbox", "代理启动(sing-box): ", "singbox.json"},
      {"ssh", "", "singbox", "代理启动(sing-box): ", "singbox.json"},
      {"naive", "", "singbox", "代理启动(sing-box): ", "singbox.json"},
      {"anytls", "", "singbox", "代理启动(sing-box): ", "singbox.json"},
      {"ss-rust", "", "singbox", "代理启动(sing-box): ", "singbox.json"},
      {"hysteria", "", "singbox", "代理启动(sing-box): ", "singbox.json"},
      {"vmess", "singbox", "singbox", "代理启动(sing-box): ", "singbox.json"},
      {"shadowsocks", "", "xray", "代理启动(xray): ", "config.json"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.protocol) + "/" + c.core;
    SCOPED_TRACE(name);
    auto r = startWith({{"node_id", h_.addNode(makeNode(name, c.protocol, c.core))}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto st = r.json()["status"];
    EXPECT_EQ(st["engine"], c.engine);
    EXPECT_EQ(st["running"], true);
    EXPECT_EQ(st["node_name"], name);
    EXPECT_EQ(st["socks_port"], h_.socksPort());
    // Engines differ in their status members: core_installed belongs to Xray, and the node list is
    // absent for ssr.
    EXPECT_EQ(st.contains("core_installed"), c.engine == "xray");  // each engine answers in its own form
    EXPECT_EQ(st.contains("nodes"), c.engine != "ssr");
    for (engine::Engine* e : h_.engines().all()) {
      // Checks every engine, not just the new one: the previous one must be both stopped and no
      // longer expected to run.
      EXPECT_EQ(e->Running(), e->Name() == c.engine) << e->Name();
      EXPECT_EQ(e->Expected(), e->Name() == c.engine) << e->Name();
    }
    EXPECT_NE(h_.diaryText().find("[状态] " + c.diary + name), std::string::npos);
    EXPECT_TRUE(files::exists(h_.dataDir() + "/run/" + c.configFile));

    auto status = c_->get("/api/proxy/status").json()["status"];
    EXPECT_EQ(status["engine"], c.engine);
    EXPECT_EQ(status["pid"], st["pid"]);
    // The fake cores print their process id, which ties a log line to this very start; the
    // trailing space prevents a match on a longer number.
    const std::string pidText = "pid " + std::to_string(st["pid"].get<int>()) + " ";
    // Without an engine parameter the logs are those of the running engine. The wait is needed
    // because the core prints after the reply has been sent.
    EXPECT_TRUE(waitFor([&] { return logsHave(*c_, "", pidText); })) << c_->get("/api/proxy/logs").body;
    EXPECT_FALSE(logsHave(*c_, "?engine=" + std::string(c.engine == "xray" ? "ssr" : "xray") + "&tail=1", pidText));
    EXPECT_TRUE(logsHave(*c_, "?engine=" + c.engine, pidText));
  }
  // Xray's own lines are there for the asking while another engine runs.
  EXPECT_EQ(h_.engines().current()->Name(), "xray");
  ASSERT_EQ(startWith({{"node_id", h_.addNode(makeNode("last", "tuic"))}}).status, 200);
  EXPECT_TRUE(logsHave(*c_, "?engine=xray&tail=1", "Xray 进程已退出"));
  // The same query without an engine now reads sing-box's log, where Xray's exit line must not
  // turn up.
  EXPECT_FALSE(logsHave(*c_, "", "Xray 进程已退出"));
  auto cfg = nlohmann::json::parse(files::readFile(h_.dataDir() + "/run/singbox.json").value_or("{}"));
  EXPECT_EQ(cfg["log"]["level"], "warning");  // the settings' log level
  EXPECT_EQ(cfg["inbounds"][0]["listen_port"], h_.socksPort());

  auto stop = c_->post("/api/proxy/stop", "");
  ASSERT_EQ(stop.status, 200) << stop.body;
  // With nothing running, the status falls back to Xray.
  EXPECT_EQ(stop.json()["status"]["engine"], "xray");
  EXPECT_EQ(stop.json()["status"]["running"], false);
  for (engine::Engine* e : h_.engines().all()) {
    EXPECT_FALSE(e->Running()) << e->Name();
    EXPECT_FALSE(e->Expected()) << e->Name();
  }
}

TEST_F(ProxyAPI, LatencyTestGroup) {
  std::string m1 = h_.addNode(makeNode("m1", "tuic"));
  std::string m2 = h_.addNode(makeNode("m2", "vless"));
  auto g = makeNode("group", "_urltest");
  g.UrltestNodes = {m1, m2};
  auto r = startWith({{"node_id", h_.addNode(g)}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"]["engine"], "singbox");
  // Only the group is named here, whereas a load-balancing group on Xray lists its members as
  // well.
  EXPECT_EQ(r.json()["status"]["nodes"], nlohmann::json::array({"group"}));
  auto cfg = nlohmann::json::parse(files::readFile(h_.dataDir() + "/run/singbox.json").value_or("{}"));
  // The group comes first and refers to its members by tag; the members' own outbounds are found
  // at indexes 3 and 4, in the group's order.
  EXPECT_EQ(cfg["outbounds"][0]["outbounds"], nlohmann::json::array({"ut-0", "ut-1"}));
  EXPECT_EQ(cfg["outbounds"][3]["type"], "tuic");
  EXPECT_EQ(cfg["outbounds"][4]["type"], "vless");

  // A member that is itself a group fails the start after the others were
  // stopped: the proxy is then off.
  ASSERT_EQ(startWith({{"node_id", m2}}).status, 200);
  auto inner = makeNode("inner", "_urltest");
  inner.UrltestNodes = {m1};
  auto outer = makeNode("outer", "_urltest");
  outer.UrltestNodes = {m1, h_.addNode(inner)};
  // The nesting is found while the configuration is being built, hence a 500 that names the inner
  // member, not one of the early refusals with 400.
  expectError(startWith({{"node_id", h_.addNode(outer)}}), 500, "urltest 成员 inner: 协议不支持: _urltest");
  for (engine::Engine* e : h_.engines().all()) EXPECT_FALSE(e->Running()) << e->Name();
}

// A node the installed Xray refuses at load is carried by sing-box when it
// is installed, and refused with the reason otherwise; a refusal leaves the
// running proxy alone.
TEST_F(ProxyAPI, NodesTheInstalledXrayRefusesGoToSingbox) {
  // The fake Xray reports this version, and the version decides which node settings it is taken to
  // refuse.
  setFake(h_.dataDir(), "version", "Xray 26.7.28 (Xray, Penetrates Everything.) Custom");
  struct Case {
    const char* name;
    std::function<void(node::Node&)> edit;
  };
  // Each edit gives an otherwise ordinary node one setting that this version no longer loads. No
  // core is named, so the move to sing-box is allowed.
  const std::vector<Case> cases = {
      {"h2", [](node::Node& n) { n.Network = "h2"; }},
      {"reality over ws", [](node::Node& n) { n.Network = "ws"; n.Security = "reality"; n.SNI = "s.example"; }},
      {"stream cipher", [](node::Node& n) { n.Protocol = "shadowsocks"; n.Method = "aes-256-cfb"; }},
      {"old flow", [](node::Node& n) { n.Flow = "xtls-rprx-direct"; }},
      {"insecure tls", [](node::Node& n) { n.Security = "tls"; n.Insecure = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node::Node n = makeNode(c.name, "vless");
    c.edit(n);
    auto r = startWith({{"node_id", h_.addNode(n)}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["status"]["engine"], "singbox");
    EXPECT_NE(h_.diaryText().find(std::string("[状态] 代理启动(sing-box): ") + c.name), std::string::npos);
  }

  // Bound to Xray, or without sing-box: refused with the reason, before
  // anything is stopped.
  ASSERT_EQ(startWith({{"node_id", h_.addNode(makeNode("plain", "vless"))}}).status, 200);
  const pid_t running = h_.xray().Status().PID;
  // Naming Xray as the core rules out the move, so the reason is given even though sing-box is
  // still installed at this point.
  node::Node bound = makeNode("bound", "vless", "xray");
  bound.Network = "quic";
  expectError(startWith({{"node_id", h_.addNode(bound)}}), 400, "Xray 26.7.28 已移除 quic 传输（自 24.12.31 前）");
  std::filesystem::remove(h_.dataDir() + "/bin/sing-box");
  node::Node h2 = makeNode("h2-again", "vless");
  h2.Network = "h2";
  // With sing-box removed, the same Xray reason gets an addition saying what would have been
  // needed.
  expectError(startWith({{"node_id", h_.addNode(h2)}}), 400,
              "Xray 26.7.28 已移除 h2 传输（自 24.12.31 前）（需要 sing-box，但未安装）");
  EXPECT_EQ(h_.xray().Status().PID, running);
  EXPECT_TRUE(h_.xray().Status().Running);

  // A balancer and a fail-over set are one Xray outbound set: a refused
  // member fails the start, named with its reason, sing-box or not.
  installFakeEngine(h_.dataDir(), "sing-box");
  const std::string plain = h_.addNode(makeNode("plain-2", "vless"));
  node::Node member = makeNode("h2-member", "vless");
  member.Network = "h2";
  const std::string memberID = h_.addNode(member);
  // The plain node comes first and is fine, so the refusal has to come from a check of the second
  // member. The message names that member, its reason and the ban on mixing cores.
  expectError(startWith({{"node_ids", {plain, memberID}}}), 400,
              "备用节点 h2-member 无法由 Xray 承载：Xray 26.7.28 已移除 h2 传输（自 24.12.31 前）（故障转移的成员不能混用核心）");
  node::Node group = makeNode("lb", "_balancing");
  group.BalancingNodes = {plain, memberID};
  group.BalancingStrategy = "random";
  expectError(startWith({{"node_id", h_.addNode(group)}}), 400,
              "负载成员 h2-member 无法由 Xray 承载：Xray 26.7.28 已移除 h2 传输（自 24.12.31 前）（负载均衡的成员不能混用核心）");
  EXPECT_EQ(h_.xray().Status().PID, running);
}

// v2ray (standing in for an old Xray) has no TLS fingerprint: a node that
// names one is carried by sing-box, or refused without it, never started
// with its fingerprint dropped; a node without one stays on the core.
TEST_F(ProxyAPI, OnV2rayAFingerprintedNodeGoesToSingbox) {
  // The version text alone makes the manager treat the fake core as v2ray.
  setFake(h_.dataDir(), "version", "V2Ray 4.34.0 (V2Fly, a community-driven edition of V2Ray.) Custom (go1.19 linux/amd64)");
  node::Node fp = makeNode("fp", "trojan");
  fp.Security = "tls";
  fp.Fingerprint = "chrome";
  // A copy that differs only in name and fingerprint, so the fingerprint is the one thing that can
  // cause the different choice of engine.
  node::Node bare = fp;
  bare.Name = "bare";
  bare.Fingerprint = "";
  auto r = startWith({{"node_id", h_.addNode(bare)}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"]["engine"], "xray");
  r = startWith({{"node_id", h_.addNode(fp)}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"]["engine"], "singbox");
  auto cfg = nlohmann::json::parse(files::readFile(h_.dataDir() + "/run/singbox.json").value_or("{}"));
  // The fingerprint must arrive in sing-box's configuration; moving the node there would be
  // pointless if it were lost on the way.
  EXPECT_EQ(cfg["outbounds"][0]["tls"]["utls"], (nlohmann::json{{"enabled", true}, {"fingerprint", "chrome"}}));

  // Puts the Xray engine back in charge before sing-box is removed, so the refusal below has a
  // running process to leave alone.
  ASSERT_EQ(startWith({{"node_id", h_.addNode(bare)}}).status, 200);
  const pid_t running = h_.xray().Status().PID;
  std::filesystem::remove(h_.dataDir() + "/bin/sing-box");
  expectError(startWith({{"node_id", h_.addNode(fp)}}), 400,
              "TLS 指纹(fingerprint) 需要 Xray 1.4.2 或更高（当前 v2ray 4.34.0）（需要 sing-box，但未安装）");
  EXPECT_EQ(h_.xray().Status().PID, running);
}

// A node neither core carries is refused with each core's reason before
// anything is stopped: sing-box cannot check a certificate pin (it pins
// public keys), so a pinned node it would carry is refused rather than run
// without its pin; Xray keeps carrying the pinned nodes it takes.
TEST_F(ProxyAPI, ANodeNeitherCoreCarriesIsRefusedBeforeAnythingStops) {
  setFake(h_.dataDir(), "version", "Xray 26.7.28 (Xray, Penetrates Everything.) Custom");
  // The sing-box version matters for the last row: 1.12.24 is below the 1.13 that its naive
  // outbound needs.
  setFake(h_.dataDir(), "sing-box.version", "sing-box version 1.12.24\n");
  const std::string noPin =
      "sing-box 不支持按证书 SHA-256 固定证书(pinned_cert_sha256)：它只能固定公钥的 SHA-256，无法承载该节点";
  node::Node pinned = makeNode("pinned", "vless");
  pinned.Security = "tls";
  pinned.PinnedCertSHA256 = "ab:cd";
  auto r = startWith({{"node_id", h_.addNode(pinned)}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"]["engine"], "xray");
  auto cfg = nlohmann::json::parse(files::readFile(h_.xray().configPath()).value_or("{}"));
  // Shows that Xray really receives the pin, so carrying such a node does not quietly give up the
  // check.
  EXPECT_EQ(cfg["outbounds"][0]["streamSettings"]["tlsSettings"]["pinnedPeerCertSha256"], "ab:cd");
  const pid_t running = h_.xray().Status().PID;

  struct Case {
    const char* name;
    std::function<void(node::Node&)> edit;
    std::string message;
  };
  // Rows start from the pinned node. With h2 both cores were candidates, so both reasons appear.
  // For tuic, and for the node bound to sing-box, only sing-box's reason is given. The naive row
  // clears the pin, so that the version is the only obstacle left.
  const std::vector<Case> cases = {
      {"h2 pinned", [](node::Node& n) { n.Network = "h2"; },
       "Xray: Xray 26.7.28 已移除 h2 传输（自 24.12.31 前）；sing-box: " + noPin},
      {"tuic pinned", [](node::Node& n) { n.Protocol = "tuic"; }, noPin},
      {"bound to sing-box", [](node::Node& n) { n.Core = "singbox"; }, noPin},
      {"naive on 1.12", [](node::Node& n) {
         n.Protocol = "naive";
         n.PinnedCertSHA256 = "";
       }, "sing-box 1.12.24 不支持 naive 出站，需要 1.13 或更高"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied anew for each row, so one row's edit does not carry over to the next.
    node::Node n = pinned;
    n.Name = c.name;
    c.edit(n);
    expectError(startWith({{"node_id", h_.addNode(n)}}), 400, c.message);
    EXPECT_EQ(h_.xray().Status().PID, running);
    EXPECT_TRUE(h_.xray().Status().Running);
    // The node must not have been tried on sing-box either.
    EXPECT_FALSE(h_.singbox().Running());
  }
}

// A SOCKS instance that the main Xray would serve, on a node the installed
// Xray refuses, is served by its own sing-box instead; without sing-box it
// alone stays down while the proxy and the other instances start.
TEST_F(ProxyAPI, SocksInstanceOnARefusedNodeMovesToSingbox) {
  setFake(h_.dataDir(), "version", "Xray 26.7.28 (Xray, Penetrates Everything.) Custom");
  node::Node h2 = makeNode("h2", "vless");
  h2.Network = "h2";
  const std::string refusedNode = h_.addNode(h2);
  const std::string plainNode = h_.addNode(makeNode("plain", "vless"));
  // Adds an enabled instance with one SOCKS5 port on loopback and no user, and returns its id.
  auto add = [&](const std::string& name, const std::string& nodeID, int port) {
    socks::Instance in;
    in.Name = name;
    in.Enabled = true;
    in.NodeID = nodeID;
    in.Ports = {{port, "socks5", "127.0.0.1", socks::InboundAuth{}}};
    auto got = h_.socks().Add(in);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got->ID;
  };
  // The ports differ, so each instance can be recognised by its port in Xray's configuration.
  const int refusedPort = freePort(), plainPort = freePort();
  const std::string onRefused = add("on-h2", refusedNode, refusedPort);
  const std::string onPlain = add("on-plain", plainNode, plainPort);
  // Reads the file anew at each call, since it is rewritten by starts and by the reload. An
  // inbound without a port counts as 0.
  auto xrayPorts = [&] {
    std::set<int> ports;
    auto cfg = nlohmann::json::parse(files::readFile(h_.xray().configPath()).value_or("{}"));
    for (const auto& in : cfg["inbounds"]) ports.insert(in.value("port", 0));
    return ports;
  };

  auto r = startWith({{"node_id", plainNode}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(xrayPorts().contains(plainPort));
  EXPECT_FALSE(xrayPorts().contains(refusedPort));
  // The two checks are opposites: an instance carried by the main Xray has no process of its own,
  // while the other must have one.
  EXPECT_TRUE(h_.socksEngine().Running(onRefused));
  EXPECT_FALSE(h_.socksEngine().Running(onPlain));
  // A reload rebuilds the instances the same way.
  ASSERT_TRUE(h_.xray().Reload().has_value());
  EXPECT_FALSE(xrayPorts().contains(refusedPort));

  std::filesystem::remove(h_.dataDir() + "/bin/sing-box");
  // The instance's sing-box from the first start is still running and would survive the removal of
  // its file, so it has to be stopped first.
  h_.socksEngine().StopAll();
  r = startWith({{"node_id", plainNode}});
  // The missing sing-box costs only the one instance; the start as a whole still succeeds.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(xrayPorts().contains(plainPort));
  EXPECT_FALSE(xrayPorts().contains(refusedPort));
  EXPECT_FALSE(h_.socksEngine().Running(onRefused));
}

TEST_F(ProxyAPI, EngineStartFailuresAre500s) {
  struct Case {
    const char* protocol;
    std::function<void()> breakIt;
    std::string message;
  };
  const std::string bin = h_.dataDir() + "/bin/";
  // Order matters, since the damage stays: the wireguard row needs sing-box in place and comes
  // before the row that removes it. Clearing the execute bit leaves the file present, so that row
  // fails at exec and not as "not installed".
  const std::vector<Case> cases = {
      {"wireguard", [] {}, "节点配置无效: wireguard 节点缺少本机地址(wg_address)"},
      {"tuic", [&] { std::filesystem::remove(bin + "sing-box"); }, "sing-box 核心未安装，请在组件管理中安装"},
      {"hysteria2", [&] { ::chmod((bin + "hysteria").c_str(), 0644); },
       "启动 Hysteria 失败: exec " + bin + "hysteria: Permission denied"},
      {"ssr", [&] { std::filesystem::remove(bin + "ssr-local"); }, "ShadowsocksR 核心未安装，请在组件管理中安装"},
  };
  // Each refused start happened after the running Xray was stopped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    // Starts Xray afresh for each row, because the failure of the row before has left the proxy
    // off.
    ASSERT_EQ(startWith({{"node_id", h_.addNode(makeNode("x", "vless"))}}).status, 200);
    c.breakIt();
    auto n = makeNode("broken", c.protocol);
    // Set for every protocol, but only the wireguard row depends on it: the text is not empty, yet
    // splitting it at the comma leaves no address.
    n.WGAddress = " , ";  // accepted by the store, refused by the builder
    std::string id = h_.addNode(n);
    expectError(startWith({{"node_id", id}}), 500, c.message);
    EXPECT_FALSE(h_.xray().Status().Running);
  }
  EXPECT_EQ(h_.diaryText().find("代理启动(sing-box)"), std::string::npos);
}


// A core that exits on its configuration makes the start fail with its own
// words, on every engine; nothing is left expected to run (the watchdog
// would revive the refused configuration), and the diary says so.
TEST_F(ProxyAPI, CoreThatExitsFailsTheStartWithItsOwnWords) {
  struct Case {
    const char* protocol;
    std::string fakeFile;  // the fake core's behaviour file
    std::string words;     // what the fake core prints before it exits
  };
  const std::vector<Case> cases = {
      {"vless", "behaviour", "bad config"},
      {"tuic", "sing-box.behaviour", "FATAL start service: bad configuration"},
      {"hysteria2", "hysteria.behaviour", "FATAL start service: bad configuration"},
      {"ssr", "ssr-local.behaviour", "FATAL start service: bad configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    // The fake core reads this file when it starts, prints its message and exits at once.
    setFake(h_.dataDir(), c.fakeFile, "exit-now");
    auto r = startWith({{"node_id", h_.addNode(makeNode(std::string("refused-") + c.protocol, c.protocol))}});
    EXPECT_EQ(r.status, 500) << r.body;
    // The general prefix comes from the program, the words after it from the core's own output.
    const std::string error = r.json().value("error", "");
    EXPECT_TRUE(error.starts_with("核心启动失败: ")) << error;
    EXPECT_NE(error.find(c.words), std::string::npos) << error;
    // Both flags are checked on all engines, because the start has already stopped whichever one
    // ran before.
    for (engine::Engine* e : h_.engines().all()) {
      EXPECT_FALSE(e->Running()) << e->Name();
      EXPECT_FALSE(e->Expected()) << e->Name();
    }
    EXPECT_EQ(c_->get("/api/proxy/status").json()["status"]["running"], false);
    // Returns this fake core to its normal behaviour, which the reload part below needs for its
    // first start.
    std::filesystem::remove(h_.dataDir() + "/fake/" + c.fakeFile);
  }
  const std::string diary = h_.diaryText();
  EXPECT_NE(diary.find("xray 核心启动失败: "), std::string::npos) << diary;
  EXPECT_NE(diary.find("singbox 核心启动失败: "), std::string::npos) << diary;
  // No row may have been recorded as started, whatever the engine; the open bracket sets these
  // entries apart from other diary text.
  EXPECT_EQ(diary.find("代理启动("), std::string::npos) << diary;
  // The core's lines stay on the diary's one line per event.
  std::istringstream lines(diary);
  // An entry begins with its date, and so with "20". Core output spread over several lines would
  // leave a line that begins otherwise.
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("20")) << line;

  // A reload of a core that now refuses its configuration fails the same way.
  ASSERT_EQ(startWith({{"node_id", h_.addNode(makeNode("fine", "vless"))}}).status, 200);
  // The core started normally, and only its next launch will exit, so the failure belongs to the
  // reload.
  setFake(h_.dataDir(), "behaviour", "exit-now");
  auto st = h_.xray().Reload();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("核心启动失败: ")) << st.error().message();
  EXPECT_NE(st.error().message().find("bad config"), std::string::npos);
  // After the failed reload the old process is gone and must not be revived by the watchdog.
  EXPECT_FALSE(h_.xray().Expected());
}

// A start over a running core, or a reload after a rule update, whose file
// the core's own check refuses: 500 with the core's words, the running core
// untouched and still serving, the refusal in the diary. Xray ("run -test")
// and sing-box ("check") alike.
TEST_F(ProxyAPI, RefusedConfigurationLeavesTheRunningCore) {
  struct Case {
    const char* protocol;
    std::string checkFile;  // the fake core's check file
    std::string words;      // what its check prints
    std::string engine;
  };
  const std::vector<Case> cases = {
      {"vless", "check", "infra/conf: unknown field \"bogus\"", "xray"},
      {"tuic", "sing-box.check", "outbounds[0].bogus: json: unknown field \"bogus\"", "singbox"},
  };
  // Needed only for the rule update at the end of the test; the hook refers to this fixture's
  // engines.
  api::SetOnRulesUpdated(api::reloadXrayAfterRulesUpdate(h_.xray(), h_.engines()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    ASSERT_EQ(startWith({{"node_id", h_.addNode(makeNode(std::string("first-") + c.protocol, c.protocol))}}).status,
              200);
    // Kept as a pointer, so that the same engine object can be asked before and after the refusal.
    engine::Engine* e = h_.engines().find(c.engine);
    const pid_t before = e->Status().PID;
    // Set once the first node runs, so only the check of the second configuration is refused.
    setFake(h_.dataDir(), c.checkFile, "refuse");
    auto r = startWith({{"node_id", h_.addNode(makeNode(std::string("second-") + c.protocol, c.protocol))}});
    EXPECT_EQ(r.status, 500) << r.body;
    const std::string error = r.json().value("error", "");
    EXPECT_TRUE(error.starts_with("核心拒绝新配置: ")) << error;
    EXPECT_NE(error.find(c.words), std::string::npos) << error;
    auto status = c_->get("/api/proxy/status").json()["status"];
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["pid"], before);
    // The status must still name the first node; taking over the new name before the check passed
    // would misreport what is running.
    EXPECT_EQ(status["node_name"], std::string("first-") + c.protocol);
    EXPECT_GT(status.value("rss_kib", 0), 0) << status.dump();  // the running core's resident memory
    EXPECT_TRUE(e->Expected());
    // Asks the operating system as well, so the result does not rest on the engine's own
    // bookkeeping.
    EXPECT_TRUE(processAlive(before));
    const std::string diary = h_.diaryText();
    EXPECT_NE(diary.find("[状态] " + c.engine + " 核心拒绝新配置: "), std::string::npos) << diary;
    // The refused node must not appear as started. The diary writes "sing-box" in start entries
    // although the engine's name is "singbox".
    EXPECT_EQ(diary.find(std::string("代理启动(") + (c.engine == "xray" ? "xray" : "sing-box") + "): second-"),
              std::string::npos)
        << diary;
    // Lets the next row's starts pass the check again.
    std::filesystem::remove(h_.dataDir() + "/fake/" + c.checkFile);
  }
  // A node of another engine while Xray holds the proxy: sing-box checks
  // the new file before Xray is stopped; refused, Xray keeps running.
  ASSERT_EQ(startWith({{"node_id", h_.addNode(makeNode("xray-held", "vless"))}}).status, 200);
  const pid_t held = h_.xray().Status().PID;
  setFake(h_.dataDir(), "sing-box.check", "refuse");
  auto r = startWith({{"node_id", h_.addNode(makeNode("tuic-refused", "tuic"))}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(r.json().value("error", "").starts_with("核心拒绝新配置: ")) << r.body;
  EXPECT_TRUE(h_.xray().Running());
  EXPECT_EQ(h_.xray().Status().PID, held);
  EXPECT_FALSE(h_.engines().find("singbox")->Running());
  std::filesystem::remove(h_.dataDir() + "/fake/sing-box.check");
  // Accepted: sing-box takes over, Xray is stopped.
  r = startWith({{"node_id", h_.addNode(makeNode("tuic-taken", "tuic"))}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(h_.xray().Running());
  EXPECT_TRUE(h_.engines().find("singbox")->Running());

  // The rule-update reload of a running Xray.
  ASSERT_EQ(startWith({{"node_id", h_.addNode(makeNode("third", "vless"))}}).status, 200);
  const pid_t before = h_.xray().Status().PID;
  setFake(h_.dataDir(), "check", "refuse");
  // True again means only that the hook ran; whether the reload worked is read from the process id
  // and the diary.
  EXPECT_TRUE(api::OnRulesUpdated());
  api::SetOnRulesUpdated(nullptr);
  EXPECT_EQ(h_.xray().Status().PID, before);
  EXPECT_TRUE(h_.xray().Running());
  EXPECT_NE(h_.diaryText().find("[状态] 代理热重载失败: 核心拒绝新配置: "), std::string::npos) << h_.diaryText();
  // The new configuration is tried from a file beside the real one, and a refusal must remove that
  // file.
  EXPECT_FALSE(files::exists(h_.xray().configPath() + ".check"));
}

// A core that takes a while to open its port (within the bound) is started:
// the answer waits for it and reports it running.
TEST_F(ProxyAPI, SlowCoreIsStartedOnceItsPortOpens) {
  setFake(h_.dataDir(), "behaviour", "slow");
  auto r = startWith({{"node_id", h_.addNode(makeNode("slow", "vless"))}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"]["running"], true);
  EXPECT_TRUE(h_.xray().Expected());
  // Checks that the port is held by the core's own process and not by some other program. A lookup
  // that fails counts as not held.
  EXPECT_TRUE(engine::heldBy(static_cast<pid_t>(h_.xray().Status().PID), {.host = "", .port = h_.socksPort()})
                  .value_or(false));
}

// Starts and stops sent together from many clients, mixing the Xray and
// sing-box engines, end with at most one engine running, every time.
TEST_F(ProxyAPI, ConcurrentMixedStartsLeaveOneEngine) {
  // Three nodes on three different engines, so overlapping starts have to replace one another
  // across engines.
  const std::string vless = h_.addNode(makeNode("v", "vless"));
  const std::string tuic = h_.addNode(makeNode("t", "tuic"));
  const std::string hy = h_.addNode(makeNode("h", "hysteria2"));
  constexpr int kRounds = 15;
  constexpr int kClients = 6;
  std::vector<std::unique_ptr<TestClient>> clients;
  // Every thread gets its own client and session, so no connection is shared and the requests can
  // truly overlap.
  for (int i = 0; i < kClients; ++i) clients.push_back(h_.login());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        TestClient& c = *clients[i];
        // Most start, one in six stops.
        int status = 0;
        // The sum of client and round shares out the roles. In round 0 clients 0 and 3 start
        // vless, 1 and 4 tuic, 2 hysteria2, and 5 stops. The roles move by one client each round,
        // so client 4 stops in round 1; with six clients exactly one stops per round.
        if ((i + round) % 6 == 5) {
          status = c.post("/api/proxy/stop", "").status;
        } else {
          const std::string& id = (i + round) % 3 == 0 ? vless : (i + round) % 3 == 1 ? tuic : hy;
          status = c.postJSON("/api/proxy/start", {{"node_id", id}}).status;
        }
        if (status != 200) ++failed;
      });
    }
    for (auto& t : threads) t.join();
    // Requests that are overtaken by others must still answer 200; being replaced later is not an
    // error.
    EXPECT_EQ(failed.load(), 0);
    int running = 0;
    for (engine::Engine* e : h_.engines().all()) running += e->Running() ? 1 : 0;
    // Zero is allowed, because the stop may have been the last to take effect.
    ASSERT_LE(running, 1);
    int expected = 0;
    for (engine::Engine* e : h_.engines().all()) expected += e->Expected() ? 1 : 0;
    // Two expected engines would be as bad as two running ones, since the watchdog could revive
    // the second later.
    ASSERT_LE(expected, 1);
  }
}

}  // namespace
}  // namespace vostrel::testing
