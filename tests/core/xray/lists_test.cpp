/*
 * Follows rule lists from text files on disk to the routing rules of a built configuration. A file
 * is read into plain entries, the entries are split into domains and address-like ones, and the
 * domains are packed with a prefix saying how they match. The same path is then run over a whole
 * directory of lists, where the routing mode and the usage switches decide which files count. User
 * rules take a separate way in, and the last test checks where they land among the list rules. The
 * list files are written to a temporary directory, so the results do not depend on lists installed
 * on the machine.
 */
#include "core/xray/lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "support/xray_schema.h"

namespace vostrel::xray {
namespace {

using Lines = std::vector<std::string>;
using testing::TempDir;
using testing::writeFileMode;

TEST(XrayLists, ReadingAndSplittingEntries) {
  TempDir dir;
  // One line for each shape the reader has to handle: whole-line, indented and trailing comments,
  // an empty line, a CRLF ending and a last line without an ending. The host appears twice and is
  // expected twice, since reading does not remove duplicates.
  writeFileMode(dir.file("proxy_host"),
                "# a comment line\n"
                "  example.test   # the host\n"
                "   # only a comment\n"
                "\n"
                "full:exact.example.test\r\n"
                "10.0.0.0/8\n"
                "1.2.3.4\n"
                "2001:db8::1\n"
                "geoip:cn\n"
                "example.test",  // no final line feed
                0644);
  Lines all = LoadListFile(dir.file("proxy_host"));
  EXPECT_EQ(all, (Lines{"example.test", "full:exact.example.test", "10.0.0.0/8", "1.2.3.4", "2001:db8::1",
                        "geoip:cn", "example.test"}));
  // Both halves keep the order of the file. geoip:cn goes with the addresses although it is only a
  // category name.
  auto [domains, ips] = splitByKind(all);
  // Addresses of both families and blocks are address-like.
  EXPECT_EQ(Strings::domains(domains).vec(),
            (Lines{"domain:example.test", "full:exact.example.test", "domain:example.test"}));
  // Entries of every length keep their text and their prefix, in order.
  const std::string longName = std::string(300, 'l') + ".example.test";
  // An empty entry is kept as a bare "domain:", and an entry that already has a prefix, such as
  // regexp:, gets no second one. The long name has 313 characters.
  Strings packed = Strings::domains({"", std::string(126, 'a'), std::string(127, 'b'), longName, "regexp:^x$"});
  EXPECT_EQ(packed.size(), 5u);
  EXPECT_EQ(packed.vec(), (Lines{"domain:", "domain:" + std::string(126, 'a'), "domain:" + std::string(127, 'b'),
                                 "domain:" + longName, "regexp:^x$"}));
  // The packed form encodes as an ordinary array of strings, with the quote inside the entry
  // escaped.
  EXPECT_EQ(json::encode(Strings::domains({"a\"b.test"})), R"(["domain:a\"b.test"])");
  EXPECT_EQ(ips, (Lines{"10.0.0.0/8", "1.2.3.4", "2001:db8::1", "geoip:cn"}));
  // A missing file reads as an empty list, not as an error.
  EXPECT_TRUE(LoadListFile(dir.file("missing")).empty());

