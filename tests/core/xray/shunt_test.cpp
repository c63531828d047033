/*
 * Checks how a split node's rules turn into Xray routing rules, exit outbounds and DNS entries,
 * first alone and then inside a whole configuration. The first tests call BuildShuntRouting with a
 * split node, its rules, the tag of the main exit and a resolver. The later ones pass the same
 * parts to BuildConfig and look at the order of outbounds, rules and DNS servers. A small
 * in-memory node store acts as the resolver and records its requests, so tests can also see which
 * tag was given to which lookup and when.
 */
#include "core/xray/shunt.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/xray_schema.h"

namespace vostrel::xray {
namespace {

node::Node vless(std::string id, std::string name) {
  node::Node n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.Protocol = "vless";
  n.Address = name + ".example.net";
  n.Port = 443;
  n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  return n;
}

// A node store of X, Y and Z; the resolver records the tags it was asked for.
struct Nodes {
  std::map<std::string, node::Node> byID{{"x", vless("x", "X")}, {"y", vless("y", "Y")}, {"z", vless("z", "Z")}};
  std::vector<std::string> asked;
  // The returned function points back at this store, so the store must outlive it and must not be
  // moved. In return, nodes added to byID later are found as well.
  ResolveShuntNodeFn fn() {
    return [this](std::string_view id, std::string_view tag) -> Result<node::Node> {
      // Written down before the lookup, so requests for missing nodes show up too. Asking for y
      // under shunt-0 is recorded as "y@shunt-0".
      asked.push_back(std::string(id) + "@" + std::string(tag));
      auto it = byID.find(std::string(id));
      if (it == byID.end()) return Fail(node::kNotFound);
      return it->second;
    };
  }
};

// The edit is a plain function pointer, so a lambda passed here cannot capture anything. It runs
// after the defaults and may replace them, while the finished rule is const.
shunt::RulePtr rule(std::string id, std::vector<std::string> domains, void (*edit)(shunt::ShuntRule&) = nullptr) {
  shunt::ShuntRule r;
  // Copied and not moved, because the remark on the next line is made from the same id.
  r.ID = id;
  r.Remarks = "rule " + id;
  // Both networks together put no limit on a rule, so it is written without a network key; an edit
  // that names one of them brings the key back.
  r.Network = "tcp,udp";
  r.Domains = std::move(domains);
  if (edit != nullptr) edit(r);
  return std::make_shared<const shunt::ShuntRule>(std::move(r));
}

shunt::ShuntNode split(std::string defaultNode, std::map<std::string, std::string> exits = {}) {
  shunt::ShuntNode n;
  n.ID = "s";
  n.Name = "split";
  n.DomainStrategy = "IPOnDemand";
  n.DefaultNode = std::move(defaultNode);
  // The map decides which exit belongs to a rule, not the order of the rules, which follows the
  // list given to the builder. A rule missing here is unassigned, which is different from one
  // assigned to the empty string.
  for (auto& [rule, exit] : exits) n.Assignments[rule] = shunt::ShuntAssign{exit};
  return n;
}

// Whole JSON texts are compared, so a key that should have been left out fails the test just as a
// wrong value does.
std::vector<std::string> encoded(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(json::encode(r));
  return out;
}

std::vector<std::string> tags(const std::vector<ShuntOutbound>& outs) {
  std::vector<std::string> out;
  for (const auto& o : outs) out.push_back(o.Tag + "=" + o.Node.Name.str());
  return out;
}

TEST(ShuntRouting, DefaultExitAloneGivesTheClosingRules) {
  Nodes nodes;
  // With no rules given, two closing ones remain: private addresses go direct, everything else to
  // the default exit. Their order matters because the first match wins, and the second one matches
  // all traffic.
  auto res = BuildShuntRouting(split("x"), {}, "proxy", nodes.fn());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(encoded(res->Rules), (std::vector<std::string>{
                                     R"({"outboundTag":"direct","ip":["geoip:private"]})",
                                     R"({"outboundTag":"shunt-0","network":"tcp,udp"})",
                                 }));
  EXPECT_EQ(tags(res->Outbounds), (std::vector<std::string>{"shunt-0=X"}));
  EXPECT_TRUE(res->DNSRules.empty());

  // A blackhole default needs no node, so nothing is resolved and no outbound is added. The
  // closing rule also takes its other form here, the full port range in place of the two networks.
  auto n = split("_blackhole");
  n.DomainStrategy = "IPIfNonMatch";
  res = BuildShuntRouting(n, {}, "proxy", nodes.fn());
  ASSERT_TRUE(res);
  EXPECT_EQ(json::encode(res->Rules.back()), R"({"outboundTag":"block","port":"1-65535"})");
  EXPECT_TRUE(res->Outbounds.empty());
}

TEST(ShuntRouting, ExitsShareTagsInOrderOfFirstUse) {
  Nodes nodes;
  std::vector<shunt::RulePtr> rules = {
      rule("r1", {"a.example.test"}), rule("r2", {"b.example.test"}), rule("r3", {"c.example.test"}, [](shunt::ShuntRule& r) { r.Group = "视频"; }),
      rule("r4", {"d.example.test"}), rule("r5", {"e.example.test"}), rule("r6", {"f.example.test"}),
      rule("r7", {"g.example.test"}),
  };
  // r4 is left out and goes to the main exit "proxy", while r7 is set to the empty string and
  // produces no rule. r1 and r3 share y, which lets the reuse of a tag be seen.
  auto n = split("_default", {{"r1", "y"}, {"r2", "z"}, {"r3", "y"}, {"r5", "_direct"}, {"r6", "_blackhole"},
                              {"r7", ""}});
  auto res = BuildShuntRouting(n, rules, "proxy", nodes.fn());
  ASSERT_TRUE(res) << res.error().message();
  // Numbers are given at first use: y becomes shunt-0 at r1, z becomes shunt-1 at r2, and r3 gets
  // shunt-0 again. The ruleTag of r3 shows its group, which goes before the remark when there is
  // one.
  EXPECT_EQ(encoded(res->Rules), (std::vector<std::string>{
                                     R"({"outboundTag":"shunt-0","domain":["a.example.test"],"ruleTag":"shunt:rule r1"})",
                                     R"({"outboundTag":"shunt-1","domain":["b.example.test"],"ruleTag":"shunt:rule r2"})",
                                     R"({"outboundTag":"shunt-0","domain":["c.example.test"],"ruleTag":"shunt:视频"})",
                                     R"({"outboundTag":"proxy","domain":["d.example.test"],"ruleTag":"shunt:rule r4"})",
                                     R"({"outboundTag":"direct","domain":["e.example.test"],"ruleTag":"shunt:rule r5"})",
                                     R"({"outboundTag":"block","domain":["f.example.test"],"ruleTag":"shunt:rule r6"})",
                                     R"({"outboundTag":"direct","ip":["geoip:private"]})",
                                     R"({"outboundTag":"proxy","network":"tcp,udp"})",
                                 }));
  EXPECT_EQ(tags(res->Outbounds), (std::vector<std::string>{"shunt-0=Y", "shunt-1=Z"}));
  // Three rules name nodes but two lookups are made, since the second use of y takes the exit
  // already built. The default is the main exit here and asks for nothing.
  EXPECT_EQ(nodes.asked, (std::vector<std::string>{"y@shunt-0", "z@shunt-1"}));
  // The unused rule r7 gives no DNS entry either.
  ASSERT_EQ(res->DNSRules.size(), 6u);
  // Entries follow the order of the rules, so index 4 belongs to r5.
  EXPECT_EQ(res->DNSRules[4].Tag, "direct");
  EXPECT_EQ(res->DNSRules[4].Domains, std::vector<std::string>{"e.example.test"});
}

TEST(ShuntRouting, RuleConditionsAndLines) {
  Nodes nodes;
  // Comment lines are dropped even when indented, blank lines too, and spaces around a value are
  // cut off, which leaves two of the four lines.
  auto both = rule("both", {"  # streaming", "", " geosite:netflix ", "full:www.example.test"},
                   [](shunt::ShuntRule& r) {
                     r.IPs = {"# cidr", "10.1.0.0/16", ""};
                     r.Network = "tcp";
                     // The rule names the kinds of inbound; the builder has to turn them into the
                     // tags socks-in and http-in, as the core matches by tag.
                     r.Inbound = {"socks", "http"};
                     r.Port = "443";
                   });
  // A range written "lo:hi" reaches the core as "lo-hi", the form it reads.
  auto bt = rule("bt", {}, [](shunt::ShuntRule& r) {
    r.Protocol = {"bittorrent"};
    // Spaces around the parts go as well, so " 6881:6889 , 51413" ends up as "6881-6889,51413".
    r.Port = " 6881:6889 , 51413";
  });
  // Its only domain line is a comment, but the source address still narrows it, so it stays a rule
  // without a domain key.
  auto src = rule("src", {"# nothing"}, [](shunt::ShuntRule& r) {
    r.Source = {"192.168.1.0/24"};
    r.Network = "udp";
  });
  // Once the comment is gone there is no condition left, and the rule must vanish: written out, it
  // would match all traffic before the closing rules are reached.
  auto none = rule("none", {"# nothing"});
  auto res = BuildShuntRouting(split("_direct", {{"both", "x"}, {"bt", "_blackhole"}}), {both, bt, src, none},
                               "proxy", nodes.fn());
  ASSERT_TRUE(res) << res.error().message();
  // The rule with domains and addresses is split in two, because Xray joins the conditions of one
  // rule with AND and a single rule would ask for both at once. The unassigned src goes to "proxy"
  // although the default exit is direct, so the default does not stand in for a missing
  // assignment.
  EXPECT_EQ(encoded(res->Rules),
            (std::vector<std::string>{
                R"({"outboundTag":"shunt-0","domain":["geosite:netflix","full:www.example.test"],"port":"443","network":"tcp","inboundTag":["socks-in","http-in"],"ruleTag":"shunt:rule both"})",
                R"({"outboundTag":"shunt-0","ip":["10.1.0.0/16"],"port":"443","network":"tcp","inboundTag":["socks-in","http-in"],"ruleTag":"shunt:rule both"})",
                R"({"outboundTag":"block","port":"6881-6889,51413","protocol":["bittorrent"],"ruleTag":"shunt:rule bt"})",
                R"({"outboundTag":"proxy","network":"udp","source":["192.168.1.0/24"],"ruleTag":"shunt:rule src"})",
                R"({"outboundTag":"direct","ip":["geoip:private"]})",
                R"({"outboundTag":"direct","network":"tcp,udp"})",
            }));
  // Of the four rules just one has domains left, and rules without them give the DNS side nothing
  // to work with.
  ASSERT_EQ(res->DNSRules.size(), 1u);
  EXPECT_EQ(res->DNSRules[0].Tag, "shunt-0");
  EXPECT_EQ(res->DNSRules[0].Domains, (std::vector<std::string>{"geosite:netflix", "full:www.example.test"}));
}

TEST(ShuntRouting, ARulesLinesArePackedOnceForRoutingAndDNS) {
  Nodes nodes;
  auto r = rule("big", {"a.example.test", "b.example.test"});
  auto res = BuildShuntRouting(split("_direct"), {r}, "proxy", nodes.fn());
  ASSERT_TRUE(res);
  // Checked first because two null buffers would compare equal below and hide the loss of the
  // shared storage.
  ASSERT_NE(res->Rules[0].Domain.buffer(), nullptr);
  EXPECT_EQ(res->Rules[0].Domain.buffer(), res->DNSRules[0].Domains.buffer());
}

TEST(ShuntRouting, MissingNodesNameTheirPlace) {
  Nodes nodes;
  auto res = BuildShuntRouting(split("gone"), {}, "proxy", nodes.fn());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "默认出口: 节点不存在");
  // The place is put in front of the message, but the error can still be recognised as the
  // not-found kind, so callers need not compare texts.
  EXPECT_TRUE(Is(res.error(), node::kNotFound));

