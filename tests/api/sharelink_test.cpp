// Writing share links: the exact text of each form, and links that read back
// into the same node.
#include "api/sharelink.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/ids.h"
#include "base/json.h"
#include "subscribe/links.h"
#include "subscribe/subscription.h"

namespace vostrel::api {
namespace {

using node::Node;

// Builds a node with a protocol and a fixed host and port. Fields that the callback does not touch
// keep the defaults of Node, so each case lists just what matters to it.
Node make(const char* protocol, std::function<void(Node&)> fill) {
  Node n;
  n.Protocol = protocol;
  n.Address = "h.example";
  n.Port = 443;
  // Runs last so that a case can replace the host or port set above, as the Shadowsocks cases do
  // with 8388.
  fill(n);
  return n;
}

// Compares whole links, so parameter order counts: query keys are written alphabetically. Two
// escapings are in play: a space becomes + in a query value and %20 in the name after #.
TEST(BuildShareURL, ExactText) {
  const struct {
    std::string label;
    Node node;
    std::string want;
  } cases[] = {
      {"vless ws tls, name escaped as a path segment",
       make("vless",
            [](Node& n) {
              n.Name = "a b/c";
              n.UUID = "u-1";
              n.Network = "ws";
              n.Security = "tls";
              n.SNI = "h.example";
              n.Fingerprint = "chrome";
              // Written as %2Fa+b%3Fx%3D1. The ? and = of the path have to be escaped, or x would
              // read as a parameter of the link itself.
              n.WSPath = "/a b?x=1";
              n.WSHost = "cdn.example";
              // The network is ws, so the gRPC service stays out; the network decides which
              // transport fields are written.
              n.GRPCService = "ignored";
            }),
       "vless://u-1@h.example:443?encryption=none&fp=chrome&host=cdn.example&path=%2Fa+b%3Fx%3D1&security=tls"
       "&sni=h.example&type=ws#a%20b%2Fc"},
      {"vless reality vision",
       make("vless",
            [](Node& n) {
              // Non-ASCII names are escaped byte by byte in UTF-8: two characters of three bytes
              // each give six escapes.
              n.Name = "香港";
              n.UUID = "u-1";
              n.Flow = "xtls-rprx-vision";
              n.Network = "tcp";
              n.Security = "reality";
              n.SNI = "www.example.com";
              n.PublicKey = "pk-_";
              n.ShortID = "ab12";
              n.WSPath = "/not-written";
            }),
       "vless://u-1@h.example:443?encryption=none&flow=xtls-rprx-vision&pbk=pk-_&security=reality&sid=ab12"
       "&sni=www.example.com&type=tcp#%E9%A6%99%E6%B8%AF"},
      {"vless ws with empty path, empty security, unnamed",
       make("vless",
            [](Node& n) {
              // Shows what empty fields turn into. No name becomes "node", empty security becomes
              // "none", and an empty path is still written as "path=", while an empty host is
              // dropped.
              n.UUID = "u";
              n.Network = "ws";
            }),
       "vless://u@h.example:443?encryption=none&path=&security=none&type=ws#node"},
      {"vless grpc and empty network written as is",
       make("vless",
            [](Node& n) {
              // The characters $&+:=@ stay as they are in the name, and only ; , ? and # are
              // escaped. A stricter escaper would give a working link but fail the comparison.
              n.Name = "$&+:=@;,?#";
              n.UUID = "u";
              n.Network = "grpc";
              n.GRPCService = "svc";
            }),
       "vless://u@h.example:443?encryption=none&security=none&serviceName=svc&type=grpc#$&+:=@%3B%2C%3F%23"},
      {"vless without network", make("vless", [](Node& n) { n.UUID = "u"; }),
       "vless://u@h.example:443?encryption=none&security=none&type=#node"},
      {"trojan tcp without sni ends in ?#",
       make("trojan", [](Node& n) { n.Password = "pw"; }), "trojan://pw@h.example:443?#node"},
      {"trojan ws",
       make("trojan",
            [](Node& n) {
              n.Name = "t";
              n.Password = "pw";
              // A ws trojan link gets type and path but no security parameter, unlike VLESS.
              n.Network = "ws";
              n.SNI = "s.example";
            }),
       "trojan://pw@h.example:443?path=&sni=s.example&type=ws#t"},
      {"hysteria2 with everything",
       make("hysteria2",
            [](Node& n) {
              n.Name = "hy";
              n.Password = "pw";
              n.SNI = "s.example";
              n.Insecure = true;
              // The obfs type is left unset here, and the link then says salamander. The password
              // is a separate parameter, with its space written as +.
              n.Obfs = "ob fs";
            }),
       "hysteria2://pw@h.example:443?insecure=1&obfs=salamander&obfs-password=ob+fs&sni=s.example#hy"},
      {"hysteria2 bare", make("hysteria2", [](Node& n) { n.Password = "pw"; }), "hysteria2://pw@h.example:443?#node"},
      {"shadowsocks",
       make("shadowsocks",
            [](Node& n) {
              n.Name = "s s";
              n.Method = "chacha20-ietf-poly1305";
              // Method and password are joined by a colon and encoded as one base64url text, so
              // the ? and > need no percent escapes.
              n.Password = "p?>";
              n.Port = 8388;
            }),
       "ss://" + ids::base64URL("chacha20-ietf-poly1305:p?>") + "@h.example:8388#s%20s"},
      {"shadowsocks with a plugin",
       make("shadowsocks",
            [](Node& n) {
              n.Name = "o";
              n.Method = "aes-256-gcm";
              n.Password = "pw";
              n.Port = 8388;
              n.Plugin = "obfs-local";
              // Plugin name and options are joined with a semicolon into one query value and
              // escaped together, so each ; becomes %3B and each = becomes %3D. The plugin form
              // also has a slash before the question mark, which the plain form lacks.
              n.PluginOpts = "obfs=http;obfs-host=bing.com";
            }),
       "ss://" + ids::base64URL("aes-256-gcm:pw") + "@h.example:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dbing.com#o"},
      // An IPv6 literal needs brackets to be a readable URI, and a password
      // with URI delimiters is escaped so the link does not split there.
      {"IPv6 address and delimiter characters in the password",
       make("trojan",
            [](Node& n) {
              n.Address = "2001:db8::1";
              // Gives p%40ss%3Aw%2Frd%231%3F%25. The final % is escaped as well, so that a reader
              // doesn't take it for the start of an escape.
              n.Password = "p@ss:w/rd#1?%";
            }),
       "trojan://p%40ss%3Aw%2Frd%231%3F%25@[2001:db8::1]:443?#node"},
  };
  for (const auto& tc : cases) {
    auto got = BuildShareURL(tc.node);
    // An assertion, since the next line dereferences the result; one failure ends the loop.
    ASSERT_TRUE(got) << tc.label << ": " << got.error().message();
    EXPECT_EQ(*got, tc.want) << tc.label;
  }
}

// The encoded JSON is compared as text, so key order, spacing and escaping all count. This form
// uses standard base64, not the URL variant of the Shadowsocks links.
TEST(BuildShareURL, VMessIsBase64OfSortedCompactJSON) {
  const struct {
    std::string label;
    Node node;
    std::string json;
  } cases[] = {
      {"ws tls",
       make("vmess",
            [](Node& n) {
              n.Name = "名 <&>";
              n.UUID = "uuid";
              n.Network = "ws";
              n.WSPath = "/p";
              n.WSHost = "cdn";
              n.SNI = "s";
              n.Security = "tls";
              // Set here but absent from the expected JSON: this form drops the fingerprint.
              n.Fingerprint = "chrome";
            }),
       R"({"add":"h.example","aid":0,"host":"cdn","id":"uuid","net":"ws","path":"/p","port":443,"ps":"名 <&>",)"
       R"("sni":"s","tls":"tls","type":"none","v":"2"})"},
      {"grpc reality: no key, no service, tls says reality",
       make("vmess",
            [](Node& n) {
              n.UUID = "uuid";
              n.Network = "grpc";
              n.GRPCService = "svc";
              n.WSPath = "/not-written";
              n.Security = "reality";
              // Neither the public key nor the short ID has a place in this JSON, so the link
              // can't carry a working REALITY setup. The read-back at the end of the test fixes
              // what becomes of it.
              n.PublicKey = "pk";
              n.ShortID = "sid";
            }),
       R"({"add":"h.example","aid":0,"id":"uuid","net":"grpc","port":443,"ps":"","tls":"reality","type":"none","v":"2"})"},
      {"security none is not written",
       make("vmess",
            [](Node& n) {
              // The unset name gives an empty "ps" here, not the "node" that the URL forms write,
              // and the unset network is likewise written as an empty "net".
              n.UUID = "uuid";
              n.Security = "none";
            }),
       R"({"add":"h.example","aid":0,"id":"uuid","net":"","port":443,"ps":"","type":"none","v":"2"})"},
  };
  for (const auto& tc : cases) {
    auto got = BuildShareURL(tc.node);
    ASSERT_TRUE(got) << tc.label;
    EXPECT_EQ(*got, "vmess://" + ids::base64(tc.json)) << tc.label;
  }
  // Read back, a REALITY node written this way is a plain one.
  auto back = subscribe::ParseLink(*BuildShareURL(cases[1].node));
  ASSERT_TRUE(back) << back.error().message();
  // "reality" in the tls member is not taken over by the parser, so the security is lost on the
  // way.
  EXPECT_EQ(back->Security, "none");
  // The empty "ps" comes back as an empty name, with no placeholder put in.
  EXPECT_EQ(back->Name, "");
}

TEST(BuildShareURL, ProtocolsWithoutALinkForm) {
  for (const char* p : {"ssr", "wireguard", "tuic", "_balancing", ""}) {
    // Nothing but the protocol is filled in beyond the fixed host and port, so the protocol alone
    // has to decide the refusal. The empty string is refused in the same way, with an empty name
    // in the message.
    auto got = BuildShareURL(make(p, [](Node&) {}));
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error().message(), fmt::format("协议 {} 暂不支持生成分享链接", p));
  }
}

// Writes each node as a link, parses it and compares all encoded fields. Fields that a link form
// drops are left out of these nodes, and values that the parser supplies are spelled out, because
// either would show as a difference.
TEST(BuildShareURL, ReadableFormsRoundTrip) {
  // Nodes in the form the parser gives them, so that every written field reads
  // back to itself.
  const Node nodes[] = {
      make("vless",
           [](Node& n) {
             // The literal %20 must come back as those three characters and the + as a plus.
             // Decoding twice, or decoding the name as a query value, would turn them into spaces.
             n.Name = "🇭🇰 香港 01 / a+b %20";
             n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
             n.Flow = "xtls-rprx-vision";
             n.Network = "tcp";
             n.Security = "reality";
             n.SNI = "www.example.com";
             n.Fingerprint = "chrome";
             n.PublicKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
             n.ShortID = "6ba85179e30d4fc2";
           }),
      make("vless",
           [](Node& n) {
             n.Name = "ws";
             // The node holds the address without brackets. They are added for the link and must
             // be taken off again when it is parsed.
             n.Address = "2001:db8::1";
             n.UUID = "u";
             n.Network = "ws";
             n.Security = "tls";
             n.SNI = "s.example";
             // Holds a ? and & of its own, so it survives only if the whole path is escaped as a
             // single query value.
             n.WSPath = "/ws?ed=2048&x=a b";
             n.WSHost = "cdn.example";
           }),
      make("vless",
           [](Node& n) {
             n.Name = "grpc";
             n.UUID = "u";
             n.Network = "grpc";
             n.Security = "none";
             n.GRPCService = "svc name";
           }),
      make("vmess",
           [](Node& n) {
             // Quotes and backslashes have to be escaped for the JSON inside the base64, then
             // restored by the parser.
             n.Name = "vm \"q\" \\ 名";
             n.UUID = "u";
             n.Network = "ws";
             n.Security = "tls";
             n.SNI = "s.example";
             n.WSPath = "/p";
             n.WSHost = "cdn.example";
           }),
      make("vmess",
           [](Node& n) {
             n.Name = "grpc";
             n.UUID = "u";
             // No gRPC service is set, because the VMess form does not write it and the nodes
             // would differ.
             n.Network = "grpc";
             n.Security = "none";
           }),
      make("trojan",
           [](Node& n) {
             n.Name = "tr#1";
             n.Password = "p@ss:w/rd#1?%+&=";
             n.Network = "ws";
             // The link does not say this, so the parser has to supply tls for trojan; leaving it
             // empty here would break the comparison.
             n.Security = "tls";
             n.SNI = "s.example";
             n.WSPath = "/tr";
           }),
      make("trojan",
           [](Node& n) {
             n.Name = "tcp";
             n.Password = "pw";
             n.Network = "tcp";
             n.Security = "tls";
             n.SNI = "h.example";
           }),
      make("shadowsocks",
           [](Node& n) {
             n.Name = "ss 名 #";
             n.Address = "::1";
             n.Port = 8388;
             n.Method = "2022-blake3-aes-128-gcm";
             // The password contains a colon itself, so the decoded method:password text must be
             // split at the first colon, not the last. The = and @ near its end would mislead a
             // parser that splits before decoding.
             n.Password = "YctPZ6U7xPPcU+gp3u+0tx/tRizJN9K8y+uKlW2qjlI=:@";
             n.Network = "tcp";
             n.Security = "none";
           }),
      make("hysteria2",
           [](Node& n) {
             n.Name = "hy2 香港 #1";
             n.Password = "p@ss:w/rd#?%+&=";
             n.SNI = "s.example";
             n.Insecure = true;
             // ObfsType is left alone, yet the link names salamander. Reading that back has to
             // give the same encoding as the unset type.
             n.Obfs = "ob fs&=";
             // Both rates must be carried by the link. The hysteria2 links in ExactText show no
             // rate parameter because those nodes leave the rates unset.
             n.UpMBPS = 30;
             n.DownMBPS = 150;
           }),
      make("hysteria2",
           [](Node& n) {
             n.Name = "other obfs";
             n.Address = "2001:db8::5";
             n.Password = "pw";
             n.Obfs = "o";
             // A type other than salamander has to be written as given and not replaced by the
             // default.
             n.ObfsType = "other";
           }),
      make("hysteria2",
           [](Node& n) {
             n.Name = "bare";
             n.Password = "pw";
           }),
      make("shadowsocks",
           [](Node& n) {
             n.Name = "v2ray";
             n.Method = "aes-128-gcm";
             n.Password = "pw";
             n.Network = "tcp";
             n.Security = "none";
             n.Plugin = "v2ray-plugin";
             // One string with a bare flag, a space, a slash and an &. Unescaped, the & would end
             // the plugin parameter and lose the path's tail and mux.
             n.PluginOpts = "mode=websocket;tls;host=cdn.example;path=/a b&c=d;mux=1";
           }),
  };
  for (const auto& n : nodes) {
    auto link = BuildShareURL(n);
    ASSERT_TRUE(link) << n.Name;
    auto back = subscribe::ParseLink(*link);
    ASSERT_TRUE(back) << *link << ": " << back.error().message();
    // Comparing the encoded nodes covers fields the case never mentions, so a parser that starts
    // to fill in another one is noticed here too.
    EXPECT_EQ(json::encode(*back, 2), json::encode(n, 2)) << *link;
  }
}

}  // namespace
}  // namespace vostrel::api

