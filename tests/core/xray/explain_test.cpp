#include "core/xray/explain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "core/xray/config_builder.h"
#include "rules/geodat.h"
#include "support/temp_dir.h"

namespace vostrel::xray {
namespace {

// ---- a geo database written the way the generators write it ----------------

std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string field(int num, std::string_view bytes) { return varint((num << 3) | 2) + varint(bytes.size()) + std::string(bytes); }
std::string vfield(int num, uint64_t v) { return varint(num << 3) + varint(v); }

std::string geoSiteEntry(std::string code, const std::vector<std::pair<int, std::string>>& domains) {
  std::string e = field(1, code);
  for (const auto& [type, value] : domains) e += field(2, vfield(1, type) + field(2, value));
  return field(1, e);
}

std::string geoIPEntry(std::string code, const std::vector<std::pair<std::string, int>>& cidrs) {
  std::string e = field(1, code);
  for (const auto& [ip, prefix] : cidrs) e += field(2, field(1, ip) + vfield(2, prefix));
  return field(1, e);
}

void writeGeo(const std::string& dir) {
  // Entries before and after the one asked for must be skipped over.
  std::string site = geoSiteEntry("US", {{2, "example.us"}}) +
                     geoSiteEntry("CN", {{2, "baidu.com"}, {3, "full.cn.test"}, {0, "qqkw"}, {1, "^re[0-9]+\\.cn\\.test$"}}) +
                     geoSiteEntry("GEOLOCATION-!CN", {{2, "google.com"}});
  ASSERT_TRUE(files::atomicWrite(files::join(dir, "geosite.dat"), site, 0644).has_value());
  std::string ip = geoIPEntry("US", {{std::string("\x08\x08\x08\x00", 4), 24}}) +
                   geoIPEntry("CN", {{std::string("\x72\x72\x72\x00", 4), 24}}) +
                   geoIPEntry("PRIVATE", {{std::string("\x0a\x00\x00\x00", 4), 8},
                                          {std::string("\x7f\x00\x00\x00", 4), 8}});
  ASSERT_TRUE(files::atomicWrite(files::join(dir, "geoip.dat"), ip, 0644).has_value());
}

node::Node vless(std::string id, std::string name) {
  node::Node n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.Protocol = "vless";
  n.Address = "vless.example.net";
  n.Port = 443;
  n.UUID = "uuid-main";
  return n;
}

BuildOptions base(std::string mode) {
  BuildOptions o;
  o.Primary = vless("1111111111111111", "主节点");
  o.SocksPort = 10808;
  o.HTTPPort = 10809;
  o.Mode = std::move(mode);
  o.XrayExtra = config::XrayExtra{};
  o.DNSEnhanced = config::DNSEnhanced{};
  return o;
}

std::string built(const BuildOptions& o) {
  auto c = BuildConfig(o);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? EncodeConfig(*c) : std::string();
}

struct Fixture {
  testing::TempDir dir;
  RouteExplainer ex;
  int loads = 0;
  explicit Fixture()
      : ex(ExplainDeps{
            .geoDir = dir.path(),
            .resolve =
                [](const std::string& host) -> std::vector<std::string> {
                  if (host == "cn-ip.test") return {"114.114.114.5"};
                  if (host == "lan.test") return {"10.1.2.3"};
                  if (host == "blocked-ip.test") return {"203.0.113.9"};
                  if (host == "sub.exact.test" || host == "any.test") return {"198.51.100.7"};
                  return {"192.0.2.7"};
                },
            .nodeName = [](std::string_view tag) { return tag == "proxy" ? std::string("主节点") : std::string(); },
            .ruleSource = {},
        }) {
    writeGeo(dir.path());
  }
  RouteAnswer ask(const std::string& config, RouteQuery q) {
    auto a = ex.Explain(q, std::to_string(std::hash<std::string>{}(config)), [&]() -> Result<std::string> {
      ++loads;
      return config;
    });
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    return a.value_or(RouteAnswer{});
  }
};

routing::Rule custom(std::string kind, std::vector<std::string> entries, std::string action) {
  routing::Rule r;
  r.ID = "r" + entries.front();
  r.Kind = std::move(kind);
  r.Entries = std::move(entries);
  r.Action = std::move(action);
  return r;
}

TEST(RouteExplainer, BypassMainlandWithListsAndCustomRules) {
  Fixture f;
  BuildOptions o = base("bypass_mainland");
  o.DNS = true;
  o.BlockDomains = Strings{"domain:ads.test"};
  o.BlockIPs = Strings{"203.0.113.0/24"};
  o.Custom = {custom("domain", {"full:exact.test", "keyword:kwmatch", "regexp:^rx[0-9]+\\.test$"}, "direct"),
              custom("ip", {"198.51.100.0/24"}, "block")};
  o.Custom[0].Comment = "直连站点";  // a rule is named by its remark, else by its id
  o.ProxyDomains = Strings{"domain:proxied.test"};
  o.GFWDomains = Strings{"domain:gfw.test"};
  o.ChnDomains = Strings{"domain:cn-list.test"};
  o.ChnIPs = Strings{"114.114.0.0/16"};
  std::string cfg = built(o);

  struct Case {
    std::string target;
    std::string outbound;
    std::string kind;
    std::string entry;
    std::string dnsRule;  // "" for a fall-back server
    std::string source = {};  // the rule's ruleTag, as the builder wrote it
  };
  const Case cases[] = {
      {"x.ads.test", "block", "domain", "domain:ads.test", "", "list:block_host"},
      {"exact.test", "direct", "full", "full:exact.test", "", "custom:直连站点"},
      {"sub.exact.test", "block", "cidr", "198.51.100.0/24", "", "custom:r198.51.100.0/24"},  // full: no sub-domain; its address is blocked
      {"a-kwmatch-b.test", "direct", "keyword", "keyword:kwmatch", "", "custom:直连站点"},
      {"rx42.test", "direct", "regexp", "regexp:^rx[0-9]+\\.test$", "", "custom:直连站点"},
      {"www.proxied.test", "proxy", "domain", "domain:proxied.test", "", "list:proxy_host"},
      {"gfw.test", "proxy", "domain", "domain:gfw.test", "", "list:gfwlist"},
      {"a.cn-list.test", "direct", "domain", "domain:cn-list.test", "", "list:chnlist"},
      {"cn-ip.test", "direct", "cidr", "114.114.0.0/16", "", "list:chnroute"},  // IPIfNonMatch: the second pass
      {"lan.test", "direct", "geoip", "geoip:private", "", "lan"},
      {"www.baidu.com", "proxy", "", "", "geosite:cn"},  // resolved by the domestic server, no rule: default
      {"10.9.9.9", "direct", "geoip", "geoip:private", "", "lan"},
      {"203.0.113.77", "block", "cidr", "203.0.113.0/24", "", "list:block_ip"},
  };
  for (const Case& c : cases) {
    RouteAnswer a = f.ask(cfg, {c.target, 443, "tcp"});
    EXPECT_EQ(a.outbound, c.outbound) << c.target;
    if (c.kind.empty()) {
      EXPECT_FALSE(a.rule.has_value()) << c.target;
      EXPECT_EQ(a.nodeName, "主节点") << c.target;
    } else {
      ASSERT_TRUE(a.rule.has_value()) << c.target;
      EXPECT_EQ(a.rule->kind, c.kind) << c.target;
      EXPECT_EQ(a.rule->entry, c.entry) << c.target;
      EXPECT_EQ(a.rule->source, c.source) << c.target;
    }
    if (a.target.find_first_not_of("0123456789.") != std::string::npos) {
      ASSERT_TRUE(a.dns.has_value()) << c.target;
      EXPECT_EQ(a.dns->rule, c.dnsRule) << c.target;
      // China names go to the domestic server by its geosite:cn list; every
      // other name falls to the first server without skipFallback, the remote one.
      EXPECT_EQ(a.dns->server, c.dnsRule == "geosite:cn" ? "223.5.5.5" : "1.1.1.1") << c.target;
    } else {
      EXPECT_FALSE(a.dns.has_value()) << c.target;
    }
  }
  // Compiled once for all the queries.
  EXPECT_EQ(f.loads, 1);
}

TEST(RouteExplainer, GeoDatabasesAndModes) {
  Fixture f;
  // bypass_mainland without lists: geosite:cn and geoip:cn stand in; AsIs without DNS.
  std::string bypass = built(base("bypass_mainland"));
  struct Case {
    std::string cfg;
    std::string target;
    std::string outbound;
    std::string entry;
  };
  std::string gfw = built(base("gfwlist"));
  std::string white = built(base("whitelist"));
  std::string global = built(base("global"));
  const Case cases[] = {
      {bypass, "tieba.baidu.com", "direct", "geosite:cn"},      // domain entry of the database
      {bypass, "full.cn.test", "direct", "geosite:cn"},         // full entry
      {bypass, "sub.full.cn.test", "proxy", ""},                // full: not a sub-domain
      {bypass, "xqqkwx.org", "direct", "geosite:cn"},           // plain entry
      {bypass, "re7.cn.test", "direct", "geosite:cn"},          // regex entry
      {bypass, "example.us", "proxy", ""},                      // another country's entry
      {bypass, "8.8.8.8", "proxy", ""},
      {bypass, "127.0.0.1", "direct", "geoip:private"},
      {gfw, "www.google.com", "proxy", "geosite:geolocation-!cn"},
      {gfw, "198.51.100.1", "direct", "0.0.0.0/0"},
      {gfw, "unknown.test", "proxy", ""},  // AsIs: a name never meets the address rule
      {white, "2001:db8::1", "direct", "::/0"},
      {global, "www.baidu.com", "proxy", ""},
  };
  for (const Case& c : cases) {
    RouteAnswer a = f.ask(c.cfg, {c.target, 0, ""});
    EXPECT_EQ(a.outbound, c.outbound) << c.target;
    EXPECT_EQ(a.rule ? a.rule->entry : std::string(), c.entry) << c.target;
  }
  RouteAnswer a = f.ask(bypass, {"tieba.baidu.com", 0, ""});
  ASSERT_TRUE(a.rule.has_value());
  EXPECT_EQ(a.rule->source, "geosite:cn");  // the builder's ruleTag
  EXPECT_EQ(a.rule->kind, "geosite");
  // Without a DNS section the system resolves.
  ASSERT_TRUE(a.dns.has_value());
  EXPECT_EQ(a.dns->server, "localhost");
}

TEST(RouteExplainer, CnIPFromTheDatabase) {
  Fixture f;
  std::string bypass = built(base("bypass_mainland"));
  RouteAnswer a = f.ask(bypass, {"114.114.114.114", 0, ""});
  // 114.114.114.0/24 is written as 0x72 = 114.
  EXPECT_EQ(a.outbound, "direct");
  ASSERT_TRUE(a.rule.has_value());
  EXPECT_EQ(a.rule->entry, "geoip:cn");
}

TEST(RouteExplainer, PortsNetworksAndInboundRules) {
  Fixture f;
  std::string cfg = R"({"outbounds":[{"tag":"proxy"},{"tag":"direct"},{"tag":"block"},{"tag":"shunt-0"}],
    "routing":{"domainStrategy":"IPOnDemand","rules":[
      {"type":"field","inboundTag":["dns-direct"],"outboundTag":"direct"},
      {"type":"field","protocol":["bittorrent"],"outboundTag":"block"},
      {"type":"field","port":"53","network":"udp","outboundTag":"direct"},
      {"type":"field","port":"8000-8100,9000","outboundTag":"shunt-0"},
      {"type":"field","domain":["plainsub"],"outboundTag":"direct"},
      {"type":"field","ip":["198.51.100.0/24"],"outboundTag":"block"},
      {"type":"field","ip":["geoip:!cn"],"outboundTag":"shunt-0","ruleTag":"分流组 A: 海外"}
    ]}})";
  struct Case {
    RouteQuery q;
    std::string outbound;
    std::string kind;
    std::string source;
  };
  const Case cases[] = {
      {{"192.0.2.1", 53, "udp"}, "direct", "port", "分流规则"},
      {{"192.0.2.1", 53, "tcp"}, "shunt-0", "geoip", "分流组 A: 海外"},  // tcp: not the DNS rule
      {{"192.0.2.1", 8050, "tcp"}, "shunt-0", "port", "分流规则"},
      {{"192.0.2.1", 9000, "tcp"}, "shunt-0", "port", "分流规则"},
      {{"any.test", 443, "tcp"}, "block", "cidr", "屏蔽列表"},  // IPOnDemand resolves
      {{"www.plainsub.test", 443, "tcp"}, "direct", "plain", "自定义规则或规则列表（出口 direct）"},
      {{"114.114.114.9", 443, "tcp"}, "proxy", "", ""},
  };
  for (const Case& c : cases) {
    RouteAnswer a = f.ask(cfg, c.q);
    EXPECT_EQ(a.outbound, c.outbound) << c.q.target << ":" << c.q.port;
    EXPECT_EQ(a.rule ? a.rule->kind : "", c.kind) << c.q.target << ":" << c.q.port;
    EXPECT_EQ(a.rule ? a.rule->source : "", c.source) << c.q.target << ":" << c.q.port;
  }
  auto bad = f.ex.Explain({"x.test", 0, "icmp"}, "s", [] { return Result<std::string>(std::string("{}")); });
  EXPECT_FALSE(bad.has_value());
  auto broken = f.ex.Explain({"x.test", 0, ""}, "other", [] { return Result<std::string>(std::string("{oops")); });
  EXPECT_FALSE(broken.has_value());
}

