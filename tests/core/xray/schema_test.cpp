// Every Xray configuration the builders make, for every protocol × transport
// × security × DNS × routing row and for each release form, held against
// the key table of the core (only v2ray 4.34 runs here; Xray itself ignores
// a key it does not know, so a wrong key would pass unseen).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/xray/config_builder.h"
#include "core/xray/realdelay.h"
#include "core/xray/release.h"
#include "server/builders.h"
#include "support/xray_schema.h"

namespace vostrel::xray {
namespace {

// The releases whose forms differ: the newest, before the certificate pin
// changed, before rule `type` went, the oldest Xray sampled, and v2ray.
const std::vector<std::string> kReleases = {"", "26.5.9", "26.1.12", "25.6.8", "1.8.24", "4.34.0"};

// Fills in the details of all transports and securities whatever the row asks for. The builder has
// to pick what applies, and a field leaking into the wrong form is then caught by the key table.
node::Node nodeOf(std::string protocol, std::string network, std::string security) {
  node::Node n;
  n.ID = "1111111111111111";
  // The name is put together before the three strings are moved into the node; after the moves
  // they could no longer be relied on. Failure messages use this name to tell the rows apart.
  n.Name = fmt::format("{}-{}-{}", protocol, network, security);
  n.Protocol = std::move(protocol);
  n.Address = "server.example.net";
  n.Port = 443;
  n.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  n.Password = "pw";
  // An AEAD cipher, so the shadowsocks rows are not refused for their method and the transport and
  // security stay the things under test.
  n.Method = "aes-128-gcm";
  n.Network = std::move(network);
  n.Security = std::move(security);
  n.WSPath = "/path";
  n.WSHost = "cdn.example.com";
  n.GRPCService = "svc";
  n.SNI = "sni.example.com";
  n.Fingerprint = "chrome";
  n.ALPN = "h2,http/1.1";
  n.PublicKey = "pubkey";
  n.ShortID = "ab";
  return n;
}

// A common base for the configuration tests: one primary node, both local ports and DNS on. Tests
// change single fields afterwards, so what is set here is the background of most rows.
BuildOptions optionsFor(node::Node n, const std::string& release) {
  BuildOptions o;
  o.Primary = std::move(n);
  o.SocksPort = 10808;
  o.HTTPPort = 10809;
  o.Mode = "bypass_mainland";
  o.DNS = true;
  o.XrayExtra = config::XrayExtra{};
  o.DNSEnhanced = config::DNSEnhanced{};
  // An empty release gives an unknown version, which counts as the newest, so the first entry of
  // kReleases stands for the current form.
  o.Core = ParseCoreVersion(release);
  return o;
}

// A release without the TLS fingerprint key refuses a node that names one
// (XrayRelease.RefusedAtLoad): the rows that test everything else at such a
// release carry none.
void dropFingerprints(BuildOptions& o) {
  // Releases that know the key keep their fingerprints, so the rows still test the key where it
  // exists. For the others the function must see the finished options: a node added after the call
  // keeps its fingerprint and gets the build refused.
  if (atLeast(o.Core, release::kFingerprint)) return;
  o.Primary.Fingerprint = "";
  for (auto& f : o.Failovers) f.Fingerprint = "";
  for (auto& i : o.SocksInstances) {
    // An instance may come without a node of its own, hence the test before the access.
    if (i.Node) i.Node->Fingerprint = "";
  }
  if (auto resolve = o.ResolveShuntNode) {
    // The wrapper holds a copy of the former resolver. Reaching it through the options instead
    // would make the new function call itself without end, since it takes the old one's place
    // there.
    o.ResolveShuntNode = [resolve](std::string_view id, std::string_view tag) -> Result<node::Node> {
      auto n = resolve(id, tag);
      // Nodes that a split node refers to come into being during the build, so their fingerprint
      // can be cleared only as they are handed out. A failed lookup passes through unchanged.
      if (n) n->Fingerprint = "";
      return n;
    };
  }
}

// A build either conforms, or fails with the release's refusal of the node.
void expectConformsOrRefused(const BuildOptions& o, const std::string& what) {
  auto c = BuildConfig(o);
  // The primary node alone is asked about, so this helper suits options whose other nodes, if they
  // have some, are sure to be taken. The expected words come from refuses() and not from a table,
  // which keeps the rows free of per-release texts.
  auto why = refuses(o.Primary, o.Core);
  if (why) {
    // An ASSERT in a helper leaves the helper and not the test that called it, so one bad row is
    // reported and the loops go on with the next.
    ASSERT_FALSE(c.has_value()) << what;
    EXPECT_EQ(c.error().message(), *why) << what;
    return;
  }
  ASSERT_TRUE(c.has_value()) << what << ": " << c.error().message();
  EXPECT_TRUE(testing::XrayConforms(*c, o.Core)) << what;
}

// Six releases, four protocols, ten transports and four securities make 960 rows; the 240 with tls
// build two variants more, for 1440 builds in all. Combinations a release cannot take are kept in,
// since the refusal itself is then what gets compared.
TEST(XraySchema, EveryProtocolTransportAndSecurityPerRelease) {
  int built = 0;
  for (const std::string& release : kReleases) {
    for (const char* protocol : {"vless", "vmess", "trojan", "shadowsocks"}) {
      for (const char* network : {"", "tcp", "ws", "grpc", "httpupgrade", "xhttp", "splithttp", "kcp", "h2", "quic"}) {
        for (const char* security : {"", "none", "tls", "reality"}) {
          node::Node n = nodeOf(protocol, network, security);
          const std::string what = fmt::format("{} @{}", n.Name.view(), release.empty() ? "newest" : release);
          expectConformsOrRefused(optionsFor(n, release), what);
          // The details a TLS node may carry.
          if (std::string_view(security) == "tls") {
            node::Node pinned = n;
            // 64 hex digits are the 32 bytes of a SHA-256. With the pin present, Insecure alone is
            // no ground for refusal, so newer releases get the pin key checked as well.
            pinned.PinnedCertSHA256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
            pinned.Insecure = true;
            expectConformsOrRefused(optionsFor(pinned, release), what + " pinned");
            node::Node insecure = n;
            insecure.Insecure = true;
            // Without a fingerprint this variant gets past v2ray's refusal of the key, so
            // allowInsecure is checked in that form too. From 26.6.1 on it takes the refusal path
            // instead.
            insecure.Fingerprint = "";
            insecure.ALPN = "";
            expectConformsOrRefused(optionsFor(insecure, release), what + " insecure");
          }
          // Counts the rows, not the builds: the pinned and insecure variants do not add to it.
          // The check after the loops guards against an emptied list letting the test pass without
          // doing anything.
          ++built;
        }
      }
    }
  }
  EXPECT_GT(built, 0);
}

TEST(XraySchema, ModesDNSAndGroupsPerRelease) {
  struct DNSRow {
    const char* name;
    bool on;
    config::DNSEnhanced e;
  };
  // The settings are given by position and six of the seven values are strings, so a reordered
  // struct would still compile and shift them silently. The last value is the Fake DNS switch that
  // the loop asks about.
  const std::vector<DNSRow> dns = {
      {"off", false, {}},
      {"udp", true, {}},
      {"tcp and doq", true, {"", "", "tcp", "quic://dns.example", "doq", "", false}},
      {"doh and dot", true, {"dns.alidns.com", "", "doh", "tls://dns.google", "dot", "203.0.113.7", false}},
      {"fake dns", true, {"", "", "", "", "", "", true}},
  };
  enum Group { kSingle, kFailover, kBalancing };
  for (const std::string& release : kReleases) {
    for (const char* mode : {"global", "bypass_mainland", "gfwlist", "whitelist"}) {
      for (const DNSRow& d : dns) {
        for (Group g : {kSingle, kFailover, kBalancing}) {
          for (const char* strategy : {"", "random", "roundRobin", "leastPing", "leastLoad"}) {
            // A strategy means something only to a balancing group, so the other two groups run
            // once, with the empty one. That makes 1 + 1 + 5 = 7 rows per release, mode and DNS
            // form, 840 in all.
            if (g != kBalancing && *strategy != '\0') continue;
            BuildOptions o = optionsFor(nodeOf("vless", "ws", "tls"), release);
            o.Mode = mode;
            o.DNS = d.on;
            o.DNSEnhanced = d.e;
            // Every list gets one entry, so whichever of them a mode draws on, there is something
            // to write and a malformed rule cannot hide behind an empty list.
            o.LanIPs = {"10.0.0.0/8"};
            o.BlockDomains = {"domain:ads.example"};
            o.ProxyDomains = {"domain:proxy.example"};
            o.ProxyIPs = {"8.8.8.8/32"};
            o.DirectDomains = {"full:direct.example"};
            o.GFWDomains = {"domain:blocked.example"};
            o.ChnDomains = {"domain:example.cn"};
            o.ChnIPs = {"1.0.1.0/24"};
            o.Custom = {routing::Rule{.Kind = "domain", .Action = "proxy", .Entries = {"c.example"}},
                        routing::Rule{.Kind = "ip", .Action = "block", .Entries = {"192.0.2.1"}}};
            if (g == kFailover) o.Failovers = {nodeOf("trojan", "ws", "tls"), nodeOf("shadowsocks", "", "")};
            if (g == kBalancing) {
              // A group has no server of its own: the primary is replaced by a bare node with the
              // _balancing protocol and the strategy, and its members are handed over as
              // failovers.
              o.Primary = node::Node{};
              o.Primary.ID = "9999999999999999";
              o.Primary.Name = "group";
              o.Primary.Protocol = "_balancing";
              o.Primary.BalancingStrategy = strategy;
              o.Failovers = {nodeOf("vmess", "ws", "tls"), nodeOf("vless", "", "reality")};
              // REALITY needs Xray, so for v2ray the last member becomes a plain TLS node. Left as
              // it was, it would be refused and the balancing form of v2ray would stay untested.
              if (ParseCoreVersion(release).v2ray) o.Failovers.back().Security = "tls";
            }
            const std::string what =
                fmt::format("{} dns={} group={}{} @{}", mode, d.name, int(g), strategy, release.empty() ? "newest" : release);
            // Comes after the group branches because they replace the primary and the failovers
            // with nodes that carry a fingerprint again.
            dropFingerprints(o);
            auto c = BuildConfig(o);
            // The one combination here that is expected to fail. The version in the text is fixed,
            // which holds as long as 4.34.0 is the only v2ray entry in kReleases.
            if (d.e.FakeDNS && o.Core.v2ray) {
              ASSERT_FALSE(c.has_value()) << what;
              EXPECT_EQ(c.error().message(), "Fake DNS 需要 Xray（当前 v2ray 4.34.0）");
              continue;
            }
            ASSERT_TRUE(c.has_value()) << what << ": " << c.error().message();
            EXPECT_TRUE(testing::XrayConforms(*c, o.Core)) << what;
          }
        }
      }
    }
  }
}

TEST(XraySchema, ExtrasInstancesAndSplitNodesPerRelease) {
  config::FragmentSettings fragment{true, "tlshello", "3-5,6-8", "10-20", "3-6"};
  // One noise entry of each of the three types used here, each with its own form of value: a range
  // of lengths, a list of numbers and hex digits.
  config::NoiseSettings noise{true, {{"rand", "10-20", "10-16"}, {"array", "1,2,3", ""}, {"hex", "0a0b", "5"}}};
  socks::InboundAuth auth{true, {{"u", "p"}}};
  for (const std::string& release : kReleases) {
    const CoreVersion v = ParseCoreVersion(release);
    // The two transports separate the extras: the noise makes older Xray releases fail over kcp
    // but not over tcp, while fragmentation already stops v2ray over both.
    for (const char* network : {"tcp", "kcp"}) {
      BuildOptions o = optionsFor(nodeOf("vless", network, ""), release);
      o.XrayExtra = config::XrayExtra{fragment, noise, true, 256};
      // The first instance shares the primary node and listens twice, as socks5 and as http with a
      // login. The second has its own node, an IPv6 address and no login.
      o.SocksInstances = {SocksInbound{"aaaaaaaa", o.Primary, {{2100, "socks5", "", auth}, {2101, "http", "", auth}}},
                          SocksInbound{"bbbbbbbb", nodeOf("trojan", "ws", "tls"), {{2200, "socks5", "::", std::nullopt}}}};
      o.Failovers = {nodeOf("vmess", "ws", "tls")};
      const std::string what = fmt::format("{} @{}", network, release.empty() ? "newest" : release);
      dropFingerprints(o);
      auto c = BuildConfig(o);
      // Fragmentation needs Xray; noise where it applies needs finalmask.
      if (v.v2ray) {
        // Over kcp v2ray lacks both extras, yet the expected text is that of fragmentation, so the
        // builder must report this one first. The branch stands ahead of the noise check for the
        // same reason.
        ASSERT_FALSE(c.has_value()) << what;
        EXPECT_EQ(c.error().message(), "TLS 分片需要 Xray（当前 v2ray 4.34.0）");
        continue;
      }
      // With the bound at 26.3.27, as the message says, 26.1.12, 25.6.8 and 1.8.24 end here, while
      // 26.5.9 and the newest go on to be checked in full.
      if (std::string_view(network) == "kcp" && !atLeast(v, release::kFinalMask)) {
        ASSERT_FALSE(c.has_value()) << what;
        EXPECT_EQ(c.error().message(), fmt::format("UDP 噪声需要 Xray 26.3.27 或更高（当前 {}）", v.text()));
        continue;
      }
      ASSERT_TRUE(c.has_value()) << what << ": " << c.error().message();
      EXPECT_TRUE(testing::XrayConforms(*c, v)) << what;
    }

    // A split node with exits of every kind, DNS on.
    BuildOptions s = optionsFor(nodeOf("vless", "", "tls"), release);
    shunt::ShuntNode split;
    split.ID = "s";
    split.Name = "split";
    split.DomainStrategy = "IPIfNonMatch";
    split.DomainMatcher = "hybrid";
    split.DefaultNode = "main";
    // The default exit and r1 name nodes and go through the resolver, r2 and r3 use the built-in
    // exits, so one configuration holds all these kinds.
    split.Assignments = {{"r1", {"other"}}, {"r2", {"_direct"}}, {"r3", {"_blackhole"}}};
    auto rule = [](std::string id, std::vector<std::string> domains, std::vector<std::string> ips) {
      auto r = std::make_shared<shunt::ShuntRule>();
      r->ID = std::move(id);
      // Copied from the rule, not from the parameter, which has already been moved away.
      r->Remarks = r->ID;
      r->Network = "tcp";
      r->Protocol = {"tls"};
      r->Inbound = {"socks"};
      r->Port = "443";
      r->Domains = std::move(domains);
      r->IPs = std::move(ips);
      return shunt::RulePtr(r);
    };
    s.ShuntNode = split;
    // r1 has domains and addresses, r2 domains alone and r3 addresses alone, so the rule forms for
    // both kinds of condition are held against the table.
    s.ShuntRules = {rule("r1", {"geosite:netflix"}, {"203.0.113.0/24"}), rule("r2", {"cn.example"}, {}),
                    rule("r3", {}, {"198.51.100.1"})};
    s.ResolveShuntNode = [](std::string_view id, std::string_view) -> Result<node::Node> {
      // Two different securities come back: "other" gets tls, and any other id, such as the
      // default exit "main", gets none. The lookup does not fail, so a failed build points at the
      // configuration itself.
      return nodeOf("trojan", "ws", std::string(id == "other" ? "tls" : "none"));
    };
    // Must follow the assignment of the resolver, which it wraps. For v2ray the tls node behind
    // "other" would otherwise arrive with a fingerprint and stop the build.
    dropFingerprints(s);
    auto c = BuildConfig(s);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_TRUE(testing::XrayConforms(*c, v)) << "split @" << release;
  }
}

// The real latency test's temporary core and the server instances' files.
TEST(XraySchema, LatencyAndServerConfigurations) {
  std::vector<node::Node> nodes;
  for (const char* protocol : {"vless", "vmess", "trojan", "shadowsocks", "hysteria2"}) {
    for (const char* network : {"", "ws", "grpc", "h2", "xhttp"}) {
      nodes.push_back(nodeOf(protocol, network, "tls"));
      // The same without a fingerprint, which v2ray takes.
      nodes.push_back(nodes.back());
      nodes.back().Fingerprint = "";
    }
  }
  // The pointers are taken after the list is complete; a later push_back could move the nodes and
  // leave them dangling.
  std::vector<const node::Node*> ptrs;
  std::vector<int> ports;
  for (const auto& n : nodes) {
    ptrs.push_back(&n);
    // Ports run from 20000 in step with the nodes, so node 7 gets 20007 and the two lists keep the
    // same length and order.
    ports.push_back(20000 + static_cast<int>(ports.size()));
  }
  for (const std::string& release : kReleases) {
    const CoreVersion v = ParseCoreVersion(release);
    LatencyConfig lc = BuildLatencyConfig(ptrs, ports, v);
    EXPECT_TRUE(testing::XrayConforms(lc.config, v)) << release;
    // A refused node reports its reason and has no inbound; the others run.
    for (size_t i = 0; i < nodes.size(); ++i) {
      // The reasons are matched to the nodes by index. hysteria2 is left out of the text
      // comparison, but its nodes still take part in the build, so they must not spoil the
      // configuration for the others.
      if (auto why = refuses(nodes[i], v); why && nodes[i].Protocol != "hysteria2") {
        EXPECT_EQ(lc.unsupported[i], *why) << nodes[i].Name.view() << " @" << release;
      }
    }
    EXPECT_FALSE(lc.config.Inbounds.empty()) << release;
  }

  for (const char* protocol : {"vless", "vmess", "trojan", "shadowsocks"}) {
    server::Instance in;
    in.ID = "0123456789abcdef";
    in.Core = "xray";
    in.Protocol = protocol;
    in.Port = 8443;
    // One user with both a password and a UUID serves all four protocols, whichever of the two a
    // protocol logs in with.
    in.Users = {{"u", "p", "a3482e88-686a-4a58-8126-99c9df64b7bf"}};
    auto cfg = server::BuildXrayServerConfig(in, "/data/server/0123456789abcdef");
    ASSERT_TRUE(cfg.has_value()) << protocol;
    EXPECT_TRUE(testing::XrayConformsText(json::encode(*cfg))) << protocol;
  }
}

// The file the builder wrote before these fixes, held against the table:
// each finding is caught, naming its member.
TEST(XraySchema, CatchesTheFaultsOfTheOldForm) {
  const char* old = R"({
    "log": {"loglevel": "warning"},
    "dns": {"servers": [
      {"address": "223.5.5.5", "domains": ["geosite:cn"], "expectIPs": ["geoip:cn"], "tag": "dns-direct"},
      {"address": "quic://1.1.1.1", "skipFallback": true, "tag": "dns-remote"}]},
    "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": 10808, "protocol": "socks",
                  "settings": {"auth": "noauth", "udp": true}, "sockopt": {"bufferSize": 512}}],
    "outbounds": [
      {"tag": "node-0", "protocol": "vmess", "settings": {"vnext": [{"address": "a", "port": 1,
        "users": [{"id": "u", "security": "auto", "level": 0, "alterId": 0}]}]},
       "streamSettings": {"network": "ws", "security": "tls",
         "tlsSettings": {"serverName": "s", "allowInsecure": false, "pinnedPeerCertificateChainSha256": ["x"]},
         "wsSettings": {"path": "/", "headers": {"Host": "h"}}}},
      {"tag": "node-1", "protocol": "shadowsocks", "settings": {"servers": [{"address": "b", "port": 2,
        "method": "aes-256-cfb", "password": "p", "uot": true}]}, "streamSettings": {"network": "h2"}},
      {"tag": "direct", "protocol": "freedom", "settings": {}}],
    "routing": {"domainStrategy": "IPIfNonMatch", "domainMatcher": "hybrid",
      "rules": [{"type": "field", "outboundTag": "proxy", "inboundTag": ["dns-remote"]}],
      "balancers": [{"tag": "proxy", "selector": ["node-"], "strategy": {"type": "leastPing"}}]},
    "observatory": {"subjectSelector": ["node-"], "probeUrl": "https://x/", "probeInterval": "5s"}})";
  auto doc = nlohmann::json::parse(old);
  // Two passes are joined: the key table finds unknown keys and bad values one by one, the
  // semantic pass finds what shows only across members. One example is the rule sending to "proxy"
  // while the outbounds are node-0, node-1 and direct and "proxy" is a balancer.
  std::vector<std::string> faults = testing::schema::check(testing::xrayTable(), doc);
  for (auto& f : testing::xraySemanticFaults(doc)) faults.push_back(std::move(f));
  // Each entry is the start of a message: the path with indexes from 0, then the kind of fault. No
  // version is passed above, and the texts show that 26.7.28 is the release then judged against.
  const std::vector<std::string> want = {
      "$.dns.servers[1].address: \"quic://1.1.1.1\" is not of the form",
      "$.inbounds[0].sockopt: unknown key (Inbound)",
      "$.outbounds[0].settings.vnext[0].users[0].alterId: unknown key (VMessUser)",
      "$.outbounds[0].streamSettings.tlsSettings.pinnedPeerCertificateChainSha256: not a key of release 26.7.28",
      "$.outbounds[0].streamSettings.wsSettings.headers.Host: not a key of release 26.7.28",
      "$.outbounds[1].settings.servers[0].method: value \"aes-256-cfb\" is not one of",
      "$.outbounds[1].settings.servers[0].uot: not a key of release 26.7.28",
      "$.outbounds[1].streamSettings.network: value \"h2\" is not taken by release 26.7.28",
      "$.routing.domainMatcher: not a key of release 26.7.28",
      "$.routing.rules[0].type: not a key of release 26.7.28",
      "$.observatory.probeUrl: unknown key (ObservatoryConfig)",
      "$.routing.rules[0].outboundTag: \"proxy\" names no outbound (a balancer: use balancerTag)",
      "$.dns.servers[1]: skipFallback without domains: never asked",
      "$.log: access log on",
  };
  // Missing findings fail the test, extra ones do not, so a stricter table needs no change here.
  // All faults are printed on failure to show how the wording differs.
  for (const auto& w : want) {
    bool found = false;
    for (const auto& f : faults) found = found || f.starts_with(w);
    EXPECT_TRUE(found) << "not caught: " << w << "\nfaults:\n" << ::testing::PrintToString(faults);
  }
}

}  // namespace
}  // namespace vostrel::xray
