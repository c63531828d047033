/*
 * Checks the sing-box configuration that is built from a node: single outbounds first, then whole
 * files with inbounds, routing, latency-test groups and DNS. For a build that succeeds, base()
 * makes a node full of awkward text, BuildOutbound() or BuildConfig() turns it into a value, and
 * the encoded text is parsed again and compared with JSON written by hand. Where whole objects are
 * compared, a member too many fails as surely as one missing. Parsed objects do not keep the order
 * of their keys, which is why order is checked on the raw text.
 */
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
  // set changes the node and want changes the expected object, which starts as common(protocol);
  // what want does not add must be absent from the outbound.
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
         // The user name wins when both are set; the UUID is only a fallback, and after it "root".
         n.UUID = "ignored";
         n.Password = nasty("pw");
       },
       [](J& j) {
         j["username"] = nasty("user");
         j["password"] = nasty("pw");
       }},
      {"ssh falls back to uuid", "ssh", [](node::Node& n) { n.UUID = nasty("uuid"); },
       [](J& j) { j["username"] = nasty("uuid"); }},
      {"ssh without any user", "ssh", [](node::Node&) {}, [](J& j) { j["username"] = "root"; }},
      {"tuic defaults", "tuic",
       [](node::Node& n) {
         n.UUID = nasty("uuid");
         n.Password = nasty("pw");
       },
       [](J& j) {
         j["uuid"] = nasty("uuid");
         j["password"] = nasty("pw");
         // Cubic is the value when the node names none. TLS is there although Security is unset,
         // with the address as server name because SNI is empty.
         j["congestion_control"] = "cubic";
         j["tls"] = tls(nasty("host"));
       }},
      {"tuic everything", "tuic",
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
       },
       [](J& j) {
         j["uuid"] = "u";
         j["password"] = "p";
         j["congestion_control"] = nasty("bbr");
         j["udp_relay_mode"] = nasty("quic");
         j["zero_rtt_handshake"] = true;
         // A plain number on the node, text with a unit in the file: 10 becomes "10s".
         j["heartbeat"] = "10s";
         j["alpn"] = {"h3", " h2"};  // pieces are not trimmed
         j["tls"] = tls(nasty("sni"), true);
       }},
      {"naive", "naive",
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
         // The value when the node names no network; the next case sets one.
         j["network"] = "https";
         j["insecure_concurrency"] = 4;
         j["congestion"] = nasty("bbr");
         j["udp_over_tcp"] = true;
         j["tls"] = tls(nasty("host"));
       }},
      {"naive network", "naive", [](node::Node& n) { n.Network = nasty("net"); },
       [](J& j) {
         j["network"] = nasty("net");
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
         // Ports from the hop list replace the single port: "20000-30000, 443" is split at the
         // comma and trimmed into two entries. The unsplit text stays in hop.
         j.erase("server_port");
         j["auth_str"] = nasty("auth");
         j["hop"] = "20000-30000, 443";
         j["server_ports"] = {"20000-30000", "443"};
         j["hop_interval"] = 30;
         // The type is salamander even though ObfsType is set; hysteria2 below does use that
         // field.
         j["obfs"] = {{"type", "salamander"}, {"password", nasty("obfs")}};
         j["recv_window_conn"] = 100;
         j["recv_window"] = 200;
         j["disable_mtu_discovery"] = true;
         j["up_mbps"] = 10;
         j["down_mbps"] = 50;
         j["tls"] = tls(nasty("host"));
       }},
      {"hysteria with an empty hop list keeps its port", "hysteria", [](node::Node& n) { n.Hop = " , ,"; },
       [](J& j) {
         // Blanks and commas yield no port, so server_port stays and server_ports is not written,
         // though the text is still copied to hop.
         j["hop"] = " , ,";
         j["tls"] = tls(nasty("host"));
       }},
      {"hysteria2", "hysteria2",
       [](node::Node& n) {
         n.Password = nasty("pw");
         n.Obfs = nasty("obfs");
         n.ObfsMinPacket = 100;
         n.ObfsMaxPacket = -1;
         n.Hop = nasty("hop");
         n.HopInterval = 5;
         n.UpMBPS = 20;
         n.Realms = true;
         n.RealmURL = nasty("realm");
         n.RealmSTUN = {nasty("stun1"), "stun2"};
         n.RealmUPnP = true;
       },
       [](J& j) {
         j["password"] = nasty("pw");
         // The negative maximum is left out. ObfsType is unset, so the type is salamander.
         j["obfs"] = {{"type", "salamander"}, {"password", nasty("obfs")}, {"min_packet_size", 100}};
         // Unlike hysteria, the text is only copied: no server_ports, and server_port remains.
         j["hop"] = nasty("hop");
         j["hop_interval"] = 5;
         j["up_mbps"] = 20;
         // The realm fields are gathered in one object; RealmUPnP appears there as port_mapping.
         j["realms"] = {{"server_url", nasty("realm")}, {"stun_servers", {nasty("stun1"), "stun2"}}, {"port_mapping", true}};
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
      {"wireguard", "wireguard",
       [](node::Node& n) {
         n.Password = nasty("priv");
         n.PublicKey = nasty("pub");
         n.WGAddress = " 10.0.0.2/32 ,, fd00::2/128 ";
       },
       [](J& j) {
         j["private_key"] = nasty("priv");
         j["peer_public_key"] = nasty("pub");
         // Split at commas, trimmed, with empty pieces dropped: three pieces become two addresses.
         j["local_address"] = {"10.0.0.2/32", "fd00::2/128"};
         // Written although the node sets no MTU.
         j["mtu"] = 1420;
       }},
      {"shadowsocks with TLS and shadow-tls 2", "shadowsocks",
       [](node::Node& n) {
         n.Method = nasty("method");
         n.Password = nasty("pw");
         n.Security = "tls";
         n.SNI = nasty("sni");
         n.ShadowTLS = true;
         n.ShadowTLSVersion = "2";
         n.ShadowTLSPassword = nasty("stls");
       },
       [](J& j) {
         j["method"] = nasty("method");
         j["password"] = nasty("pw");
         j["tls"] = tls(nasty("sni"));
         // The version is text on the node and a number here, and SNI serves both TLS and
         // shadow-tls.
         j["shadowtls"] = {{"version", 2}, {"password", nasty("stls")}, {"server_name", nasty("sni")}};
       }},
      {"ss-rust never gets shadow-tls", "ss-rust",
       [](node::Node& n) {
         n.Method = "aes-256-gcm";
         n.Password = "pw";
         n.ShadowTLS = true;
       },
       [](J& j) {
         // The outbound type differs from the node's protocol, so the one set by common() is
         // replaced. ShadowTLS is on in the node and leaves no trace.
         j["type"] = "shadowsocks";
         j["method"] = "aes-256-gcm";
         j["password"] = "pw";
       }},
      {"vmess shadow-tls of any other version is 3", "vmess",
       [](node::Node& n) {
         n.UUID = nasty("uuid");
         n.ShadowTLS = true;
         n.ShadowTLSVersion = "1.0";
       },
       [](J& j) {
         j["uuid"] = nasty("uuid");
         // "1.0" is turned into 3. The unset password is left out and the server name falls back
         // to the address.
         j["shadowtls"] = {{"version", 3}, {"server_name", nasty("host")}};
       }},
      {"vless with REALITY has no TLS here", "vless",
       [](node::Node& n) {
         n.UUID = "u";
         // With reality as security none of TLS, flow and network reaches the outbound; only the
         // UUID is expected.
         n.Security = "reality";
         n.Flow = "xtls-rprx-vision";
         n.Network = "ws";
       },
       [](J& j) { j["uuid"] = "u"; }},
      {"trojan with TLS fragments", "trojan",
       [](node::Node& n) {
         n.Password = nasty("pw");
         n.Security = "tls";
         n.TLSFragment = true;
         n.TLSRecordFragment = true;
       },
       [](J& j) {
         j["password"] = nasty("pw");
         j["tls"] = tls(nasty("host"));
         j["tls"]["fragment"] = true;
         j["tls"]["record_fragment"] = true;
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
         // Concurrency becomes max_connections and the protocol defaults to h2mux. Inside brutal
         // both rates are written, so the unset down rate shows as 0.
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
         // A rate alone does not bring in the brutal block; the Brutal switch is off. Unset
         // concurrency and padding are left out too.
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
    // Comes before want runs, which may overwrite or erase members that common() has put in.
    J want = common(c.protocol);
    c.want(want);
    EXPECT_EQ(outboundJSON(n), want);
  }
}

TEST(SingboxOutbound, KeysInFieldOrder) {
  auto n = base("tuic");
  n.Address = "h";
  n.UUID = "u";
  n.Password = "p";
  n.Heartbeat = 1;
  n.Mux = true;
  auto o = BuildOutbound(n);
  ASSERT_TRUE(o.has_value());
  // Compared as text, since J sorts its keys on parsing. TLS and multiplex come before members
  // special to the protocol, such as congestion_control.
  EXPECT_EQ(json::encode(*o),
            R"({"type":"tuic","tag":"proxy","server":"h","server_port":8443,"password":"p","uuid":"u",)"
            R"("tls":{"enabled":true,"server_name":"h"},"multiplex":{"enabled":true,"protocol":"h2mux"},)"
            R"("congestion_control":"cubic","heartbeat":"1s"})");
}

TEST(SingboxOutbound, Refusals) {
  struct Case {
    std::string protocol;
    std::string wgAddress;
    const ErrorKind* kind;
    std::string message;
  };
  // A tab counts as blank in an address list, so the last case has no address either. The empty
  // protocol leaves the message ending after the colon and blank.
  const std::vector<Case> cases = {
      {"ssr", "", &ErrUnsupported, "协议不支持: ssr"},
      {"_urltest", "", &ErrUnsupported, "协议不支持: _urltest"},
      {"_balancing", "", &ErrUnsupported, "协议不支持: _balancing"},
      {"", "", &ErrUnsupported, "协议不支持: "},
      {"wireguard", "", &ErrInvalidNode, "节点配置无效: wireguard 节点缺少本机地址(wg_address)"},
      {"wireguard", " , ,\t", &ErrInvalidNode, "节点配置无效: wireguard 节点缺少本机地址(wg_address)"},
  };
  for (const auto& c : cases) {
    auto n = base(c.protocol);
    n.WGAddress = c.wgAddress;
    auto o = BuildOutbound(n);
    ASSERT_FALSE(o.has_value()) << c.protocol;
    EXPECT_TRUE(Is(o.error(), *c.kind)) << c.protocol;
    EXPECT_EQ(o.error().message(), c.message);
  }
}

TEST(SingboxShouldUse, Table) {
  // _urltest is in this list although BuildOutbound() refuses it: BuildConfig() handles the group
  // itself.
  for (std::string p : {"ssh", "tuic", "naive", "anytls", "ss-rust", "_urltest", "hysteria", "wireguard"}) {
    EXPECT_TRUE(ShouldUse(base(p))) << p;
  }
  // Being buildable is not enough: hysteria2, shadowsocks, vmess, vless and trojan have outbounds
  // in the table above and still give false.
  for (std::string p : {"hysteria2", "shadowsocks", "vmess", "vless", "trojan", "ssr", "_balancing", ""}) {
    EXPECT_FALSE(ShouldUse(base(p))) << p;
  }
}

TEST(SingboxConfig, SingleNode) {
  auto n = base("anytls");
  n.Password = "pw";
  // In order: node, mixed port, HTTP port, log level, group members, DNS switch and settings, then
  // the listen addresses of the two inbounds. Empty text gives level warn and address 127.0.0.1.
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
  // A level that is set passes through as it is, whatever it holds.
  EXPECT_EQ(d["log"]["level"], nasty("level"));
  EXPECT_EQ(d["inbounds"][0]["listen"], "0.0.0.0");
  EXPECT_EQ(d["inbounds"][1]["listen"], "::");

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
  // The group itself takes the tag "proxy", so the route can name it like a single node. Members
  // follow direct and block, tagged by position rather than by name.
  EXPECT_EQ(tags, (std::vector<std::string>{"proxy", "direct", "block", "ut-0", "ut-1", "ut-2"}));
  // URL, interval and idle timeout have defaults; tolerance is left out while unset.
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
  // UrltestNodes still lists three names, but the group holds only the members passed in.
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
  EXPECT_TRUE(Is(none.error(), ErrNoMembers));
  EXPECT_EQ(none.error().message(), "urltest 节点没有可用成员");

  auto inner = base("_urltest");
  inner.Name = "inner";
  // One good member does not save the group. The text gains the member's name in front while the
  // kind of the inner error is kept, so Is() still finds it.
  auto nested = BuildConfig(g, 1080, 1081, "", {members[0], inner}, false, nullptr, "", "");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message(), "urltest 成员 inner: 协议不支持: _urltest");
  EXPECT_TRUE(Is(nested.error(), ErrUnsupported));

  auto wg = base("wireguard");
  wg.Name = "wg";
  auto broken = BuildConfig(g, 1080, 1081, "", {wg}, false, nullptr, "", "");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "urltest 成员 wg: 节点配置无效: wireguard 节点缺少本机地址(wg_address)");
  EXPECT_TRUE(Is(broken.error(), ErrInvalidNode));
}

