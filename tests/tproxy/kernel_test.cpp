// Applying and removing the ruleset and the policy routing in a kernel of
// the test's own (a fresh network namespace each test), the refusals that
// must leave nothing behind, and the counters read back.
#include "tproxy/kernel.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/netns.h"
#include "tproxy/netlink.h"

namespace vostrel::tproxy {
namespace {

// A tool's output; a failure of the test when it fails.
std::string run(const std::vector<std::string>& argv, bool mustSucceed = true) {
  process::Options o;
  o.argv = argv;
  auto r = process::runWithTimeout(o, std::chrono::seconds(30));
  if (!r) {
    ADD_FAILURE() << argv[0] << ": " << r.error().message();
    return "";
  }
  if (mustSucceed && !r->status.success()) ADD_FAILURE() << argv[0] << " " << argv.back() << ": " << r->output;
  return r->output;
}

bool tableLoaded() { return run({"nft", "list", "tables"}).find("table inet vostrel") != std::string::npos; }

// Occurrences of `what` as a whole word ("lookup 100" is not in "lookup 1000").
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    const size_t end = at + what.size();
    if (end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]))) ++n;
  }
  return n;
}

// What of ours is in the kernel, in the words of nft and ip.
struct Seen {
  bool table;
  size_t rules4, rules6;  // rules that look up the table
  std::string routes4, routes6;
};

// The routes of a routing table; IPv6 has no empty tables, only missing ones.
std::string routes(const char* family, uint32_t table) {
  std::string out = run({"ip", family, "route", "show", "table", std::to_string(table)}, false);
  return out.find("FIB table does not exist") != std::string::npos ? "" : out;
}

Seen look(uint32_t table) {
  const std::string lookup = "lookup " + std::to_string(table);
  return {tableLoaded(), count(run({"ip", "-4", "rule"}), lookup), count(run({"ip", "-6", "rule"}), lookup),
          routes("-4", table), routes("-6", table)};
}

void expectNothingOfOurs(uint32_t table, const char* when) {
  const Seen s = look(table);
  EXPECT_FALSE(s.table) << when;
  EXPECT_EQ(s.rules4, 0u) << when;
  EXPECT_EQ(s.rules6, 0u) << when;
  EXPECT_EQ(s.routes4, "") << when;
  EXPECT_EQ(s.routes6, "") << when;
}

bool haveNft() { return process::lookPath("nft").has_value() && process::lookPath("ip").has_value(); }

#define NEEDS_NAMESPACE_AND_NFT()                                           \
  if (!testing::insideLoopbackNamespace()) return;                          \
  if (!haveNft()) GTEST_SKIP() << "nft (nftables) and ip (iproute2) are needed"

