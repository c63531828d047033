/*
 * Builds Xray configurations from hand-made BuildOptions and compares the result, mostly as exact
 * encoded JSON, with what the core should be given. The tests start from one baseline set of
 * options, change the few fields under test, and pass them through a helper that builds the
 * configuration and also holds it against the key table for its release. Expected strings are
 * literal, so a change in member order, default value or omitted key shows up as a failure. Later
 * tests cover fail-over, load balancing, transparent proxying, SOCKS instances and health probes,
 * where the order of the rules and outbounds decides which traffic goes where. Build failures are
 * tested by calling BuildConfig directly, since the helper counts a failed build as a test
 * failure.
 */
#include "core/xray/config_builder.h"

#include <gtest/gtest.h>

#include "support/xray_schema.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vostrel::xray {
namespace {

// Security and Network stay unset, so this node has no stream settings of its own. Tests use that
// to see what the builder adds: the streamSettings block appears on such an outbound only when
// extras or a mark call for it.
node::Node vlessNode(std::string id, std::string name) {
  node::Node n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.Protocol = "vless";
  n.Address = "vless.example.net";
  n.Port = 443;
  n.UUID = "uuid-main";
  return n;
}

// With TLS set, this node has a streamSettings block even without extras. Beside vlessNode it
// separates "has a block, but no sockopt" from "has no block at all".
node::Node trojanNode(std::string id, std::string name) {
  node::Node n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.Protocol = "trojan";
  n.Address = "trojan.example.net";
  n.Port = 8443;
  n.Password = "pw";
  n.Security = "tls";
  n.SNI = "trojan.example.net";
  return n;
}

// The options proxy control passes for a plain start: global mode, DNS off,
// settings parts present with their zero values.
BuildOptions baseOptions() {
  // The engaged but zero XrayExtra matters: it makes the first outbound carry "network":"tcp" and
  // an empty sockopt, while an absent one leaves a plain node without stream settings. DNSEnhanced
  // set here has no effect until a test turns DNS on.
  BuildOptions o;
  o.Primary = vlessNode("1111111111111111", "main");
  o.SocksPort = 10808;
  o.HTTPPort = 10809;
  o.Mode = "global";
  o.XrayExtra = config::XrayExtra{};
  o.DNSEnhanced = config::DNSEnhanced{};
  return o;
}

// A settings part with the given fields changed (designated initializers
// would warn about every member left out).
template <class T>
T make(void (*edit)(T&)) {
  // T must be named at the call, as in make<config::XrayExtra>(...), because it cannot be deduced
  // from a generic lambda. The lambda must capture nothing, or it would not convert to the
  // function pointer.
  T v{};
  edit(v);
  return v;
}

// Every configuration these tests build is also held against the Xray key
// table of its release and the checks of a working file.
Config mustBuild(const BuildOptions& o) {
  // EXPECT is used because the ASSERT macros need a function returning void. The streamed error
  // message is evaluated only when the check fails, so error() is not touched on a good result.
  // After a failure the caller gets an empty Config and goes on with its own checks.
  auto c = BuildConfig(o);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  if (c.has_value()) EXPECT_TRUE(testing::XrayConforms(*c, o.Core));
  return c.has_value() ? std::move(*c) : Config{};
}

// Takes any list whose elements json::encode accepts, so rules, inbounds and DNS servers share it.
// Comparing string vectors lets a failure show which element differs and how.
std::vector<std::string> encodeEach(const auto& list) {
  std::vector<std::string> out;
  for (const auto& x : list) out.push_back(json::encode(x));
  return out;
}

// Keeps the order of the file, which carries meaning: traffic that matches no rule leaves through
// the first outbound.
std::vector<std::string> outboundTags(const Config& c) {
  std::vector<std::string> tags;
  for (const auto& o : c.Outbounds) tags.push_back(o.Tag);
  return tags;
}

// Global mode needs no catch-all rule: only private addresses are sent direct, and the rest falls
// through to the first outbound, "proxy". The full literal also pins which sections are left out
// when unused, such as dns, policy and observatory.
TEST(XrayConfigBuilderTest, GlobalModeWithoutDNSWhole) {
  Config c = mustBuild(baseOptions());
  EXPECT_EQ(json::encode(c),
            R"({"log":{"access":"none","loglevel":"warning"},)"
            R"("inbounds":[{"tag":"socks-in","listen":"127.0.0.1","port":10808,"protocol":"socks",)"
            R"("settings":{"auth":"noauth","udp":true},)"
            R"("sniffing":{"enabled":true,"destOverride":["http","tls"],"routeOnly":true}},)"
            R"({"tag":"http-in","listen":"127.0.0.1","port":10809,"protocol":"http","settings":{},)"
            R"("sniffing":{"enabled":true,"destOverride":["http","tls"],"routeOnly":true}}],)"
            R"("outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"vless.example.net",)"
            R"("port":443,"users":[{"id":"uuid-main","encryption":"none","level":0}]}]},)"
            R"("streamSettings":{"network":"tcp","sockopt":{}}},)"
            R"({"tag":"direct","protocol":"freedom","settings":{}},)"
            R"({"tag":"block","protocol":"blackhole","settings":{}}],)"
            R"("routing":{"domainStrategy":"AsIs","rules":[{"outboundTag":"direct","ip":["geoip:private"],"ruleTag":"lan"}]}})");
}

// The file form: two-space indentation, same members in the same order.
TEST(XrayConfigBuilderTest, EncodedFileIsIndentedAndOrdered) {
  // DNS and one fail-over node are switched on so that the optional dns and observatory sections
  // exist and their place in the order can be checked.
  BuildOptions o = baseOptions();
  o.DNS = true;
  o.Failovers = {trojanNode("2222222222222222", "backup")};
  Config c = mustBuild(o);
  std::string text = EncodeConfig(c);
  EXPECT_TRUE(text.starts_with("{\n  \"log\": {\n    \"access\": \"none\",\n    \"loglevel\": \"warning\"\n  },\n  \"dns\": {\n    \"servers\": ["))
      << text.substr(0, 200);
  EXPECT_NE(text.find("\n      \"settings\": {\n        \"vnext\": [\n          {\n            \"address\""),
            std::string::npos);
  // Parsed with member order kept, the indented text is the compact encoding.
  EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(), json::encode(c));
  // The search text is a newline, exactly two spaces and the quoted key, so it finds top-level
  // members only; a nested key of the same name is indented deeper.
  auto pos = [&](const char* key) { return text.find(std::string("\n  \"") + key + "\""); };
  EXPECT_LT(pos("log"), pos("dns"));
  EXPECT_LT(pos("dns"), pos("inbounds"));
  EXPECT_LT(pos("inbounds"), pos("outbounds"));
  EXPECT_LT(pos("outbounds"), pos("routing"));
  EXPECT_LT(pos("routing"), pos("observatory"));
  // A missing key gives npos, the largest value, which would satisfy the comparison above as its
  // right-hand side. The other keys each stand on the left of a comparison and so are proven
  // present; the last one needs this check of its own.
  EXPECT_NE(pos("observatory"), std::string::npos);
}