  // A line over 1 MiB ends the reading; what came before it is kept.
  writeFileMode(dir.file("long"), "a.example.test\n" + std::string((1 << 20) + 1, 'x') + "\nb.example.test\n", 0644);
  // The middle line is 1,048,577 bytes, one over the limit, so b.example.test behind it is lost
  // too.
  EXPECT_EQ(LoadListFile(dir.file("long")), (Lines{"a.example.test"}));
}

TEST(XrayLists, ModesAndSwitchesChooseTheFiles) {
  TempDir dir;
  const std::string rules = dir.file("rules");
  for (const char* f : {"block_host", "proxy_host", "direct_host", "gfwlist", "chnlist"}) {
    writeFileMode(rules + "/" + f, std::string(f) + ".example.test\n", 0644);
  }
  // Replaces the block_host written by the loop. Its address block has to move to BlockIPs, ahead
  // of the entry from block_ip.
  writeFileMode(rules + "/block_host", "ads.example.test\n10.0.0.0/8\nfull:x.example.test\n", 0644);
  for (const char* f : {"block_ip", "proxy_ip", "direct_ip", "chnroute"}) {
    writeFileMode(rules + "/" + f, "192.0.2.0/24\n", 0644);
  }
  writeFileMode(rules + "/chnroute6", "2001:db8::/32\n", 0644);
  // An empty list adds nothing, so LanIPs is expected to hold the IPv6 block alone.
  writeFileMode(rules + "/lanlist_ipv4", "", 0644);
  writeFileMode(rules + "/lanlist_ipv6", "fd00::/8\n", 0644);

  config::Config c;
  config::ApplyDefaults(c);
  // Only blocking is on: the proxy and direct files exist, yet must stay out of the options.
  c.ListUsage = {.UseDirect = false, .UseProxy = false, .UseBlock = true};

  struct Case {
    std::string mode;
    bool gfw, chn;
  };
  for (const Case& k : {Case{"global", false, false}, Case{"gfwlist", true, false}, Case{"bypass_mainland", true, true},
                        Case{"whitelist", false, false}}) {
    c.RoutingMode = k.mode;
    // Fresh options for each mode, so that lists filled for one mode cannot show up in the next.
    BuildOptions o;
    routing::Rule custom;
    custom.Kind = "domain";
    custom.Action = "direct";
    custom.Entries = {"c.example.test"};
    ApplyListFiles(&o, rules, dir.file("geo"), c, {custom});
    SCOPED_TRACE(k.mode);
    EXPECT_EQ(o.Mode, k.mode);
    EXPECT_EQ(o.GeoDir, dir.file("geo"));
    ASSERT_EQ(o.Custom.size(), 1u);
    EXPECT_EQ(o.LanIPs, (Lines{"fd00::/8"}));
    EXPECT_EQ(o.BlockDomains, (Lines{"domain:ads.example.test", "full:x.example.test"}));
    EXPECT_EQ(o.BlockIPs, (Lines{"10.0.0.0/8", "192.0.2.0/24"}));
    EXPECT_TRUE(o.ProxyDomains.empty());  // use_proxy is off
    EXPECT_TRUE(o.DirectIPs.empty());
    EXPECT_EQ(o.GFWDomains.empty(), !k.gfw);
    EXPECT_EQ(o.ChnDomains.empty(), !k.chn);
    // The IPv4 routes come first and the IPv6 routes are appended to them.
    if (k.chn) EXPECT_EQ(o.ChnIPs, (Lines{"192.0.2.0/24", "2001:db8::/32"}));
  }
  ApplyListFiles(nullptr, rules, "", c, {});  // nothing to fill: no effect
}

TEST(XrayLists, CustomRulesInTheirPlace) {
  // Two of the four rules yield a routing rule. The port rule and the one without entries are
  // dropped, so the block rule is found at index 1 of the result.
  std::vector<routing::Rule> custom(4);
  custom[0] = {.Kind = "domain", .Action = "direct", .Entries = {"a.example.test", "geosite:cn", "full:b.example.test"}};
  custom[1] = {.Kind = "ip", .Action = "block", .Entries = {"192.0.2.1"}};
  custom[2] = {.Kind = "port", .Action = "proxy", .Entries = {"80"}};
  custom[3] = {.Kind = "ip", .Action = "proxy", .Entries = {}};
  auto rules = convertCustomRules(custom);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].OutboundTag, "direct");
  EXPECT_EQ(rules[0].Domain, (Lines{"domain:a.example.test", "geosite:cn", "full:b.example.test"}));
  EXPECT_EQ(rules[1].OutboundTag, "block");
  EXPECT_EQ(rules[1].IP, (Lines{"192.0.2.1"}));

  // In a built configuration they follow the block lists and precede the proxy list.
  BuildOptions o;
  o.Primary.ID = "n1";
  o.Primary.Name = "n";
  o.Primary.Protocol = "vless";
  o.Primary.Address = "127.0.0.1";
  o.Primary.Port = 1;
  o.Primary.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  o.SocksPort = 1080;
  o.HTTPPort = 1081;
  o.Mode = "global";
  o.BlockDomains = Lines{"domain:ads.example.test"};
  o.ProxyDomains = Lines{"domain:p.example.test"};
  o.Custom = {custom[1]};
  auto cfg = BuildConfig(o);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_TRUE(testing::XrayConforms(*cfg));
  // Collects a label per recognised rule in file order. Order matters because Xray applies the
  // first rule that matches; comparing the whole vector also catches a missing or repeated rule.
  std::vector<std::string> order;
  for (const auto& r : cfg->Routing.Rules) {
    if (!r.Domain.empty() && r.Domain.vec()[0] == "domain:ads.example.test") order.push_back("block-list");
    if (!r.IP.empty() && r.IP.vec()[0] == "192.0.2.1") order.push_back("custom");
    if (!r.Domain.empty() && r.Domain.vec()[0] == "domain:p.example.test") order.push_back("proxy-list");
  }
  EXPECT_EQ(order, (Lines{"block-list", "custom", "proxy-list"}));
}

}  // namespace
}  // namespace vostrel::xray