  auto named = rule("r", {"a.example.test"}, [](shunt::ShuntRule& r) { r.Remarks = "Netflix \"HK\""; });
  // The default exit is resolved ahead of the rules: x takes shunt-0, and the missing node is
  // asked for as shunt-1. The quotes inside the remark come out escaped in the message.
  res = BuildShuntRouting(split("x", {{"r", "deleted"}}), {named}, "proxy", nodes.fn());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), R"(规则 "Netflix \"HK\"": 节点不存在)");
  EXPECT_TRUE(Is(res.error(), node::kNotFound));
  // The failed lookup still used up its tag.
  EXPECT_EQ(nodes.asked, (std::vector<std::string>{"gone@shunt-0", "x@shunt-0", "deleted@shunt-1"}));
}

// ---- the split-routing form of the whole configuration -------------------------------------

BuildOptions splitOptions(Nodes& nodes, shunt::ShuntNode n, std::vector<shunt::RulePtr> rules) {
  // The options keep a resolver that points at the given store, so the store must stay alive until
  // the build is done.
  BuildOptions o;
  o.Primary = nodes.byID.at("x");
  o.SocksPort = 10808;
  o.HTTPPort = 10809;
  o.Mode = "bypass_mainland";
  o.XrayExtra = config::XrayExtra{};
  o.DNSEnhanced = config::DNSEnhanced{};
  o.LanIPs = {"10.0.0.0/8"};  // the ordinary rules give way to the split node's
  o.ShuntNode = std::move(n);
  o.ShuntRules = std::move(rules);
  o.ResolveShuntNode = nodes.fn();
  return o;
}

