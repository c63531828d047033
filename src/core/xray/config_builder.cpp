#include "core/xray/config_builder.h"

#include <algorithm>

#include <utility>

#include <fmt/format.h>

#include "core/xray/lists.h"
#include "core/xray/shunt.h"
#include "tproxy/ruleset.h"

namespace vostrel::xray {

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

// Defaults of the DNS servers when dns_enhanced leaves them empty.
constexpr std::string_view kDomesticDNS1 = "223.5.5.5";
constexpr std::string_view kDomesticDNS2 = "119.29.29.29";
constexpr std::string_view kRemoteDNS = "1.1.1.1";
constexpr std::string_view kDefaultDNSProto = "udp";

std::string orDefault(const std::string& v, std::string_view def) { return v.empty() ? std::string(def) : v; }

Rule rule(std::string outbound) {
  Rule r;
  r.OutboundTag = std::move(outbound);
  return r;
}

Rule ipRule(std::string outbound, Strings ips) {
  Rule r = rule(std::move(outbound));
  r.IP = std::move(ips);
  return r;
}

Rule domainRule(std::string outbound, Strings domains) {
  Rule r = rule(std::move(outbound));
  r.Domain = std::move(domains);
  return r;
}

Rule inboundRule(std::string inbound, std::string outbound) {
  Rule r = rule(std::move(outbound));
  r.InboundTag = {std::move(inbound)};
  return r;
}

// Outbounds in order: the main node (or the members of a fail-over start or a
// load-balancing group, tagged node-0, node-1, …), then direct and block.
Result<std::vector<Outbound>> outboundsOf(const BuildOptions& o) {
  std::vector<Outbound> outs;
  outs.reserve(o.Failovers.size() + 3);
  // A group's members are its outbounds; a group without members has nothing
  // to stand for it and is refused like any protocol Xray lacks.
  bool groupOnly = o.Primary.IsBalancing() && !o.Failovers.empty();
  if (!groupOnly) {
    auto main = BuildOutbound(o.Primary, o.Core);
    if (!main) return Fail(std::move(main.error()));
    if (!o.Failovers.empty() && o.HealthPorts.empty()) main->Tag = "node-0";
    outs.push_back(std::move(*main));
  }
  for (size_t i = 0; i < o.Failovers.size(); ++i) {
    const node::Node& member = o.Failovers[i];
    auto out = BuildOutbound(member, o.Core);
    if (!out) return Fail(Error::Wrap(fmt::format("备用节点 {}", member.Name), std::move(out.error())));
    out->Tag = fmt::format("node-{}", i + 1);
    outs.push_back(std::move(*out));
  }
  outs.push_back(Outbound{"direct", "freedom", RawObject{"{}"}, std::nullopt});
  outs.push_back(Outbound{"block", "blackhole", RawObject{"{}"}, std::nullopt});
  return outs;
}

bool fakeDNS(const BuildOptions& o) { return o.DNS && o.DNSEnhanced && o.DNSEnhanced->FakeDNS; }

// The two main inbounds; both sniff, so that protocol rules (tls,
// bittorrent) and domain rules see their traffic too.
std::vector<Inbound> inboundsOf(const BuildOptions& o) {
  bool overrideDest = o.XrayExtra && o.XrayExtra->SniffingOverrideDest;
  Sniffing sniffing{true, {"http", "tls"}, !overrideDest};
  // A fake-DNS server answers with pool addresses that only a fakedns
  // sniffer turns back into names (v2ray 4.34 has no such sniffer).
  if (fakeDNS(o) && !o.Core.v2ray) sniffing.DestOverride.emplace_back("fakedns");
  Inbound socks;
  socks.Tag = "socks-in";
  socks.Listen = orDefault(o.SocksListen, kLoopback);
  socks.Port = o.SocksPort;
  socks.Protocol = "socks";
  socks.Settings.text = json::Obj().set("auth", "noauth").set("udp", true).str();
  socks.Sniffing = sniffing;

  Inbound http;
  http.Tag = "http-in";
  http.Listen = orDefault(o.HTTPListen, kLoopback);
  http.Port = o.HTTPPort;
  http.Protocol = "http";
  http.Settings.text = "{}";
  http.Sniffing = std::move(sniffing);

  std::vector<Inbound> in;
  in.push_back(std::move(socks));
  in.push_back(std::move(http));
  return in;
}

// The DNS section, or none when the configuration carries no DNS of its own.
// Xray asks the servers whose `domains` match first, then every server
// without `skipFallback` in list order. So in "gfwlist" mode the remote
// server lists the GFW (and proxy) domains and is skipped otherwise, the
// domestic ones answering the rest; in every other mode the domestic servers
// list the China domains and are skipped otherwise, the remote one
// answering the rest. The servers that answer the rest come first, so that
// a core without skipFallback still asks them first.
Result<std::optional<DNSConfig>> dnsConfigOf(const BuildOptions& o) {
  if (!o.DNS) return std::nullopt;
  config::DNSEnhanced e = o.DNSEnhanced.value_or(config::DNSEnhanced{});
  std::string domesticProto = orDefault(e.DomesticProto, kDefaultDNSProto);
  std::string remoteProto = orDefault(e.RemoteProto, kDefaultDNSProto);
  const bool listedOnly = o.Mode == "gfwlist";

  DNSServer d1;
  d1.Address = config::DNSProtoOf(orDefault(e.DomesticDNS1, kDomesticDNS1), domesticProto);
  d1.Tag = "dns-direct";
  DNSServer d2;
  d2.Address = config::DNSProtoOf(orDefault(e.DomesticDNS2, kDomesticDNS2), domesticProto);
  d2.Tag = "dns-direct";
  DNSServer remote;
  remote.Address = config::DNSProtoOf(orDefault(e.RemoteDNS, kRemoteDNS), remoteProto);
  remote.Tag = "dns-remote";
  remote.ClientIP = e.EDNSClientIP;

  DNSConfig dns;
  if (listedOnly) {
    // The lists are shared, not copied.
    if (o.GFWDomains.empty()) {
      remote.Domains = {"geosite:geolocation-!cn"};
    } else {
      remote.Domains.append(o.GFWDomains);
    }
    remote.Domains.append(o.ProxyDomains);
    remote.SkipFallback = true;
    dns.Servers.push_back(std::move(d1));
    dns.Servers.push_back(std::move(d2));
    dns.Servers.push_back(std::move(remote));
  } else {
    d1.Domains = {"geosite:cn"};
    d1.ExpectIPs = {"geoip:cn"};
    d1.SkipFallback = true;
    d2.Domains = {"geosite:cn"};
    d2.SkipFallback = true;
    dns.Servers.push_back(std::move(remote));
    dns.Servers.push_back(std::move(d1));
    dns.Servers.push_back(std::move(d2));
  }
  if (e.FakeDNS) {
    if (o.Core.v2ray) return Failf("Fake DNS 需要 Xray（当前 {}）", o.Core.text());
    DNSServer fake;
    fake.Address = "fakedns";
    fake.Domains = {"geosite:geolocation-!cn"};
    fake.SkipFallback = true;
    dns.Servers.push_back(std::move(fake));
  }
  return dns;
}

// The two rules that send the DNS servers' own queries to their exits.
void appendDNSRules(const BuildOptions& o, std::vector<Rule>& rules) {
  if (!o.DNS) return;
  rules.push_back(inboundRule("dns-direct", "direct"));
  rules.push_back(inboundRule("dns-remote", "proxy"));
}

// Routing of the ordinary form: LAN, the user's block lists, (custom rules),
// the user's proxy and direct lists, then what the mode adds. The rule lists
// are shared with the options, never copied.
Routing ordinaryRouting(const BuildOptions& o) {
  Routing routing;
  std::vector<Rule>& rules = routing.Rules;
  rules.reserve(16);
  appendDNSRules(o, rules);

  std::vector<std::string> lan;
  lan.reserve(o.LanIPs.size() + 1);
  lan.emplace_back("geoip:private");
  for (const StringsEntry e : o.LanIPs) lan.push_back(e.str());
  rules.push_back(ipRule("direct", std::move(lan)));

  if (!o.BlockDomains.empty()) rules.push_back(domainRule("block", o.BlockDomains));
  if (!o.BlockIPs.empty()) rules.push_back(ipRule("block", o.BlockIPs));

  // Custom rules, in store order, win over the user's proxy and direct lists.
  for (auto& r : convertCustomRules(o.Custom)) rules.push_back(std::move(r));

  if (!o.ProxyDomains.empty()) rules.push_back(domainRule("proxy", o.ProxyDomains));
  if (!o.ProxyIPs.empty()) rules.push_back(ipRule("proxy", o.ProxyIPs));
  if (!o.DirectDomains.empty()) rules.push_back(domainRule("direct", o.DirectDomains));
  if (!o.DirectIPs.empty()) rules.push_back(ipRule("direct", o.DirectIPs));

  if (o.Mode == "bypass_mainland") {
    if (!o.GFWDomains.empty()) rules.push_back(domainRule("proxy", o.GFWDomains));
    if (!o.ChnDomains.empty()) rules.push_back(domainRule("direct", o.ChnDomains));
    if (!o.ChnIPs.empty()) rules.push_back(ipRule("direct", o.ChnIPs));
    // Without any downloaded list, the geo databases stand in for them.
    if (o.GFWDomains.empty() && o.ChnDomains.empty() && o.ChnIPs.empty()) {
      rules.push_back(domainRule("direct", {"geosite:cn"}));
      rules.push_back(ipRule("direct", {"geoip:cn"}));
    }
  } else if (o.Mode == "whitelist") {
    rules.push_back(ipRule("direct", {"0.0.0.0/0", "::/0"}));
  } else if (o.Mode == "gfwlist") {
    if (!o.GFWDomains.empty()) {
      rules.push_back(domainRule("proxy", o.GFWDomains));
    } else {
      rules.push_back(domainRule("proxy", {"geosite:geolocation-!cn"}));
    }
    rules.push_back(ipRule("direct", {"0.0.0.0/0", "::/0"}));
  }
  // "global" and anything else: unmatched traffic leaves through the first outbound.

  routing.DomainStrategy = o.DNS ? "IPIfNonMatch" : "AsIs";
  return routing;
}

// Routing of the split-routing form: the DNS servers' own rules, then the
// split node's rules; nothing of the routing mode or the rule lists.
Routing shuntRouting(const BuildOptions& o, std::vector<Rule> shuntRules) {
  Routing routing;
  appendDNSRules(o, routing.Rules);
  if (routing.Rules.empty()) {
    routing.Rules = std::move(shuntRules);
  } else {
    routing.Rules.reserve(routing.Rules.size() + shuntRules.size());
    for (auto& r : shuntRules) routing.Rules.push_back(std::move(r));
  }
  routing.DomainStrategy = orDefault(o.ShuntNode->DomainStrategy, "IPOnDemand");
  // Gone (ignored) from 25.12.8, never in v2ray 4.34.
  if (!o.Core.v2ray && !atLeast(o.Core, release::kNoRuleType)) routing.DomainMatcher = o.ShuntNode->DomainMatcher;
  return routing;
}

// The split node's domains reach fixed resolvers: those of direct rules the
// domestic one, all others the remote one. Only where there is a DNS section.
void applyShuntDNS(Config& c, const std::vector<DNSDomainRule>& rules) {
  if (!c.DNS || rules.empty()) return;
  // The rules' lists are shared, not copied: a split node may name a hundred
  // thousand domains.
  StringsChain direct;
  StringsChain other;
  for (const auto& r : rules) (r.Tag == "direct" ? direct : other).append(r.Domains);
  if (!direct.empty()) {
    DNSServer s;
    s.Address = "223.5.5.5";
    s.Domains = std::move(direct);
    s.SkipFallback = true;
    s.Tag = "dns-direct";
    c.DNS->Servers.push_back(std::move(s));
  }
  if (!other.empty()) {
    DNSServer s;
    s.Address = "1.1.1.1";
    s.Domains = std::move(other);
    s.SkipFallback = true;
    s.Tag = "dns-remote";
    c.DNS->Servers.push_back(std::move(s));
  }
}

// The Xray tuning of the settings: the first outbound always carries stream
// settings with a socket block; TLS fragmentation goes first in its
// finalmask (from 26.3.27; before, through a fragmenting freedom outbound it
// dials through), UDP noise only where a UDP mask applies (kcp, hysteria);
// the socket buffer size is the policy of level 0.
Status applyExtra(Config& c, const BuildOptions& o) {
  if (!o.XrayExtra) return {};
  const config::XrayExtra& extra = *o.XrayExtra;
  // Stored before the settings checked it: refused here in the same words.
  if (auto why = config::XrayExtraViolation(extra)) return Fail(Error(std::move(*why)));
  const CoreVersion& v = o.Core;
  bool fragmentOutbound = false;
  if (!c.Outbounds.empty()) {
    Outbound& first = c.Outbounds.front();
    if (!first.StreamSettings) {
      StreamSettings ss;
      ss.Network = "tcp";
      first.StreamSettings = std::move(ss);
    }
    StreamSettings& ss = *first.StreamSettings;
    if (!ss.Sockopt) ss.Sockopt = SocketSettings{};

    if (extra.Fragment && extra.Fragment->Enabled) {
      if (atLeast(v, release::kFinalMask)) {
        if (!ss.FinalMask) ss.FinalMask = FinalMask{};
        auto& tcp = ss.FinalMask->TCP;
        tcp.insert(tcp.begin(), fragmentMaskItem(*extra.Fragment));
      } else if (!v.v2ray) {
        ss.Sockopt->DialerProxy = "fragment";
        fragmentOutbound = true;  // added below: `ss` lives in the outbound list
      } else {
        return Failf("TLS 分片需要 Xray（当前 {}）", v.text());
      }
    }
    const std::string_view net = ss.Network;
    const bool udpMasked = net == "kcp" || net == "mkcp" || net == "hysteria";
    if (extra.Noise && extra.Noise->Enabled && !extra.Noise->Items.empty() && udpMasked) {
      if (!atLeast(v, release::kFinalMask)) return Failf("UDP 噪声需要 Xray 26.3.27 或更高（当前 {}）", v.text());
      if (!ss.FinalMask) ss.FinalMask = FinalMask{};
      auto& udp = ss.FinalMask->UDP;
      udp.insert(udp.begin(), noiseMaskItem(extra.Noise->Items));
    }
  }
  if (fragmentOutbound) {
    c.Outbounds.push_back(Outbound{"fragment", "freedom", legacyFragmentSettings(*extra.Fragment, v), std::nullopt});
  }
  if (extra.BufferSizeKB > 0) c.Policy = Policy{{{"0", PolicyLevel{extra.BufferSizeKB}}}};
  return {};
}

// With fail-over members, "proxy" is a balancer over node-*, watched by the
// observatory. A rule reaches a balancer only through balancerTag (one
// naming no outbound closes the connection from 25.10.15), and unmatched
// traffic would go to the first outbound alone: a last rule hands it to the
// balancer.
void applyBalancer(Config& c, const BuildOptions& o) {
  if (o.Failovers.empty() || !o.HealthPorts.empty()) return;
  std::string strategy = "leastPing";
  if (o.Primary.IsBalancing() && !o.Primary.BalancingStrategy.empty()) strategy = o.Primary.BalancingStrategy;
  // v2ray 4.34 balances at random and has no observatory.
  std::optional<BalancerStrategy> st;
  if (!o.Core.v2ray) st = BalancerStrategy{std::move(strategy)};
  c.Routing.Balancers.push_back(Balancer{"proxy", {"node-"}, std::move(st)});
  if (!o.Core.v2ray) c.Observatory = Observatory{{"node-"}, std::string(kProbeURL), "5s", true};
  for (Rule& r : c.Routing.Rules) {
    if (r.OutboundTag == "proxy") {
      r.OutboundTag.clear();
      r.BalancerTag = "proxy";
    }
  }
  Rule all;
  all.BalancerTag = "proxy";
  all.Network = "tcp,udp";
  c.Routing.Rules.push_back(std::move(all));
}

// Accounts of an instance port, as both inbound kinds take them.
std::string accountsOf(const socks::InboundPort& p) {
  std::string out;
  json::Writer w(out, 0);
  w.beginArray();
  for (const socks::InboundUser& u : p.Auth->Users) {
    w.beginObject();
    w.key("pass");
    w.string(u.Password);
    w.key("user");
    w.string(u.Username);
    w.endObject();
  }
  w.endArray();
  return out;
}

std::string socksInboundSettings(const socks::InboundPort& p) {
  if (!p.authenticated()) return json::Obj().set("auth", "noauth").set("udp", true).str();
  return json::Obj().setRaw("accounts", accountsOf(p)).set("auth", "password").set("udp", true).str();
}

std::string httpInboundSettings(const socks::InboundPort& p) {
  if (!p.authenticated()) return "{}";
  return json::Obj().setRaw("accounts", accountsOf(p)).str();
}

// Each instance's ports become inbounds "inst-<tag>-<i>", routed to the main
// outbound when the instance runs on the main node, else to an outbound of
// its own ("socks-out-<tag>"). Their rules go before every other rule: the
// first match wins, and a proxy list or direct rule would otherwise take
// the instance's traffic.
Status applySocksInstances(Config& c, const BuildOptions& o) {
  std::vector<Rule> first;
  for (const SocksInbound& s : o.SocksInstances) {
    if (!s.Node) continue;
    std::vector<std::string> tags;
    tags.reserve(s.Ports.size());
    for (size_t i = 0; i < s.Ports.size(); ++i) {
      const socks::InboundPort& p = s.Ports[i];
      Inbound in;
      in.Tag = fmt::format("inst-{}-{}", s.Tag, i);
      in.Listen = orDefault(p.Listen, kLoopback);
      in.Port = p.Port;
      if (p.Protocol == "http") {
        in.Protocol = "http";
        in.Settings.text = httpInboundSettings(p);
      } else {
        in.Protocol = "socks";
        in.Settings.text = socksInboundSettings(p);
      }
      tags.push_back(in.Tag);
      c.Inbounds.push_back(std::move(in));
    }
    Rule r;
    r.InboundTag = std::move(tags);
    if (s.Node->ID == o.Primary.ID) {
      r.OutboundTag = "proxy";
    } else {
      auto out = BuildOutbound(*s.Node, o.Core);
      if (!out) return Fail(Error::Wrap("socks 实例出站 " + s.Tag, std::move(out.error())));
      out->Tag = "socks-out-" + s.Tag;
      r.OutboundTag = out->Tag;
      c.Outbounds.push_back(std::move(*out));
    }
    first.push_back(std::move(r));
  }
  if (!first.empty()) {
    auto& rules = c.Routing.Rules;
    rules.insert(rules.begin(), std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
  }
  return {};
}

// The health check's inbounds: "health-<i>" on 127.0.0.1 at HealthPorts[i]
// leads to node i's outbound ("proxy" for the main node). Their rules go
// before every other rule, the SOCKS instances' included, so that no list
// or instance rule takes a check elsewhere.
void applyHealthInbounds(Config& c, const BuildOptions& o) {
  if (o.HealthPorts.empty()) return;
  std::vector<Rule> first;
  first.reserve(o.HealthPorts.size());
  for (size_t i = 0; i < o.HealthPorts.size() && i <= o.Failovers.size(); ++i) {
    Inbound in;
    in.Tag = fmt::format("health-{}", i);
    in.Listen = std::string(kLoopback);
    in.Port = o.HealthPorts[i];
    in.Protocol = "socks";
    in.Settings.text = json::Obj().set("auth", "noauth").set("udp", false).str();
    first.push_back(inboundRule(in.Tag, i == 0 ? "proxy" : fmt::format("node-{}", i)));
    c.Inbounds.push_back(std::move(in));
  }
  auto& rules = c.Routing.Rules;
  rules.insert(rules.begin(), std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
}

// Transparent mode: the inbounds that TPROXY hands the LAN's traffic to
// (127.0.0.1 and, when IPv6 is proxied, ::1 at `port`), the DNS inbounds of
// hijacked queries (at the port above) routed to the core's DNS through a
// `dns` outbound, and core_mark on every outbound. Rules that name the
// SOCKS inbound name the transparent ones too, so that the routing applies
// to transparent traffic exactly as to the SOCKS port.
void applyTransparent(Config& c, const BuildOptions& o) {
  if (!o.TProxy) return;
  const tproxy::Settings& t = *o.TProxy;
  const bool v6 = tproxy::proxiesIPv6(t);
  const std::string network = t.UDP ? "tcp,udp" : "tcp";
  Sniffing sniffing{true, {"http", "tls"}, false};
  if (!o.Core.v2ray) sniffing.DestOverride.emplace_back("quic");  // v2ray 4.34 has no QUIC sniffer
  if (fakeDNS(o) && !o.Core.v2ray) sniffing.DestOverride.emplace_back("fakedns");
  auto transparent = [](std::string_view tag, std::string_view listen, int32_t port, const std::string& net) {
    Inbound in;
    in.Tag = std::string(tag);
    in.Listen = std::string(listen);
    in.Port = port;
    in.Protocol = "dokodemo-door";
    in.Settings.text = json::Obj().set("network", net).set("followRedirect", true).str();
    in.StreamSettings = RawObject{R"({"sockopt":{"tproxy":"tproxy"}})"};
    return in;
  };
  std::vector<std::string> tags{std::string(kTProxyInbound)};
  c.Inbounds.push_back(transparent(kTProxyInbound, kLoopback, t.Port, network));
  c.Inbounds.back().Sniffing = sniffing;
  if (v6) {
    tags.emplace_back(kTProxyInbound6);
    c.Inbounds.push_back(transparent(kTProxyInbound6, "::1", t.Port, network));
    c.Inbounds.back().Sniffing = sniffing;
  }
  if (t.DNSHijack) {
    std::vector<std::string> dnsTags{std::string(kTProxyDNS)};
    c.Inbounds.push_back(transparent(kTProxyDNS, kLoopback, TProxyDNSPort(t), "tcp,udp"));
    if (v6) {
      dnsTags.emplace_back(kTProxyDNS6);
      c.Inbounds.push_back(transparent(kTProxyDNS6, "::1", TProxyDNSPort(t), "tcp,udp"));
    }
    c.Outbounds.push_back(Outbound{"dns-out", "dns", RawObject{"{}"}, std::nullopt});
    Rule r = rule("dns-out");
    r.InboundTag = std::move(dnsTags);
    c.Routing.Rules.insert(c.Routing.Rules.begin(), std::move(r));
  }
  for (Rule& r : c.Routing.Rules) {
    auto& in = r.InboundTag;
    if (std::find(in.begin(), in.end(), "socks-in") != in.end()) in.insert(in.end(), tags.begin(), tags.end());
  }
  MarkOutbounds(c.Outbounds, t.CoreMark);
}

// Where each rule came from, as its `ruleTag`, for the routing explainer
// (and Xray's own log of a match). Custom and split rules bring theirs
// (lists.cpp, shunt.cpp); the rule lists are known by the buffer they share
// with the options. v2ray has no such key: nothing is written for it.
void tagRules(std::vector<Rule>& rules, const BuildOptions& o) {
  if (o.Core.v2ray) {
    for (Rule& r : rules) r.RuleTag.clear();
    return;
  }
  struct Named {
    const Strings* list;
    std::string_view tag;
  };
  const Named lists[] = {{&o.BlockDomains, "list:block_host"}, {&o.BlockIPs, "list:block_ip"},
                         {&o.ProxyDomains, "list:proxy_host"}, {&o.ProxyIPs, "list:proxy_ip"},
                         {&o.DirectDomains, "list:direct_host"}, {&o.DirectIPs, "list:direct_ip"},
                         {&o.GFWDomains, "list:gfwlist"},     {&o.ChnDomains, "list:chnlist"},
                         {&o.ChnIPs, "list:chnroute"}};
  for (Rule& r : rules) {
    if (!r.RuleTag.empty()) continue;
    if (!r.InboundTag.empty()) {
      const std::string& in = r.InboundTag.front();
      if (in.starts_with("inst-") && in.rfind('-') > 5) {
        r.RuleTag = "socks-instance:" + in.substr(5, in.rfind('-') - 5);
      } else {
        r.RuleTag = in;  // "health-<i>", "dns-direct", "dns-remote"
      }
      continue;
    }
    const Strings& entries = r.Domain.empty() ? r.IP : r.Domain;
    if (entries.empty()) {
      r.RuleTag = "default";  // the balancer's or a split node's catch-all
      continue;
    }
    for (const Named& n : lists) {
      if (!n.list->empty() && entries.buffer() == n.list->buffer()) r.RuleTag = n.tag;
    }
    if (!r.RuleTag.empty()) continue;
    const StringsEntry first = *entries.begin();
    if (first == "geoip:private") {
      r.RuleTag = "lan";
    } else if (first == "0.0.0.0/0") {
      r.RuleTag = "mode:" + o.Mode;  // the mode's catch-all
    } else if (entries.size() == 1) {
      r.RuleTag = first.str();  // "geosite:cn", "geoip:cn", "geosite:geolocation-!cn"
    }
  }
}

// Rough size of the encoded configuration, so the output grows only once.
size_t estimateSize(const Config& c) {
  size_t n = 4096 + 1024 * c.Outbounds.size();
  for (const Rule& r : c.Routing.Rules) {
    n += 256;
    // Quotes, comma, newline and the ten blanks of indentation of a list entry.
    for (const auto& s : r.IP) n += s.size() + 16;
    for (const auto& s : r.Domain) n += s.size() + 16;
  }
  if (c.DNS) {
    for (const DNSServer& d : c.DNS->Servers) {
      for (const Strings& part : d.Domains.parts()) {
        for (const auto& s : part) n += s.size() + 16;
      }
    }
  }
  return n;
}

}  // namespace

// The nodes behind the outbounds of outboundsOf: the main node (or group)
// under "proxy", and under its own tag when that differs, the members.
void nameOutbounds(Config& c, const BuildOptions& o) {
  c.NodeNames.emplace("proxy", o.Primary.Name.str());
  for (const Outbound& out : c.Outbounds) {
    if (out.Tag == "node-0") c.NodeNames.emplace(out.Tag, o.Primary.Name.str());
  }
  for (size_t i = 0; i < o.Failovers.size(); ++i) {
    c.NodeNames.emplace(fmt::format("node-{}", i + 1), o.Failovers[i].Name.str());
  }
  for (const SocksInbound& s : o.SocksInstances) {
    if (s.Node && s.Node->ID != o.Primary.ID) c.NodeNames.emplace("socks-out-" + s.Tag, s.Node->Name.str());
  }
}

Result<Config> BuildConfig(const BuildOptions& options) {
  Config c;
  auto outs = outboundsOf(options);
  if (!outs) return Fail(std::move(outs.error()));
  c.Outbounds = std::move(*outs);
  nameOutbounds(c, options);

  // A split node's exits follow direct and block.
  std::optional<BuildShuntResult> shunt;
  if (options.ShuntNode) {
    auto sr = BuildShuntRouting(*options.ShuntNode, options.ShuntRules, "proxy", options.ResolveShuntNode);
    if (!sr) return Fail(Error::Wrap("分流规则生成失败", std::move(sr.error())));
    c.Outbounds.reserve(c.Outbounds.size() + sr->Outbounds.size());
    for (const ShuntOutbound& so : sr->Outbounds) {
      auto out = BuildOutbound(so.Node, options.Core);
      if (!out) return Fail(Error::Wrap("分流出站 " + so.Tag, std::move(out.error())));
      out->Tag = so.Tag;
      c.Outbounds.push_back(std::move(*out));
      c.NodeNames.emplace(so.Tag, so.Node.Name.str());
    }
    shunt = std::move(*sr);
  }

  c.Log.LogLevel = orDefault(options.LogLevel, "warning");
  if (c.Log.LogLevel != "debug") c.Log.Access = "none";
  auto dns = dnsConfigOf(options);
  if (!dns) return Fail(std::move(dns.error()));
  c.DNS = std::move(*dns);
  c.Inbounds = inboundsOf(options);
  c.Routing = shunt ? shuntRouting(options, std::move(shunt->Rules)) : ordinaryRouting(options);
  if (auto st = applyExtra(c, options); !st) return Fail(std::move(st.error()));
  if (shunt) applyShuntDNS(c, shunt->DNSRules);
  // The SOCKS instances' rules go first; then "proxy" becomes the balancer
  // for them too.
  if (auto st = applySocksInstances(c, options); !st) return Fail(std::move(st.error()));
  applyHealthInbounds(c, options);
  applyTransparent(c, options);
  applyBalancer(c, options);
  tagRules(c.Routing.Rules, options);
  finishRules(c.Routing.Rules, options.Core);
  return c;
}

void MarkOutbounds(std::vector<Outbound>& outs, int64_t mark) {
  for (Outbound& out : outs) {
    if (!out.StreamSettings) out.StreamSettings = StreamSettings{};
    if (!out.StreamSettings->Sockopt) out.StreamSettings->Sockopt = SocketSettings{};
    out.StreamSettings->Sockopt->Mark = static_cast<int32_t>(static_cast<uint32_t>(mark));
  }
}

void finishRules(std::vector<Rule>& rules, const CoreVersion& v) {
  if (atLeast(v, release::kNoRuleType)) return;
  for (Rule& r : rules) r.Type = "field";
}

std::string EncodeConfig(const Config& config) {
  std::string out;
  out.reserve(estimateSize(config));
  json::Writer w(out, 2);
  json::write(w, config);
  return out;
}

}  // namespace vostrel::xray
