#include "core/xray/config_builder.h"

#include <utility>

#include <fmt/format.h>

#include "core/xray/lists.h"
#include "core/xray/shunt.h"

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
    auto main = BuildOutbound(o.Primary);
    if (!main) return Fail(std::move(main.error()));
    if (!o.Failovers.empty()) main->Tag = "node-0";
    outs.push_back(std::move(*main));
  }
  for (size_t i = 0; i < o.Failovers.size(); ++i) {
    const node::Node& member = o.Failovers[i];
    auto out = BuildOutbound(member);
    if (!out) return Fail(Error::Wrap(fmt::format("备用节点 {}", member.Name), std::move(out.error())));
    out->Tag = fmt::format("node-{}", i + 1);
    outs.push_back(std::move(*out));
  }
  outs.push_back(Outbound{"direct", "freedom", RawObject{"{}"}, std::nullopt});
  outs.push_back(Outbound{"block", "blackhole", RawObject{"{}"}, std::nullopt});
  return outs;
}

// The two main inbounds.
std::vector<Inbound> inboundsOf(const BuildOptions& o) {
  bool overrideDest = o.XrayExtra && o.XrayExtra->SniffingOverrideDest;
  Inbound socks;
  socks.Tag = "socks-in";
  socks.Listen = orDefault(o.SocksListen, kLoopback);
  socks.Port = o.SocksPort;
  socks.Protocol = "socks";
  socks.Settings.text = json::Obj().set("auth", "noauth").set("udp", true).str();
  socks.Sniffing = Sniffing{true, {"http", "tls"}, !overrideDest};

  Inbound http;
  http.Tag = "http-in";
  http.Listen = orDefault(o.HTTPListen, kLoopback);
  http.Port = o.HTTPPort;
  http.Protocol = "http";
  http.Settings.text = "{}";

  std::vector<Inbound> in;
  in.push_back(std::move(socks));
  in.push_back(std::move(http));
  return in;
}

// The DNS section, or none when the configuration carries no DNS of its own.
std::optional<DNSConfig> dnsConfigOf(const BuildOptions& o) {
  if (!o.DNS) return std::nullopt;
  config::DNSEnhanced e = o.DNSEnhanced.value_or(config::DNSEnhanced{});
  std::string domesticProto = orDefault(e.DomesticProto, kDefaultDNSProto);
  std::string remoteProto = orDefault(e.RemoteProto, kDefaultDNSProto);

  DNSConfig dns;
  DNSServer d1;
  d1.Address = config::DNSProtoOf(orDefault(e.DomesticDNS1, kDomesticDNS1), domesticProto);
  d1.Domains = {"geosite:cn"};
  d1.ExpectIPs = {"geoip:cn"};
  d1.Tag = "dns-direct";
  dns.Servers.push_back(std::move(d1));

  DNSServer d2;
  d2.Address = config::DNSProtoOf(orDefault(e.DomesticDNS2, kDomesticDNS2), domesticProto);
  d2.Domains = {"geosite:cn"};
  d2.Tag = "dns-direct";
  dns.Servers.push_back(std::move(d2));

  DNSServer remote;
  remote.Address = config::DNSProtoOf(orDefault(e.RemoteDNS, kRemoteDNS), remoteProto);
  remote.SkipFallback = true;
  remote.Tag = "dns-remote";
  remote.ClientIP = e.EDNSClientIP;
  dns.Servers.push_back(std::move(remote));

  if (e.FakeDNS) {
    DNSServer fake;
    fake.Address = "fakedns";
    fake.Domains = {"geosite:geolocation-!cn"};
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
  routing.DomainMatcher = o.ShuntNode->DomainMatcher;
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
    s.Tag = "dns-direct";
    c.DNS->Servers.push_back(std::move(s));
  }
  if (!other.empty()) {
    DNSServer s;
    s.Address = "1.1.1.1";
    s.Domains = std::move(other);
    s.Tag = "dns-remote";
    c.DNS->Servers.push_back(std::move(s));
  }
}