TEST(TproxyKernel, ApplyReplaceAndRemoveTouchOnlyOurs) {
  NEEDS_NAMESPACE_AND_NFT();
  // Someone else's table, rule and route, which must survive all of it.
  {
    const std::string other = ::testing::TempDir() + "/other.nft";
    std::ofstream(other) << "table inet other {\n\tchain c {\n\t\ttype filter hook prerouting priority 0;\n\t}\n}\n";
    run({"nft", "-f", other});
    run({"ip", "rule", "add", "fwmark", "0x5", "lookup", "300"});
    run({"ip", "route", "add", "local", "default", "dev", "lo", "table", "300"});
  }

  Settings s;
  auto a = apply(s, Inputs{});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->v4);
  EXPECT_TRUE(a->v6);
  Seen seen = look(100);
  EXPECT_TRUE(seen.table);
  EXPECT_EQ(seen.rules4, 1u);
  EXPECT_EQ(seen.rules6, 1u);
  EXPECT_NE(run({"ip", "-4", "rule"}).find("from all fwmark 0x1 lookup 100"), std::string::npos);
  EXPECT_NE(seen.routes4.find("local default dev lo"), std::string::npos) << seen.routes4;
  EXPECT_NE(seen.routes6.find("local default dev lo"), std::string::npos) << seen.routes6;
  EXPECT_NE(run({"nft", "list", "table", "inet", "vostrel"}).find("tproxy ip to 127.0.0.1:12345"), std::string::npos);

  // A second load replaces the first: one table, one rule per family.
  s.Port = 23456;
  ASSERT_TRUE(apply(s, Inputs{}));
  seen = look(100);
  EXPECT_EQ(seen.rules4, 1u);
  EXPECT_EQ(seen.rules6, 1u);
  const std::string listed = run({"nft", "list", "table", "inet", "vostrel"});
  EXPECT_NE(listed.find("127.0.0.1:23456"), std::string::npos);
  EXPECT_EQ(listed.find("127.0.0.1:12345"), std::string::npos);

  // Direct IPv6: no IPv6 rule or route.
  s.IPv6 = "direct";
  a = apply(s, Inputs{});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->v6);
  seen = look(100);
  EXPECT_EQ(seen.rules4, 1u);
  EXPECT_EQ(seen.rules6, 0u);
  EXPECT_EQ(seen.routes6, "");

  ASSERT_TRUE(remove(100));
  expectNothingOfOurs(100, "after remove");
  ASSERT_TRUE(remove(100)) << "a second removal finds nothing and is fine";
  EXPECT_NE(run({"nft", "list", "tables"}).find("table inet other"), std::string::npos);
  EXPECT_NE(run({"ip", "rule"}).find("fwmark 0x5 lookup 300"), std::string::npos);
  EXPECT_NE(run({"ip", "route", "show", "table", "300"}).find("local default dev lo"), std::string::npos);
}

TEST(TproxyKernel, LeftoversOfAnEarlierRunAreRemoved) {
  NEEDS_NAMESPACE_AND_NFT();
  // What a run killed with -9 leaves, twice over (two crashed runs), and a
  // table number past 255 that needs the netlink attribute.
  for (const char* table : {"100", "1000"}) {
    for (int i = 0; i < 2; ++i) {
      run({"ip", "-4", "rule", "add", "fwmark", "0x1", "lookup", table});
      run({"ip", "-6", "rule", "add", "fwmark", "0x1", "lookup", table});
    }
    run({"ip", "-4", "route", "add", "local", "default", "dev", "lo", "table", table});
    run({"ip", "-6", "route", "add", "local", "default", "dev", "lo", "table", table});
    run({"ip", "-4", "route", "add", "unreachable", "192.0.2.0/24", "table", table});
  }
  const std::string path = ::testing::TempDir() + "/left.nft";
  std::ofstream(path) << buildRuleset(Settings{}, Inputs{});
  run({"nft", "-f", path});
  ASSERT_TRUE(tableLoaded());

  ASSERT_TRUE(removeLeftovers(100));
  expectNothingOfOurs(100, "after removing table 100");
  Seen other = look(1000);
  EXPECT_EQ(other.rules4, 2u) << "another table number is not ours to remove";

  ASSERT_TRUE(remove(1000));
  expectNothingOfOurs(1000, "after removing table 1000");

  // And a table past 255 applied from the settings.
  Settings s;
  s.Table = 1000;
  s.Mark = 0x40000;
  ASSERT_TRUE(apply(s, Inputs{}));
  EXPECT_NE(run({"ip", "-4", "rule"}).find("fwmark 0x40000 lookup 1000"), std::string::npos);
  EXPECT_NE(run({"ip", "-6", "route", "show", "table", "1000"}).find("local default dev lo"), std::string::npos);
  ASSERT_TRUE(remove(1000));
  expectNothingOfOurs(1000, "after removing the applied table 1000");
}

