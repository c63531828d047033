// The `tproxy` record: defaults, decoding over them, encoding, and the
// first-violation messages of its validation.
#include "config/tproxy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vostrel::tproxy {
namespace {

// Starts from an untouched record, overlays a partial JSON object on a second one, then
// round-trips that second record through its text form. ASSERT guards the steps whose result is
// used next, so a failed parse stops the test before the value is dereferenced.
TEST(TproxySettings, DefaultsDecodeAndEncode) {
  Settings d;
  EXPECT_TRUE(isDefault(d));
  EXPECT_FALSE(d.Enabled);
  EXPECT_EQ(d.Port, 12345);
  EXPECT_EQ(d.Interfaces, std::vector<std::string>{"br-lan"});
  EXPECT_TRUE(d.UDP);
  EXPECT_EQ(d.IPv6, "proxy");
  EXPECT_TRUE(d.DNSHijack);
  EXPECT_FALSE(d.RouterTraffic);
  EXPECT_EQ(d.Mark, 1);
  EXPECT_EQ(d.CoreMark, 255);
  EXPECT_EQ(d.Table, 100);
  // The defaults have to pass validation as they stand, which includes the rule that the two marks
  // differ (1 against 255).
  EXPECT_EQ(validate(d), std::nullopt);

  // Missing members keep their defaults, unknown ones are ignored, an empty
  // list is a value of its own (every interface).
  Settings s;
  auto j = json::parse(R"({"enabled":true,"interfaces":[],"ports":["80","1000-2000"],"only_clients":["192.0.2.7"],
                           "mark":16,"future":1})");
  ASSERT_TRUE(j);
  ASSERT_TRUE(decode(*j, s));
  EXPECT_TRUE(s.Enabled);
  EXPECT_TRUE(s.Interfaces.empty());
  EXPECT_EQ(s.Ports, (std::vector<std::string>{"80", "1000-2000"}));
  EXPECT_EQ(s.Mark, 16);
  EXPECT_EQ(s.Table, 100);
  EXPECT_FALSE(isDefault(s));

  // Members in declared order; decoding the encoding gives the record back.
  const std::string text = encode(s, 0);
  // The comparison is on the exact string, so renaming, reordering or dropping a member fails
  // here. Empty lists are still written as [], and the unknown "future" member from the input does
  // not come back.
  EXPECT_EQ(text,
            R"({"enabled":true,"port":12345,"interfaces":[],"udp":true,"ipv6":"proxy","dns_hijack":true,)"
            R"("router_traffic":false,"ports":["80","1000-2000"],"bypass_clients":[],"only_clients":["192.0.2.7"],)"
            R"("mark":16,"core_mark":255,"table":100})");
  Settings back;
  ASSERT_TRUE(json::decode(text, back));
  EXPECT_TRUE(back == s);

  // This is well-formed JSON, so parsing succeeds and the failure has to come from decode: a
  // quoted number is not converted to an integer port.
  auto bad = json::parse(R"({"port":"12345"})");
  ASSERT_TRUE(bad);
  Settings t;
  EXPECT_FALSE(decode(*bad, t));
}

