// The generated ruleset: the whole text for the defaults, the lines each
// option adds or takes away, the merging of the address lists, and that
// every option combination is one the kernel accepts.
#include "tproxy/ruleset.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/netns.h"
#include "base/net/intervals.h"

namespace vostrel::tproxy {
namespace {

// Turns Settings and Inputs into nftables text with buildRuleset and checks that text at three
// depths: the default text byte by byte, single chains and sets rule by rule, and finally by
// handing it to nft itself. The small parsers chain and elements cut one block out of the text, so
// a case names just the part its option touches. They lean on the generator's layout, with one tab
// before a chain or set and a closing brace on its own line, so a change of indentation breaks
// them together with the full-text test. The tests share no mutable state; each starts from fresh
// default Settings and Inputs.
bool hasLine(const std::string& text, const std::string& line) {
  // The newline on both sides makes this a whole-line match, tabs included, so a fragment of a
  // longer rule does not count. The first line of the text has no newline before it and can never
  // match.
  return text.find("\n" + line + "\n") != std::string::npos;
}

// The lines of one chain, without their indentation.
std::vector<std::string> chain(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  // The tab, the trailing brace and the newline keep a rule such as "goto proxy", or a chain whose
  // name merely starts the same, from being taken for the header. An unknown chain gives an empty
  // list, which EveryOption turns into its "(absent)" marker.
  auto at = text.find("\tchain " + name + " {\n");
  if (at == std::string::npos) return out;
  // Steps from the header to the start of the first line inside the chain.
  at = text.find('\n', at) + 1;
  for (;;) {
    auto end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // For a line of nothing but tabs the search gives npos, and erasing npos characters empties
    // the line, which is the wanted result.
    line.erase(0, line.find_first_not_of('\t'));
    // The whole line must be the brace. Rules such as iifname != { "br-lan" } return contain
    // braces too, but close them on the same line and so do not end the chain.
    if (line == "}") return out;
    out.push_back(line);
  }
}

// The elements of one set, in order.
std::vector<std::string> elements(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  auto at = text.find("\tset " + name + " {\n");
  // A set that is not declared gives this marker, while a declared set without elements gives an
  // empty list, so a test can tell the two apart.
  if (at == std::string::npos) return {"(no set)"};
  // One tab before the brace marks the end of the set. The brace that closes the elements has two
  // tabs and does not match.
  auto end = text.find("\n\t}\n", at);
  auto e = text.find("elements = {\n", at);
  // An empty set has no elements block, so the search may run on into a later set. If servers4 is
  // empty and direct4 is not, the hit lies past the end of servers4 and must not be read as its
  // own.
  if (e == std::string::npos || e > end) return out;
  // 13 is the length of "elements = {" with its newline, so reading starts at the first element.
  at = e + 13;
  for (;;) {
    auto nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    line.erase(0, line.find_first_not_of('\t'));
    if (line == "}") return out;
    // Elements are separated by commas at the line end and the last one has none, so the comma is
    // dropped only where there is one.
    if (!line.empty() && line.back() == ',') line.pop_back();
    out.push_back(line);
  }
}

// Pins the order of the rules as well as their text, since the first matching verdict decides. The
// port 53 rule stands before the "fib daddr type local" bypass, so a query sent to the router's
// own address is still caught. The socket rule stands before all bypasses, so a packet of a
// connection that already has a transparent socket stays with it.
TEST(TproxyRuleset, DefaultsInFull) {
  // Declaring the table before deleting it lets the delete succeed even when no table exists, and
  // nft applies a file as one transaction, so an old table is replaced without a gap. Chains are
  // entered with goto, not jump: a return inside proxy does not resume prerouting but falls to its
  // accept policy, and the packet goes direct. Sets without input are still declared, because the
  // rules refer to them.
  const std::string want = R"(table inet vostrel
delete table inet vostrel
table inet vostrel {
	set reserved4 {
		type ipv4_addr
		flags interval
		elements = {
			0.0.0.0/8,
			10.0.0.0/8,
			100.64.0.0/10,
			127.0.0.0/8,
			169.254.0.0/16,
			172.16.0.0/12,
			192.0.0.0/24,
			192.168.0.0/16,
			224.0.0.0/3
		}
	}
	set reserved6 {
		type ipv6_addr
		flags interval
		elements = {
			::/127,
			::ffff:0.0.0.0/96,
			100::/64,
			fd00::/8,
			fe80::/10,
			ff00::/8
		}
	}
	set servers4 {
		type ipv4_addr
		flags interval
	}
	set servers6 {
		type ipv6_addr
		flags interval
	}
	set direct4 {
		type ipv4_addr
		flags interval
	}
	set direct6 {
		type ipv6_addr
		flags interval
	}
	set china4 {
		type ipv4_addr
		flags interval
	}
	set china6 {
		type ipv6_addr
		flags interval
	}
	set clients4 {
		type ipv4_addr
		size 4096
		flags dynamic,timeout
		timeout 1d
	}
	set clients6 {
		type ipv6_addr
		size 4096
		flags dynamic,timeout
		timeout 1d
	}

	chain prerouting {
		type filter hook prerouting priority mangle; policy accept;
		iifname != { "br-lan" } return
		goto proxy
	}

	chain proxy {
		ct direction reply return
		meta nfproto ipv4 meta l4proto tcp socket transparent 1 counter meta mark set 0x00000001 goto held comment "intercept4"
		meta nfproto ipv6 meta l4proto tcp socket transparent 1 counter meta mark set 0x00000001 goto held comment "intercept6"
		meta l4proto { tcp, udp } th dport 53 goto dns
		meta nfproto ipv4 fib daddr type local counter return comment "bypass4"
		meta nfproto ipv6 fib daddr type local counter return comment "bypass6"
		ip daddr @reserved4 counter return comment "bypass4"
		ip6 daddr @reserved6 counter return comment "bypass6"
		ip daddr @servers4 counter return comment "bypass4"
		ip6 daddr @servers6 counter return comment "bypass6"
		ip daddr @direct4 counter return comment "bypass4"
		ip6 daddr @direct6 counter return comment "bypass6"
		ip daddr @china4 counter return comment "bypass4"
		ip6 daddr @china6 counter return comment "bypass6"
		meta l4proto { tcp, udp } update @clients4 { ip saddr counter }
		meta l4proto { tcp, udp } update @clients6 { ip6 saddr counter }
		goto divert
	}

	chain held {
		update @clients4 { ip saddr counter }
		update @clients6 { ip6 saddr counter }
		accept
	}

	chain divert {
		meta nfproto ipv4 meta l4proto tcp tproxy ip to 127.0.0.1:12345 counter meta mark set 0x00000001 accept comment "intercept4"
		meta nfproto ipv4 meta l4proto udp tproxy ip to 127.0.0.1:12345 counter meta mark set 0x00000001 accept comment "intercept4"
		meta nfproto ipv6 meta l4proto tcp tproxy ip6 to [::1]:12345 counter meta mark set 0x00000001 accept comment "intercept6"
		meta nfproto ipv6 meta l4proto udp tproxy ip6 to [::1]:12345 counter meta mark set 0x00000001 accept comment "intercept6"
	}

	chain dns {
		meta nfproto ipv4 meta l4proto udp tproxy ip to 127.0.0.1:12345 counter meta mark set 0x00000001 accept comment "dns4"
		meta nfproto ipv4 meta l4proto tcp tproxy ip to 127.0.0.1:12345 counter meta mark set 0x00000001 accept comment "dns4"
		meta nfproto ipv6 meta l4proto udp tproxy ip6 to [::1]:12345 counter meta mark set 0x00000001 accept comment "dns6"
		meta nfproto ipv6 meta l4proto tcp tproxy ip6 to [::1]:12345 counter meta mark set 0x00000001 accept comment "dns6"
	}
}
)";
  EXPECT_EQ(buildRuleset(Settings{}, Inputs{}), want);
  // Removal is the same declare-then-delete pair that opens the full text, so it too works when
  // the table is not there.
  EXPECT_EQ(removalRuleset(), "table inet vostrel\ndelete table inet vostrel\n");
}

// The four divert rules at the default port 12345 and mark 1. They fit only cases that leave both
// alone; a case that changes either has to spell its rules out.
constexpr const char* kTP4 =
    "meta nfproto ipv4 meta l4proto tcp tproxy ip to 127.0.0.1:12345 counter meta mark set 0x00000001 accept comment "
    "\"intercept4\"";
constexpr const char* kUP4 =
    "meta nfproto ipv4 meta l4proto udp tproxy ip to 127.0.0.1:12345 counter meta mark set 0x00000001 accept comment "
    "\"intercept4\"";
constexpr const char* kTP6 =
    "meta nfproto ipv6 meta l4proto tcp tproxy ip6 to [::1]:12345 counter meta mark set 0x00000001 accept comment "
    "\"intercept6\"";
constexpr const char* kUP6 =
    "meta nfproto ipv6 meta l4proto udp tproxy ip6 to [::1]:12345 counter meta mark set 0x00000001 accept comment "
    "\"intercept6\"";

// Rules for packets that already have a transparent socket. They carry the default mark, and in
// the proxy chain they come right after the reply check, ahead of every bypass.
constexpr const char* kHeld4 =
    "meta nfproto ipv4 meta l4proto tcp socket transparent 1 counter meta mark set 0x00000001 goto held comment "
    "\"intercept4\"";
constexpr const char* kHeld6 =
    "meta nfproto ipv6 meta l4proto tcp socket transparent 1 counter meta mark set 0x00000001 goto held comment "
    "\"intercept6\"";
// The client counters for TCP and UDP together. With UDP off the generator writes "meta l4proto
// tcp" instead, so that case does not use these two.
constexpr const char* kCount4 = "meta l4proto { tcp, udp } update @clients4 { ip saddr counter }";
constexpr const char* kCount6 = "meta l4proto { tcp, udp } update @clients6 { ip6 saddr counter }";

// Each case changes the defaults and compares one chain exactly, order included, so a rule too
// many fails as surely as one missing. Effects on other chains go unnoticed unless another case
// looks there, which is why some options appear several times with different chains.
TEST(TproxyRuleset, EveryOption) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    // Gets default Settings and Inputs made for this case alone, so no case depends on one before
    // it.
    std::function<void(Settings&, Inputs&)> change;
    const char* chainName;
    Lines want;  // the chain's rules, exactly; {"(absent)"} for no such chain
  };
  const Case cases[] = {
      {"udp off", [](Settings& s, Inputs&) { s.UDP = false; }, "divert", {kTP4, kTP6}},
      {"another port and marks",
       [](Settings& s, Inputs&) {
         // The port must change in all four divert rules, over both families and both protocols.
         // It is written in decimal.
         s.Port = 7000;
         // Marks are written as eight hex digits, so 0x20 appears as 0x00000020.
         s.Mark = 0x20;
       },
       "divert",
       {"meta nfproto ipv4 meta l4proto tcp tproxy ip to 127.0.0.1:7000 counter meta mark set 0x00000020 accept "
        "comment \"intercept4\"",
        "meta nfproto ipv4 meta l4proto udp tproxy ip to 127.0.0.1:7000 counter meta mark set 0x00000020 accept "
        "comment \"intercept4\"",
        "meta nfproto ipv6 meta l4proto tcp tproxy ip6 to [::1]:7000 counter meta mark set 0x00000020 accept "
        "comment \"intercept6\"",
        "meta nfproto ipv6 meta l4proto udp tproxy ip6 to [::1]:7000 counter meta mark set 0x00000020 accept "
        "comment \"intercept6\""}},
      {"ipv6 direct", [](Settings& s, Inputs&) { s.IPv6 = "direct"; }, "divert", {kTP4, kUP4}},
      {"ipv6 direct leaves IPv6 alone", [](Settings& s, Inputs&) { s.IPv6 = "direct"; }, "proxy",
       {"ct direction reply return",
        kHeld4,
        "meta nfproto ipv6 counter return comment \"bypass6\"", "meta l4proto { tcp, udp } th dport 53 goto dns",
        "meta nfproto ipv4 fib daddr type local counter return comment \"bypass4\"",
        "ip daddr @reserved4 counter return comment \"bypass4\"", "ip daddr @servers4 counter return comment \"bypass4\"",
        "ip daddr @direct4 counter return comment \"bypass4\"", "ip daddr @china4 counter return comment \"bypass4\"",
        kCount4, "goto divert"}},
      {"ipv6 direct: no IPv6 client set", [](Settings& s, Inputs&) { s.IPv6 = "direct"; }, "held",
       {"update @clients4 { ip saddr counter }", "accept"}},
      {"udp off: only TCP goes on to be counted", [](Settings& s, Inputs&) { s.UDP = false; }, "proxy",
       {"ct direction reply return", kHeld4, kHeld6, "meta l4proto { tcp, udp } th dport 53 goto dns",
        "meta nfproto ipv4 fib daddr type local counter return comment \"bypass4\"",
        "meta nfproto ipv6 fib daddr type local counter return comment \"bypass6\"",
        "ip daddr @reserved4 counter return comment \"bypass4\"", "ip6 daddr @reserved6 counter return comment \"bypass6\"",
        "ip daddr @servers4 counter return comment \"bypass4\"", "ip6 daddr @servers6 counter return comment \"bypass6\"",
        "ip daddr @direct4 counter return comment \"bypass4\"", "ip6 daddr @direct6 counter return comment \"bypass6\"",
        "ip daddr @china4 counter return comment \"bypass4\"", "ip6 daddr @china6 counter return comment \"bypass6\"",
        "meta l4proto tcp update @clients4 { ip saddr counter }", "meta l4proto tcp update @clients6 { ip6 saddr counter }",
        "goto divert"}},
      {"ipv6 block drops all but the reserved ranges", [](Settings& s, Inputs&) { s.IPv6 = "block"; }, "proxy",
       {"ct direction reply return",
        kHeld4,
        "ip6 daddr @reserved6 counter return comment \"bypass6\"", "meta nfproto ipv6 counter drop comment \"block6\"",
        "meta l4proto { tcp, udp } th dport 53 goto dns", "meta nfproto ipv4 fib daddr type local counter return comment \"bypass4\"",
        "ip daddr @reserved4 counter return comment \"bypass4\"",
        "ip daddr @servers4 counter return comment \"bypass4\"", "ip daddr @direct4 counter return comment \"bypass4\"",
        "ip daddr @china4 counter return comment \"bypass4\"", kCount4, "goto divert"}},
      {"dns hijack off", [](Settings& s, Inputs&) { s.DNSHijack = false; }, "dns", {"(absent)"}},
      {"dns to its own inbound, both protocols even with udp off",
       [](Settings& s, Inputs& in) {
         // UDP off takes the udp rules out of divert but not out of dns: name queries mostly
         // travel over UDP, and the hijack has to catch them all the same.
         s.UDP = false;
         // Takes away the dns6 pair, which leaves two of the four default rules.
         s.IPv6 = "direct";
         // Replaces the proxy port in the dns rules. With dnsPort left at its default they point
         // to the proxy port, 12345 in the full text above.
         in.dnsPort = 5353;
       },
       "dns",
       {"meta nfproto ipv4 meta l4proto udp tproxy ip to 127.0.0.1:5353 counter meta mark set 0x00000001 accept "
        "comment \"dns4\"",
        "meta nfproto ipv4 meta l4proto tcp tproxy ip to 127.0.0.1:5353 counter meta mark set 0x00000001 accept "
        "comment \"dns4\""}},
      {"interfaces", [](Settings& s, Inputs&) { s.Interfaces = {"br-lan", "eth*"}; }, "prerouting",
       {"type filter hook prerouting priority mangle; policy accept;", "iifname != { \"br-lan\", \"eth*\" } return",
        "goto proxy"}},
      {"every interface but loopback", [](Settings& s, Inputs&) { s.Interfaces.clear(); }, "prerouting",
       {"type filter hook prerouting priority mangle; policy accept;", "iifname \"lo\" return", "goto proxy"}},
      {"bypass clients of every kind",
       [](Settings& s, Inputs&) { s.BypassClients = {"192.0.2.7", "2001:db8::/64", "AA:BB:CC:DD:EE:FF"}; },
       "prerouting",
       {"type filter hook prerouting priority mangle; policy accept;", "iifname != { \"br-lan\" } return",
        "ip saddr @bypass_clients4 return", "ip6 saddr @bypass_clients6 return",
        "ether saddr @bypass_clients_mac return", "goto proxy"}},
      {"only clients; everyone else goes direct",
       [](Settings& s, Inputs&) { s.OnlyClients = {"192.0.2.0/28", "00:11:22:33:44:55"}; }, "prerouting",
       {"type filter hook prerouting priority mangle; policy accept;", "iifname != { \"br-lan\" } return",
        "ip saddr @only_clients4 goto proxy", "ether saddr @only_clients_mac goto proxy", "return"}},
      {"ports", [](Settings& s, Inputs&) { s.Ports = {"443", "80", "8000-8999"}; }, "proxy",
       {"ct direction reply return",
        kHeld4,
        kHeld6,
        "meta l4proto { tcp, udp } th dport 53 goto dns", "meta nfproto ipv4 fib daddr type local counter return comment \"bypass4\"",
        "meta nfproto ipv6 fib daddr type local counter return comment \"bypass6\"",
        "ip daddr @reserved4 counter return comment \"bypass4\"",
        "ip6 daddr @reserved6 counter return comment \"bypass6\"",
        "ip daddr @servers4 counter return comment \"bypass4\"", "ip6 daddr @servers6 counter return comment \"bypass6\"",
        "ip daddr @direct4 counter return comment \"bypass4\"", "ip6 daddr @direct6 counter return comment \"bypass6\"",
        "ip daddr @china4 counter return comment \"bypass4\"", "ip6 daddr @china6 counter return comment \"bypass6\"",
        "meta nfproto ipv4 meta l4proto { tcp, udp } th dport != { 443, 80, 8000-8999 } counter return comment "
        "\"bypass4\"",
        "meta nfproto ipv6 meta l4proto { tcp, udp } th dport != { 443, 80, 8000-8999 } counter return comment "
        "\"bypass6\"",
        kCount4, kCount6, "goto divert"}},
      {"no router traffic: no output hook", [](Settings&, Inputs&) {}, "output", {"(absent)"}},
      {"router traffic: loopback re-entry first", [](Settings& s, Inputs&) { s.RouterTraffic = true; }, "prerouting",
       {"type filter hook prerouting priority mangle; policy accept;",
        "iifname \"lo\" meta mark 0x00000001 goto local", "iifname != { \"br-lan\" } return", "goto proxy"}},
      {"router traffic: back from loopback", [](Settings& s, Inputs&) { s.RouterTraffic = true; }, "local",
       {"meta l4proto { tcp, udp } th dport 53 goto dns", "goto divert"}},
      {"router traffic: the output chain spares the core's sockets",
       [](Settings& s, Inputs&) {
         // Locally sent packets never pass prerouting on their way out. A route-type output chain
         // looks the route up again when the mark changes, and the marked packet then comes back
         // through loopback, where the prerouting rule for "lo" picks it up.
         s.RouterTraffic = true;
         // Must be matched first: the core's own outgoing packets would otherwise be marked and
         // sent back into the core, in a loop.
         s.CoreMark = 0x1234;
         // Narrows the last rule to TCP, while the port 53 rule above it still names both
         // protocols.
         s.UDP = false;
         // IPv6 returns before the port 53 rule, so the router's queries over IPv6 are left alone
         // too.
         s.IPv6 = "direct";
         // The port filter comes after the port 53 rule, so queries are still marked although 53
         // is not in the list.
         s.Ports = {"443"};
       },
       "output",
       {"type route hook output priority mangle; policy accept;", "meta mark 0x00001234 return",
        "ct direction reply return", "oifname \"lo\" return", "meta nfproto ipv6 counter return comment \"bypass6\"",
        "meta l4proto { tcp, udp } th dport 53 meta mark set 0x00000001 accept",
        "ip daddr @reserved4 counter return comment \"bypass4\"", "ip daddr @servers4 counter return comment \"bypass4\"",
        "ip daddr @direct4 counter return comment \"bypass4\"", "ip daddr @china4 counter return comment \"bypass4\"",
        "meta nfproto ipv4 meta l4proto { tcp, udp } th dport != { 443 } counter return comment \"bypass4\"",
        "meta l4proto tcp meta mark set 0x00000001 accept"}},
  };
  for (const auto& c : cases) {
    Settings s;
    Inputs in;
    c.change(s, in);
    // Keeps the table honest: a case must use settings that validate accepts, otherwise its
    // expected rules would describe something that cannot be configured. A failure here ends the
    // whole test, while a wrong chain below lets the remaining cases run.
    ASSERT_EQ(validate(s), std::nullopt) << c.name;
    const std::string text = buildRuleset(s, in);
    Lines got = chain(text, c.chainName);
    // A chain that exists but holds no rules would look the same as a missing one here.
    if (got.empty()) got = {"(absent)"};
    EXPECT_EQ(got, c.want) << c.name << "\n" << text;
  }
}