TEST(TproxyKernel, RefusedLoadsLeaveNothingHalfApplied) {
  NEEDS_NAMESPACE_AND_NFT();
  Settings s;
  // The kernel, not nft, refuses this one (TPROXY belongs to prerouting), so
  // the whole transaction is refused after nft has checked every line.
  std::string bad = buildRuleset(s, Inputs{});
  bad.insert(bad.rfind("}\n"),
             "\tchain refused {\n\t\ttype route hook output priority mangle; policy accept;\n"
             "\t\tmeta nfproto ipv4 meta l4proto tcp tproxy ip to 127.0.0.1:1 accept\n\t}\n");

  // On a clean host.
  auto a = applyRuleset(bad, s);
  ASSERT_FALSE(a);
  EXPECT_FALSE(Is(a.error(), kUnsupported)) << a.error().message();
  EXPECT_NE(a.error().message().find("Operation not supported"), std::string::npos) << a.error().message();
  expectNothingOfOurs(100, "refused on a clean host");

  // Over a good load: the earlier interception goes too (traffic goes
  // direct rather than through a table without its routes).
  ASSERT_TRUE(apply(s, Inputs{}));
  a = applyRuleset(bad, s);
  ASSERT_FALSE(a);
  expectNothingOfOurs(100, "refused over an applied table");

  // nft loads, the IPv6 route is refused (loopback is down): the table and
  // the IPv4 rule and route that came before it are taken back.
  run({"ip", "link", "set", "lo", "down"});
  a = apply(s, Inputs{});
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().message().find("add route (IPv6)"), std::string::npos) << a.error().message();
  expectNothingOfOurs(100, "route refused");
  run({"ip", "link", "set", "lo", "up"});

  // An interface name that would end the quoted string and add a command of
  // its own never reaches nft.
  Settings evil;
  evil.Interfaces = {"x\" } return; }\nflush ruleset #"};
  a = apply(evil, Inputs{});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message().rfind("透明代理接口（interfaces）无效：", 0), 0u) << a.error().message();
  expectNothingOfOurs(100, "invalid settings");
}

TEST(TproxyKernel, WithoutNftOrTproxySupportTheStartIsRefused) {
  NEEDS_NAMESPACE_AND_NFT();
  const std::string want = "透明代理需要 nftables 的 tproxy 支持（OpenWrt: kmod-nft-tproxy kmod-nft-socket）";
  Host none;
  none.nft = ::testing::TempDir() + "/no-such-dir/nft";
  auto a = apply(Settings{}, Inputs{}, none);
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), kUnsupported));
  EXPECT_EQ(a.error().message(), want);
  expectNothingOfOurs(100, "without nft");
  EXPECT_TRUE(remove(100, none)) << "nothing can be loaded without nft, so nothing is to remove";

  // A kernel without the TPROXY, socket or fib expression, as nft reports
  // it (the rule it refused under the error line): every load but the
  // removal is refused.
  const std::string dir = ::testing::TempDir() + "/fake-nft";
  std::filesystem::create_directories(dir);
  const std::string fake = dir + "/nft";
  for (const char* refused :
       {"meta nfproto ipv4 meta l4proto tcp tproxy ip to 127.0.0.1:12345 counter meta mark set 0x00000001 accept",
        "meta nfproto ipv4 meta l4proto tcp socket transparent 1 counter meta mark set 0x00000001 accept",
        "meta nfproto ipv4 fib daddr type local counter return"}) {
    std::ofstream(fake) << "#!/bin/sh\n"
                           "grep -q chain \"$2\" || exit 0\n"
                           "echo \"$2:200:3-80: Error: Could not process rule: No such file or directory\"\n"
                           "echo \"\t\t" << refused << "\"\n"
                           "exit 1\n";
    ::chmod(fake.c_str(), 0755);
    Host old;
    old.nft = fake;
    a = apply(Settings{}, Inputs{}, old);
    ASSERT_FALSE(a);
    EXPECT_TRUE(Is(a.error(), kUnsupported)) << refused << ": " << a.error().message();
    EXPECT_EQ(a.error().message(), want);
    expectNothingOfOurs(100, refused);
  }
}