TEST(ShuntConfig, ExitsFollowDirectAndBlockAndDNSNamesTheDomains) {
  Nodes nodes;
  auto n = split("x", {{"stream", "y"}, {"cn", "_direct"}, {"ads", "_blackhole"}});
  // Left empty so that the value found in the result must come from the builder.
  n.DomainStrategy = "";
  n.DomainMatcher = "hybrid";
  auto o = splitOptions(nodes, n,
                        {rule("stream", {"geosite:netflix"}), rule("cn", {"cn.example.test"}),
                         rule("ads", {"ads.example.test"}), rule("def", {"def.example.test"})});
  o.DNS = true;
  auto c = BuildConfig(o);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(testing::XrayConforms(*c, o.Core));

  // The main node comes first, since Xray sends traffic that matches no rule to the first
  // outbound. X appears twice, once as the primary under "proxy" and once as the default exit
  // under shunt-0.
  std::vector<std::string> outs;
  for (const auto& out : c->Outbounds) outs.push_back(out.Tag + ":" + out.Protocol);
  EXPECT_EQ(outs, (std::vector<std::string>{"proxy:vless", "direct:freedom", "block:blackhole", "shunt-0:vless",
                                            "shunt-1:vless"}));
  EXPECT_EQ(c->Outbounds[3].Settings.text.find("X.example.net") != std::string::npos, true);
  EXPECT_EQ(c->Outbounds[4].Settings.text.find("Y.example.net") != std::string::npos, true);
  // The explainer's node names: the default exit carries "proxy", each exit node its tag.
  EXPECT_EQ(c->NodeNames, (std::map<std::string, std::string, std::less<>>{{"proxy", "X"}, {"shunt-0", "X"}, {"shunt-1", "Y"}}));

  EXPECT_EQ(c->Routing.DomainStrategy, "IPOnDemand");
  // domainMatcher is gone (ignored) from 25.12.8: written only for older releases.
  EXPECT_EQ(c->Routing.DomainMatcher, "");
  auto old = o;
  // 1.8.24 lies below 25.12.8, so the matcher is written. The rest of the options are a copy,
  // which makes the release the one difference between the two builds.
  old.Core = ParseCoreVersion("1.8.24");
  EXPECT_EQ(BuildConfig(old)->Routing.DomainMatcher, "hybrid");
  auto rules = encoded(c->Routing.Rules);
  // Two DNS rules, one for each of the four split rules, the one for private addresses and the
  // closing one make eight.
  ASSERT_EQ(rules.size(), 8u);
  // The rules for the resolver's own queries lead the list; further down, a split rule or the
  // private-address rule could catch them first and send them through another exit.
  EXPECT_EQ(rules[0], R"({"outboundTag":"direct","inboundTag":["dns-direct"],"ruleTag":"dns-direct"})");
  EXPECT_EQ(rules[1], R"({"outboundTag":"proxy","inboundTag":["dns-remote"],"ruleTag":"dns-remote"})");
  EXPECT_EQ(rules[2], R"({"outboundTag":"shunt-1","domain":["geosite:netflix"],"ruleTag":"shunt:rule stream"})");
  // In the whole configuration the closing rule carries the ruleTag "default", which
  // BuildShuntRouting on its own does not write.
  EXPECT_EQ(rules[7], R"({"outboundTag":"shunt-0","network":"tcp,udp","ruleTag":"default"})");

  ASSERT_TRUE(c->DNS);
  const auto& servers = c->DNS->Servers;
  ASSERT_EQ(servers.size(), 5u);
  // Domains are gathered by the way they are resolved, not by rule. The direct exit's domains go
  // to the domestic server, and the rest share the remote one, including those of the blocked ads
  // rule and the unassigned def.
  EXPECT_EQ(json::encode(servers[3]), R"({"address":"223.5.5.5","domains":["cn.example.test"],"skipFallback":true,"tag":"dns-direct"})");
  EXPECT_EQ(json::encode(servers[4]),
            R"({"address":"1.1.1.1","domains":["geosite:netflix","ads.example.test","def.example.test"],"skipFallback":true,"tag":"dns-remote"})");

  // Without DNS handling: no DNS section, no DNS rules, and the strategy as stored.
  o.DNS = false;
  // A stored strategy passes through as it is, in contrast to the empty one above, which became
  // IPOnDemand while DNS was on.
  o.ShuntNode->DomainStrategy = "AsIs";
  c = BuildConfig(o);
  ASSERT_TRUE(c);
  EXPECT_TRUE(testing::XrayConforms(*c, o.Core));
  EXPECT_FALSE(c->DNS);
  EXPECT_EQ(c->Routing.DomainStrategy, "AsIs");
  // The eight rules from before less the two for DNS queries.
  EXPECT_EQ(c->Routing.Rules.size(), 6u);
  EXPECT_NE(EncodeConfig(*c).find("\"shunt-1\""), std::string::npos);
}