// The Xray tuning of the settings: the first outbound always carries stream
// settings with a socket block, fragmentation and noise go first in its
// finalmask, and the main inbounds get the socket buffer size.
void applyExtra(Config& c, const BuildOptions& o) {
  if (!o.XrayExtra) return;
  const config::XrayExtra& extra = *o.XrayExtra;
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
      if (!ss.FinalMask) ss.FinalMask = FinalMask{};
      auto& tcp = ss.FinalMask->TCP;
      tcp.insert(tcp.begin(), fragmentMaskItem(*extra.Fragment));
    }
    if (extra.Noise && extra.Noise->Enabled && !extra.Noise->Items.empty()) {
      if (!ss.FinalMask) ss.FinalMask = FinalMask{};
      auto& udp = ss.FinalMask->UDP;
      udp.insert(udp.begin(), noiseMaskItem(extra.Noise->Items));
    }
  }
  // Only the inbounds present now (the two main ones) get the buffer size.
  if (extra.BufferSizeKB > 0) {
    for (Inbound& in : c.Inbounds) in.Sockopt = Sockopt{extra.BufferSizeKB};
  }
}

// With fail-over members, "proxy" is a balancer over node-*, watched by the observatory.
void applyBalancer(Config& c, const BuildOptions& o) {
  if (o.Failovers.empty()) return;
  std::string strategy = "leastPing";
  if (o.Primary.IsBalancing() && !o.Primary.BalancingStrategy.empty()) strategy = o.Primary.BalancingStrategy;
  c.Routing.Balancers.push_back(Balancer{"proxy", {"node-"}, BalancerStrategy{std::move(strategy)}});
  c.Observatory = Observatory{{"node-"}, std::string(kProbeURL), "5s", true};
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
// its own ("socks-out-<tag>"); the rules go after every other rule.
Status applySocksInstances(Config& c, const BuildOptions& o) {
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
      auto out = BuildOutbound(*s.Node);
      if (!out) return Fail(Error::Wrap("socks 实例出站 " + s.Tag, std::move(out.error())));
      out->Tag = "socks-out-" + s.Tag;
      r.OutboundTag = out->Tag;
      c.Outbounds.push_back(std::move(*out));
    }
    c.Routing.Rules.push_back(std::move(r));
  }
  return {};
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

Result<Config> BuildConfig(const BuildOptions& options) {
  Config c;
  auto outs = outboundsOf(options);
  if (!outs) return Fail(std::move(outs.error()));
  c.Outbounds = std::move(*outs);

  // A split node's exits follow direct and block.
  std::optional<BuildShuntResult> shunt;
  if (options.ShuntNode) {
    auto sr = BuildShuntRouting(*options.ShuntNode, options.ShuntRules, "proxy", options.ResolveShuntNode);
    if (!sr) return Fail(Error::Wrap("分流规则生成失败", std::move(sr.error())));
    c.Outbounds.reserve(c.Outbounds.size() + sr->Outbounds.size());
    for (const ShuntOutbound& so : sr->Outbounds) {
      auto out = BuildOutbound(so.Node);
      if (!out) return Fail(Error::Wrap("分流出站 " + so.Tag, std::move(out.error())));
      out->Tag = so.Tag;
      c.Outbounds.push_back(std::move(*out));
    }
    shunt = std::move(*sr);
  }

  c.Log.LogLevel = orDefault(options.LogLevel, "warning");
  c.DNS = dnsConfigOf(options);
  c.Inbounds = inboundsOf(options);
  c.Routing = shunt ? shuntRouting(options, std::move(shunt->Rules)) : ordinaryRouting(options);
  applyExtra(c, options);
  if (shunt) applyShuntDNS(c, shunt->DNSRules);
  applyBalancer(c, options);
  // The SOCKS instances' inbounds, outbounds and rules come last, after every
  // other rule and after the buffer sizes were given out.
  if (auto st = applySocksInstances(c, options); !st) return Fail(std::move(st.error()));
  return c;
}

std::string EncodeConfig(const Config& config) {
  std::string out;
  out.reserve(estimateSize(config));
  json::Writer w(out, 2);
  json::write(w, config);
  return out;
}

}  // namespace vostrel::xray