TEST(SingboxConfig, DNS) {
  auto n = base("anytls");
  // Returns the dns object of the built file, or null when the file has none.
  auto servers = [&](bool on, const config::DNSEnhanced* d) {
    auto c = BuildConfig(n, 1, 2, "", {}, on, d, "", "");
    EXPECT_TRUE(c.has_value());
    return parsed(*c).value("dns", J());
  };
  EXPECT_TRUE(servers(false, nullptr).is_null());
  config::DNSEnhanced off;
  // Fake DNS alone brings in nothing while the switch is off.
  off.FakeDNS = true;
  EXPECT_TRUE(servers(false, &off).is_null());

  const J defaults = J::parse(R"({"servers":[
    {"tag":"dns-direct","address":"udp://223.5.5.5","detour":"direct","domains":["geosite:cn"]},
    {"tag":"dns-direct2","address":"udp://119.29.29.29","detour":"direct","domains":["geosite:cn"]},
    {"tag":"dns-remote","address":"udp://1.1.1.1","detour":"proxy"}]})");
  // Arrays compare in order, so the order of the servers is fixed too. A null pointer and empty
  // settings give the same defaults.
  EXPECT_EQ(servers(true, nullptr), defaults);
  config::DNSEnhanced empty;
  EXPECT_EQ(servers(true, &empty), defaults);

  config::DNSEnhanced d;
  d.DomesticDNS1 = "114.114.114.114";
  d.DomesticProto = "tcp";
  d.RemoteDNS = "8.8.8.8";
  d.RemoteProto = "dot";
  d.FakeDNS = true;
  J got = servers(true, &d);
  // Fake DNS appends a fourth server and leaves the first three in place.
  ASSERT_EQ(got["servers"].size(), 4u);
  EXPECT_EQ(got["servers"][0]["address"], "tcp://114.114.114.114");
  EXPECT_EQ(got["servers"][1]["address"], "tcp://119.29.29.29");
  EXPECT_EQ(got["servers"][2]["address"], "tls://8.8.8.8");
  EXPECT_EQ(got["servers"][3], J::parse(R"({"tag":"dns-fake","address":"fakeip","detour":"direct"})"));
}

}  // namespace
}  // namespace vostrel::singbox