TEST(TproxyKernel, InterceptionFollowsTheCore) {
  NEEDS_NAMESPACE_AND_NFT();
  Interception ic;
  EXPECT_FALSE(ic.state().applied);
  Settings s;
  ASSERT_TRUE(ic.start(s, Inputs{}));
  auto st = ic.state();
  EXPECT_TRUE(st.applied);
  EXPECT_TRUE(st.families.v4 && st.families.v6);
  EXPECT_EQ(st.port, 12345);
  EXPECT_EQ(st.counters.v4.intercepted.packets, 0u);

  EXPECT_EQ(Interception::encode(st),
            R"({"applied":true,"reason":"","families":{"ipv4":true,"ipv6":true},"port":12345,"counters":{"ipv4":)"
            R"({"intercepted":{"packets":0,"bytes":0},"dns":{"packets":0,"bytes":0},"bypassed":{"packets":0,"bytes":0},)"
            R"("blocked":{"packets":0,"bytes":0}},"ipv6":{"intercepted":{"packets":0,"bytes":0},"dns":{"packets":0,)"
            R"("bytes":0},"bypassed":{"packets":0,"bytes":0},"blocked":{"packets":0,"bytes":0}}},"clients":[]})");

  ASSERT_TRUE(ic.suspend("核心已退出"));
  st = ic.state();
  EXPECT_FALSE(st.applied);
  EXPECT_EQ(st.reason, "核心已退出");
  expectNothingOfOurs(100, "suspended");

  ASSERT_TRUE(ic.resume());
  EXPECT_TRUE(ic.state().applied);
  EXPECT_TRUE(look(100).table);

  // A new start with another table number leaves nothing under the old one.
  s.Table = 200;
  ASSERT_TRUE(ic.start(s, Inputs{}));
  Seen old = look(100);
  EXPECT_EQ(old.rules4 + old.rules6, 0u);
  EXPECT_EQ(old.routes4 + old.routes6, "");
  EXPECT_EQ(look(200).rules4, 1u);

  ASSERT_TRUE(ic.stop());
  EXPECT_FALSE(ic.state().applied);
  expectNothingOfOurs(200, "stopped");
  ASSERT_TRUE(ic.resume());
  EXPECT_FALSE(look(200).table) << "no resume after stop";
}

