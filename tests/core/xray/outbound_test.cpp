/*
 * Pins the exact JSON made from a node for an Xray outbound, and that of the fragment and noise
 * mask items. Nodes start from one base, are edited per case, go through BuildOutbound and
 * json::encode, and the text is compared byte for byte, so a change of member order fails as much
 * as a wrong value. Outbounds from the main table are also parsed again and checked against the
 * Xray schema. The last tests cover range parsing and the shared string list that is encoded as a
 * JSON array. No state passes from one test to another.
 */
#include "core/xray/outbound.h"

#include <gtest/gtest.h>

#include "support/xray_schema.h"

#include <string>
#include <vector>

namespace vostrel::xray {
namespace {

// Leaves transport, security and credentials unset, so each case names only the fields it is about
// and the expected text shows what the builder fills in by itself.
node::Node makeNode(std::string protocol) {
  node::Node n;
  n.ID = "0123456789abcdef";
  n.Name = "test";
  n.Protocol = std::move(protocol);
  n.Address = "server.example.net";
  n.Port = 443;
  return n;
}

// One row of the table. The node is held by value, so rows do not depend on each other; want has
// to list members in the order the encoder writes them.
struct OutboundCase {
  const char* name;
  node::Node node;
  const char* want;  // compact JSON of the whole outbound
};

// Takes the node by value, lets the callback change that copy and returns it. This makes an edited
// node a single expression, which the braced initialisers of the table need.
node::Node with(node::Node n, auto&& edit) {
  edit(n);
  return n;
}

TEST(XrayOutboundTest, BuildsEachProtocolAndTransport) {
  const std::vector<OutboundCase> cases = {
      {"vless plain tcp has no stream settings",
       with(makeNode("vless"),
            [](node::Node& n) {
              n.UUID = "uuid-1";
              n.Flow = "xtls-rprx-vision";
              // Plain tcp with no security leaves out streamSettings altogether. As soon as
              // security is set, as in the next case, the block appears and names its network,
              // even when that is tcp.
              n.Network = "tcp";
            }),
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"server.example.net","port":443,)"
       R"("users":[{"id":"uuid-1","flow":"xtls-rprx-vision","encryption":"none","level":0}]}]}})"},
      {"vless reality without flow",
       with(makeNode("vless"),
            [](node::Node& n) {
              // No flow is set, so the user object must lack the flow key instead of carrying an
              // empty string. Network is unset too, yet the stream settings say tcp.
              n.UUID = "uuid-2";
              n.Security = "reality";
              n.SNI = "www.example.com";
              n.Fingerprint = "chrome";
              n.PublicKey = "pubkey";
              n.ShortID = "ab12";
            }),
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"server.example.net","port":443,)"
       R"("users":[{"id":"uuid-2","encryption":"none","level":0}]}]},"streamSettings":{"network":"tcp",)"
       R"("security":"reality","realitySettings":{"serverName":"www.example.com","fingerprint":"chrome",)"
       R"("publicKey":"pubkey","shortId":"ab12"}}})"},
      {"vless reality with empty optional parts keeps an empty block",
       with(makeNode("vless"),
            [](node::Node& n) {
              n.UUID = "u";
              // Unset server name, fingerprint, key and short id are each left out, but
              // realitySettings itself must stay as {} beside security "reality".
              n.Security = "reality";
            }),
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"server.example.net","port":443,)"
       R"("users":[{"id":"u","encryption":"none","level":0}]}]},"streamSettings":{"network":"tcp",)"
       R"("security":"reality","realitySettings":{}}})"},
      {"vmess ws without security",
       with(makeNode("vmess"),
            [](node::Node& n) {
              n.UUID = "uuid-3";
              n.Network = "ws";
              // Security given as "none" and security left unset, as in the next case, give the
              // same "security":"none". The vmess user's own "security":"auto" is a separate
              // member inside settings.
              n.Security = "none";
              n.WSPath = "/ray";
              n.WSHost = "cdn.example.com";
            }),
       R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"server.example.net","port":443,)"
       R"("users":[{"id":"uuid-3","security":"auto","level":0}]}]},"streamSettings":{"network":"ws",)"
       R"("security":"none","wsSettings":{"host":"cdn.example.com","path":"/ray"}}})"},
      {"vmess ws with empty path and host",
       with(makeNode("vmess"),
            [](node::Node& n) {
              n.UUID = "u";
              n.Network = "ws";
            }),
       R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"server.example.net","port":443,)"
       R"("users":[{"id":"u","security":"auto","level":0}]}]},"streamSettings":{"network":"ws",)"
       R"("security":"none","wsSettings":{}}})"},
      {"trojan tls without sni",
       with(makeNode("trojan"),
            [](node::Node& n) {
              // With no SNI, serverName is left out; the node's address is not copied into
              // tlsSettings.
              n.Password = "secret";
              n.Security = "tls";
            }),
       R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"server.example.net","port":443,)"
       R"("password":"secret"}]},"streamSettings":{"network":"tcp","security":"tls",)"
       R"("tlsSettings":{}}})"},
      {"tls fingerprint and alpn are written",
       with(makeNode("trojan"),
            [](node::Node& n) {
              n.Password = "secret";
              n.Security = "tls";
              n.SNI = "sni.example.com";
              n.Fingerprint = "firefox";
              // The comma-separated text becomes an array with the blanks trimmed: "h2, http/1.1"
              // gives ["h2","http/1.1"]. A blank left in front would be a different protocol name.
              n.ALPN = "h2, http/1.1";
            }),
       R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"server.example.net","port":443,)"
       R"("password":"secret"}]},"streamSettings":{"network":"tcp","security":"tls",)"
       R"("tlsSettings":{"serverName":"sni.example.com","fingerprint":"firefox","alpn":["h2","http/1.1"]}}})"},
      {"trojan grpc with tls, sni and pinned certificate",
       with(makeNode("trojan"),
            [](node::Node& n) {
              n.Password = "p";
              n.Network = "grpc";
              n.GRPCService = "svc";
              n.Security = "tls";
              n.SNI = "sni.example.com";
              // The pin is written as given, with its colons and mixed case, under
              // pinnedPeerCertSha256.
              n.PinnedCertSHA256 = "AB:cd:ef";
              n.Insecure = true;  // the pin replaces the check: never turns it off
            }),
       R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"server.example.net","port":443,)"
       R"("password":"p"}]},"streamSettings":{"network":"grpc","security":"tls","tlsSettings":)"
       R"({"serverName":"sni.example.com","pinnedPeerCertSha256":"AB:cd:ef"},)"
       R"("grpcSettings":{"serviceName":"svc"}}})"},
      {"xhttp, httpupgrade and splithttp keep their path and host",
       with(makeNode("vless"),
            [](node::Node& n) {
              n.UUID = "u";
              n.Network = "xhttp";
              n.Security = "tls";
              // The WebSocket path and host fields also serve xhttp and httpupgrade; the network
              // decides the name of the settings block. WSHost does not stand in for a missing
              // SNI, so tlsSettings is empty here.
              n.WSPath = "/up";
              n.WSHost = "cdn.example.com";
            }),
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"server.example.net","port":443,)"
       R"("users":[{"id":"u","encryption":"none","level":0}]}]},"streamSettings":{"network":"xhttp",)"
       R"("security":"tls","tlsSettings":{},"xhttpSettings":{"host":"cdn.example.com","path":"/up"}}})"},
      {"httpupgrade",
       with(makeNode("vmess"),
            [](node::Node& n) {
              n.UUID = "u";
              n.Network = "httpupgrade";
              n.WSPath = "/hu";
              n.WSHost = "h.example.com";
            }),
       R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"server.example.net","port":443,)"
       R"("users":[{"id":"u","security":"auto","level":0}]}]},"streamSettings":{"network":"httpupgrade",)"
       R"("security":"none","httpupgradeSettings":{"host":"h.example.com","path":"/hu"}}})"},
      {"splithttp is written as xhttp",
       with(makeNode("vless"),
            [](node::Node& n) {
              n.UUID = "u";
              // Both the network value and the settings key change to the xhttp names. With WSHost
              // unset, only path is left in the block.
              n.Network = "splithttp";
              n.WSPath = "/s";
            }),
       R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"server.example.net","port":443,)"
       R"("users":[{"id":"u","encryption":"none","level":0}]}]},"streamSettings":{"network":"xhttp",)"
       R"("security":"none","xhttpSettings":{"path":"/s"}}})"},
      {"shadowsocks has no uot",
       with(makeNode("shadowsocks"),
            [](node::Node& n) {
              n.Method = "aes-256-gcm";
              n.Password = "pw";
              // Turned on to show that it leaves no trace: the expected server entry has only
              // address, port, method and password.
              n.UoT = true;
            }),
       R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"server.example.net",)"
       R"("port":443,"method":"aes-256-gcm","password":"pw"}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = BuildOutbound(c.node);
    // Stops the whole test on a failure, because *out below may only be read when there is a
    // value. The trace set above names the row that failed.
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(json::encode(*out), c.want);
    // The encoded text is parsed again with nlohmann, so the schema check sees what would be
    // written out and not the in-memory record.
    EXPECT_TRUE(testing::XrayKindConforms(nlohmann::json::parse(json::encode(*out)), "Outbound"));
  }
}

