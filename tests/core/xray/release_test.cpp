/*
 * Pins how node support and the generated outbound JSON change with the version of the core.
 * Version texts go through ParseCoreVersion, and the result feeds both refuses(), which gives the
 * reason a release cannot take a node, and BuildOutbound(), which fails with those same words or
 * returns the outbound. One table of nodes and releases runs through both, so the two cannot drift
 * apart unnoticed. Accepted forms are then compared as whole JSON strings, so a renamed key, a
 * moved field or a changed key order shows up.
 */
#include "core/xray/release.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/xray/outbound.h"
#include "support/xray_schema.h"

namespace vostrel::xray {
namespace {

// The edit runs last, so a row may override any of these defaults. A UUID and a password are both
// filled in, which lets one base node serve vless, vmess, trojan and shadowsocks alike.
node::Node makeNode(std::string protocol, auto&& edit) {
  node::Node n;
  n.ID = "0123456789abcdef";
  n.Name = "n";
  n.Protocol = std::move(protocol);
  n.Address = "server.example.net";
  n.Port = 443;
  n.UUID = "u";
  n.Password = "p";
  edit(n);
  return n;
}

TEST(XrayRelease, ParsesVersionTexts) {
  struct Case {
    const char* text;
    bool known;
    bool v2ray;
    std::string shown;
  };
  // A leading v is dropped, a missing third part counts as 0 (25.12 shows as 25.12.0), and 4.34.0
  // is taken for v2ray and says so in its text. Text without a version leaves known false and
  // shows as empty.
  const Case cases[] = {
      {"26.7.28", true, false, "26.7.28"}, {"v1.8.24", true, false, "1.8.24"},
      {"4.34.0", true, true, "v2ray 4.34.0"}, {"25.12", true, false, "25.12.0"},
      {"", false, false, ""},               {"unknown", false, false, ""},
  };
  for (const auto& c : cases) {
    CoreVersion v = ParseCoreVersion(c.text);
    EXPECT_EQ(v.known, c.known) << c.text;
    EXPECT_EQ(v.v2ray, c.v2ray) << c.text;
    EXPECT_EQ(v.text(), c.shown) << c.text;
  }
  // The bound itself counts: 26.1.13 meets 26.1.13, while 26.1.12 misses it by one in the last
  // part. For 1.8.24 against 24.12.31 the first part settles it, 1 being below 24.
  EXPECT_TRUE(ParseCoreVersion("26.1.13").atLeast(26, 1, 13));
  EXPECT_FALSE(ParseCoreVersion("26.1.12").atLeast(26, 1, 13));
  EXPECT_FALSE(ParseCoreVersion("1.8.24").atLeast(24, 12, 31));
  EXPECT_FALSE(ParseCoreVersion("4.34.0").atLeast(1, 0, 0));  // v2ray: older than every Xray form
  EXPECT_TRUE(CoreVersion{}.atLeast(99, 0, 0));                // unknown: the newest form
}

// What each release refuses at load, so that the engine choice sends the
// node to sing-box instead.
TEST(XrayRelease, RefusesWhatTheReleaseDoesNotLoad) {
  struct Case {
    const char* name;
    node::Node node;
    // An empty version parses as unknown and is judged as the newest release; the refusal then
    // says 最新版 in place of a number.
    const char* version;
    const char* want;  // "" = taken
  };
  // The inner lambda captures the pointer by value because it runs after the outer call has
  // returned; a reference to the parameter would dangle by then. The string literals it points to
  // live for the whole program.
  auto net = [](const char* network) { return [=](node::Node& n) { n.Network = network; }; };
  // Several rows come in pairs around a bound: allowInsecure is taken by 26.5.9 and refused by
  // 26.6.1, cipher none is taken by 26.6.22 and refused by 26.7.11. When a bound moves, both rows
  // of the pair and the release named in the message move with it.
  const std::vector<Case> cases = {
      {"plain vless", makeNode("vless", [](auto&) {}), "26.7.28", ""},
      {"h2 removed", makeNode("vmess", net("h2")), "26.7.28", "Xray 26.7.28 已移除 h2 传输（自 24.12.31 前）"},
      {"http removed", makeNode("vmess", net("http")), "", "Xray 最新版 已移除 http 传输（自 24.12.31 前）"},
      {"quic removed", makeNode("vmess", net("quic")), "25.1.1", "Xray 25.1.1 已移除 quic 传输（自 24.12.31 前）"},
      {"h2 still in 1.8.24", makeNode("vmess", net("h2")), "1.8.24", ""},
      {"h2 in v2ray", makeNode("vmess", net("h2")), "4.34.0", ""},
      {"unknown transport", makeNode("vmess", net("meek")), "26.7.28", "Xray 不支持 meek 传输"},
      {"xhttp needs Xray", makeNode("vless", net("xhttp")), "4.34.0", "xhttp 传输需要 Xray 1.8.16 或更高（当前 v2ray 4.34.0）"},
      {"grpc before v2ray 4.36", makeNode("vmess", net("grpc")), "4.34.0", "grpc 传输需要 Xray 或 v2ray 4.36 以上（当前 v2ray 4.34.0）"},
      {"grpc in v2ray 4.36", makeNode("vmess", net("grpc")), "4.36.2", ""},
      {"httpupgrade needs Xray", makeNode("vless", net("httpupgrade")), "4.34.0", "httpupgrade 传输需要 Xray（当前 v2ray 4.34.0）"},
      {"reality over ws",
       makeNode("vless",
                [](node::Node& n) {
                  // The transport is what gets this node refused: the next row keeps the same
                  // security, changes ws to grpc and is taken by the same release.
                  n.Security = "reality";
                  n.Network = "ws";
                }),
       "26.7.28", "Xray 的 REALITY 仅支持 RAW(TCP)、XHTTP 与 gRPC 传输，不支持 ws"},
      {"reality over grpc", makeNode("vless", [](node::Node& n) { n.Security = "reality"; n.Network = "grpc"; }), "26.7.28",
       ""},
      {"reality in v2ray", makeNode("vless", [](node::Node& n) { n.Security = "reality"; }), "4.34.0",
       "REALITY 需要 Xray（当前 v2ray 4.34.0）"},
      {"old vless flow", makeNode("vless", [](node::Node& n) { n.Flow = "xtls-rprx-direct"; }), "26.7.28",
       "Xray 已移除 VLESS 流控 xtls-rprx-direct（可用 xtls-rprx-vision）"},
      {"vision flow", makeNode("vless", [](node::Node& n) { n.Flow = "xtls-rprx-vision"; }), "26.7.28", ""},
      {"stream cipher", makeNode("shadowsocks", [](node::Node& n) { n.Method = "aes-256-cfb"; }), "26.7.28",
       "Xray 不支持 shadowsocks 加密方式 aes-256-cfb（仅 AEAD 与 2022 系列）"},
      {"stream cipher in v2ray", makeNode("shadowsocks", [](node::Node& n) { n.Method = "aes-256-cfb"; }), "4.34.0", ""},
      {"none removed in 26.7.11", makeNode("shadowsocks", [](node::Node& n) { n.Method = "none"; }), "26.7.11",
       "Xray 26.7.11 已移除 shadowsocks 加密方式 none（自 26.7.11 起）"},
      {"none before 26.7.11", makeNode("shadowsocks", [](node::Node& n) { n.Method = "none"; }), "26.6.22", ""},
      {"2022 cipher", makeNode("shadowsocks", [](node::Node& n) { n.Method = "2022-blake3-aes-128-gcm"; }), "", ""},
      {"insecure refused from 26.6.1",
       makeNode("trojan",
                [](node::Node& n) {
                  n.Security = "tls";
                  n.Insecure = true;
                }),
       "26.6.1", "Xray 26.6.1 不再允许跳过证书验证（allowInsecure，自 26.6.1 起）"},
      {"insecure before 26.6.1", makeNode("trojan", [](node::Node& n) { n.Security = "tls"; n.Insecure = true; }),
       "26.5.9", ""},
      {"insecure with a pin", makeNode("trojan", [](node::Node& n) {
         // The pin makes the difference here. 26.7.28 is past the 26.6.1 bound, so Insecure alone
         // would be refused, but with a pinned certificate the node is still taken.
         n.Security = "tls";
         n.Insecure = true;
         n.PinnedCertSHA256 = "ab";
       }),
       "26.7.28", ""},
      {"unknown fingerprint", makeNode("trojan", [](node::Node& n) { n.Security = "tls"; n.Fingerprint = "opera"; }),
       "26.7.28", "Xray 不认识 TLS 指纹 opera"},
      // Releases without the key would shake hands as Go does, not as the
      // browser the node names.
      {"fingerprint in v2ray", makeNode("vmess", [](node::Node& n) { n.Security = "tls"; n.Fingerprint = "chrome"; }),
       "4.34.0", "TLS 指纹(fingerprint) 需要 Xray 1.4.2 或更高（当前 v2ray 4.34.0）"},
      {"fingerprint before 1.4.2", makeNode("trojan", [](node::Node& n) { n.Security = "tls"; n.Fingerprint = "firefox"; }),
       "1.4.0", "TLS 指纹(fingerprint) 需要 Xray 1.4.2 或更高（当前 1.4.0）"},
      {"fingerprint from 1.4.2", makeNode("trojan", [](node::Node& n) { n.Security = "tls"; n.Fingerprint = "firefox"; }),
       "1.4.2", ""},
      {"no fingerprint in v2ray", makeNode("vmess", [](node::Node& n) { n.Security = "tls"; }), "4.34.0", ""},
      {"fingerprint case and hello names", makeNode("trojan", [](node::Node& n) {
         // Mixed case and the longer hello name are both accepted, so the fingerprint check is not
         // a plain comparison with lower-case browser names such as chrome or firefox.
         n.Security = "tls";
         n.Fingerprint = "HelloChrome_120";
       }),
       "26.7.28", ""},
  };
  for (const auto& c : cases) {
    // No refusal comes back as an empty optional, which value_or turns into "" so that it can be
    // compared with the want column directly.
    auto why = refuses(c.node, ParseCoreVersion(c.version));
    EXPECT_EQ(why.value_or(""), c.want) << c.name;
    // The builder refuses with the same words.
    auto out = BuildOutbound(c.node, ParseCoreVersion(c.version));
    // The first character tells an expected refusal from an expected success. A build that wrongly
    // succeeds must stop at the ASSERT, since there would be no error() to read after it.
    if (*c.want != '\0') {
      ASSERT_FALSE(out.has_value()) << c.name;
      EXPECT_EQ(out.error().message(), c.want) << c.name;
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds an outbound.
      EXPECT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    }
  }
}

// Where the releases want different forms, each gets its own.
TEST(XrayRelease, OutboundFormPerRelease) {
  // One node is sent through three releases. It carries a host, a fingerprint and a pin because
  // those are the fields whose place or form differs between them.
  node::Node ws = makeNode("vmess", [](node::Node& n) {
    n.Network = "ws";
    n.WSPath = "/p";
    n.WSHost = "cdn.example.com";
    n.Security = "tls";
    n.Fingerprint = "chrome";
    // sha256 in hex with colons; the old key takes the base64 of the same bytes.
    n.PinnedCertSHA256 = "00:01:02:03";
  });
  struct Case {
    const char* version;
    const char* want;  // streamSettings
  };
  // The bytes 00 01 02 03 stay hex text, colons included, for 26.7.28, and become the one-element
  // list ["AAECAw=="] for the two older cores. The host sits in wsSettings.host for Xray but in
  // headers.Host for v2ray.
  const Case cases[] = {
      {"26.7.28",
       R"({"network":"ws","security":"tls","tlsSettings":{"fingerprint":"chrome","pinnedPeerCertSha256":"00:01:02:03"},)"
       R"("wsSettings":{"host":"cdn.example.com","path":"/p"}})"},
      {"25.12.8",
       R"({"network":"ws","security":"tls","tlsSettings":{"fingerprint":"chrome","pinnedPeerCertificateChainSha256":["AAECAw=="]},)"
       R"("wsSettings":{"host":"cdn.example.com","path":"/p"}})"},
      {"4.34.0",
       R"({"network":"ws","security":"tls","tlsSettings":{"pinnedPeerCertificateChainSha256":["AAECAw=="]},)"
       R"("wsSettings":{"path":"/p","headers":{"Host":"cdn.example.com"}}})"},
  };
  for (const auto& c : cases) {
    // v2ray has no fingerprint key and refuses a node that names one.
    node::Node n = ws;
    // The fingerprint is cleared on the loop's own copy, so the order of the cases does not
    // matter. With it left in, the 4.34.0 build would be refused and there would be no JSON to
    // compare.
    if (ParseCoreVersion(c.version).v2ray) n.Fingerprint = "";
    auto out = BuildOutbound(n, ParseCoreVersion(c.version));
    ASSERT_TRUE(out.has_value()) << c.version;
    EXPECT_EQ(json::encode(*out->StreamSettings), c.want) << c.version;
    // The whole outbound is encoded and parsed again, so the key table judges the text the core
    // would read and not the C++ struct.
    EXPECT_TRUE(testing::XrayKindConforms(nlohmann::json::parse(json::encode(*out)), "Outbound",
                                          ParseCoreVersion(c.version)));
  }

  // A base64 pin becomes hex for the new key.
  node::Node b64 = ws;
  b64.PinnedCertSHA256 = "AAECAw==";
  // A pin given in base64 comes out as bare hex, 00010203, without the colons that a
  // colon-separated input keeps. No version is passed, so the builder's default applies, which
  // writes the newer key.
  EXPECT_EQ(BuildOutbound(b64)->StreamSettings->TLSSettings->PinnedPeerCertSha256, "00010203");

  // xhttp before its name: splithttp; h2 where it still exists.
  node::Node x = makeNode("vless", [](node::Node& n) {
    n.Network = "xhttp";
    n.WSPath = "/x";
  });
  // Both the network value and the name of the settings object change to the older word; changing
  // one alone would leave the path under a key that does not match the network.
  EXPECT_EQ(json::encode(*BuildOutbound(x, ParseCoreVersion("1.8.24"))->StreamSettings),
            R"({"network":"splithttp","security":"none","splithttpSettings":{"path":"/x"}})");
  node::Node h2 = makeNode("vless", [](node::Node& n) {
    n.Network = "h2";
    n.WSPath = "/h";
    n.WSHost = "h.example.com";
    n.Security = "tls";
  });
  // The single host becomes a one-element list, as httpSettings wants it. tlsSettings is written
  // even though it is empty, because the security is tls.
  EXPECT_EQ(json::encode(*BuildOutbound(h2, ParseCoreVersion("4.34.0"))->StreamSettings),
            R"({"network":"h2","security":"tls","tlsSettings":{},"httpSettings":{"host":["h.example.com"],"path":"/h"}})");

  // Skipping the certificate check is written where it still loads.
  node::Node insecure = makeNode("trojan", [](node::Node& n) {
    n.Security = "tls";
    n.Insecure = true;
  });
  // 26.5.9 lies just below the 26.6.1 bound of the refusal table, so the flag is still written
  // there and the build succeeds.
  EXPECT_EQ(json::encode(*BuildOutbound(insecure, ParseCoreVersion("26.5.9"))->StreamSettings->TLSSettings),
            R"({"allowInsecure":true})");
}

}  // namespace
}  // namespace vostrel::xray