namespace vostrel::api {
namespace {

// Plugin nodes as the three subscription forms give them: each one's share
// link carries the plugin in SIP002 form and reads back into the same node.
TEST(BuildShareURL, PluginNodesFromEverySourceRoundTrip) {
  const std::string user = ids::base64URL("aes-256-gcm:pw");
  // Each body holds two nodes, one per plugin. The first link has the slash and escaped
  // semicolons, the second has neither, and both must be accepted on input though only the first
  // style is written. The YAML path "/p;q" contains the option separator itself, so it must not be
  // split into two options.
  const std::string bodies[] = {
      "ss://" + user + "@a.example:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dbing.com#obfs-link\n" +
          "ss://" + user + "@b.example:443?plugin=v2ray-plugin;mode=websocket;tls;host=cdn.example;path=/ws#v2-link\n",
      "proxies:\n"
      "  - {name: obfs-yaml, type: ss, server: c.example, port: 1, cipher: aes-256-gcm, password: pw, plugin: obfs,\n"
      "     plugin-opts: {mode: tls, host: x.example}}\n"
      "  - {name: v2-yaml, type: ss, server: d.example, port: 2, cipher: aes-256-gcm, password: pw,\n"
      "     plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: h.example, path: \"/p;q\", mux: false}}\n",
      R"({"version": 1, "servers": [
        {"remarks": "obfs-sip008", "server": "e.example", "server_port": 3, "password": "pw", "method": "aes-256-gcm",
         "plugin": "obfs-local", "plugin_opts": "obfs=http;obfs-host=y.example"},
        {"remarks": "v2-sip008", "server": "f.example", "server_port": 4, "password": "pw", "method": "aes-256-gcm",
         "plugin": "v2ray-plugin", "plugin_opts": "tls;host=z.example"}]})",
  };
  int seen = 0;
  for (const std::string& body : bodies) {
    auto parsed = subscribe::ParseSubscription(body);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // Checked together with the failure count below, so an entry that can't be read isn't passed
    // over in silence.
    ASSERT_EQ(parsed->nodes.size(), 2u) << body;
    EXPECT_EQ(parsed->failed, 0) << body;
    for (const Node& n : parsed->nodes) {
      ++seen;
      ASSERT_FALSE(n.Plugin.empty()) << n.Name;
      // A link that reads back is not enough: the node must also pass its own checks as parsed.
      ASSERT_TRUE(n.Validate()) << n.Name;
      auto link = BuildShareURL(n);
      ASSERT_TRUE(link) << n.Name;
      // Looks for text such as "/?plugin=obfs-local%3B", which proves both the slash and that
      // options follow the name, whatever style the source used.
      EXPECT_NE(link->find("/?plugin=" + std::string(n.Plugin.view()) + "%3B"), std::string::npos) << *link;
      auto back = subscribe::ParseLink(*link);
      ASSERT_TRUE(back) << *link << ": " << back.error().message();
      EXPECT_EQ(json::encode(*back, 2), json::encode(n, 2)) << *link;
    }
  }
  // Three bodies with two nodes each. The total shows that the inner loop really ran for all of
  // them.
  EXPECT_EQ(seen, 6);
}

}  // namespace
}  // namespace vostrel::api