TEST(XrayOutboundTest, RefusesProtocolsXrayLacks) {
  // The empty protocol is refused like an unknown one, and not taken for some default. The message
  // ends with the protocol as given, so for "" it stops right after the colon and blank.
  for (const char* p : {"hysteria2", "ssr", "_balancing", ""}) {
    auto out = BuildOutbound(makeNode(p));
    ASSERT_FALSE(out.has_value()) << p;
    EXPECT_EQ(out.error().message(), std::string("不支持的协议: ") + p);
  }
}

// Embedded objects follow the indentation of the text around them, members in
// record order inside and sorted by name at the map level.
TEST(XrayOutboundTest, IndentedOutputKeepsMemberOrder) {
  node::Node n = makeNode("vmess");
  n.UUID = "u";
  auto out = BuildOutbound(n);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(json::encode(*out, 2), R"({
  "tag": "proxy",
  "protocol": "vmess",
  "settings": {
    "vnext": [
      {
        "address": "server.example.net",
        "port": 443,
        "users": [
          {
            "id": "u",
            "security": "auto",
            "level": 0
          }
        ]
      }
    ]
  }
})");

  // Texts inside an embedded object keep their escapes through the re-indentation.
  node::Node t = makeNode("trojan");
  t.Password = "p\"<&>\\密";
  auto trojan = BuildOutbound(t);
  ASSERT_TRUE(trojan.has_value());
  // The password is p"<&>\密. Only the quote and the backslash gain an escape; <, &, > and the
  // non-ASCII character must stay as they are. A pass that re-indents without tracking strings
  // could double or drop those backslashes, which is why the search is for the escaped form.
  EXPECT_NE(json::encode(*trojan, 2).find(R"("password": "p\"<&>\\密")"), std::string::npos)
      << json::encode(*trojan, 2);
}