TEST(ShuntConfig, FailuresStopTheBuild) {
  Nodes nodes;
  auto o = splitOptions(nodes, split("x", {{"r", "deleted"}}), {rule("r", {"a.example.test"})});
  auto c = BuildConfig(o);
  ASSERT_FALSE(c);
  // The whole-configuration builder adds its own words in front of those that name the rule. The
  // not-found kind outlasts this second wrapping too.
  EXPECT_EQ(c.error().message(), R"(分流规则生成失败: 规则 "rule r": 节点不存在)");
  EXPECT_TRUE(Is(c.error(), node::kNotFound));

  // An exit whose protocol Xray lacks.
  node::Node hy = vless("h", "H");
  hy.Protocol = "hysteria2";
  // Added before the options are made anew. The resolver will find this node, so the failure has
  // to come later, when its outbound is built.
  nodes.byID["h"] = hy;
  o = splitOptions(nodes, split("x", {{"r", "h"}}), {rule("r", {"a.example.test"})});
  c = BuildConfig(o);
  ASSERT_FALSE(c);
  // The default exit x holds shunt-0, so the node of the rule is shunt-1. Just the start is
  // compared; the words about the protocol come after it.
  EXPECT_TRUE(c.error().message().starts_with("分流出站 shunt-1: ")) << c.error().message();

  // Without a resolver every node exit is missing.
  o = splitOptions(nodes, split("x"), {});
  // There are no rules here, so the default exit is what needs the resolver. Its absence must end
  // in the ordinary not-found message and not in a call to an empty function, which would throw.
  o.ResolveShuntNode = nullptr;
  c = BuildConfig(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "分流规则生成失败: 默认出口: 节点不存在");
}

}  // namespace
}  // namespace vostrel::xray