using net::elementText;
using net::merge;
using net::parseBlock;

TEST(TproxyRuleset, AddressSetsAreMergedPerFamily) {
  Settings s;
  s.BypassClients = {"192.0.2.9", "192.0.2.8/31", "aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF"};
  Inputs in;
  // Node servers as resolved, with a name that slipped through.
  in.servers = {"198.51.100.7", "2001:db8::7", "node.example", "198.51.100.7"};
  // Overlaps, adjacent halves, host bits, a geoip entry and a domain.
  in.directIPs = {"10.1.0.0/16", "10.1.2.0/24", "geoip:private", "192.0.2.0/25", "192.0.2.128/25", "203.0.113.77/24",
                  "example.com", "2001:db8:1::/48", "2001:db8:1:5::/64"};
  // A run that joins into no single block stays a range.
  in.china = {"1.0.1.0/24", "1.0.2.0/23", "1.0.8.0/21", "240e::/20", "2408:8000::/20"};
  // One text serves all the set checks below, since IPv4 and IPv6 entries of the same list go to
  // separate sets.
  const std::string text = buildRuleset(s, in);
  // The duplicate collapses, the name is dropped because the set holds addresses, and a single
  // address is written without a /32.
  EXPECT_EQ(elements(text, "servers4"), std::vector<std::string>{"198.51.100.7"});
  EXPECT_EQ(elements(text, "servers6"), std::vector<std::string>{"2001:db8::7"});
  EXPECT_EQ(elements(text, "direct4"), (std::vector<std::string>{"10.1.0.0/16", "192.0.2.0/24", "203.0.113.0/24"}));
  EXPECT_EQ(elements(text, "direct6"), std::vector<std::string>{"2001:db8:1::/48"});
  EXPECT_EQ(elements(text, "china4"), (std::vector<std::string>{"1.0.1.0-1.0.3.255", "1.0.8.0/21"}));
  // The output is in numeric order, not input order: 2408 sorts before 240e.
  EXPECT_EQ(elements(text, "china6"), (std::vector<std::string>{"2408:8000::/20", "240e::/20"}));
  EXPECT_EQ(elements(text, "bypass_clients4"), std::vector<std::string>{"192.0.2.8/31"});
  EXPECT_EQ(elements(text, "bypass_clients_mac"), std::vector<std::string>{"aa:bb:cc:dd:ee:ff"});
  // No IPv6 client was given, so the set is not declared at all, unlike servers6 or direct6, which
  // exist even when empty.
  EXPECT_EQ(elements(text, "bypass_clients6"), std::vector<std::string>{"(no set)"});
  EXPECT_TRUE(hasLine(text, "\t\ttype ether_addr"));

  // Every address space at once, and single addresses at both ends.
  EXPECT_EQ(elementText(merge({parseBlock("0.0.0.0/0")->range}).front(), false), "0.0.0.0/0");
  // ::1 disappears into the full space. The range ends at the highest address, where adding one to
  // find a neighbour would wrap round to zero. The last argument of elementText selects IPv6
  // notation.
  EXPECT_EQ(elementText(merge({parseBlock("::/0")->range, parseBlock("::1")->range}).front(), true), "::/0");
  // The top address on its own, printed without a prefix length.
  EXPECT_EQ(elementText(parseBlock("255.255.255.255")->range, false), "255.255.255.255");
  // Across the middle of the 128 bits: a carry joins adjacent blocks, and a
  // prefix on either side of 64 stays one block.
  EXPECT_EQ(elementText(merge({parseBlock("2001:db8::ffff:ffff:ffff:ffff")->range, parseBlock("2001:db8:0:1::/64")->range})
                            .front(),
                        true),
            "2001:db8::ffff:ffff:ffff:ffff-2001:db8:0:1:ffff:ffff:ffff:ffff");
  // The halves meet at bit 65, just inside the lower 64 bits, and together fill 2001:db8::/64.
  EXPECT_EQ(elementText(merge({parseBlock("2001:db8::/65")->range, parseBlock("2001:db8::8000:0:0:0/65")->range}).front(),
                        true),
            "2001:db8::/64");
  // A /63 keeps all but the last bit of the fourth group, so the 1 there is a host bit and is
  // cleared along with the 8000 after it.
  EXPECT_EQ(elementText(parseBlock("2001:db8:0:1:8000::/63")->range, true), "2001:db8::/63");
  // Malformed input gives an empty result rather than a guess: a slash without a length, a length
  // that is no number, and an address with a zone.
  EXPECT_FALSE(parseBlock("192.0.2.1/"));
  EXPECT_FALSE(parseBlock("192.0.2.1/a"));
  EXPECT_FALSE(parseBlock("fe80::1%eth0"));
}