TEST(XrayOutboundTest, FirstRange) {
  // The result is whatever stands before the first comma, with spaces, tabs and newlines trimmed.
  // It is not the first usable range: " ,5-6" gives an empty string and does not move on to 5-6. A
  // single number such as "7" passes unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3-5,6-8,10-20", "3-5"}, {"  3-6 , 8-9", "3-6"}, {"\t10-20\n", "10-20"},
      {"", ""},                 {" ,5-6", ""},           {"7", "7"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(firstRange(in), want) << "input " << in;
}

TEST(XrayOutboundTest, FragmentItemUsesFirstRanges) {
  // The fields are filled by position: the switch, packets, length, delay, maxSplit. So " 3-6 ,
  // 7-9" ends up as maxSplit "3-6". The switch does not show in the output, and the keys inside
  // settings come out sorted by name.
  config::FragmentSettings f{true, "tlshello", "3-5,6-8,10-20", "10-20", " 3-6 , 7-9"};
  EXPECT_EQ(json::encode(fragmentMaskItem(f)),
            R"({"type":"fragment","settings":{"delay":"10-20","length":"3-5","maxSplit":"3-6","packets":"tlshello"}})");

  // Empty ranges are left out; packets is always written.
  config::FragmentSettings bare{true, "", " ", "", ",1-2"};
  // " " trims to nothing, "" is empty already and ",1-2" has nothing before its comma, so length,
  // delay and maxSplit all vanish.
  EXPECT_EQ(json::encode(fragmentMaskItem(bare)), R"({"type":"fragment","settings":{"packets":""}})");
}

TEST(XrayOutboundTest, NoiseSettings) {
  struct Case {
    const char* name;
    // Each item is filled by position as type, packet, delay.
    std::vector<config::NoiseItem> items;
    const char* want;
  };
  // For rand the packet is a range, written under the key rand and without a type; an empty one
  // still keeps the item for its delay. The other types need both type and packet. An array packet
  // may come with or without brackets, so "7" gives [7], but "1,300" drops the whole item, since
  // 300 does not fit in a byte. An empty delay leaves out its key.
  const std::vector<Case> cases = {
      {"rand with empty packet keeps only delay", {{"rand", "", "10-16"}}, R"({"noise":[{"delay":"10-16"}],"reset":0})"},
      {"rand takes the first range of its packet",
       {{"rand", " 10-20 , 30-40", ""}},
       R"({"noise":[{"rand":"10-20"}],"reset":0})"},
      {"other types keep type and packet unchanged",
       {{"str", "hello, world", "5"}, {"base64", "aGk=", ""}},
       R"({"noise":[{"delay":"5","packet":"hello, world","type":"str"},{"packet":"aGk=","type":"base64"}],"reset":0})"},
      {"an array packet is a list of bytes, not a (base64) string",
       {{"array", "[1, 2,255]", "1-2"}, {"array", "7", ""}, {"array", "1,300", ""}},
       R"({"noise":[{"delay":"1-2","packet":[1,2,255],"type":"array"},{"packet":[7],"type":"array"}],"reset":0})"},
      {"other types with an empty type or packet are dropped",
       {{"str", "", "1"}, {"", "x", "2"}, {"rand", "", "3"}},
       R"({"noise":[{"delay":"3"}],"reset":0})"},
      {"no items", {}, R"({"noise":[],"reset":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildNoiseSettings(c.items).text, c.want);
  }
  // noiseMaskItem wraps the same settings object in a type and settings pair, as the fragment item
  // does.
  EXPECT_EQ(json::encode(noiseMaskItem({{"rand", "", "1"}})),
            R"({"type":"noise","settings":{"noise":[{"delay":"1"}],"reset":0}})");
}

TEST(XrayOutboundTest, StringsShareTheirEntries) {
  Strings a = std::vector<std::string>{"x", "y"};
  Strings b = a;
  // Equal buffers mean that the copy refers to the same storage; comparing contents alone would
  // also pass for a deep copy.
  EXPECT_EQ(a.buffer(), b.buffer());
  EXPECT_EQ(a, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(json::encode(a), R"(["x","y"])");
  // Packed entries keep their bounds, empty ones included.
  Strings c = {"", "ab", "", "c"};
  // Joined together these entries are just "abc", so the count and the positions of the empty ones
  // can only come from the stored bounds.
  EXPECT_EQ(c.size(), 4u);
  EXPECT_EQ(c.vec(), (std::vector<std::string>{"", "ab", "", "c"}));
  EXPECT_EQ(json::encode(c), R"(["","ab","","c"])");
  Strings empty;
  EXPECT_TRUE(empty.empty());
  // A default-constructed list must encode as an empty array, not as null.
  EXPECT_EQ(json::encode(empty), "[]");
}

}  // namespace
}  // namespace vostrel::xray