// Each case sets a mode, fills some lists and states the complete rule list in order. Since the
// first matching rule wins, an extra, missing or moved rule is as much a failure as a wrong one.
TEST(XrayConfigBuilderTest, RoutingRulesByMode) {
  // With no LAN ranges given, this rule leads every expected list whatever the mode, so private
  // addresses go direct before a list or a catch-all is consulted.
  const std::string kPrivate = R"({"outboundTag":"direct","ip":["geoip:private"],"ruleTag":"lan"})";
  // The mode's catch-all, tagged with the mode.
  auto allIPsDirect = [](const std::string& mode) {
    return R"({"outboundTag":"direct","ip":["0.0.0.0/0","::/0"],"ruleTag":"mode:)" + mode + R"("})";
  };
  struct Case {
    const char* name;
    std::string mode;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*fill)(BuildOptions&);
    std::vector<std::string> want;
  };
  auto none = [](BuildOptions&) {};
  // Fills the three lists that belong to modes rather than to the user. Running the same set under
  // several modes shows which of them each mode reads: global none, gfwlist only the first,
  // bypass_mainland all three.
  auto modeLists = [](BuildOptions& o) {
    o.GFWDomains = {"domain:blocked.example"};
    o.ChnDomains = {"domain:example.cn"};
    o.ChnIPs = {"1.0.1.0/24"};
  };
  // The geo data stands in only when a mode has nothing better. In bypass_mainland one filled list
  // is enough to turn it off: with ChnIPs alone there is a list:chnroute rule but no geosite:cn
  // rule. In gfwlist mode an empty GFW list becomes geosite:geolocation-!cn, and the catch-all
  // still follows.
  const std::vector<Case> cases = {
      {"global with empty lists", "global", none, {kPrivate}},
      {"global ignores the mode lists", "global", modeLists, {kPrivate}},
      {"unknown mode behaves as global", "something", modeLists, {kPrivate}},
      {"user lists in precedence order",
       "global",
       [](BuildOptions& o) {
         // LAN ranges join the geoip:private rule instead of making one of their own. The other
         // lists become one rule each in the order block, proxy, direct, with domains before
         // addresses, so an entry that is both blocked and proxied is blocked.
         o.LanIPs = {"10.0.0.0/8", "fd00::/8"};
         o.BlockDomains = {"domain:ads.example"};
         o.BlockIPs = {"6.6.6.6/32"};
         o.ProxyDomains = {"domain:proxy.example"};
         o.ProxyIPs = {"8.8.8.8/32"};
         o.DirectDomains = {"full:direct.example"};
         o.DirectIPs = {"114.114.114.114/32"};
       },
       {R"({"outboundTag":"direct","ip":["geoip:private","10.0.0.0/8","fd00::/8"],"ruleTag":"lan"})",
        R"({"outboundTag":"block","domain":["domain:ads.example"],"ruleTag":"list:block_host"})",
        R"({"outboundTag":"block","ip":["6.6.6.6/32"],"ruleTag":"list:block_ip"})",
        R"({"outboundTag":"proxy","domain":["domain:proxy.example"],"ruleTag":"list:proxy_host"})",
        R"({"outboundTag":"proxy","ip":["8.8.8.8/32"],"ruleTag":"list:proxy_ip"})",
        R"({"outboundTag":"direct","domain":["full:direct.example"],"ruleTag":"list:direct_host"})",
        R"({"outboundTag":"direct","ip":["114.114.114.114/32"],"ruleTag":"list:direct_ip"})"}},
      {"bypass_mainland without lists falls back to geo data",
       "bypass_mainland",
       none,
       {kPrivate, R"({"outboundTag":"direct","domain":["geosite:cn"],"ruleTag":"geosite:cn"})",
        R"({"outboundTag":"direct","ip":["geoip:cn"],"ruleTag":"geoip:cn"})"}},
      {"bypass_mainland with only chnroute has no fallback",
       "bypass_mainland",
       [](BuildOptions& o) { o.ChnIPs = {"1.0.1.0/24", "240e::/20"}; },
       {kPrivate, R"({"outboundTag":"direct","ip":["1.0.1.0/24","240e::/20"],"ruleTag":"list:chnroute"})"}},
      {"bypass_mainland with all lists",
       "bypass_mainland",
       modeLists,
       {kPrivate, R"({"outboundTag":"proxy","domain":["domain:blocked.example"],"ruleTag":"list:gfwlist"})",
        R"({"outboundTag":"direct","domain":["domain:example.cn"],"ruleTag":"list:chnlist"})",
        R"({"outboundTag":"direct","ip":["1.0.1.0/24"],"ruleTag":"list:chnroute"})"}},
      {"whitelist sends every address direct", "whitelist", none, {kPrivate, allIPsDirect("whitelist")}},
      {"gfwlist without list uses geosite",
       "gfwlist",
       none,
       {kPrivate, R"({"outboundTag":"proxy","domain":["geosite:geolocation-!cn"],"ruleTag":"geosite:geolocation-!cn"})",
        allIPsDirect("gfwlist")}},
      {"gfwlist with list ignores the China lists",
       "gfwlist",
       modeLists,
       {kPrivate, R"({"outboundTag":"proxy","domain":["domain:blocked.example"],"ruleTag":"list:gfwlist"})",
        allIPsDirect("gfwlist")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildOptions o = baseOptions();
    o.Mode = c.mode;
    // Runs after the mode is set and on fresh options for each case, so nothing filled by one case
    // reaches the next.
    c.fill(o);
    Config cfg = mustBuild(o);
    EXPECT_EQ(encodeEach(cfg.Routing.Rules), c.want);
    EXPECT_EQ(cfg.Routing.DomainStrategy, "AsIs");
    EXPECT_TRUE(cfg.Routing.DomainMatcher.empty());
    // The baseline leaves DNS off, which also accounts for the "AsIs" strategy above; turning DNS
    // on changes both.
    EXPECT_FALSE(cfg.DNS.has_value());
  }
}

// The whitelist mode is used for its catch-all. Unless the DNS rules came first, that catch-all
// would send the remote server's queries direct as well.
TEST(XrayConfigBuilderTest, DNSAddsRulesFirstAndChangesStrategy) {
  BuildOptions o = baseOptions();
  o.DNS = true;
  o.Mode = "whitelist";
  Config c = mustBuild(o);
  auto rules = encodeEach(c.Routing.Rules);
  // Four rules: two for the DNS servers, the private addresses, and the mode's catch-all. The
  // assertion stops the test before the indexing below could run past the end.
  ASSERT_EQ(rules.size(), 4u);
  // The inboundTag here is the tag of a DNS server entry, not of a listening port: the core's own
  // queries enter routing under that tag, which is how domestic and remote lookups are sent
  // different ways.
  EXPECT_EQ(rules[0], R"({"outboundTag":"direct","inboundTag":["dns-direct"],"ruleTag":"dns-direct"})");
  EXPECT_EQ(rules[1], R"({"outboundTag":"proxy","inboundTag":["dns-remote"],"ruleTag":"dns-remote"})");
  EXPECT_EQ(rules[2], R"({"outboundTag":"direct","ip":["geoip:private"],"ruleTag":"lan"})");
  // With this strategy a domain that matched no rule is resolved and the rules are tried again
  // with its addresses, so the IP rules can apply to it.
  EXPECT_EQ(c.Routing.DomainStrategy, "IPIfNonMatch");
}

TEST(XrayConfigBuilderTest, DNSServers) {
  // All but the China list goes to the remote server: the domestic servers
  // list the China domains and are skipped otherwise, the remote one is the
  // only fallback (and first, for a core that would not skip the others).
  const std::string kDomestic1 =
      R"({"address":"223.5.5.5","domains":["geosite:cn"],"expectIPs":["geoip:cn"],"skipFallback":true,"tag":"dns-direct"})";
  // The second domestic server carries no expectIPs, so unlike the first it does not have its
  // answers held to Chinese addresses.
  const std::string kDomestic2 =
      R"({"address":"119.29.29.29","domains":["geosite:cn"],"skipFallback":true,"tag":"dns-direct"})";
  const std::string kRemote = R"({"address":"1.1.1.1","tag":"dns-remote"})";
  struct Case {
    const char* name;
    // Kept optional so that an absent record can be told from a default one; the first two cases
    // show that both give the same servers.
    std::optional<config::DNSEnhanced> enhanced;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"defaults", config::DNSEnhanced{}, {kRemote, kDomestic1, kDomestic2}},
      {"absent record takes the defaults", std::nullopt, {kRemote, kDomestic1, kDomestic2}},
      {"fake dns adds a fourth server",
       make<config::DNSEnhanced>([](auto& e) { e.FakeDNS = true; }),
       {kRemote, kDomestic1, kDomestic2,
        R"({"address":"fakedns","domains":["geosite:geolocation-!cn"],"skipFallback":true})"}},
      {"edns client ip on the remote server",
       make<config::DNSEnhanced>([](auto& e) { e.EDNSClientIP = "203.0.113.7"; }),
       {R"({"address":"1.1.1.1","tag":"dns-remote","clientIp":"203.0.113.7"})", kDomestic1, kDomestic2}},
      {"doh domestic and dot remote (Xray has no DoT: asked over DoH)",
       make<config::DNSEnhanced>([](auto& e) {
         e.DomesticDNS1 = "dns.alidns.com";
         e.DomesticDNS2 = "https://doh.pub/dns-query";
         e.DomesticProto = "doh";
         e.RemoteDNS = "tls://dns.google";
         e.RemoteProto = "dot";
       }),
       {R"({"address":"https://dns.google/dns-query","tag":"dns-remote"})",
        R"({"address":"https://dns.alidns.com/dns-query","domains":["geosite:cn"],"expectIPs":["geoip:cn"],"skipFallback":true,"tag":"dns-direct"})",
        R"({"address":"https://doh.pub/dns-query","domains":["geosite:cn"],"skipFallback":true,"tag":"dns-direct"})"}},
      {"tcp domestic and doq remote with default addresses",
       make<config::DNSEnhanced>([](auto& e) {
         e.DomesticProto = "tcp";
         e.RemoteProto = "doq";
       }),
       {R"({"address":"quic+local://1.1.1.1","tag":"dns-remote"})",
        R"({"address":"tcp://223.5.5.5","domains":["geosite:cn"],"expectIPs":["geoip:cn"],"skipFallback":true,"tag":"dns-direct"})",
        R"({"address":"tcp://119.29.29.29","domains":["geosite:cn"],"skipFallback":true,"tag":"dns-direct"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildOptions o = baseOptions();
    o.DNS = true;
    o.DNSEnhanced = c.enhanced;
    Config cfg = mustBuild(o);
    // Guards the dereference on the next line.
    ASSERT_TRUE(cfg.DNS.has_value());
    EXPECT_EQ(encodeEach(cfg.DNS->Servers), c.want);
  }

  // gfwlist: only the listed domains (the GFW list and the proxy list, shared
  // with the routing rules) go to the remote server; the domestic servers are
  // the fallback for the rest, and first.
  BuildOptions gfw = baseOptions();
  gfw.DNS = true;
  gfw.Mode = "gfwlist";
  // The two lists end up in one server entry, the GFW list first and the proxy list after it, as
  // the expected domains array shows.
  gfw.GFWDomains = {"domain:blocked.example"};
  gfw.ProxyDomains = {"domain:proxy.example"};
  Config g = mustBuild(gfw);
  EXPECT_EQ(encodeEach(g.DNS->Servers),
            (std::vector<std::string>{
                R"({"address":"223.5.5.5","tag":"dns-direct"})", R"({"address":"119.29.29.29","tag":"dns-direct"})",
                R"({"address":"1.1.1.1","domains":["domain:blocked.example","domain:proxy.example"],"skipFallback":true,"tag":"dns-remote"})"}));
  // Compares buffers rather than contents: the server's domain list is made of parts, and the
  // first must share the storage of the list in the options instead of holding a copy.
  EXPECT_EQ(g.DNS->Servers[2].Domains.parts()[0].buffer(), gfw.GFWDomains.buffer());
  // With both lists empty the remote server would have no domains to answer for, so the geosite
  // category takes their place, just as it does in the routing rules of this mode.
  gfw.GFWDomains = {};
  gfw.ProxyDomains = {};
  EXPECT_EQ(json::encode(mustBuild(gfw).DNS->Servers[2]),
            R"({"address":"1.1.1.1","domains":["geosite:geolocation-!cn"],"skipFallback":true,"tag":"dns-remote"})");

  // A fake-DNS server needs a fakedns sniffer on the inbounds.
  BuildOptions fake = baseOptions();
  fake.DNS = true;
  fake.DNSEnhanced = make<config::DNSEnhanced>([](auto& e) { e.FakeDNS = true; });
  // Looping over a member of the returned temporary is valid: the loop's reference binds to that
  // member and keeps the whole Config alive until the loop ends.
  for (const auto& in : mustBuild(fake).Inbounds) {
    EXPECT_EQ(in.Sniffing->DestOverride, (std::vector<std::string>{"http", "tls", "fakedns"})) << in.Tag;
  }

  // Off: no section at all, whatever dns_enhanced holds.
  BuildOptions off = baseOptions();
  off.DNSEnhanced = make<config::DNSEnhanced>([](auto& e) { e.FakeDNS = true; });
  // The DNS flag alone decides. The options hold a fake-DNS setting here, and neither the built
  // structure nor its encoded text may show a dns section.
  EXPECT_FALSE(mustBuild(off).DNS.has_value());
  EXPECT_EQ(json::encode(mustBuild(off)).find("\"dns\""), std::string::npos);
}

// With fail-over nodes the name "proxy" moves from an outbound to a balancer. The main node
// becomes node-0 and the fail-over nodes follow as node-1 and node-2 in the order given.
TEST(XrayConfigBuilderTest, FailoverMembersGetBalancerAndObservatory) {
  BuildOptions o = baseOptions();
  o.Failovers = {trojanNode("2222222222222222", "b1"), vlessNode("3333333333333333", "b2")};
  Config c = mustBuild(o);
  EXPECT_EQ(outboundTags(c), (std::vector<std::string>{"node-0", "node-1", "node-2", "direct", "block"}));
  EXPECT_EQ(c.Outbounds[1].Protocol, "trojan");
  // A selector matches tags by prefix, so "node-" takes in the three nodes and leaves out direct
  // and block. The observatory selects the same set, because leastPing needs its measurements to
  // choose from.
  EXPECT_EQ(json::encode(c.Routing.Balancers),
            R"([{"tag":"proxy","selector":["node-"],"strategy":{"type":"leastPing"}}])");
  ASSERT_TRUE(c.Observatory.has_value());
  EXPECT_EQ(json::encode(*c.Observatory),
            R"({"subjectSelector":["node-"],"probeURL":"https://www.gstatic.com/generate_204",)"
            R"("probeInterval":"5s","enableConcurrency":true})");
  // The extras reach the first outbound, node-0; the others keep their own blocks.
  ASSERT_TRUE(c.Outbounds[0].StreamSettings.has_value());
  // The three outbounds show three outcomes: node-0 gets a block because of the extras, node-1 has
  // one because of its TLS but without sockopt, and node-2, a plain node, has none.
  EXPECT_TRUE(c.Outbounds[0].StreamSettings->Sockopt.has_value());
  EXPECT_FALSE(c.Outbounds[1].StreamSettings->Sockopt.has_value());
  EXPECT_FALSE(c.Outbounds[2].StreamSettings.has_value());
  // A balancer is reached only through balancerTag: "proxy" names no
  // outbound, and such a rule closes the connection. Unmatched traffic
  // would take the first outbound alone: a last rule hands it to the balancer.
  EXPECT_EQ(json::encode(c.Routing.Rules.back()), R"({"balancerTag":"proxy","network":"tcp,udp","ruleTag":"default"})");
  // Adds the two other sources of rules that lead to the proxy, the remote DNS server and the
  // proxy list, to show that these also go through balancerTag.
  BuildOptions dns = o;
  dns.DNS = true;
  dns.ProxyDomains = {"domain:proxy.example"};
  Config d = mustBuild(dns);
  EXPECT_EQ(json::encode(d.Routing.Rules[1]), R"({"balancerTag":"proxy","inboundTag":["dns-remote"],"ruleTag":"dns-remote"})");
  // An outboundTag of "proxy" would name no outbound in this configuration, so the whole list is
  // searched and not just the rules known to lead to the proxy.
  for (const Rule& r : d.Routing.Rules) EXPECT_NE(r.OutboundTag, "proxy") << json::encode(r);
  EXPECT_NE(json::encode(c).find(R"("balancers":[)"), std::string::npos);

  // v2ray 4.34 balances at random and has no observatory; it wants the rule type.
  BuildOptions old = o;
  // The older core changes the encoding of the same options: the strategy and the ruleTag
  // disappear, and each rule starts with "type":"field".
  old.Core = ParseCoreVersion("4.34.0");
  Config v = mustBuild(old);
  EXPECT_EQ(json::encode(v.Routing.Balancers), R"([{"tag":"proxy","selector":["node-"]}])");
  EXPECT_FALSE(v.Observatory.has_value());
  EXPECT_EQ(json::encode(v.Routing.Rules.back()), R"({"type":"field","balancerTag":"proxy","network":"tcp,udp"})");
}

// The node behind every outbound or balancer tag that stands for one, for
// the routing explainer's node_name; direct and block name none.
TEST(XrayConfigBuilderTest, OutboundsNameTheirNodes) {
  using Names = std::map<std::string, std::string, std::less<>>;
  // The expected map is complete, so an extra name fails the test as well as a missing one.
  struct Case {
    const char* name;
    void (*edit)(BuildOptions&);
    Names want;
  };
  const Case cases[] = {
      {"one node", [](BuildOptions&) {}, {{"proxy", "main"}}},
      {"fail-over: the balancer is the main node's, each member under its own tag",
       [](BuildOptions& o) { o.Failovers = {trojanNode("2222222222222222", "b1"), vlessNode("3333333333333333", "b2")}; },
       {{"proxy", "main"}, {"node-0", "main"}, {"node-1", "b1"}, {"node-2", "b2"}}},
      {"fail-over under the health check: proxy is the main node's own outbound",
       [](BuildOptions& o) {
         // Two ports for two nodes, the main one first. With health ports set there is no balancer
         // and no node-0: the main node keeps the tag "proxy".
         o.Failovers = {trojanNode("2222222222222222", "b1")};
         o.HealthPorts = {20001, 20002};
       },
       {{"proxy", "main"}, {"node-1", "b1"}}},
      {"load-balancing group: the group, and its members",
       [](BuildOptions& o) {
         // The group replaces the main node and has no server of its own, so it gets no node-0 and
         // the members start at node-1. BalancingNodes holds only IDs; the node records with the
         // same IDs come in through Failovers.
         o.Primary = node::Node{};
         o.Primary.ID = "9999999999999999";
         o.Primary.Name = "group";
         o.Primary.Protocol = "_balancing";
         o.Primary.BalancingNodes = {"2222222222222222", "3333333333333333"};
         o.Failovers = {trojanNode("2222222222222222", "m1"), vlessNode("3333333333333333", "m2")};
       },
       {{"proxy", "group"}, {"node-1", "m1"}, {"node-2", "m2"}}},
      {"SOCKS instances: one on another node has its own outbound",
       [](BuildOptions& o) {
         // This instance runs on the main node and shares its outbound, so it adds no name. The
         // next one uses a node with another ID and gets an outbound tagged with the instance's
         // own ID.
         o.SocksInstances.push_back(SocksInbound{"aaaaaaaa", o.Primary, {{2100, "socks5", "", std::nullopt}}});
         o.SocksInstances.push_back(
             SocksInbound{"cccccccc", trojanNode("2222222222222222", "other"), {{2300, "socks5", "", std::nullopt}}});
       },
       {{"proxy", "main"}, {"socks-out-cccccccc", "other"}}},
  };
  for (const auto& c : cases) {
    BuildOptions o = baseOptions();
    c.edit(o);
    Config built = mustBuild(o);
    EXPECT_EQ(built.NodeNames, c.want) << c.name;
    // Every named tag is an outbound or the balancer of the file.
    for (const auto& [tag, name] : built.NodeNames) {
      // A name may belong to either kind of target: "proxy" is an outbound with a single node and
      // a balancer in the fail-over and group cases.
      const bool outbound = std::any_of(built.Outbounds.begin(), built.Outbounds.end(),
                                        [&](const Outbound& out) { return out.Tag == tag; });
      const bool balancer = std::any_of(built.Routing.Balancers.begin(), built.Routing.Balancers.end(),
                                        [&](const Balancer& b) { return b.Tag == tag; });
      EXPECT_TRUE(outbound || balancer) << c.name << ": " << tag;
    }
    EXPECT_EQ(EncodeConfig(built).find("\"main\""), std::string::npos) << "the names stay out of the file";
  }
}

// A group balances over its members only. The second case leaves the strategy empty and expects
// leastPing, the same choice as for fail-over.
TEST(XrayConfigBuilderTest, LoadBalancingGroup) {
  struct Case {
    std::string strategy;
    std::string want;
  };
  for (const auto& [strategy, want] : std::vector<Case>{{"roundRobin", "roundRobin"}, {"", "leastPing"}}) {
    SCOPED_TRACE(strategy);
    BuildOptions o = baseOptions();
    o.Primary = node::Node{};
    o.Primary.ID = "9999999999999999";
    o.Primary.Name = "group";
    o.Primary.Protocol = "_balancing";
    // The IDs must match those of the nodes in Failovers below, which supply the members'
    // addresses and credentials.
    o.Primary.BalancingNodes = {"2222222222222222", "3333333333333333"};
    o.Primary.BalancingStrategy = strategy;
    o.Failovers = {trojanNode("2222222222222222", "m1"), vlessNode("3333333333333333", "m2")};
    Config c = mustBuild(o);
    EXPECT_EQ(outboundTags(c), (std::vector<std::string>{"node-1", "node-2", "direct", "block"}));
    ASSERT_EQ(c.Routing.Balancers.size(), 1u);
    // Checked before the dereference that follows; a strategy is expected even when the group
    // names none.
    ASSERT_TRUE(c.Routing.Balancers[0].Strategy.has_value());
    EXPECT_EQ(c.Routing.Balancers[0].Strategy->Type, want);
    // Holds for both strategies: the observatory is present under roundRobin as well as under
    // leastPing.
    EXPECT_TRUE(c.Observatory.has_value());
    // node-1 is the first outbound: it carries the socket block.
    EXPECT_TRUE(c.Outbounds[0].StreamSettings->Sockopt.has_value());
  }
}

// Each part spoils one thing in otherwise good options and checks the exact message, since these
// texts are meant to tell the user which node or setting to change.
TEST(XrayConfigBuilderTest, BuildErrors) {
  BuildOptions badMain = baseOptions();
  badMain.Primary.Protocol = "hysteria2";
  auto r1 = BuildConfig(badMain);
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().message(), "不支持的协议: hysteria2");

  BuildOptions badMember = baseOptions();
  node::Node member = vlessNode("4444444444444444", "香港 2");
  member.Protocol = "tuic";
  // The faulty node is the second of two, so the message has to pick out the right member and not
  // just report that one of them failed.
  badMember.Failovers = {trojanNode("2222222222222222", "ok"), member};
  auto r2 = BuildConfig(badMember);
  ASSERT_FALSE(r2.has_value());
  // The text says "backup node", then the node's name, then "unsupported protocol". The outer
  // error adds the name, and the inner one stays reachable through cause().
  EXPECT_EQ(r2.error().message(), "备用节点 香港 2: 不支持的协议: tuic");
  ASSERT_NE(r2.error().cause(), nullptr);
  EXPECT_EQ(r2.error().cause()->message(), "不支持的协议: tuic");

  // Tuning stored before the settings checked it is refused in the settings' words.
  BuildOptions badExtra = baseOptions();
  // The fragment is enabled but its third field, the length, is empty. The expected message names
  // fragment.length and asks for a positive integer or a range such as 100-200.
  badExtra.XrayExtra = config::XrayExtra{config::FragmentSettings{true, "tlshello", "", "", ""}, std::nullopt, false, 0};
  auto r4 = BuildConfig(badExtra);
  ASSERT_FALSE(r4.has_value());
  EXPECT_EQ(r4.error().message(), "TLS 分片长度（fragment.length）无效：应为正整数或范围，如 100-200");

  // A load-balancing group without members has nothing to route through.
  BuildOptions emptyGroup = baseOptions();
  // With no member IDs the group is not treated as a group, and its internal protocol name is
  // refused like any other unsupported protocol.
  emptyGroup.Primary.Protocol = "_balancing";
  auto r3 = BuildConfig(emptyGroup);
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().message(), "不支持的协议: _balancing");
}

// Shows which extras reach the first outbound and when. Fragment and noise are written under
// finalmask, split into tcp and udp masks, and an extra that is disabled or has no items leaves no
// trace there.
TEST(XrayConfigBuilderTest, ExtrasOnFirstOutbound) {
  const std::string kFragment =
      R"({"type":"fragment","settings":{"delay":"10-20","length":"3-5","maxSplit":"3-6","packets":"tlshello"}})";
  const std::string kNoise = R"({"type":"noise","settings":{"noise":[{"delay":"10-16","rand":"10-20"}],"reset":0}})";
  // Three length ranges are given but one is written: "3-5,6-8,10-20" comes out as "3-5" in the
  // expected text above. The remaining values are the delay and the split limit.
  config::FragmentSettings fragment{true, "tlshello", "3-5,6-8,10-20", "10-20", "3-6"};
  // The item's fields are its kind, its value and its delay. The kind becomes the key in the
  // output, so {"rand", "10-20", "10-16"} is written as "rand":"10-20" with "delay":"10-16".
  config::NoiseSettings noise{true, {{"rand", "10-20", "10-16"}}};
  struct Case {
    const char* name;
    node::Node node;
    std::optional<config::XrayExtra> extra;
    std::optional<std::string> want;  // streamSettings of the first outbound; none when absent
  };
  node::Node plain = vlessNode("1111111111111111", "main");
  node::Node tls = trojanNode("1111111111111111", "main");
  node::Node kcp = vlessNode("1111111111111111", "main");
  // kcp runs over UDP, which makes this the one node in the table where a noise mask has something
  // to act on. The TLS node is given the same noise and must come out with the fragment alone.
  kcp.Network = "kcp";
  const std::vector<Case> cases = {
      {"absent extras leave a plain node alone", plain, std::nullopt, std::nullopt},
      {"plain node gets tcp and an empty socket block", plain, config::XrayExtra{},
       R"({"network":"tcp","sockopt":{}})"},
      {"fragment only", plain, config::XrayExtra{fragment, std::nullopt, false, 0},
       R"({"network":"tcp","finalmask":{"tcp":[)" + kFragment + R"(]},"sockopt":{}})"},
      {"fragment and noise on a tls node", tls, config::XrayExtra{fragment, noise, false, 0},
       R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"trojan.example.net"},)"
       R"("finalmask":{"tcp":[)" +
           kFragment + R"(]},"sockopt":{}})"},
      {"noise only where a UDP mask applies (kcp)", kcp, config::XrayExtra{fragment, noise, false, 0},
       R"({"network":"kcp","security":"none","finalmask":{"tcp":[)" + kFragment + R"(],"udp":[)" + kNoise +
           R"(]},"sockopt":{}})"},
      {"disabled fragment and noise without items add nothing",
       plain,
       config::XrayExtra{config::FragmentSettings{false, "tlshello", "1-2", "", ""},
                         config::NoiseSettings{true, {}}, false, 0},
       R"({"network":"tcp","sockopt":{}})"},
      {"disabled noise with items adds nothing", plain,
       config::XrayExtra{std::nullopt, config::NoiseSettings{false, noise.Items}, false, 0}, R"({"network":"tcp","sockopt":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildOptions o = baseOptions();
    o.Primary = c.node;
    o.XrayExtra = c.extra;
    Config cfg = mustBuild(o);
    // A reference into cfg, which lives until the end of the loop body; front() is the main node
    // because no fail-over nodes are set.
    const auto& ss = cfg.Outbounds.front().StreamSettings;
    if (!c.want) {
      EXPECT_FALSE(ss.has_value());
      // Without stream settings there is nothing further to compare, and the dereference below
      // must not be reached.
      continue;
    }
    ASSERT_TRUE(ss.has_value());
    EXPECT_EQ(json::encode(*ss), *c.want);
    // direct and block never get stream settings.
    EXPECT_FALSE(cfg.Outbounds[1].StreamSettings.has_value());
  }
}

// Covers the settings that act on the inbounds, the log and the policy instead of on the
// outbounds.
TEST(XrayConfigBuilderTest, InboundOptions) {
  BuildOptions o = baseOptions();
  o.SocksListen = "0.0.0.0";
  o.HTTPListen = "::";
  o.LogLevel = "debug";
  o.XrayExtra = make<config::XrayExtra>([](auto& x) {
    // Its effect is an absence: routeOnly, which the baseline configuration carries on both
    // inbounds, is gone from the expected text, so the sniffed name replaces the destination
    // instead of serving routing alone.
    x.SniffingOverrideDest = true;
    // Passed on unchanged, as the 512 in the policy below. It takes effect because the users
    // written into the outbounds are of level 0.
    x.BufferSizeKB = 512;
  });
  Config c = mustBuild(o);
  // Both inbounds sniff; the buffer size is the policy of level 0 (an
  // inbound has no socket block of its own).
  EXPECT_EQ(json::encode(c.Inbounds),
            R"([{"tag":"socks-in","listen":"0.0.0.0","port":10808,"protocol":"socks",)"
            R"("settings":{"auth":"noauth","udp":true},"sniffing":{"enabled":true,"destOverride":["http","tls"]}},)"
            R"({"tag":"http-in","listen":"::","port":10809,"protocol":"http","settings":{},)"
            R"("sniffing":{"enabled":true,"destOverride":["http","tls"]}}])");
  ASSERT_TRUE(c.Policy.has_value());
  EXPECT_EQ(json::encode(*c.Policy), R"({"levels":{"0":{"bufferSize":512}}})");
  // Asked for with the level: the access log; otherwise none.
  EXPECT_EQ(json::encode(c.Log), R"({"loglevel":"debug"})");
  // At "debug" the access key was left out, which leaves the access log on; at "info" it has to be
  // written as "none" to keep that log quiet.
  o.LogLevel = "info";
  EXPECT_EQ(json::encode(mustBuild(o).Log), R"({"access":"none","loglevel":"info"})");

  // Zero means the core's own default applies, so the whole policy section is dropped instead of
  // being written with a zero.
  o.XrayExtra->BufferSizeKB = 0;
  EXPECT_FALSE(mustBuild(o).Policy.has_value());
}

// The big lists pass into the rules without a copy and are left intact in the options.
TEST(XrayConfigBuilderTest, RuleListsAreSharedNotCopied) {
  BuildOptions o = baseOptions();
  o.Mode = "bypass_mainland";
  o.ChnDomains = std::vector<std::string>{"domain:a.cn", "domain:b.cn"};
  o.GFWDomains = {"domain:g.example"};
  Config c = mustBuild(o);
  const Rule* chn = nullptr;
  for (const auto& r : c.Routing.Rules) {
    // Equality is used only to find the rule; the buffer comparison further down is what proves
    // that no copy was made.
    if (r.Domain == o.ChnDomains) chn = &r;
  }
  ASSERT_NE(chn, nullptr);
  EXPECT_EQ(chn->Domain.buffer(), o.ChnDomains.buffer());
  // Building must not move the list out of the options, since the caller may build from them
  // again.
  EXPECT_EQ(o.ChnDomains.size(), 2u);
}


// Transparent mode: the dokodemo-door inbounds TPROXY hands the LAN to, the
// DNS inbounds of hijacked queries routed to the core's DNS, core_mark on
// every outbound, and the SOCKS inbound's rules naming the transparent ones.
TEST(XrayConfigBuilderTest, TransparentInboundsAndMarks) {
  // The first two inbounds are the usual ones and are left out of the expected list, which makes
  // each case state only what transparent mode adds.
  struct Case {
    const char* what;
    void (*edit)(tproxy::Settings&);
    bool v2ray;
    std::vector<std::string> inbounds;  // encoded, after socks-in and http-in
    bool dnsOut;
  };
  // The shared pieces of the expected inbounds. This one stops right after "network": so that each
  // case can supply "tcp,udp" or "tcp" and close the object.
  const std::string tp = R"("protocol":"dokodemo-door","settings":{"followRedirect":true,"network":)";
  const std::string so = R"(,"streamSettings":{"sockopt":{"tproxy":"tproxy"}})";
  const std::string sniff = R"(,"sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}})";
  const std::vector<Case> cases = {
      {"defaults", [](tproxy::Settings&) {}, false,
       {R"({"tag":"tproxy-in","listen":"127.0.0.1","port":12345,)" + tp + R"("tcp,udp"})" + so + sniff,
        R"({"tag":"tproxy-in6","listen":"::1","port":12345,)" + tp + R"("tcp,udp"})" + so + sniff,
        R"({"tag":"tproxy-dns","listen":"127.0.0.1","port":12346,)" + tp + R"("tcp,udp"})" + so + "}",
        R"({"tag":"tproxy-dns6","listen":"::1","port":12346,)" + tp + R"("tcp,udp"})" + so + "}"},
       true},
      {"no UDP, IPv6 direct, no DNS hijack",
       [](tproxy::Settings& t) {
         t.UDP = false;
         t.IPv6 = "direct";
         t.DNSHijack = false;
         t.Port = 7000;
       },
       false, {R"({"tag":"tproxy-in","listen":"127.0.0.1","port":7000,)" + tp + R"("tcp"})" + so + sniff}, false},
      {"v2ray: no QUIC sniffer",
       [](tproxy::Settings& t) {
         t.IPv6 = "block";
         t.DNSHijack = false;
       },
       true,
       {R"({"tag":"tproxy-in","listen":"127.0.0.1","port":12345,)" + tp + R"("tcp,udp"})" + so +
        R"(,"sniffing":{"enabled":true,"destOverride":["http","tls"]}})"},
       false},
  };
  for (const auto& tc : cases) {
    BuildOptions o = baseOptions();
    // Chosen for its final direct catch-all, which the last checks of the loop rely on.
    o.Mode = "gfwlist";
    o.Core = tc.v2ray ? ParseCoreVersion("4.34.0") : CoreVersion{};
    tproxy::Settings t;
    t.Enabled = true;
    // 0x80000001 is 2147483649; read as a signed 32-bit number it is 2147483649 - 4294967296 =
    // -2147483647, the value expected on the outbounds below.
    t.CoreMark = 0x80000001;  // beyond int32: the same bits, as the core's int32 holds them
    // Runs after the common values are set, so a case can override them.
    tc.edit(t);
    o.TProxy = t;
    Config c = mustBuild(o);
    auto ins = encodeEach(c.Inbounds);
    // Must hold before the iterator arithmetic on the next line, which skips the first two
    // inbounds.
    ASSERT_GE(ins.size(), 2u) << tc.what;
    EXPECT_EQ(std::vector<std::string>(ins.begin() + 2, ins.end()), tc.inbounds) << tc.what;
    for (const auto& out : c.Outbounds) {
      // The loop takes in direct, block and dns-out as well as the proxy. The mark lets the
      // firewall tell the core's own packets from those it should capture; an outbound without it
      // could have its traffic sent back into the core.
      ASSERT_TRUE(out.StreamSettings && out.StreamSettings->Sockopt) << tc.what << " " << out.Tag;
      EXPECT_EQ(out.StreamSettings->Sockopt->Mark, int32_t(-2147483647)) << tc.what << " " << out.Tag;
    }
    const auto tags = outboundTags(c);
    const bool hasDNSOut = std::find(tags.begin(), tags.end(), "dns-out") != tags.end();
    EXPECT_EQ(hasDNSOut, tc.dnsOut) << tc.what;
    if (tc.dnsOut) {
      // First, before the lists and the mode could send port 53 elsewhere.
      EXPECT_EQ(c.Routing.Rules.front().OutboundTag, "dns-out") << tc.what;
      EXPECT_EQ(c.Routing.Rules.front().InboundTag, (std::vector<std::string>{"tproxy-dns", "tproxy-dns6"})) << tc.what;
    }
    // The mode's rules apply unchanged: the transparent inbounds meet the same list.
    EXPECT_EQ(c.Routing.Rules.back().OutboundTag, "direct") << tc.what;
    EXPECT_TRUE(c.Routing.Rules.back().InboundTag.empty()) << tc.what;
  }

  // Mode off: nothing of it.
  Config off = mustBuild(baseOptions());
  EXPECT_EQ(off.Inbounds.size(), 2u);
  // The last outbound is block, which has stream settings only when it must carry a mark.
  EXPECT_EQ(off.Outbounds.back().StreamSettings, std::nullopt);
}

