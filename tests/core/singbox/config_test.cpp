#include "core/singbox/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace vostrel::singbox {
namespace {

using J = nlohmann::json;

// Text that a file built by concatenation would get wrong: quotes, a colon,
// a hash, line breaks, a backslash, a tab, a control character, non-ASCII.
std::string nasty(const std::string& what) { return what + "\"'} :#x\n\r\\\t\x01 中文 ☃"; }

// common() expects this address and port in the outbound, so the two functions change together.
// Name and ID are in no expected outbound.
node::Node base(const std::string& protocol) {
  node::Node n;
  n.ID = "id-" + protocol;
  n.Name = nasty("name");
  n.Protocol = protocol;
  n.Address = nasty("host");
  n.Port = 8443;
  return n;
}

// The file's text read back.
J parsed(const Config& c) {
  std::string text = EncodeConfig(c);
  // With exceptions turned off a parse failure gives a discarded value, so the test can print the
  // text instead of ending in a throw.
  auto j = J::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

J outboundJSON(const node::Node& n) {
  auto o = BuildOutbound(n);
  EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().message());
  // A null value cannot equal an expected object, so the caller's comparison fails as well.
  if (!o) return {};
  auto j = J::parse(json::encode(*o), nullptr, false);
  EXPECT_FALSE(j.is_discarded());
  return j;
}

// The insecure member exists only when true; the outbound leaves it out otherwise, and equality
// would notice a false.
J tls(const std::string& serverName, bool insecure = false) {
  J t = {{"enabled", true}, {"server_name", serverName}};
  if (insecure) t["insecure"] = true;
  return t;
}

// The members shared by the outbounds; the tag is the one that the route's final entry names.
J common(const std::string& type) { return {{"type", type}, {"tag", "proxy"}, {"server", nasty("host")}, {"server_port", 8443}}; }

// Every protocol of the table, with hostile text in each field it reads: the
// outbound read back from the encoded text holds exactly the expected members.
TEST(SingboxOutbound, EveryProtocolRoundTrips) {
  struct Case {
    const char* name;
    std::string protocol;
    std::function<void(node::Node&)> set;
    std::function<void(J&)> want;
  };
  const std::vector<Case> cases = {
      {"ssh with user name", "ssh",
       [](node::Node& n) {
         n.Username = nasty("user");
         n.UUID = "ignored";
         n.Password = nasty("pw");
         n.Mux = true;  // ssh multiplexes its channels itself
       },
       [](J& j) {
         j["user"] = nasty("user");
         j["password"] = nasty("pw");
       }},
      {"ssh falls back to uuid", "ssh", [](node::Node& n) { n.UUID = nasty("uuid"); },
       [](J& j) { j["user"] = nasty("uuid"); }},
      {"ssh without any user", "ssh", [](node::Node&) {}, [](J& j) { j["user"] = "root"; }},
      {"tuic defaults", "tuic",
       [](node::Node& n) {
         n.UUID = nasty("uuid");
         n.Password = nasty("pw");
       },
       [](J& j) {
         j["uuid"] = nasty("uuid");
         j["password"] = nasty("pw");
         j["congestion_control"] = "cubic";
         j["tls"] = tls(nasty("host"));
       }},
      {"tuic everything, ALPN inside TLS", "tuic",
       [](node::Node& n) {
         n.UUID = "u";
         n.Password = "p";
         n.CongestionControl = nasty("bbr");
         n.UDPRelayMode = nasty("quic");
         n.ZeroRTT = true;
         n.Heartbeat = 10;
         n.ALPN = "h3, h2";
         n.SNI = nasty("sni");
         n.Insecure = true;
         n.Fingerprint = "firefox";
       },
       [](J& j) {
         j["uuid"] = "u";
         j["password"] = "p";
         j["congestion_control"] = nasty("bbr");
         j["udp_relay_mode"] = nasty("quic");
         j["zero_rtt_handshake"] = true;
         j["heartbeat"] = "10s";
         j["tls"] = tls(nasty("sni"), true);
         j["tls"]["alpn"] = {"h3", "h2"};
         j["tls"]["utls"] = {{"enabled", true}, {"fingerprint", "firefox"}};
       }},
      {"naive (1.13), no network or congestion keys", "naive",
       [](node::Node& n) {
         n.Username = nasty("user");
         n.Password = nasty("pw");
         n.InsecureConcurrency = 4;
         n.Congestion = nasty("bbr");
         n.UoT = true;
       },
       [](J& j) {
         j["username"] = nasty("user");
         j["password"] = nasty("pw");
         j["insecure_concurrency"] = 4;
         j["udp_over_tcp"] = {{"enabled", true}};
         j["tls"] = tls(nasty("host"));
       }},
      {"naive over QUIC", "naive",
       [](node::Node& n) {
         n.Network = "quic";
         n.Congestion = "bbr";
       },
       [](J& j) {
         j["quic"] = true;
         j["quic_congestion_control"] = "bbr";
         j["tls"] = tls(nasty("host"));
       }},
      {"anytls", "anytls", [](node::Node& n) { n.Password = nasty("pw"); },
       [](J& j) {
         j["password"] = nasty("pw");
         j["tls"] = tls(nasty("host"));
       }},
      {"hysteria with port hopping", "hysteria",
       [](node::Node& n) {
         n.Password = nasty("auth");
         n.Hop = "20000-30000, 443";
         n.HopInterval = 30;
         n.Obfs = nasty("obfs");
         n.ObfsType = "ignored";
         n.RecvWindowConn = 100;
         n.RecvWindow = 200;
         n.DisableMTUDiscovery = true;
         n.UpMBPS = 10;
         n.DownMBPS = 50;
       },
       [](J& j) {
         j.erase("server_port");
         j["auth_str"] = nasty("auth");
         j["server_ports"] = {"20000:30000", "443:443"};
         j["hop_interval"] = "30s";
         j["obfs"] = nasty("obfs");
         j["recv_window_conn"] = 100;
         j["recv_window"] = 200;
         j["disable_mtu_discovery"] = true;
         j["up_mbps"] = 10;
         j["down_mbps"] = 50;
         j["tls"] = tls(nasty("host"));
       }},
      {"hysteria with an empty hop list keeps its port", "hysteria",
       [](node::Node& n) {
         n.Hop = " , ,";
         n.HopInterval = 30;
       },
       [](J& j) { j["tls"] = tls(nasty("host")); }},
      {"hysteria2 with port hopping", "hysteria2",
       [](node::Node& n) {
         n.Password = nasty("pw");
         n.Obfs = nasty("obfs");
         n.Hop = "20000-30000";
         n.HopInterval = 5;
         n.UpMBPS = 20;
         n.Mux = true;  // QUIC multiplexes itself
       },
       [](J& j) {
         j.erase("server_port");
         j["password"] = nasty("pw");
         j["obfs"] = {{"type", "salamander"}, {"password", nasty("obfs")}};
         j["server_ports"] = {"20000:30000"};
         j["hop_interval"] = "5s";
         j["up_mbps"] = 20;
         j["tls"] = tls(nasty("host"));
       }},
      {"hysteria2 obfuscation type", "hysteria2",
       [](node::Node& n) {
         n.Obfs = "o";
         n.ObfsType = nasty("type");
       },
       [](J& j) {
         j["obfs"] = {{"type", nasty("type")}, {"password", "o"}};
         j["tls"] = tls(nasty("host"));
       }},
      {"shadowsocks with shadow-tls 2 leaves through its shadowtls outbound", "shadowsocks",
       [](node::Node& n) {
         n.Method = nasty("method");
         n.Password = nasty("pw");
         n.SNI = nasty("sni");
         n.ShadowTLS = true;
         n.ShadowTLSVersion = "2";
         n.ShadowTLSPassword = nasty("stls");
         n.UoT = true;
       },
       [](J& j) {
         j["method"] = nasty("method");
         j["password"] = nasty("pw");
         j["detour"] = "proxy-shadowtls";
         j["udp_over_tcp"] = {{"enabled", true}};
       }},
      {"shadowsocks plugin and its options as they are", "shadowsocks",
       [](node::Node& n) {
         n.Method = "aes-256-gcm";
         n.Password = "pw";
         n.Plugin = "v2ray-plugin";
         n.PluginOpts = nasty("opts");
       },
       [](J& j) {
         j["method"] = "aes-256-gcm";
         j["password"] = "pw";
         j["plugin"] = "v2ray-plugin";
         j["plugin_opts"] = nasty("opts");
       }},
      {"ss-rust never gets shadow-tls", "ss-rust",
       [](node::Node& n) {
         n.Method = "aes-256-gcm";
         n.Password = "pw";
         n.ShadowTLS = true;
       },
       [](J& j) {
         j["type"] = "shadowsocks";
         j["method"] = "aes-256-gcm";
         j["password"] = "pw";
       }},
      {"vless with REALITY, flow and a fingerprint", "vless",
       [](node::Node& n) {
         n.UUID = "u";
         n.Security = "reality";
         n.Flow = "xtls-rprx-vision";
         n.SNI = "www.example.com";
         n.PublicKey = nasty("pbk");
         n.ShortID = "0123abcd";
       },
       [](J& j) {
         j["uuid"] = "u";
         j["flow"] = "xtls-rprx-vision";
         j["tls"] = tls("www.example.com");
         j["tls"]["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
         j["tls"]["reality"] = {{"enabled", true}, {"public_key", nasty("pbk")}, {"short_id", "0123abcd"}};
       }},
      {"vmess over ws with its host", "vmess",
       [](node::Node& n) {
         n.UUID = "u";
         n.Network = "ws";
         n.WSPath = nasty("/path");
         n.WSHost = nasty("wshost");
       },
       [](J& j) {
         j["uuid"] = "u";
         j["transport"] = {{"type", "ws"}, {"path", nasty("/path")}, {"headers", {{"Host", nasty("wshost")}}}};
       }},
      {"trojan over grpc with TLS fragments and ALPN", "trojan",
       [](node::Node& n) {
         n.Password = nasty("pw");
         n.Security = "tls";
         n.TLSFragment = true;
         n.TLSRecordFragment = true;
         n.ALPN = "h2";
         n.Network = "grpc";
         n.GRPCService = nasty("svc");
       },
       [](J& j) {
         j["password"] = nasty("pw");
         j["tls"] = tls(nasty("host"));
         j["tls"]["alpn"] = {"h2"};
         j["tls"]["fragment"] = true;
         j["tls"]["record_fragment"] = true;
         j["transport"] = {{"type", "grpc"}, {"service_name", nasty("svc")}};
       }},
      {"vless over httpupgrade and h2", "vless",
       [](node::Node& n) {
         n.UUID = "u";
         n.Network = "httpupgrade";
         n.WSPath = "/up";
         n.WSHost = "h.example";
       },
       [](J& j) {
         j["uuid"] = "u";
         j["transport"] = {{"type", "httpupgrade"}, {"host", "h.example"}, {"path", "/up"}};
       }},
      {"fragments without TLS are dropped", "vless",
       [](node::Node& n) {
         n.UUID = "u";
         n.TLSFragment = true;
       },
       [](J& j) { j["uuid"] = "u"; }},
      {"multiplex with brutal", "trojan",
       [](node::Node& n) {
         n.Password = "p";
         n.Mux = true;
         n.MuxConcurrency = 8;
         n.MuxPadding = true;
         n.Brutal = true;
         n.BrutalUpMBPS = 5;
       },
       [](J& j) {
         j["password"] = "p";
         j["multiplex"] = {{"enabled", true},
                           {"protocol", "h2mux"},
                           {"max_connections", 8},
                           {"padding", true},
                           {"brutal", {{"enabled", true}, {"up_mbps", 5}, {"down_mbps", 0}}}};
       }},
      {"multiplex protocol, brutal off", "vmess",
       [](node::Node& n) {
         n.UUID = "u";
         n.Mux = true;
         n.MuxType = nasty("smux");
         n.BrutalUpMBPS = 5;
       },
       [](J& j) {
         j["uuid"] = "u";
         j["multiplex"] = {{"enabled", true}, {"protocol", nasty("smux")}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = base(c.protocol);
    c.set(n);
    J want = common(c.protocol);
    c.want(want);
    EXPECT_EQ(outboundJSON(n), want);
  }
}

// Shadow-tls is a second outbound; WireGuard an endpoint under the node's tag.
TEST(SingboxOutbound, ShadowTLSAndWireGuardShapes) {
  auto n = base("vmess");
  n.UUID = "u";
  n.ShadowTLS = true;
  n.ShadowTLSVersion = "1.0";  // anything but 1 and 2 is 3
  n.ShadowTLSPassword = "stls";
  n.Fingerprint = "safari";
  auto b = BuildNode(n, {});
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->ShadowTLS.has_value());
  EXPECT_EQ(J::parse(json::encode(*b->ShadowTLS)),
            (J{{"type", "shadowtls"},
               {"tag", "proxy-shadowtls"},
               {"server", nasty("host")},
               {"server_port", 8443},
               {"version", 3},
               {"password", "stls"},
               {"tls", {{"enabled", true}, {"server_name", nasty("host")}, {"utls", {{"enabled", true}, {"fingerprint", "safari"}}}}}}));
  n.ShadowTLSVersion = "1";
  b = BuildNode(n, {});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->ShadowTLS->Version, 1);
  EXPECT_TRUE(b->ShadowTLS->Password.empty());  // version 1 has none

  auto wg = base("wireguard");
  wg.Password = nasty("priv");
  wg.PublicKey = nasty("pub");
  wg.WGAddress = " 10.0.0.2/32 ,, fd00::2/128 ";
  auto e = BuildNode(wg, {}, "ut-3");
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->Main.has_value());
  ASSERT_TRUE(e->WireGuard.has_value());
  EXPECT_EQ(J::parse(json::encode(*e->WireGuard)),
            (J{{"type", "wireguard"},
               {"tag", "ut-3"},
               {"address", {"10.0.0.2/32", "fd00::2/128"}},
               {"private_key", nasty("priv")},
               {"mtu", 1420},
               {"peers",
                {{{"address", nasty("host")}, {"port", 8443}, {"public_key", nasty("pub")}, {"allowed_ips", {"0.0.0.0/0", "::/0"}}}}}}));
}

TEST(SingboxOutbound, KeysInFieldOrder) {
  auto n = base("vless");
  n.Address = "h";
  n.UUID = "u";
  n.Security = "tls";
  n.Mux = true;
  auto o = BuildOutbound(n);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(json::encode(*o),
            R"({"type":"vless","tag":"proxy","server":"h","server_port":8443,"uuid":"u",)"
            R"("tls":{"enabled":true,"server_name":"h"},"multiplex":{"enabled":true,"protocol":"h2mux"}})");
}

constexpr const char* kNoPin =
    "sing-box 不支持按证书 SHA-256 固定证书(pinned_cert_sha256)：它只能固定公钥的 SHA-256，无法承载该节点";

TEST(SingboxOutbound, Refusals) {
  struct Case {
    std::string protocol;
    std::function<void(node::Node&)> set;
    const ErrorKind* kind;
    std::string message;
    std::string version = "1.13.2";
  };
  const std::vector<Case> cases = {
      {"ssr", [](node::Node&) {}, &kUnsupported, "协议不支持: ssr"},
      {"_urltest", [](node::Node&) {}, &kUnsupported, "协议不支持: _urltest"},
      {"_balancing", [](node::Node&) {}, &kUnsupported, "协议不支持: _balancing"},
      {"", [](node::Node&) {}, &kUnsupported, "协议不支持: "},
      {"wireguard", [](node::Node&) {}, &kInvalidNode, "节点配置无效: wireguard 节点缺少本机地址(wg_address)"},
      {"wireguard", [](node::Node& n) { n.WGAddress = " , ,\t"; }, &kInvalidNode,
       "节点配置无效: wireguard 节点缺少本机地址(wg_address)"},
      {"naive", [](node::Node&) {}, &kNoFeature, "sing-box 1.12.24 不支持 naive 出站，需要 1.13 或更高", "1.12.24"},
      {"hysteria2", [](node::Node& n) { n.Realms = true; }, &kNoFeature, "sing-box 不支持 hysteria2 的 realms"},
      {"hysteria2", [](node::Node& n) { n.ObfsMaxPacket = 1200; }, &kNoFeature,
       "sing-box 不支持 hysteria2 混淆包长(obfs_min_packet/obfs_max_packet)"},
      {"hysteria", [](node::Node& n) { n.Hop = "30000-20000"; }, &kInvalidNode,
       "节点配置无效: 端口跳跃范围无效(hop): 30000-20000"},
      {"hysteria2", [](node::Node& n) { n.Hop = "443,x"; }, &kInvalidNode, "节点配置无效: 端口跳跃范围无效(hop): x"},
      {"shadowsocks", [](node::Node& n) { n.Security = "tls"; }, &kNoFeature, "sing-box 不支持 shadowsocks 上的 tls"},
      {"vmess", [](node::Node& n) { n.Security = "reality"; }, &kNoFeature, "sing-box 不支持 vmess 上的 REALITY"},
      {"vless", [](node::Node& n) { n.Network = "xhttp"; }, &kNoFeature, "sing-box 不支持传输方式 xhttp"},
      {"trojan", [](node::Node& n) { n.Network = "kcp"; }, &kNoFeature, "sing-box 不支持传输方式 kcp"},
      // The node's pin is a certificate hash; sing-box pins public keys only.
      {"trojan", [](node::Node& n) { n.Security = "tls"; n.PinnedCertSHA256 = "ab:cd"; }, &kNoFeature, kNoPin},
      {"tuic", [](node::Node& n) { n.PinnedCertSHA256 = "ab:cd"; }, &kNoFeature, kNoPin},
      {"hysteria2", [](node::Node& n) { n.PinnedCertSHA256 = "ab:cd"; }, &kNoFeature, kNoPin},
      {"vless", [](node::Node& n) { n.Security = "tls"; n.Network = "ws"; n.PinnedCertSHA256 = "ab:cd"; }, &kNoFeature,
       kNoPin, "1.12.24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto n = base(c.protocol);
    c.set(n);
    auto o = BuildNode(n, ParseVersion(c.version));
    ASSERT_FALSE(o.has_value());
    EXPECT_TRUE(Is(o.error(), *c.kind));
    EXPECT_EQ(o.error().message(), c.message);
  }
  // A pin where the node has no TLS of its own to check (REALITY, plain
  // TCP) refuses nothing.
  for (const char* security : {"reality", ""}) {
    auto n = base("vless");
    n.Security = security;
    n.PublicKey = "pbk";
    n.PinnedCertSHA256 = "ab:cd";
    EXPECT_TRUE(BuildNode(n, ParseVersion("1.13.2")).has_value()) << security;
  }
  // A WireGuard node has no outbound of its own.
  auto wg = base("wireguard");
  wg.WGAddress = "10.0.0.2/32";
  EXPECT_FALSE(BuildOutbound(wg).has_value());
}

TEST(SingboxVersion, ParsedAndTooOldRefused) {
  struct Case {
    std::string text;
    bool known;
    int major, minor, patch;
  };
  for (const Case& c : std::vector<Case>{{"1.12.3", true, 1, 12, 3},
                                         {"1.13.0-alpha.2", true, 1, 13, 0},
                                         {"v1.11.15", true, 1, 11, 15},
                                         {"1.14", true, 1, 14, 0},
                                         {"", false, 0, 0, 0},
                                         {"version", false, 0, 0, 0},
                                         {"1.x", false, 0, 0, 0}}) {
    SCOPED_TRACE(c.text);
    CoreVersion v = ParseVersion(c.text);
    EXPECT_EQ(v.Known, c.known);
    EXPECT_EQ(v.Major, c.major);
    EXPECT_EQ(v.Minor, c.minor);
    EXPECT_EQ(v.Patch, c.patch);
  }
  auto n = base("anytls");
  for (std::string old : {"1.10.7", "1.11.15", "0.9.0"}) {
    auto c = BuildConfig(n, 1, 2, "", {}, false, nullptr, "", "", ParseVersion(old));
    ASSERT_FALSE(c.has_value()) << old;
    EXPECT_TRUE(Is(c.error(), kTooOld));
    EXPECT_EQ(c.error().message(), "sing-box 版本过旧（" + old + "），请更新到 1.12 或更高");
  }
  for (std::string ok : {"1.12.0", "1.13.2", "1.14.0-alpha.2", "2.0.0", ""}) {
    EXPECT_TRUE(BuildConfig(n, 1, 2, "", {}, false, nullptr, "", "", ParseVersion(ok)).has_value()) << ok;
  }
}

TEST(SingboxShouldUse, Table) {
  for (std::string p : {"ssh", "tuic", "naive", "anytls", "ss-rust", "_urltest", "hysteria", "wireguard"}) {
    EXPECT_TRUE(ShouldUse(base(p))) << p;
  }
  for (std::string p : {"hysteria2", "shadowsocks", "vmess", "vless", "trojan", "ssr", "_balancing", ""}) {
    EXPECT_FALSE(ShouldUse(base(p))) << p;
  }
  // Xray has no SIP003 plugins: such a node goes to sing-box.
  auto plugged = base("shadowsocks");
  plugged.Plugin = "obfs-local";
  plugged.PluginOpts = "obfs=http";
  EXPECT_TRUE(ShouldUse(plugged));
}

TEST(SingboxConfig, SingleNode) {
  auto n = base("anytls");
  n.Password = "pw";
  auto c = BuildConfig(n, 1080, 1081, "", {}, false, nullptr, "", nasty("listen"));
  ASSERT_TRUE(c.has_value());
  J j = parsed(*c);
  EXPECT_EQ(j["log"], (J{{"level", "warn"}}));
  const J wantInbounds = J::array(
      {J{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 1080}},
       J{{"type", "http"}, {"tag", "http-in"}, {"listen", nasty("listen")}, {"listen_port", 1081}}});
  EXPECT_EQ(j["inbounds"], wantInbounds);
  ASSERT_EQ(j["outbounds"].size(), 3u);
  EXPECT_EQ(j["outbounds"][0]["tag"], "proxy");
  EXPECT_EQ(j["outbounds"][1], (J{{"type", "direct"}, {"tag", "direct"}}));
  EXPECT_EQ(j["outbounds"][2], (J{{"type", "block"}, {"tag", "block"}}));
  EXPECT_EQ(j["route"], (J{{"final", "proxy"}, {"auto_detect_interface", true}}));
  EXPECT_FALSE(j.contains("dns"));
  // Keys of the file in their order, indented by two blanks.
  std::string text = EncodeConfig(*c);
  EXPECT_TRUE(text.starts_with("{\n  \"log\": {\n    \"level\": \"warn\"\n  },\n  \"inbounds\": [")) << text;
  EXPECT_LT(text.find("\"outbounds\""), text.find("\"route\""));

  auto debug = BuildConfig(n, 1, 2, nasty("level"), {}, false, nullptr, "0.0.0.0", "::");
  ASSERT_TRUE(debug.has_value());
  J d = parsed(*debug);
  EXPECT_EQ(d["log"]["level"], nasty("level"));
  EXPECT_EQ(d["inbounds"][0]["listen"], "0.0.0.0");
  EXPECT_EQ(d["inbounds"][1]["listen"], "::");
  auto quiet = BuildConfig(n, 1, 2, "none", {}, false, nullptr, "", "");
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(parsed(*quiet)["log"], (J{{"disabled", true}}));

  // The node's own error comes back unchanged.
  auto bad = BuildConfig(base("ssr"), 1, 2, "", {}, false, nullptr, "", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "协议不支持: ssr");
}

TEST(SingboxConfig, LatencyTestGroup) {
  auto g = base("_urltest");
  g.UrltestNodes = {"a", "b", "c"};
  std::vector<node::Node> members;
  for (std::string p : {"tuic", "hysteria2", "vless"}) {
    auto m = base(p);
    m.UUID = "u";
    m.Password = "p";
    members.push_back(m);
  }
  auto c = BuildConfig(g, 1080, 1081, "info", members, false, nullptr, "", "");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  J j = parsed(*c);
  std::vector<std::string> tags;
  for (const auto& o : j["outbounds"]) tags.push_back(o["tag"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"proxy", "direct", "block", "ut-0", "ut-1", "ut-2"}));
  EXPECT_EQ(j["outbounds"][0], (J{{"type", "urltest"},
                                  {"tag", "proxy"},
                                  {"url", "https://www.gstatic.com/generate_204"},
                                  {"interval", "3m"},
                                  {"idle_timeout", "30m"},
                                  {"outbounds", {"ut-0", "ut-1", "ut-2"}}}));
  EXPECT_EQ(j["outbounds"][3]["type"], "tuic");
  EXPECT_EQ(j["outbounds"][4]["type"], "hysteria2");
  EXPECT_EQ(j["outbounds"][5]["server"], nasty("host"));

  g.UrltestURL = nasty("url");
  g.UrltestInterval = nasty("interval");
  g.UrltestTolerance = 150;
  g.UrltestIdleTimeout = nasty("idle");
  c = BuildConfig(g, 1080, 1081, "info", {members[0]}, false, nullptr, "", "");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(parsed(*c)["outbounds"][0], (J{{"type", "urltest"},
                                           {"tag", "proxy"},
                                           {"url", nasty("url")},
                                           {"interval", nasty("interval")},
                                           {"tolerance", 150},
                                           {"idle_timeout", nasty("idle")},
                                           {"outbounds", {"ut-0"}}}));

  // No members, a member that is itself a group, a broken member.
  auto none = BuildConfig(g, 1080, 1081, "", {}, false, nullptr, "", "");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), kNoMembers));
  EXPECT_EQ(none.error().message(), "urltest 节点没有可用成员");

  auto inner = base("_urltest");
  inner.Name = "inner";
  auto nested = BuildConfig(g, 1080, 1081, "", {members[0], inner}, false, nullptr, "", "");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message(), "urltest 成员 inner: 协议不支持: _urltest");
  EXPECT_TRUE(Is(nested.error(), kUnsupported));

  auto wg = base("wireguard");
  wg.Name = "wg";
  auto broken = BuildConfig(g, 1080, 1081, "", {wg}, false, nullptr, "", "");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "urltest 成员 wg: 节点配置无效: wireguard 节点缺少本机地址(wg_address)");
  EXPECT_TRUE(Is(broken.error(), kInvalidNode));
}

