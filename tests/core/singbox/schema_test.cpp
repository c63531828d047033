// Every file the sing-box builder writes, held against the key tables of
// sing-box 1.12 and 1.13 (tests/fixtures/schema/singbox.json): sing-box
// refuses an unknown key, so a key the table lacks is a start that fails.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/singbox/config.h"
#include "support/schema_typed.h"

namespace vostrel::singbox {
namespace {

using J = nlohmann::json;
namespace schema = testing::schema;

// The tests of this file share one table by reference. EveryRowConforms first asks the table for
// its own faults, since a verdict from a badly formed table would say nothing about the builder.
const schema::Table& table() { return schema::Table::named("singbox"); }

// Two releases of each line: a rule tied to the minor number must answer alike for both, while the
// checker gets the full release and can tell them apart.
const std::vector<std::string> kReleases = {"1.12.0", "1.12.24", "1.13.0", "1.13.2"};

// One outbound to build: a name for the trace, the protocol, the change made to the common node,
// and the release line it needs. Only the major and minor numbers of since are compared.
struct Row {
  std::string name;
  std::string protocol;
  // Must hold a function in every row: node() calls it without a check, and calling an empty
  // std::function throws.
  std::function<void(node::Node&)> set;
  std::string since = "1.12.0";  // the first release that carries it
};

// The common fields are filled in first and the row's change runs last, so a row may override any
// of them. The row names differ, which gives each node its own Name and ID; the latency-test group
// needs that, as it puts them all into one file.
node::Node node(const Row& r) {
  node::Node n;
  n.ID = std::string("id-") + r.name;
  n.Name = r.name;
  n.Protocol = r.protocol;
  n.Address = "proxy.example.com";
  n.Port = 443;
  n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  n.Password = "secret";
  r.set(n);
  return n;
}

// protocol × transport × security, and the protocol-specific options.
const std::vector<Row>& rows() {
  // Built once, on the first call, and then shared, so references into it stay valid for the whole
  // run. The first row doubles as the node of the transparent-mode test; putting another row in
  // front changes that test too.
  static const std::vector<Row> r = [] {
    std::vector<Row> out = {
        {"ssh", "ssh", [](node::Node& n) { n.Username = "u"; }},
        {"tuic", "tuic",
         [](node::Node& n) {
           n.CongestionControl = "bbr";
           n.UDPRelayMode = "native";
           n.ZeroRTT = true;
           n.Heartbeat = 10;
           n.ALPN = "h3";
           n.Fingerprint = "chrome";
         }},
        {"naive", "naive",
         [](node::Node& n) {
           n.Username = "u";
           n.InsecureConcurrency = 2;
           n.UoT = true;
           n.Congestion = "bbr";
         },
         "1.13.0"},
        {"naive quic", "naive",
         [](node::Node& n) {
           n.Network = "quic";
           n.Congestion = "bbr";
         },
         "1.13.0"},
        {"anytls", "anytls", [](node::Node& n) { n.TLSFragment = true; }},
        {"hysteria hop", "hysteria",
         [](node::Node& n) {
           // A hop list may mix a range with a single port, and this row has both; the hysteria2
           // row below has the range alone.
           n.Hop = "20000-30000,443";
           n.HopInterval = 30;
           n.Obfs = "o";
           n.UpMBPS = 10;
           n.DownMBPS = 50;
           n.RecvWindowConn = 1;
           n.RecvWindow = 2;
           n.DisableMTUDiscovery = true;
           n.ALPN = "hysteria";
         }},
        {"hysteria2 hop obfs", "hysteria2",
         [](node::Node& n) {
           n.Hop = "20000-30000";
           n.HopInterval = 30;
           n.Obfs = "o";
           n.UpMBPS = 10;
           n.Mux = true;
         }},
        {"hysteria2 plain", "hysteria2", [](node::Node& n) { n.Insecure = true; }},
        {"wireguard", "wireguard",
         [](node::Node& n) {
           n.PublicKey = "pub";
           // Two addresses in one comma-separated text, IPv4 and IPv6, so the builder has to split
           // it into a list.
           n.WGAddress = "10.0.0.2/32,fd00::2/128";
         }},
        {"ss-rust", "ss-rust", [](node::Node& n) { n.Method = "2022-blake3-aes-128-gcm"; }},
        {"shadowsocks shadow-tls uot", "shadowsocks",
         [](node::Node& n) {
           n.Method = "aes-128-gcm";
           n.ShadowTLS = true;
           n.ShadowTLSPassword = "stls";
           n.UoT = true;
         }},
        {"shadowsocks mux brutal", "shadowsocks",
         [](node::Node& n) {
           // Mux and UoT are both on here, while the shadow-tls row above has UoT alone. The check
           // is about the keys written, not about how the two features act together on a
           // connection.
           n.Method = "aes-128-gcm";
           n.Mux = true;
           n.MuxType = "smux";
           n.Brutal = true;
           n.BrutalUpMBPS = 10;
           n.UoT = true;
         }},
        {"shadowsocks obfs-local", "shadowsocks",
         [](node::Node& n) {
           n.Method = "aes-256-gcm";
           n.Plugin = "obfs-local";
           n.PluginOpts = "obfs=http;obfs-host=bing.com";
         }},
        {"shadowsocks v2ray-plugin", "shadowsocks",
         [](node::Node& n) {
           n.Method = "aes-128-gcm";
           n.Plugin = "v2ray-plugin";
           // "tls" stands without a value among the key=value pairs, a form the plugin options
           // allow and the builder has to take.
           n.PluginOpts = "mode=websocket;tls;host=cdn.example;path=/ws;mux=1";
         }},
        {"vless reality vision", "vless",
         [](node::Node& n) {
           n.Security = "reality";
           n.Flow = "xtls-rprx-vision";
           n.PublicKey = "pbk";
           n.ShortID = "ab";
           n.Fingerprint = "firefox";
         }},
        {"vmess shadow-tls v1", "vmess",
         [](node::Node& n) {
           // Version 1 is set without a ShadowTLSPassword, the reverse of the shadowsocks row
           // above, which gives a password and leaves the version at its default.
           n.ShadowTLS = true;
           n.ShadowTLSVersion = "1";
         }},
    };
    // vmess, vless, trojan over every transport, with and without TLS.
    for (std::string p : {"vmess", "vless", "trojan"}) {
      // 3 protocols over 7 transports, each with and without TLS, make 42 rows. With the 16
      // written by hand that is 58, each built under 5 DNS choices and 4 releases.
      for (std::string net : {"tcp", "ws", "grpc", "httpupgrade", "h2", "http", "quic"}) {
        for (std::string sec : {"", "tls"}) {
          // net and sec are captured by value because the function runs long after the loops have
          // ended. Every combination sets all the transport fields, also those its transport has
          // no use for, such as GRPCService under ws: a builder that wrote them regardless would
          // put an unknown key into the file.
          out.push_back({p + " " + net + " " + (sec.empty() ? "none" : sec), p, [net, sec](node::Node& n) {
                           n.Network = net;
                           n.Security = sec;
                           n.WSPath = "/p";
                           n.WSHost = "cdn.example.com";
                           n.GRPCService = "svc";
                           n.ALPN = "h2,http/1.1";
                           n.Fingerprint = "chrome";
                           n.TLSRecordFragment = true;
                           n.Mux = true;
                           n.MuxPadding = true;
                         }});
        }
      }
    }
    return out;
  }();
  return r;
}

// One DNS choice, held by value. The tests hand BuildConfig the addresses of dns and lists, so the
// row has to live as long as the call.
struct DNSRow {
  const char* name;
  bool on;
  config::DNSEnhanced dns;
  DNSLists lists;
};

// Returns a new vector at each call. The range-for that walks it keeps the vector alive until the
// loop ends, so the pointers into its rows are good within the loop body and not after it.
std::vector<DNSRow> dnsRows() {
  // Both servers are given by host name, which has to be resolved before the server can be asked;
  // a server given by address has no such need.
  config::DNSEnhanced names;
  names.DomesticDNS1 = "dns.alidns.com";
  names.DomesticProto = "doh";
  names.RemoteDNS = "dns.google";
  names.RemoteProto = "dot";
  names.FakeDNS = true;
  config::DNSEnhanced quic;
  quic.DomesticProto = "tcp";
  // The brackets part the address from the port: without them the last ":853" could be read as one
  // more group of the IPv6 address.
  quic.RemoteDNS = "[2001:db8::1]:853";
  quic.RemoteProto = "doq";
  return {
      {"dns off", false, {}, {}},
      {"dns defaults", true, {}, {}},
      {"dns China list", true, {}, DNSLists{.Mode = "bypass_mainland", .ChnDomains = {"baidu.com"}, .GFWDomains = {}}},
      {"dns gfwlist, by name, fake", true, names,
       DNSLists{.Mode = "gfwlist", .ChnDomains = {}, .GFWDomains = {"google.com"}}},
      {"dns quic and tcp", true, quic, {}},
  };
}

// Each row alone and all of them in one latency-test group, under every DNS
// choice, for each release line: no fault, or the refusal for a release that
// lacks the row's feature.
TEST(SingboxSchema, EveryRowConforms) {
  ASSERT_TRUE(table().faults().empty());
  for (const std::string& release : kReleases) {
    const CoreVersion v = ParseVersion(release);
    for (const DNSRow& d : dnsRows()) {
      // Gathers the nodes this release accepted, anew for each DNS choice. The two naive rows drop
      // out on 1.12, so the group has 56 members there and 58 on 1.13.
      std::vector<node::Node> members;
      for (const Row& r : rows()) {
        SCOPED_TRACE(release + " / " + d.name + " / " + r.name);
        node::Node n = node(r);
        auto c = BuildConfig(n, 1080, 1081, "info", {}, d.on, &d.dns, "127.0.0.1", "0.0.0.0", v, &d.lists);
        // Major and minor alone decide: 1.12.24 is below 1.13.0 because 12 is less than 13,
        // however high the patch number is. For such a row the refusal is the right result, and
        // its kind is checked, not its wording.
        if (!v.atLeast(ParseVersion(r.since).Major, ParseVersion(r.since).Minor)) {
          ASSERT_FALSE(c.has_value());
          EXPECT_TRUE(Is(c.error(), kNoFeature)) << c.error().message();
          continue;
        }
        ASSERT_TRUE(c.has_value()) << c.error().message();
        EXPECT_TRUE(schema::ConformsTyped(table(), EncodeConfig(*c), release));
        members.push_back(n);
      }
      SCOPED_TRACE(release + " / " + d.name + " / group");
      // The group node has no address or credentials of its own; what it dials comes from members.
      // The log level and both listen addresses are left empty, so the builder's handling of empty
      // values is held against the table as well.
      node::Node g;
      g.Name = "group";
      g.Protocol = "_urltest";
      g.UrltestTolerance = 50;
      auto c = BuildConfig(g, 1080, 1081, "", members, d.on, &d.dns, "", "", v, &d.lists);
      ASSERT_TRUE(c.has_value()) << c.error().message();
      EXPECT_TRUE(schema::ConformsTyped(table(), EncodeConfig(*c), release));
    }
  }
}

// Transparent mode on every release line: the tproxy inbounds, the DNS ones
// with their hijack rule, and routing_mark on every dialling outbound, all
// in the table; off, none of it.
TEST(SingboxSchema, TransparentModeConforms) {
  // Only Enabled is set, so the ports, the IPv6 mode and the DNS hijack seen below are the
  // defaults of tproxy::Settings; a changed default shows up here as a changed inbound list.
  tproxy::Settings t;
  t.Enabled = true;
  for (const std::string& release : kReleases) {
    SCOPED_TRACE(release);
    const CoreVersion v = ParseVersion(release);
    node::Node n = node(rows().front());
    // DNS is on while the settings and the lists are null, so the builder has to manage with its
    // own defaults and must not read through either pointer.
    auto c = BuildConfig(n, 1080, 1081, "info", {}, true, nullptr, "", "", v, nullptr);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    // Works in place on a finished configuration, so it has to come after BuildConfig and before
    // EncodeConfig.
    ApplyTransparent(*c, t);
    const std::string text = EncodeConfig(*c);
    EXPECT_TRUE(schema::ConformsTyped(table(), text, release));
    const J j = J::parse(text);
    std::vector<std::string> ins;
    for (const auto& in : j["inbounds"]) {
      // Each inbound is flattened to tag@listen:port/type, so one failed comparison shows the
      // whole list. A missing listen reads as "" and a missing port as 0, which gives a mismatch
      // instead of an exception.
      ins.push_back(in["tag"].get<std::string>() + "@" + in.value("listen", "") + ":" +
                    std::to_string(in.value("listen_port", 0)) + "/" + in["type"].get<std::string>());
    }
    // A vector is compared, so the order counts too: the two ordinary inbounds stay in front and
    // the transparent ones follow, IPv4 before IPv6.
    EXPECT_EQ(ins, (std::vector<std::string>{"mixed-in@127.0.0.1:1080/mixed", "http-in@127.0.0.1:1081/http",
                                             "tproxy-in@127.0.0.1:12345/tproxy", "tproxy-in6@::1:12345/tproxy",
                                             "tproxy-dns@127.0.0.1:12346/tproxy", "tproxy-dns6@::1:12346/tproxy"}));
    // The whole array is compared, so a further rule or another order fails. The DNS inbounds are
    // left out of the sniff rule and have the hijack rule to themselves.
    EXPECT_EQ(j["route"]["rules"], J::parse(R"([{"inbound":["tproxy-in","tproxy-in6"],"action":"sniff"},
                                                 {"inbound":["tproxy-dns","tproxy-dns6"],"action":"hijack-dns"}])"));
    for (const auto& o : j["outbounds"]) {
      // A block outbound drops its traffic and opens no connection, so it has no socket to mark.
      if (o["type"] == "block") continue;
      // A missing mark reads as 0 and fails. On Linux the mark is what lets packet rules tell the
      // core's own connections from those of other programs; an unmarked outbound could be caught
      // again and led back into the tproxy inbound.
      EXPECT_EQ(o.value("routing_mark", 0), 255) << o.dump();
    }
    // A WireGuard node is an endpoint, which dials as well.
    node::Node wg;
    // Built by hand instead of taken from rows(). DNS is off in this build, so the marking is also
    // seen on a file without that section.
    wg.Name = "wg";
    wg.Protocol = "wireguard";
    wg.Address = "198.51.100.9";
    wg.Port = 51820;
    wg.Password = "cHJmvmE5OLnzgA==";
    wg.PublicKey = "cHVibGlja2V5";
    wg.WGAddress = "10.0.0.2/32";
    auto w = BuildConfig(wg, 1080, 1081, "info", {}, false, nullptr, "", "", v, nullptr);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    ApplyTransparent(*w, t);
    const std::string wtext = EncodeConfig(*w);
    EXPECT_TRUE(schema::ConformsTyped(table(), wtext, release));
    // The WireGuard node sits under "endpoints", where the loop over the outbounds above would not
    // see it.
    EXPECT_EQ(J::parse(wtext)["endpoints"][0].value("routing_mark", 0), 255) << wtext;
  }
  // UDP off keeps the TCP side only; IPv6 direct has no ::1 inbound.
  t.UDP = false;
  t.IPv6 = "direct";
  t.DNSHijack = false;
  // A default-constructed CoreVersion is passed, which names no release, and the build still has
  // to succeed.
  auto c = BuildConfig(node(rows().front()), 1080, 1081, "", {}, false, nullptr, "", "", {}, nullptr);
  ASSERT_TRUE(c.has_value());
  ApplyTransparent(*c, t);
  const J j = J::parse(EncodeConfig(*c));
  // Of the six inbounds above three are left: the two ordinary ones and the IPv4 tproxy one. IPv6
  // "direct" takes away tproxy-in6, and the hijack being off takes away both DNS inbounds.
  ASSERT_EQ(j["inbounds"].size(), 3u);
  // The full object is compared; "network": "tcp" is how UDP being off shows in the file.
  EXPECT_EQ(j["inbounds"][2], J::parse(R"({"type":"tproxy","tag":"tproxy-in","listen":"127.0.0.1","listen_port":12345,"network":"tcp"})"));
  // One rule is left of the two, as there is no DNS inbound any more for a hijack rule to name.
  EXPECT_EQ(j["route"]["rules"].size(), 1u);
}

// The checker itself: the forms the builder used to write are each refused,
// with the path of the offending member.
TEST(SingboxSchema, OldFormsFailWithTheirPath) {
  // A small file with no fault in it. Each case below spoils one place of a copy, and the outbound
  // and server indexes in the expected paths refer to the order used here.
  const J good = J::parse(R"({
    "log": {"level": "warn"},
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 1080}],
    "outbounds": [
      {"type": "hysteria2", "tag": "proxy", "server": "h", "server_port": 443, "password": "p",
       "hop_interval": "30s", "server_ports": ["20000:30000"], "tls": {"enabled": true, "server_name": "h"}},
      {"type": "direct", "tag": "direct"}],
    "route": {"final": "proxy", "default_domain_resolver": "dns-direct"},
    "dns": {"servers": [{"type": "udp", "tag": "dns-direct", "server": "223.5.5.5"}], "final": "dns-direct"}})");
  // Has to hold before any case runs: a fault already in the base would turn up in every case and
  // could be mistaken for the one expected.
  ASSERT_TRUE(schema::checkTyped(table(), good, "1.13.2").empty())
      << ::testing::PrintToString(schema::checkTyped(table(), good, "1.13.2"));

  // One spoiled form: spoil changes a copy of the good file in place, and fault is compared as a
  // prefix. release matters where a key is known but came later, as in the naive case, which is
  // the one that asks for 1.12.24.
  struct Case {
    const char* name;
    std::function<void(J&)> spoil;
    std::string fault;  // the start of the one fault expected
    std::string release = "1.13.2";
  };
  // In a path "$" is the root, then come the keys and the array places. The checker looks at
  // values as well as keys: "30s" passes as a duration in the good file, while the number 30 is a
  // wrong type and the text "30" lacks its unit, and the two get different faults.
  const std::vector<Case> cases = {
      {"unknown key hop", [](J& j) { j["outbounds"][0]["hop"] = "20000-30000"; }, "$.outbounds[0].hop: unknown key"},
      {"realms", [](J& j) { j["outbounds"][0]["realms"] = J::object(); }, "$.outbounds[0].realms: unknown key"},
      {"a number for a duration", [](J& j) { j["outbounds"][0]["hop_interval"] = 30; },
       "$.outbounds[0].hop_interval: wrong type int, want duration"},
      {"a text that is no duration", [](J& j) { j["outbounds"][0]["hop_interval"] = "30"; },
       "$.outbounds[0].hop_interval: \"30\" is no duration"},
      {"an object where a string belongs", [](J& j) { j["outbounds"][0]["password"] = J::object(); },
       "$.outbounds[0].password: wrong type object, want string"},
      {"obfs packet sizes",
       [](J& j) { j["outbounds"][0]["obfs"] = {{"type", "salamander"}, {"min_packet_size", 1}}; },
       "$.outbounds[0].obfs.min_packet_size: unknown key"},
      {"a missing required key", [](J& j) { j["outbounds"][0].erase("password"); },
       "$.outbounds[0].password: missing required key"},
      {"legacy DNS server", [](J& j) { j["dns"]["servers"][0] = {{"tag", "d"}, {"address", "udp://1.1.1.1"}}; },
       "$.dns.servers[0]: the table has nothing for type \"legacy\""},
      {"dns domains", [](J& j) { j["dns"]["servers"][0]["domains"] = {"geosite:cn"}; },
       "$.dns.servers[0].domains: unknown key"},
      {"wireguard outbound",
       [](J& j) { j["outbounds"][1] = {{"type", "wireguard"}, {"tag", "w"}, {"private_key", "k"}}; },
       "$.outbounds[1]: the table has nothing for type \"wireguard\""},
      {"tls on shadowsocks",
       [](J& j) {
         // The whole outbound is replaced, so other faults may come along with the one named, for
         // example for a key the new object leaves out; the loop below allows for that.
         j["outbounds"][0] = {{"type", "shadowsocks"}, {"server", "h"}, {"method", "m"}, {"tls", {{"enabled", true}}}};
       },
       "$.outbounds[0].tls: unknown key"},
      {"nested shadowtls",
       [](J& j) {
         // ShadowTLS is an outbound of its own in sing-box, so a nested object of that name is an
         // unknown key of vmess.
         j["outbounds"][0] = {{"type", "vmess"}, {"server", "h"}, {"uuid", "u"}, {"shadowtls", {{"version", 3}}}};
       },
       "$.outbounds[0].shadowtls: unknown key"},
      {"multiplex on tuic",
       [](J& j) {
         j["outbounds"][0] = {{"type", "tuic"}, {"server", "h"}, {"uuid", "u"}, {"multiplex", {{"enabled", true}}}};
       },
       "$.outbounds[0].multiplex: unknown key"},
      {"a plugin sing-box does not carry",
       [](J& j) {
         // The key is right and the value is not. The expected text stops at "is not one of", so
         // the list of plugins that follows can change without touching this case.
         j["outbounds"][0] = {{"type", "shadowsocks"}, {"server", "h"}, {"method", "m"}, {"plugin", "simple-obfs"}};
       },
       "$.outbounds[0].plugin: value \"simple-obfs\" is not one of"},
      {"ssh username", [](J& j) { j["outbounds"][0] = {{"type", "ssh"}, {"server", "h"}, {"username", "u"}}; },
       "$.outbounds[0].username: unknown key"},
      {"tuic top-level alpn",
       [](J& j) { j["outbounds"][0] = {{"type", "tuic"}, {"server", "h"}, {"uuid", "u"}, {"alpn", {"h3"}}}; },
       "$.outbounds[0].alpn: unknown key"},
      {"naive network", [](J& j) { j["outbounds"][0] = {{"type", "naive"}, {"server", "h"}, {"network", "https"}}; },
       "$.outbounds[0].network: unknown key"},
      {"naive before 1.13", [](J& j) { j["outbounds"][0] = {{"type", "naive"}, {"server", "h"}}; },
       "$.outbounds[0].type: not a key of release 1.12.24", "1.12.24"},
      {"hysteria v1 obfs object",
       [](J& j) { j["outbounds"][0] = {{"type", "hysteria"}, {"server", "h"}, {"obfs", {{"type", "salamander"}}}}; },
       "$.outbounds[0].obfs: wrong type object, want string"},
      {"geosite in a DNS rule",
       [](J& j) { j["dns"]["rules"] = {{{"geosite", {"cn"}}, {"server", "dns-direct"}}}; },
       "$.dns.rules[0].geosite: unknown key"},
      {"ws host outside the headers",
       [](J& j) { j["outbounds"][0] = {{"type", "vless"}, {"server", "h"}, {"uuid", "u"},
                                       {"transport", {{"type", "ws"}, {"host", "x"}}}}; },
       "$.outbounds[0].transport.host: unknown key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so no change carries over into the next.
    J j = good;
    c.spoil(j);
    auto faults = schema::checkTyped(table(), j, c.release);
    ASSERT_FALSE(faults.empty());
    bool found = false;
    // One matching fault among those reported is enough; the others are printed only when none
    // matches.
    for (const auto& f : faults) found = found || f.starts_with(c.fault);
    EXPECT_TRUE(found) << ::testing::PrintToString(faults);
  }
}

}  // namespace
}  // namespace vostrel::singbox