// A split rule naming the SOCKS inbound names the transparent ones too, so
// that split routing applies to transparent traffic as to the SOCKS port.
TEST(XrayConfigBuilderTest, TransparentInboundsJoinSocksRules) {
  BuildOptions o = baseOptions();
  shunt::ShuntNode split;
  split.ID = "s";
  split.Name = "split";
  split.DefaultNode = "main";
  // The rule r1 is assigned to the built-in direct target, so it needs no node of its own.
  split.Assignments = {{"r1", {"_direct"}}};
  auto r = std::make_shared<shunt::ShuntRule>();
  r->ID = "r1";
  r->Remarks = "r1";
  // A single name in the rule, which the builder turns into socks-in, tproxy-in and tproxy-in6.
  r->Inbound = {"socks"};
  r->Domains = {"example.org"};
  o.ShuntNode = split;
  o.ShuntRules = {shunt::RulePtr(r)};
  // A stub that answers every lookup with the same node, so the split can be built without a node
  // store.
  o.ResolveShuntNode = [](std::string_view, std::string_view) -> Result<node::Node> { return vlessNode("x", "x"); };
  tproxy::Settings t;
  t.Enabled = true;
  // Hijacked DNS would add a rule with the tproxy-dns tags, and the loop below expects each rule
  // that names inbounds to name exactly the three traffic ones.
  t.DNSHijack = false;
  o.TProxy = t;
  Config c = mustBuild(o);
  bool found = false;
  for (const auto& rule : c.Routing.Rules) {
    if (rule.InboundTag.empty()) continue;
    EXPECT_EQ(rule.InboundTag, (std::vector<std::string>{"socks-in", "tproxy-in", "tproxy-in6"}));
    found = true;
  }
  // Without this the loop would also pass if no rule named an inbound at all.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vostrel::xray

namespace vostrel::xray {
namespace {

// SOCKS instances add their own inbounds, rules and sometimes outbounds. The test covers an
// instance on the main node, one without a node, and one on another node.
TEST(XrayConfigBuilderTest, SocksInstancesComeFirst) {
  BuildOptions o = baseOptions();
  // A proxy list and a direct rule that the instances' traffic also matches.
  o.Mode = "whitelist";
  o.ProxyDomains = {"domain:proxy.example"};
  // The size must not appear in the expected inbounds below, because it belongs to the policy
  // section.
  o.XrayExtra = make<config::XrayExtra>([](auto& x) { x.BufferSizeKB = 64; });
  // The angle brackets in the second password check that it is written as it is, without escaping.
  socks::InboundAuth auth{true, {{"u1", "p1"}, {"u2", "p<2>"}}};
  // On the main node: routed to "proxy". On another node: an outbound of its own.
  o.SocksInstances.push_back(SocksInbound{"aaaaaaaa", o.Primary, {{2100, "socks5", "", auth}, {2101, "http", "0.0.0.0", auth}}});
  // Without a node the instance is left out entirely: no inbound, no outbound and no rule carry
  // its ID. That is why six inbounds are expected below, the usual two and two for each of the
  // other instances.
  o.SocksInstances.push_back(SocksInbound{"bbbbbbbb", std::nullopt, {{2200, "socks5", "", std::nullopt}}});
  o.SocksInstances.push_back(SocksInbound{
      "cccccccc", trojanNode("2222222222222222", "other"),
      {{2300, "socks5", "::", std::nullopt}, {2301, "http", "", socks::InboundAuth{false, {{"x", "y"}}}}}});
  Config c = mustBuild(o);

  auto ins = encodeEach(c.Inbounds);
  ASSERT_EQ(ins.size(), 6u);
  EXPECT_EQ(ins[2], R"({"tag":"inst-aaaaaaaa-0","listen":"127.0.0.1","port":2100,"protocol":"socks",)"
                    R"("settings":{"accounts":[{"pass":"p1","user":"u1"},{"pass":"p<2>","user":"u2"}],"auth":"password","udp":true}})");
  EXPECT_EQ(ins[3], R"({"tag":"inst-aaaaaaaa-1","listen":"0.0.0.0","port":2101,"protocol":"http",)"
                    R"("settings":{"accounts":[{"pass":"p1","user":"u1"},{"pass":"p<2>","user":"u2"}]}})");
  EXPECT_EQ(ins[4], R"({"tag":"inst-cccccccc-0","listen":"::","port":2300,"protocol":"socks",)"
                    R"("settings":{"auth":"noauth","udp":true}})");
  // Authentication is switched off for this port, so the account given with it is ignored and the
  // settings stay empty.
  EXPECT_EQ(ins[5], R"({"tag":"inst-cccccccc-1","listen":"127.0.0.1","port":2301,"protocol":"http","settings":{}})");

  // The instance's outbound goes after block. Put first, it would become the way out for all
  // unmatched traffic.
  EXPECT_EQ(outboundTags(c), (std::vector<std::string>{"proxy", "direct", "block", "socks-out-cccccccc"}));
  ASSERT_GE(c.Routing.Rules.size(), 2u);
  // The first matching rule wins: the instances' own rules come before the
  // lists' and the mode's, which would take their traffic otherwise.
  const auto& rules = c.Routing.Rules;
  EXPECT_EQ(json::encode(rules[0]), R"({"outboundTag":"proxy","inboundTag":["inst-aaaaaaaa-0","inst-aaaaaaaa-1"],"ruleTag":"socks-instance:aaaaaaaa"})");
  EXPECT_EQ(json::encode(rules[1]),
            R"({"outboundTag":"socks-out-cccccccc","inboundTag":["inst-cccccccc-0","inst-cccccccc-1"],"ruleTag":"socks-instance:cccccccc"})");
  EXPECT_EQ(json::encode(rules.back()), R"({"outboundTag":"direct","ip":["0.0.0.0/0","::/0"],"ruleTag":"mode:whitelist"})");

  // A node Xray cannot build stops the whole build, naming the instance.
  node::Node wg = trojanNode("3333333333333333", "wg");
  wg.Protocol = "wireguard";
  // Added to the options that built without error above, so a failure can only come from this
  // instance.
  o.SocksInstances.push_back(SocksInbound{"dddddddd", wg, {{2400, "socks5", "", std::nullopt}}});
  auto bad = BuildConfig(o);
  ASSERT_FALSE(bad.has_value());
  // Only the start is compared: it has to name the instance, while the reason after it is left
  // open.
  EXPECT_TRUE(bad.error().message().starts_with("socks 实例出站 dddddddd: ")) << bad.error().message();
}

// A fail-over start watched by the health check: each node behind a
// loopback SOCKS inbound of its own, their rules before every other one (the
// SOCKS instances' and the DNS servers' included), and "proxy" the main
// node's own outbound rather than a balancer, for the newest release and v2ray.
TEST(XrayConfigBuilderTest, HealthInboundsLeadToEachNodeFirst) {
  // The empty string keeps the default core version; the other selects v2ray, whose rules are
  // encoded differently.
  for (const char* core : {"", "4.34.0"}) {
    SCOPED_TRACE(core);
    BuildOptions o = baseOptions();
    if (*core != 0) o.Core = ParseCoreVersion(core);
    o.Failovers = {trojanNode("2222222222222222", "b1"), vlessNode("3333333333333333", "b2")};
    // One port for each node: the main node first, then the fail-over nodes in order. Port 41000 +
    // i leads to node i.
    o.HealthPorts = {41000, 41001, 41002};
    o.DNS = true;
    o.SocksInstances.push_back(SocksInbound{"aaaaaaaa", o.Primary, {{2100, "socks5", "", std::nullopt}}});
    Config c = mustBuild(o);
    const std::string type = *core != 0 ? R"("type":"field",)" : "";
    // The main node keeps the tag "proxy" in place of node-0, since without a balancer the rules
    // need an outbound of that name.
    EXPECT_EQ(outboundTags(c), (std::vector<std::string>{"proxy", "node-1", "node-2", "direct", "block"}));
    EXPECT_TRUE(c.Routing.Balancers.empty());
    EXPECT_FALSE(c.Observatory.has_value());
    auto ins = encodeEach(c.Inbounds);
    ASSERT_EQ(ins.size(), 6u);
    for (int i = 0; i < 3; ++i) {
      // The health inbounds come last, after the two usual ones and one instance, hence the offset
      // of 3. Doubled braces in the pattern are literal braces for fmt; the single pairs take the
      // index and the port.
      EXPECT_EQ(ins[3 + i], fmt::format(R"({{"tag":"health-{}","listen":"127.0.0.1","port":{},"protocol":"socks",)"
                                        R"("settings":{{"auth":"noauth","udp":false}}}})",
                                        i, 41000 + i));
    }
    const auto& rules = c.Routing.Rules;
    ASSERT_GE(rules.size(), 5u);
    // Each rule names its source, where the release has the key (v2ray has none).
    auto tag = [&](const std::string& t) { return *core != 0 ? std::string() : R"(,"ruleTag":")" + t + "\""; };
    // These must stand ahead of everything else, or a probe meant for one node could be taken by a
    // general rule and measure another path.
    EXPECT_EQ(json::encode(rules[0]), "{" + type + R"("outboundTag":"proxy","inboundTag":["health-0"])" + tag("health-0") + "}");
    EXPECT_EQ(json::encode(rules[1]), "{" + type + R"("outboundTag":"node-1","inboundTag":["health-1"])" + tag("health-1") + "}");
    EXPECT_EQ(json::encode(rules[2]), "{" + type + R"("outboundTag":"node-2","inboundTag":["health-2"])" + tag("health-2") + "}");
    EXPECT_EQ(json::encode(rules[3]),
              "{" + type + R"("outboundTag":"proxy","inboundTag":["inst-aaaaaaaa-0"])" + tag("socks-instance:aaaaaaaa") + "}");
    for (const Rule& r : rules) EXPECT_TRUE(r.BalancerTag.empty()) << json::encode(r);
  }
}

// The semantic check catches a health rule placed after a general one, and
// a health inbound open beyond loopback.
TEST(XrayConfigBuilderTest, HealthRulesOutOfPlaceAreFaults) {
  BuildOptions o = baseOptions();
  o.Failovers = {trojanNode("2222222222222222", "b1")};
  o.HealthPorts = {41000, 41001};
  Config c = mustBuild(o);
  // Moves the first rule, the one for health-0, to the end. The private-address rule names no
  // inbound and now stands before it, so it would take part of the probe traffic.
  std::rotate(c.Routing.Rules.begin(), c.Routing.Rules.begin() + 1, c.Routing.Rules.end());
  // The health inbounds are the last ones, so this opens health-1. Both changes come after
  // mustBuild, which has already accepted the untouched configuration.
  c.Inbounds.back().Listen = "0.0.0.0";
  auto faults = testing::xraySemanticFaults(nlohmann::json::parse(EncodeConfig(c)));
  // Exactly two faults: the correct health rule and inbound must not be reported along with the
  // changed ones. The inbound's fault is listed before the rule's.
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_NE(faults[0].find("a health inbound not on 127.0.0.1"), std::string::npos) << faults[0];
  EXPECT_NE(faults[1].find("health check's rule after a rule that takes its traffic"), std::string::npos) << faults[1];
}

}  // namespace
}  // namespace vostrel::xray