TEST(SingboxConfig, DNS) {
  auto n = base("anytls");
  auto build = [&](bool on, const config::DNSEnhanced* d, const DNSLists* lists = nullptr) {
    auto c = BuildConfig(n, 1, 2, "", {}, on, d, "", "", {}, lists);
    EXPECT_TRUE(c.has_value());
    return parsed(*c);
  };
  EXPECT_FALSE(build(false, nullptr).contains("dns"));
  config::DNSEnhanced off;
  off.FakeDNS = true;
  EXPECT_FALSE(build(false, &off).contains("dns"));
  EXPECT_FALSE(build(false, nullptr)["route"].contains("default_domain_resolver"));

  // Typed servers, no rules without a list: everything by the remote server.
  const J defaults = J::parse(R"({"servers":[
    {"type":"udp","tag":"dns-direct","server":"223.5.5.5"},
    {"type":"udp","tag":"dns-direct2","server":"119.29.29.29"},
    {"type":"udp","tag":"dns-remote","server":"1.1.1.1","detour":"proxy"}],"final":"dns-remote"})");
  EXPECT_EQ(build(true, nullptr)["dns"], defaults);
  config::DNSEnhanced empty;
  J j = build(true, &empty);
  EXPECT_EQ(j["dns"], defaults);
  EXPECT_EQ(j["route"]["default_domain_resolver"], "dns-direct");

  config::DNSEnhanced d;
  d.DomesticDNS1 = "114.114.114.114:5353";
  d.DomesticDNS2 = "dns.alidns.com";
  d.DomesticProto = "dot";
  d.RemoteDNS = "https://dns.google/resolve";
  d.RemoteProto = "doh";
  d.FakeDNS = true;
  J got = build(true, &d)["dns"];
  EXPECT_EQ(got["servers"], J::parse(R"([
    {"type":"tls","tag":"dns-direct","server":"114.114.114.114","server_port":5353},
    {"type":"tls","tag":"dns-direct2","server":"dns.alidns.com","domain_resolver":"dns-local"},
    {"type":"https","tag":"dns-remote","server":"dns.google","path":"/resolve","detour":"proxy"},
    {"type":"local","tag":"dns-local"},
    {"type":"fakeip","tag":"dns-fake","inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18"}])"));
  d.RemoteDNS = "[2001:db8::1]:853";
  d.RemoteProto = "doq";
  EXPECT_EQ(build(true, &d)["dns"]["servers"][2],
            J::parse(R"({"type":"quic","tag":"dns-remote","server":"2001:db8::1","server_port":853,"detour":"proxy"})"));

  // The China list resolved directly, the rest remotely; Xray-only entries left out.
  DNSLists cn{.Mode = "bypass_mainland", .ChnDomains = {"baidu.com", "domain:qq.com", "regexp:.*\\.cn$", ".163.com"},
              .GFWDomains = {"google.com"}};
  j = build(true, nullptr, &cn);
  EXPECT_EQ(j["dns"]["rules"], J::parse(R"([{"rule_set":["chnlist"],"action":"route","server":"dns-direct"}])"));
  EXPECT_EQ(j["dns"]["final"], "dns-remote");
  EXPECT_EQ(j["route"]["rule_set"],
            J::parse(R"([{"type":"inline","tag":"chnlist","rules":[{"domain_suffix":["baidu.com","qq.com","163.com"]}]}])"));
  // gfwlist: the listed domains remotely, the rest directly.
  DNSLists gfw{.Mode = "gfwlist", .ChnDomains = {"baidu.com"}, .GFWDomains = {"google.com"}};
  j = build(true, nullptr, &gfw);
  EXPECT_EQ(j["dns"]["rules"], J::parse(R"([{"rule_set":["gfwlist"],"action":"route","server":"dns-remote"}])"));
  EXPECT_EQ(j["dns"]["final"], "dns-direct");
  // A missing list: everything remotely, no rule set.
  DNSLists none{.Mode = "gfwlist", .ChnDomains = {"baidu.com"}, .GFWDomains = {}};
  j = build(true, nullptr, &none);
  EXPECT_FALSE(j["dns"].contains("rules"));
  EXPECT_EQ(j["dns"]["final"], "dns-remote");
  EXPECT_FALSE(j["route"].contains("rule_set"));
}

}  // namespace
}  // namespace vostrel::singbox