TEST(TproxyKernel, CountersAreSummedByFamilyAndKind) {
  const std::string text = R"({"nftables": [{"metainfo": {"version": "1.0.6"}},
    {"table": {"family": "inet", "name": "vostrel", "handle": 1}},
    {"rule": {"chain": "proxy", "expr": [{"counter": {"packets": 2, "bytes": 120}}, {"accept": null}], "comment": "intercept4"}},
    {"rule": {"chain": "divert", "expr": [{"match": {}}, {"counter": {"packets": 3, "bytes": 180}}], "comment": "intercept4"}},
    {"rule": {"chain": "divert", "expr": [{"counter": {"packets": 7, "bytes": 700}}], "comment": "intercept6"}},
    {"rule": {"chain": "proxy", "expr": [{"counter": {"packets": 5, "bytes": 50}}], "comment": "bypass4"}},
    {"rule": {"chain": "proxy", "expr": [{"counter": {"packets": 1, "bytes": 10}}], "comment": "bypass6"}},
    {"rule": {"chain": "proxy", "expr": [{"counter": {"packets": 4, "bytes": 40}}], "comment": "block6"}},
    {"rule": {"chain": "dns", "expr": [{"counter": {"packets": 6, "bytes": 60}}], "comment": "dns4"}},
    {"rule": {"chain": "proxy", "expr": [{"counter": {"packets": 9, "bytes": 90}}]}}]})";
  auto c = parseCounters(text);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->v4.intercepted.packets, 5u);
  EXPECT_EQ(c->v4.intercepted.bytes, 300u);
  EXPECT_EQ(c->v6.intercepted.packets, 7u);
  EXPECT_EQ(c->v4.bypassed.bytes, 50u);
  EXPECT_EQ(c->v6.bypassed.packets, 1u);
  EXPECT_EQ(c->v6.blocked.packets, 4u);
  EXPECT_EQ(c->v4.dns.packets, 6u);
  EXPECT_EQ(c->v6.dns.packets, 0u);
  EXPECT_FALSE(parseCounters("{\"nftables\": 3}"));
  EXPECT_FALSE(parseCounters("not json"));
  auto odd = parseCounters(R"({"nftables": [{"rule": {"comment": "intercept4", "expr": [{"counter": {"packets": "x"}}]}}]})");
  EXPECT_FALSE(odd);

  // The same from the text listing of an nft without JSON.
  const std::string listing = R"(table inet vostrel {
	chain proxy {
		ct direction reply return
		meta nfproto ipv4 meta l4proto tcp socket transparent 1 counter packets 2 bytes 120 meta mark set 0x00000001 accept comment "intercept4"
		ip daddr @reserved4 counter packets 5 bytes 50 return comment "bypass4"
		meta nfproto ipv6 counter packets 4 bytes 40 drop comment "block6"
		meta l4proto { tcp, udp } th dport 53 goto dns
	}
	chain divert {
		meta nfproto ipv4 meta l4proto tcp tproxy ip to 127.0.0.1:12345 counter packets 3 bytes 180 meta mark set 0x00000001 accept comment "intercept4"
		meta nfproto ipv6 meta l4proto udp tproxy ip6 to [::1]:12345 counter packets 7 bytes 700 meta mark set 0x00000001 accept comment "intercept6"
	}
	chain dns {
		meta nfproto ipv4 meta l4proto udp tproxy ip to 127.0.0.1:5353 counter packets 6 bytes 60 meta mark set 0x00000001 accept comment "dns4"
	}
}
)";
  auto t = parseCountersText(listing);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->v4.intercepted.packets, 5u);
  EXPECT_EQ(t->v4.intercepted.bytes, 300u);
  EXPECT_EQ(t->v6.intercepted.bytes, 700u);
  EXPECT_EQ(t->v4.bypassed.packets, 5u);
  EXPECT_EQ(t->v6.blocked.bytes, 40u);
  EXPECT_EQ(t->v4.dns.packets, 6u);
  EXPECT_FALSE(parseCountersText("Error: No such file or directory\n"));
}

