#include "tproxy/ruleset.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/net/intervals.h"

namespace vostrel::tproxy {

namespace {

using Out = std::back_insert_iterator<std::string>;

void set(Out o, std::string_view name, std::string_view type, bool interval, const std::vector<std::string>& elems) {
  fmt::format_to(o, "\tset {} {{\n\t\ttype {}\n", name, type);
  if (interval) fmt::format_to(o, "\t\tflags interval\n");
  if (!elems.empty()) {
    fmt::format_to(o, "\t\telements = {{\n");
    for (size_t i = 0; i < elems.size(); ++i) {
      fmt::format_to(o, "\t\t\t{}{}\n", elems[i], i + 1 < elems.size() ? "," : "");
    }
    fmt::format_to(o, "\t\t}}\n");
  }
  fmt::format_to(o, "\t}}\n");
}

std::vector<std::string> macs(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    if (auto m = parseMAC(e)) out.push_back(*m);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

struct Clients {
  std::vector<std::string> v4, v6, mac;
  bool empty() const { return v4.empty() && v6.empty() && mac.empty(); }
};

Clients clients(const std::vector<std::string>& list) {
  net::IntervalSet ips;
  ips.addAll(list);
  return {ips.elements(false), ips.elements(true), macs(list)};
}

void clientSets(Out o, std::string_view name, const Clients& c) {
  if (!c.v4.empty()) set(o, fmt::format("{}4", name), "ipv4_addr", true, c.v4);
  if (!c.v6.empty()) set(o, fmt::format("{}6", name), "ipv6_addr", true, c.v6);
  if (!c.mac.empty()) set(o, fmt::format("{}_mac", name), "ether_addr", false, c.mac);
}

// Rules that send a packet of chosen clients on (`verdict`).
void clientRules(Out o, std::string_view name, const Clients& c, std::string_view verdict) {
  if (!c.v4.empty()) fmt::format_to(o, "\t\tip saddr @{}4 {}\n", name, verdict);
  if (!c.v6.empty()) fmt::format_to(o, "\t\tip6 saddr @{}6 {}\n", name, verdict);
  if (!c.mac.empty()) fmt::format_to(o, "\t\tether saddr @{}_mac {}\n", name, verdict);
}

std::string portList(const Settings& s) {
  std::string out;
  for (const auto& p : s.Ports) {
    auto r = parsePortRange(p);
    if (!r) continue;
    if (!out.empty()) out += ", ";
    out += r->first == r->last ? std::to_string(r->first) : fmt::format("{}-{}", r->first, r->last);
  }
  return out;
}

// A dynamic set of LAN source addresses with a counter each. Bounded: a
// client silent for a day leaves it, and once it is full a new client goes
// uncounted (its traffic is proxied all the same; the update that fails is a
// rule of its own).
void clientTotals(Out o, std::string_view name, std::string_view type) {
  fmt::format_to(o, "\tset {} {{\n\t\ttype {}\n\t\tsize {}\n\t\tflags dynamic,timeout\n\t\ttimeout 1d\n\t}}\n", name, type,
                 kClientSetSize);
}

constexpr std::string_view kBypassSets[] = {"reserved", "servers", "direct", "china"};

// The IPv6 mode: what is not proxied leaves here (direct, or dropped apart
// from the reserved ranges, where neighbour discovery and the router live).
void ipv6Mode(Out o, const Settings& s) {
  if (s.IPv6 == "direct") fmt::format_to(o, "\t\tmeta nfproto ipv6 counter return comment \"bypass6\"\n");
  if (s.IPv6 == "block") {
    fmt::format_to(o, "\t\tip6 daddr @reserved6 counter return comment \"bypass6\"\n");
    fmt::format_to(o, "\t\tmeta nfproto ipv6 counter drop comment \"block6\"\n");
  }
}

// Destinations that never go to the core, then the ports.
void bypass(Out o, const Settings& s) {
  for (auto name : kBypassSets) {
    fmt::format_to(o, "\t\tip daddr @{}4 counter return comment \"bypass4\"\n", name);
    if (proxiesIPv6(s)) fmt::format_to(o, "\t\tip6 daddr @{}6 counter return comment \"bypass6\"\n", name);
  }
  if (s.Ports.empty()) return;
  const std::string ports = portList(s);
  fmt::format_to(o, "\t\tmeta nfproto ipv4 meta l4proto {{ tcp, udp }} th dport != {{ {} }} counter return comment \"bypass4\"\n",
                 ports);
  if (proxiesIPv6(s)) {
    fmt::format_to(o,
                   "\t\tmeta nfproto ipv6 meta l4proto {{ tcp, udp }} th dport != {{ {} }} counter return comment \"bypass6\"\n",
                   ports);
  }
}

// TPROXY first: without a transparent socket on the port (the core died,
// or the program with it, before the table could go) the rule ends there,
// unmarked and not accepted, so the packet goes on direct instead of into
// a port nothing serves.
void tproxyRule(Out o, const Settings& s, bool v6, std::string_view proto, int port, std::string_view what) {
  fmt::format_to(o, "\t\tmeta nfproto {} meta l4proto {} tproxy {} to {}:{} counter meta mark set 0x{:08x} accept comment \"{}{}\"\n",
                 v6 ? "ipv6" : "ipv4", proto, v6 ? "ip6" : "ip", v6 ? "[::1]" : "127.0.0.1", port, s.Mark, what,
                 v6 ? 6 : 4);
}

}  // namespace

const std::vector<std::string>& reservedRanges() {
  static const std::vector<std::string> r = {
      "0.0.0.0/8",      "10.0.0.0/8",    "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
      "192.0.0.0/24",   "192.168.0.0/16", "224.0.0.0/4",  "240.0.0.0/4",
      // Unspecified and loopback, IPv4-mapped, discard-only, unique local in
      // use (fd00::/8; the cores' fake-DNS pool is in fc00::/8), link-local,
      // multicast.
      "::/127",         "::ffff:0:0/96", "100::/64",      "fd00::/8",    "fe80::/10",      "ff00::/8",
  };
  return r;
}

std::string removalRuleset() { return fmt::format("table inet {0}\ndelete table inet {0}\n", kTableName); }

std::string buildRuleset(const Settings& s, const Inputs& in) {
  std::string text;
  text.reserve(4096 + 24 * (in.china.size() + in.directIPs.size() + in.servers.size()));
  Out o(text);
  const bool v6 = proxiesIPv6(s);
  const int dnsPort = in.dnsPort > 0 ? in.dnsPort : s.Port;

  fmt::format_to(o, "table inet {0}\ndelete table inet {0}\ntable inet {0} {{\n", kTableName);

  const std::vector<std::string>* lists[] = {&reservedRanges(), &in.servers, &in.directIPs, &in.china};
  for (size_t i = 0; i < std::size(kBypassSets); ++i) {
    net::IntervalSet ips;
    ips.addAll(*lists[i]);
    set(o, fmt::format("{}4", kBypassSets[i]), "ipv4_addr", true, ips.elements(false));
    set(o, fmt::format("{}6", kBypassSets[i]), "ipv6_addr", true, ips.elements(true));
  }
  clientTotals(o, "clients4", "ipv4_addr");
  if (v6) clientTotals(o, "clients6", "ipv6_addr");
  const Clients bypassClients = clients(s.BypassClients);
  const Clients onlyClients = clients(s.OnlyClients);
  clientSets(o, "bypass_clients", bypassClients);
  clientSets(o, "only_clients", onlyClients);

  // prerouting
  fmt::format_to(o, "\n\tchain prerouting {{\n\t\ttype filter hook prerouting priority mangle; policy accept;\n");
  if (s.RouterTraffic) fmt::format_to(o, "\t\tiifname \"lo\" meta mark 0x{:08x} goto local\n", s.Mark);
  if (s.Interfaces.empty()) {
    fmt::format_to(o, "\t\tiifname \"lo\" return\n");
  } else {
    std::string names;
    for (const auto& i : s.Interfaces) names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", i);
    fmt::format_to(o, "\t\tiifname != {{ {} }} return\n", names);
  }
  clientRules(o, "bypass_clients", bypassClients, "return");
  if (!onlyClients.empty()) {
    clientRules(o, "only_clients", onlyClients, "goto proxy");
    fmt::format_to(o, "\t\treturn\n");
  } else {
    fmt::format_to(o, "\t\tgoto proxy\n");
  }
  fmt::format_to(o, "\t}}\n");

  // proxy
  fmt::format_to(o, "\n\tchain proxy {{\n\t\tct direction reply return\n");
  // Packets of connections the core already holds need only the mark (and
  // their client's count).
  fmt::format_to(o, "\t\tmeta nfproto ipv4 meta l4proto tcp socket transparent 1 counter meta mark set 0x{:08x} goto held comment \"intercept4\"\n",
                 s.Mark);
  if (v6) {
    fmt::format_to(o, "\t\tmeta nfproto ipv6 meta l4proto tcp socket transparent 1 counter meta mark set 0x{:08x} goto held comment \"intercept6\"\n",
                   s.Mark);
  }
  ipv6Mode(o, s);
  if (s.DNSHijack) fmt::format_to(o, "\t\tmeta l4proto {{ tcp, udp }} th dport 53 goto dns\n");
  // What is meant for the router itself stays with it, whatever the range
  // of its address: a LAN's global IPv6 prefix, the WAN address (with every
  // interface intercepted, the WAN side's own connections to the router).
  fmt::format_to(o, "\t\tmeta nfproto ipv4 fib daddr type local counter return comment \"bypass4\"\n");
  if (v6) fmt::format_to(o, "\t\tmeta nfproto ipv6 fib daddr type local counter return comment \"bypass6\"\n");
  bypass(o, s);
  // What divert sends to the core, counted by client. Not in divert itself:
  // the router's own traffic passes there too.
  const std::string_view diverted = s.UDP ? "{ tcp, udp }" : "tcp";
  fmt::format_to(o, "\t\tmeta l4proto {} update @clients4 {{ ip saddr counter }}\n", diverted);
  if (v6) fmt::format_to(o, "\t\tmeta l4proto {} update @clients6 {{ ip6 saddr counter }}\n", diverted);
  fmt::format_to(o, "\t\tgoto divert\n\t}}\n");

  // held: the client's count of a held connection's packet, then accept.
  fmt::format_to(o, "\n\tchain held {{\n\t\tupdate @clients4 {{ ip saddr counter }}\n");
  if (v6) fmt::format_to(o, "\t\tupdate @clients6 {{ ip6 saddr counter }}\n");
  fmt::format_to(o, "\t\taccept\n\t}}\n");

  // divert
  fmt::format_to(o, "\n\tchain divert {{\n");
  for (bool fam6 : {false, true}) {
    if (fam6 && !v6) continue;
    tproxyRule(o, s, fam6, "tcp", s.Port, "intercept");
    if (s.UDP) tproxyRule(o, s, fam6, "udp", s.Port, "intercept");
  }
  fmt::format_to(o, "\t}}\n");

  // dns
  if (s.DNSHijack) {
    fmt::format_to(o, "\n\tchain dns {{\n");
    for (bool fam6 : {false, true}) {
      if (fam6 && !v6) continue;
      tproxyRule(o, s, fam6, "udp", dnsPort, "dns");
      tproxyRule(o, s, fam6, "tcp", dnsPort, "dns");
    }
    fmt::format_to(o, "\t}}\n");
  }

  if (s.RouterTraffic) {
    fmt::format_to(o, "\n\tchain local {{\n");
    if (s.DNSHijack) fmt::format_to(o, "\t\tmeta l4proto {{ tcp, udp }} th dport 53 goto dns\n");
    fmt::format_to(o, "\t\tgoto divert\n\t}}\n");

    fmt::format_to(o, "\n\tchain output {{\n\t\ttype route hook output priority mangle; policy accept;\n");
    fmt::format_to(o, "\t\tmeta mark 0x{:08x} return\n\t\tct direction reply return\n\t\toifname \"lo\" return\n",
                   s.CoreMark);
    ipv6Mode(o, s);
    if (s.DNSHijack) fmt::format_to(o, "\t\tmeta l4proto {{ tcp, udp }} th dport 53 meta mark set 0x{:08x} accept\n", s.Mark);
    bypass(o, s);
    fmt::format_to(o, "\t\tmeta l4proto {} meta mark set 0x{:08x} accept\n", s.UDP ? "{ tcp, udp }" : "tcp", s.Mark);
    fmt::format_to(o, "\t}}\n");
  }

  fmt::format_to(o, "}}\n");
  return text;
}

}  // namespace vostrel::tproxy