TEST(GeoDat, ReadsOnlyTheEntryAskedFor) {
  testing::TempDir dir;
  writeGeo(dir.path());
  auto cn = rules::ReadGeoSite(files::join(dir.path(), "geosite.dat"), "cn");
  ASSERT_TRUE(cn.has_value());
  ASSERT_EQ(cn->size(), 4u);
  EXPECT_EQ((*cn)[1].type, rules::GeoDomain::Type::full);
  auto missing = rules::ReadGeoSite(files::join(dir.path(), "geosite.dat"), "xx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), rules::kGeoCodeMissing));
  // A truncated database is an error, not a crash.
  auto text = files::readFile(files::join(dir.path(), "geoip.dat"));
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(files::atomicWrite(files::join(dir.path(), "cut.dat"), text->substr(0, text->size() - 5), 0644).has_value());
  EXPECT_FALSE(rules::ReadGeoIP(files::join(dir.path(), "cut.dat"), "private").has_value());
  // An entry claiming more bytes than the file has is refused before any is read.
  std::string huge = varint((1 << 3) | 2) + varint(uint64_t{1} << 50) + field(1, "CN");
  ASSERT_TRUE(files::atomicWrite(files::join(dir.path(), "huge.dat"), huge, 0644).has_value());
  EXPECT_FALSE(rules::ReadGeoSite(files::join(dir.path(), "huge.dat"), "cn").has_value());
}

}  // namespace
}  // namespace vostrel::xray