// The client sets as `nft -j list set` and the text listing print them: the
// same elements either way, odd ones passed over, the top ten by bytes.
TEST(TproxyKernel, ClientTotalsReadFromBothListings) {
  const std::string json = R"({"nftables": [{"metainfo": {"version": "1.0.6"}},
    {"set": {"family": "inet", "name": "clients4", "table": "vostrel", "type": "ipv4_addr", "size": 4096,
     "flags": ["timeout"], "timeout": 86400, "elem": [
      {"elem": {"val": "192.0.2.7", "expires": 86399, "counter": {"packets": 5, "bytes": 500}}},
      {"elem": {"val": "192.0.2.8", "expires": 86399, "counter": {"packets": 1, "bytes": 60}}},
      {"elem": {"val": "192.0.2.9", "expires": 86399}},
      {"elem": {"val": "not-an-address", "counter": {"packets": 9, "bytes": 900}}},
      {"elem": {"val": "192.0.2.10", "counter": {"packets": -1, "bytes": "x"}}},
      {"elem": {"val": {"prefix": {"addr": "192.0.2.0", "len": 24}}}},
      "192.0.2.11", 7]}}]})";
  auto j = parseClients(json);
  ASSERT_TRUE(j) << j.error().message();
  const std::vector<ClientCounter> want = {
      {"192.0.2.7", 5, 500}, {"192.0.2.8", 1, 60}, {"192.0.2.9", 0, 0}, {"192.0.2.11", 0, 0}};
  EXPECT_EQ(*j, want);
  auto empty = parseClients(R"({"nftables": [{"set": {"name": "clients6", "type": "ipv6_addr"}}]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  for (const char* bad : {"", "not json", "{\"nftables\": 3}", "[]", "{\"other\": []}"}) {
    EXPECT_FALSE(parseClients(bad)) << bad;
  }

  // The text form wraps long element lists over lines.
  const std::string text = R"(table inet vostrel {
	set clients6 {
		type ipv6_addr
		size 4096
		flags dynamic,timeout
		timeout 1d
		elements = { 2001:db8::7 counter packets 5 bytes 500 expires 23h59m59s992ms,
			     2001:db8::8 expires 23h59m59s992ms, bogus counter packets 3 bytes 3,
			     2001:db8::9 counter packets 12 bytes 34 expires 1h }
	}
}
)";
  auto t = parseClientsText(text);
  ASSERT_TRUE(t) << t.error().message();
  const std::vector<ClientCounter> want6 = {{"2001:db8::7", 5, 500}, {"2001:db8::8", 0, 0}, {"2001:db8::9", 12, 34}};
  EXPECT_EQ(*t, want6);
  auto none = parseClientsText("table inet vostrel {\n\tset clients4 {\n\t\ttype ipv4_addr\n\t}\n}\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(parseClientsText("Error: No such file or directory\n"));
  EXPECT_FALSE(parseClientsText("table inet vostrel {\n\t\telements = { 192.0.2.1 counter packets 1 bytes 1\n"));

  // Twelve clients: the ten with the most bytes, most first, ties by address.
  std::vector<ClientCounter> many;
  for (int i = 0; i < 12; ++i) many.push_back({"192.0.2." + std::to_string(i), 1, uint64_t(i % 6) * 100});
  keepTop(many);
  ASSERT_EQ(many.size(), kTopClients);
  std::vector<std::string> order;
  for (const auto& c : many) order.push_back(c.address);
  EXPECT_EQ(order, (std::vector<std::string>{"192.0.2.11", "192.0.2.5", "192.0.2.10", "192.0.2.4", "192.0.2.3",
                                             "192.0.2.9", "192.0.2.2", "192.0.2.8", "192.0.2.1", "192.0.2.7"}));
}

// The text listing of a real kernel reads the same as its JSON.
TEST(TproxyKernel, CountersOfALoadedTableReadBothWays) {
  NEEDS_NAMESPACE_AND_NFT();
  Settings s;
  s.Interfaces.clear();
  s.RouterTraffic = true;
  ASSERT_TRUE(apply(s, Inputs{}));
  // The router's own datagram to a documentation address: marked in output,
  // back through loopback, diverted to a transparent socket standing in for
  // the core (what nothing serves is not diverted, nor counted).
  {
    int core = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ASSERT_EQ(::setsockopt(core, SOL_IP, IP_TRANSPARENT, &one, sizeof one), 0);
    ::sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(uint16_t(s.Port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(core, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    timeval wait{5, 0};
    ::setsockopt(core, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ::sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(0xCB00710A);  // 203.0.113.10
    run({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan1"});
    run({"ip", "link", "set", "wan0", "up"});
    run({"ip", "link", "set", "wan1", "up"});
    run({"ip", "route", "add", "203.0.113.0/24", "dev", "wan0"});
    EXPECT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    ::close(fd);
    char got;
    EXPECT_EQ(::recv(core, &got, 1, 0), 1);
    ::close(core);
  }
  auto j = readCounters();
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->v4.intercepted.packets, 1u);
  auto t = parseCountersText(run({"nft", "list", "table", "inet", "vostrel"}));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->v4.intercepted.packets, j->v4.intercepted.packets);
  EXPECT_EQ(t->v4.intercepted.bytes, j->v4.intercepted.bytes);
  EXPECT_EQ(t->v4.bypassed.packets, j->v4.bypassed.packets);
  ASSERT_TRUE(remove(100));
}

}  // namespace
}  // namespace vostrel::tproxy