// Each case applies one change to a fresh default record, so the expected message can only stem
// from that change. A want of std::nullopt means the record is accepted.
TEST(TproxySettings, ValidationNamesTheField) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::optional<std::string> want;
  };
  // Several values sit right at a limit: 65536 is one past the highest port, "abcdefghijklmnop"
  // has 16 characters where Linux allows 15, and 0x100000000 is one past 32 bits, so Mark must be
  // wider than that to hold it. The "marks equal" case sets only CoreMark, to 1, because Mark
  // already defaults to 1. For lists, the message quotes the offending entry: {"443", "2000-1000"}
  // reports 2000-1000.
  const Case cases[] = {
      {"port zero", [](Settings& s) { s.Port = 0; }, "透明代理端口（port）无效"},
      {"port too high", [](Settings& s) { s.Port = 65536; }, "透明代理端口（port）无效"},
      {"interface with a quote", [](Settings& s) { s.Interfaces = {"br\"lan"}; },
       "透明代理接口（interfaces）无效：br\"lan"},
      {"interface with a blank", [](Settings& s) { s.Interfaces = {"br lan"}; },
       "透明代理接口（interfaces）无效：br lan"},
      {"interface too long", [](Settings& s) { s.Interfaces = {"abcdefghijklmnop"}; },
       "透明代理接口（interfaces）无效：abcdefghijklmnop"},
      {"loopback", [](Settings& s) { s.Interfaces = {"lo"}; }, "透明代理接口（interfaces）无效：lo"},
      {"wildcard inside", [](Settings& s) { s.Interfaces = {"e*h0"}; }, "透明代理接口（interfaces）无效：e*h0"},
      {"wildcard at the end", [](Settings& s) { s.Interfaces = {"eth*", "wlan0", "br-lan.10"}; }, std::nullopt},
      {"ipv6 mode", [](Settings& s) { s.IPv6 = "on"; }, "透明代理 IPv6 模式（ipv6）无效（proxy/direct/block）"},
      {"ipv6 direct", [](Settings& s) { s.IPv6 = "direct"; }, std::nullopt},
      {"ipv6 block", [](Settings& s) { s.IPv6 = "block"; }, std::nullopt},
      {"port list range reversed", [](Settings& s) { s.Ports = {"443", "2000-1000"}; },
       "透明代理端口列表（ports）无效：2000-1000"},
      {"port list zero", [](Settings& s) { s.Ports = {"0"}; }, "透明代理端口列表（ports）无效：0"},
      {"port list text", [](Settings& s) { s.Ports = {"http"}; }, "透明代理端口列表（ports）无效：http"},
      {"port list ok", [](Settings& s) { s.Ports = {"80", "443", "1000-2000", "65535"}; }, std::nullopt},
      {"bypass client", [](Settings& s) { s.BypassClients = {"192.0.2.0/33"}; },
       "透明代理绕过的客户端（bypass_clients）无效：192.0.2.0/33"},
      {"only client", [](Settings& s) { s.OnlyClients = {"00:11:22:33:44"}; },
       "透明代理仅代理的客户端（only_clients）无效：00:11:22:33:44"},
      {"clients of every form",
       [](Settings& s) {
         // Covers single addresses and prefixes for both IPv4 and IPv6, then MAC addresses with
         // colons in mixed case and with dashes.
         s.OnlyClients = {"192.0.2.7", "198.51.100.0/24", "2001:db8::1", "2001:db8:1::/48", "00:11:22:AA:bb:cc",
                          "00-11-22-33-44-55"};
       },
       std::nullopt},
      {"mark zero", [](Settings& s) { s.Mark = 0; }, "透明代理标记（mark）无效（1-0xffffffff）"},
      {"mark too wide", [](Settings& s) { s.Mark = 0x100000000LL; }, "透明代理标记（mark）无效（1-0xffffffff）"},
      {"core mark negative", [](Settings& s) { s.CoreMark = -1; }, "核心标记（core_mark）无效（1-0xffffffff）"},
      {"marks equal", [](Settings& s) { s.CoreMark = 1; }, "透明代理标记（mark）与核心标记（core_mark）不能相同"},
      {"main table", [](Settings& s) { s.Table = 254; }, "透明代理路由表（table）无效（1-4294967295，253-255 除外）"},
      {"table zero", [](Settings& s) { s.Table = 0; }, "透明代理路由表（table）无效（1-4294967295，253-255 除外）"},
      {"table wide", [](Settings& s) { s.Table = 100000; }, std::nullopt},
  };
  // EXPECT_EQ lets the loop continue after a mismatch, and the streamed name tells which case
  // failed.
  for (const auto& c : cases) {
    Settings s;
    c.change(s);
    EXPECT_EQ(validate(s), c.want) << c.name;
  }
}

TEST(TproxySettings, ParsedForms) {
  // The result is normalised to lower case with colons, whichever separator was given.
  EXPECT_EQ(parseMAC("00-11-22-AA-BB-cc"), "00:11:22:aa:bb:cc");
  // One address may not mix the two separators.
  EXPECT_EQ(parseMAC("00:11-22:33:44:55"), std::nullopt);
  auto r = parsePortRange("1000-2000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 1000);
  EXPECT_EQ(r->last, 2000);
  // A range needs both ends, and a number may not carry a sign.
  EXPECT_EQ(parsePortRange("80-"), std::nullopt);
  EXPECT_EQ(parsePortRange("+80"), std::nullopt);
}

}  // namespace
}  // namespace vostrel::tproxy