// What nft would refuse never reaches it from valid settings: every option
// at once, loaded into a kernel of a namespace of this test's own.
TEST(TproxyRuleset, EveryCombinationLoads) {
  // Has to come before any nft call, because loading a ruleset changes the tables of whatever
  // network namespace the process is in.
  if (!testing::insideLoopbackNamespace()) return;
  auto nft = process::lookPath("nft");
  if (!nft) GTEST_SKIP() << "nft (nftables) is not installed";
  for (const char* ipv6 : {"proxy", "direct", "block"}) {
    // Each bit switches one option, which with the three IPv6 modes makes 48 rulesets. For
    // example, bits 5 is 1 + 4: UDP and router traffic on, DNS hijack off, lists at their
    // defaults.
    for (int bits = 0; bits < 16; ++bits) {
      Settings s;
      s.IPv6 = ipv6;
      s.UDP = bits & 1;
      // With the hijack off there is no dns chain, so a "goto dns" left behind in any other chain
      // would make nft refuse the file. The text comparisons above do not cover every such mix.
      s.DNSHijack = bits & 2;
      s.RouterTraffic = bits & 4;
      // The list options go together under one bit: either all at their defaults, or no interface
      // list, with ports, bypassed clients and exclusive clients all filled in.
      if (bits & 8) {
        s.Interfaces.clear();
        s.Ports = {"80", "443", "1000-2000"};
        s.BypassClients = {"192.0.2.7", "2001:db8::/64", "aa:bb:cc:dd:ee:ff"};
        s.OnlyClients = {"192.0.2.0/24", "2001:db8::1", "00:11:22:33:44:55"};
      }
      Inputs in;
      in.servers = {"198.51.100.7", "2001:db8::7"};
      in.directIPs = {"203.0.113.0/24"};
      in.china = {"1.0.1.0/24", "1.0.2.0/23", "240e::/20"};
      const std::string path = ::testing::TempDir() + "/tproxy-rules.nft";
      {
        // The path is the same on each pass, and "w" cuts the file to nothing first, so no rules
        // of the previous pass remain.
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        const std::string text = buildRuleset(s, in);
        std::fwrite(text.data(), 1, text.size(), f);
        // Closing flushes the buffered text, which has to be on disk before nft reads the file.
        std::fclose(f);
      }
      process::Options o;
      // From the second pass on the table of the pass before is still loaded, so these loads also
      // exercise the replacement at the head of the text.
      o.argv = {*nft, "-f", path};
      auto r = process::runWithTimeout(o, std::chrono::seconds(30));
      // Without a result there is no status to read, so the test stops here. A ruleset nft refuses
      // fails just its own pass, and the message names the IPv6 mode and the bits needed to repeat
      // it.
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->status.success()) << ipv6 << " " << bits << ": " << r->output;
    }
  }
}

}  // namespace
}  // namespace vostrel::tproxy
