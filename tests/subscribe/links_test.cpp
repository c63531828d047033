// Reading share links: the lenient Base64 decoder, every link form as other
// clients write them, every refusal message, and hostile input.
#include "subscribe/links.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"

namespace vostrel::subscribe {
namespace {

using node::Node;

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Base64 variants of the same bytes, as different clients write them.
std::string b64(std::string_view s) { return ids::base64(s); }
std::string b64NoPad(std::string_view s) {
  std::string out = ids::base64(s);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}
std::string b64URL(std::string_view s) { return ids::base64URL(s); }
std::string b64URLPadded(std::string_view s) {
  std::string out = ids::base64URL(s);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}
std::string wrap76(std::string s, std::string_view eol = "\n") {
  for (size_t i = 76; i < s.size(); i += 76 + eol.size()) s.insert(i, eol);
  return s;
}

std::string vmessLink(const std::string& payload) { return "vmess://" + b64(payload); }

Node make(std::function<void(Node&)> fill) {
  Node n;
  fill(n);
  return n;
}

// Whole-record comparison with a readable difference.
void expectNode(const Result<Node>& got, const Node& want, const std::string& label) {
  ASSERT_TRUE(got) << label << ": " << got.error().message();
  EXPECT_EQ(json::encode(*got, 2), json::encode(want, 2)) << label;
}

TEST(DecodeB64, AcceptsEveryCommonSpelling) {
  // Lengths 1..5 cover every padding case; the bytes cover both alphabets'
  // differing characters ("+/" against "-_").
  for (std::string plain : {std::string("a"), std::string("ab"), std::string("abc"), std::string("abcd"),
                            std::string("\xfb\xff\xbf\xfe\x3e", 5), std::string("你好，世界 hello world")}) {
    for (const auto& [label, text] : std::vector<std::pair<std::string, std::string>>{
             {"standard padded", b64(plain)},
             {"standard unpadded", b64NoPad(plain)},
             {"url-safe unpadded", b64URL(plain)},
             {"url-safe padded", b64URLPadded(plain)},
             {"blanks around", "  \t" + b64(plain) + "\r\n "},
             {"full-width space around", "\u3000" + b64(plain) + "\u3000"},
             {"CRLF inside", b64(plain).insert(1, "\r\n")},
             {"line break before padding", b64(plain).size() > 2 ? std::string(b64(plain)).insert(2, "\n") : b64(plain)},
         }) {
      auto got = decodeB64(text);
      ASSERT_TRUE(got) << label << " of " << plain << ": " << got.error().message();
      EXPECT_EQ(*got, plain) << label;
    }
  }
  // Wrapped at 76 columns, the way MIME encoders and many panels write it.
  std::string long_(3000, '\0');
  for (size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<char>(i * 7);
  for (std::string_view eol : {"\n", "\r\n"}) {
    auto got = decodeB64(wrap76(b64(long_), eol));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, long_);
  }
}

TEST(DecodeB64, RefusesWhatIsNotBase64) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "空内容"},
      {" \r\n\t ", "空内容"},
      {"\u3000", "空内容"},
      {"YW J j", "illegal base64 data at input byte 2"},  // blanks inside are not skipped
      {"a", "illegal base64 data at input byte 0"},       // one leftover character holds no byte
      {"YWJj=", "illegal base64 data at input byte 4"},   // padding where none belongs
      {"YQ=", "illegal base64 data at input byte 0"},     // half the padding
      {"YQ==YWJj", "illegal base64 data at input byte 4"},  // data after the padding
      {"ab+_", "illegal base64 data at input byte 2"},    // alphabets mixed
      {"YWJj\x01", "illegal base64 data at input byte 4"},
      {std::string("YW\0J", 4), "illegal base64 data at input byte 2"},
  };
  for (const auto& tc : cases) {
    auto got = decodeB64(tc.text);
    ASSERT_FALSE(got) << tc.text << " decoded as " << *got;
    EXPECT_EQ(got.error().message(), tc.message) << tc.text;
  }
}

TEST(ParseLink, VMessAsClientsWriteIt) {
  // The usual payload: every member a string, port and aid included.
  const std::string v2 = R"({"v":"2","ps":"香港 01","add":"hk.example.com","port":"443","id":")" + kUUID +
                         R"(","aid":"0","scy":"auto","net":"ws","type":"none","host":"cdn.example.com",)"
                         R"("path":"/ray?ed=2048","tls":"tls","sni":"","alpn":"","fp":"chrome"})";
  const Node wsTLS = make([](Node& n) {
    n.Name = "香港 01";
    n.Protocol = "vmess";
    n.Address = "hk.example.com";
    n.Port = 443;
    n.UUID = kUUID;
    n.Network = "ws";
    n.Security = "tls";
    n.SNI = "cdn.example.com";  // from host, sni being empty
    n.Fingerprint = "chrome";
    n.WSPath = "/ray?ed=2048";
    n.WSHost = "cdn.example.com";
  });
  const Node plain = make([](Node& n) {
    n.Protocol = "vmess";
    n.Address = "1.2.3.4";
    n.Port = 443;
    n.UUID = kUUID;
    n.Network = "tcp";
    n.Security = "none";
  });
  auto with = [](Node n, std::function<void(Node&)> change) {
    change(n);
    return n;
  };
  const std::string bare = R"({"add":"1.2.3.4","port":443,"id":")" + kUUID + R"("})";
  auto member = [&](const std::string& extra) { return R"({"add":"1.2.3.4","port":443,"id":")" + kUUID + "\"," + extra + "}"; };

  const struct {
    std::string label;
    std::string link;
    Node want;
  } cases[] = {
      {"standard padded", vmessLink(v2), wsTLS},
      {"unpadded", "vmess://" + b64NoPad(v2), wsTLS},
      {"url-safe", "vmess://" + b64URL(v2), wsTLS},
      {"url-safe padded", "vmess://" + b64URLPadded(v2), wsTLS},
      {"wrapped at 76", "vmess://" + wrap76(b64(v2), "\r\n"), wsTLS},
      {"blanks around", " \t" + vmessLink(v2) + " \r\n", wsTLS},
      {"numbers as numbers, no aid, no net", vmessLink(bare), plain},
      {"aid number 0", vmessLink(member(R"("aid":0)")), plain},
      {"aid text 0", vmessLink(member(R"("aid":"0")")), plain},
      {"aid negative", vmessLink(member(R"("aid":-1)")), plain},
      {"port as text", vmessLink(R"({"add":"1.2.3.4","port":"443","id":")" + kUUID + R"("})"), plain},
      {"port above 65535 left to the store", vmessLink(R"({"add":"1.2.3.4","port":70000,"id":")" + kUUID + R"("})"),
       with(plain, [](Node& n) { n.Port = 70000; })},
      {"tls in capitals is not tls", vmessLink(member(R"("tls":"TLS","host":"h.example")")), plain},
      {"sni wins over host", vmessLink(member(R"("tls":"tls","host":"h.example","sni":"s.example")")),
       with(plain, [](Node& n) {
         n.Security = "tls";
         n.SNI = "s.example";
       })},
      {"grpc takes path as service", vmessLink(member(R"("net":"grpc","path":"svc","host":"h.example")")),
       with(plain, [](Node& n) {
         n.Network = "grpc";
         n.GRPCService = "svc";
       })},
      {"reality key", vmessLink(member(R"("tls":"tls","altn":"PUBKEY","spsi":"ab12","sni":"r.example")")),
       with(plain, [](Node& n) {
         n.Security = "reality";
         n.PublicKey = "PUBKEY";
         n.ShortID = "ab12";
         n.SNI = "r.example";
       })},
      {"member names in other case", vmessLink(R"({"Add":"1.2.3.4","PORT":443,"Id":")" + kUUID + R"("})"), plain},
      {"unknown members ignored", vmessLink(member(R"("scy":"auto","extra":{"a":[1,2]})")), plain},
  };
  for (const auto& tc : cases) expectNode(ParseLink(tc.link), tc.want, tc.label);
}

TEST(ParseLink, VLessAndTrojanAsClientsWriteThem) {
  const struct {
    std::string label;
    std::string link;
    std::function<void(Node&)> want;
  } cases[] = {
      {"vless reality vision",
       "vless://" + kUUID +
           "@r.example.com:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.microsoft.com"
           "&fp=chrome&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=6ba85179e30d4fc2&type=tcp"
           "&headerType=none#%F0%9F%87%AF%F0%9F%87%B5%20Tokyo",
       [](Node& n) {
         n.Name = "🇯🇵 Tokyo";
         n.Protocol = "vless";
         n.Address = "r.example.com";
         n.Port = 443;
         n.UUID = kUUID;
         n.Flow = "xtls-rprx-vision";
         n.Network = "tcp";
         n.Security = "reality";
         n.SNI = "www.microsoft.com";
         n.Fingerprint = "chrome";
         n.PublicKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
         n.ShortID = "6ba85179e30d4fc2";
       }},
      {"vless ws tls, escaped path, first value wins, blanks around",
       "  vless://" + kUUID +
           "@v.example:8443?type=ws&security=tls&path=%2Fws%3Fed%3D2048&host=cdn.example&type=grpc"
           "&serviceName=svc#a+b\t",
       [](Node& n) {
         n.Name = "a+b";  // "+" is not a blank outside a query
         n.Protocol = "vless";
         n.Address = "v.example";
         n.Port = 8443;
         n.UUID = kUUID;
         n.Network = "ws";
         n.Security = "tls";
         n.SNI = "v.example";
         n.WSPath = "/ws?ed=2048";
         n.WSHost = "cdn.example";
         n.GRPCService = "svc";  // kept whatever the transport
       }},
      {"vless bracketed IPv6, no query", "vless://" + kUUID + "@[2001:db8::1]:443",
       [](Node& n) {
         n.Protocol = "vless";
         n.Address = "2001:db8::1";
         n.Port = 443;
         n.UUID = kUUID;
         n.Network = "tcp";
         n.Security = "none";
       }},
      {"vless IPv6 with security=tls takes the address as SNI", "vless://" + kUUID + "@[2001:db8::1]:443?security=tls",
       [](Node& n) {
         n.Protocol = "vless";
         n.Address = "2001:db8::1";
         n.Port = 443;
         n.UUID = kUUID;
         n.Network = "tcp";
         n.Security = "tls";
         n.SNI = "2001:db8::1";
       }},
      {"vless query value with blank as plus", "vless://" + kUUID + "@h.example:1?type=ws&path=%2Fa+b#x",
       [](Node& n) {
         n.Name = "x";
         n.Protocol = "vless";
         n.Address = "h.example";
         n.Port = 1;
         n.UUID = kUUID;
         n.Network = "ws";
         n.Security = "none";
         n.WSPath = "/a b";
       }},
      {"trojan without query defaults to tls", "trojan://secret@t.example:443#%E6%97%A5%E6%9C%AC",
       [](Node& n) {
         n.Name = "日本";
         n.Protocol = "trojan";
         n.Address = "t.example";
         n.Port = 443;
         n.Password = "secret";
         n.Network = "tcp";
         n.Security = "tls";
         n.SNI = "t.example";
       }},
      {"trojan ws with escaped password; vless-only keys ignored",
       "trojan://p%40ss%3Aword@t.example:443?security=tls&sni=s.example&type=ws&path=%2Ftr&host=h.example"
       "&allowInsecure=1&flow=x&pbk=k&sid=s#n",
       [](Node& n) {
         n.Name = "n";
         n.Protocol = "trojan";
         n.Address = "t.example";
         n.Port = 443;
         n.Password = "p@ss:word";
         n.Network = "ws";
         n.Security = "tls";
         n.SNI = "s.example";
         n.WSPath = "/tr";
         n.WSHost = "h.example";
       }},
      {"trojan user:pass keeps the user only", "trojan://user:pass@t.example:443?security=none",
       [](Node& n) {
         n.Protocol = "trojan";
         n.Address = "t.example";
         n.Port = 443;
         n.Password = "user";
         n.Network = "tcp";
         n.Security = "none";
       }},
      {"trojan port with no range check", "trojan://pw@t.example:99999",
       [](Node& n) {
         n.Protocol = "trojan";
         n.Address = "t.example";
         n.Port = 99999;
         n.Password = "pw";
         n.Network = "tcp";
         n.Security = "tls";
         n.SNI = "t.example";
       }},
  };
  for (const auto& tc : cases) expectNode(ParseLink(tc.link), make(tc.want), tc.label);
}

TEST(ParseLink, ShadowsocksBothForms) {
  auto ss = [](std::string name) {
    return make([&](Node& n) {
      n.Name = name;
      n.Protocol = "shadowsocks";
      n.Address = "1.2.3.4";
      n.Port = 8388;
      n.Method = "aes-256-gcm";
      n.Password = "pa:ss";
      n.Network = "tcp";
      n.Security = "none";
    });
  };
  const std::string info = "aes-256-gcm:pa:ss";
  const struct {
    std::string label;
    std::string link;
    Node want;
  } cases[] = {
      {"SIP002 url-safe user-info", "ss://" + b64URL(info) + "@1.2.3.4:8388#Example%20%E8%8A%82%E7%82%B9",
       ss("Example 节点")},
      {"SIP002 padded standard user-info", "ss://" + b64(info) + "@1.2.3.4:8388#n", ss("n")},
      {"SIP002 plain user-info", "ss://" + info + "@1.2.3.4:8388#n", ss("n")},
      {"SIP002 with an ignored query", "ss://" + b64URL(info) + "@1.2.3.4:8388?group=abc#n", ss("n")},
      {"legacy", "ss://" + b64(info + "@1.2.3.4:8388") + "#n", ss("n")},
      {"legacy url-safe unpadded", "ss://" + b64URL(info + "@1.2.3.4:8388"), ss("")},
      {"name: + stays", "ss://" + info + "@1.2.3.4:8388#b+c", ss("b+c")},
      {"name with broken escape becomes empty", "ss://" + info + "@1.2.3.4:8388#100%", ss("")},
      {"name with bad hex becomes empty", "ss://" + info + "@1.2.3.4:8388#%zz%E8", ss("")},
      {"bracketed IPv6 host", "ss://" + b64URL(info) + "@[::1]:8388#n", make([&](Node& n) {
         n = ss("n");
         n.Address = "::1";
       })},
  };
  for (const auto& tc : cases) expectNode(ParseLink(tc.link), tc.want, tc.label);

  // Shadowsocks 2022 keys are Base64 themselves; the plain user-info keeps them.
  auto key = ParseLink("ss://2022-blake3-aes-128-gcm:YctPZ6U7xPPcU+gp3u+0tx/tRizJN9K8y+uKlW2qjlI=@h.example:443");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->Method, "2022-blake3-aes-128-gcm");
  EXPECT_EQ(key->Password, "YctPZ6U7xPPcU+gp3u+0tx/tRizJN9K8y+uKlW2qjlI=");
}

// SIP002's plugin parameter: "name;opts" percent-encoded (or with the ";"
// left bare), in any position of the query.
TEST(ParseLink, ShadowsocksPlugins) {
  const std::string user = b64URL("aes-256-gcm:pw");
  const struct {
    std::string label;
    std::string link;
    std::string plugin;
    std::string opts;
  } cases[] = {
      {"obfs-local, encoded", "ss://" + user + "@h.example:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dbing.com#n",
       "obfs-local", "obfs=http;obfs-host=bing.com"},
      {"simple-obfs is obfs-local", "ss://" + user + "@h.example:8388/?plugin=simple-obfs%3Bobfs%3Dtls#n", "obfs-local",
       "obfs=tls"},
      {"bare semicolons after another parameter", "ss://" + user + "@h.example:8388?a=1&plugin=obfs-local;obfs=http#n",
       "obfs-local", "obfs=http"},
      {"v2ray-plugin without options", "ss://" + user + "@h.example:8388?plugin=v2ray-plugin", "v2ray-plugin", ""},
      {"v2ray-plugin with tls, host, path and mux",
       "ss://" + user + "@h.example:443/?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Btls%3Bhost%3Dcdn.example%3Bpath%3D%2Fws%3Bmux%3D0",
       "v2ray-plugin", "mode=websocket;tls;host=cdn.example;path=/ws;mux=0"},
      {"empty plugin is none", "ss://" + user + "@h.example:8388/?plugin=#n", "", ""},
  };
  for (const auto& tc : cases) {
    auto got = ParseLink(tc.link);
    ASSERT_TRUE(got) << tc.label << ": " << got.error().message();
    EXPECT_EQ(got->Protocol, "shadowsocks") << tc.label;
    EXPECT_EQ(got->Address, "h.example") << tc.label;
    EXPECT_EQ(got->Plugin, tc.plugin) << tc.label;
    EXPECT_EQ(got->PluginOpts, tc.opts) << tc.label;
    EXPECT_TRUE(got->Validate() || got->Name.empty()) << tc.label;
  }
}

TEST(ParseLink, ShadowsocksPercentEncodedAndSlashAfterPort) {
  auto ss = [](std::string method, std::string password, std::string name = "n") {
    return make([&](Node& n) {
      n.Name = name;
      n.Protocol = "shadowsocks";
      n.Address = "h.example";
      n.Port = 8388;
      n.Method = method;
      n.Password = password;
      n.Network = "tcp";
      n.Security = "none";
    });
  };
  const std::string key = "c2l4dGVlbiBieXRlIGtleQ+/ab==";
  const struct {
    std::string label;
    std::string link;
    Node want;
  } cases[] = {
      // 2022 ciphers: method and key percent-encoded, not Base64.
      {"2022 key percent-encoded", "ss://2022-blake3-aes-128-gcm:c2l4dGVlbiBieXRlIGtleQ%2B%2Fab%3D%3D@h.example:8388#n",
       ss("2022-blake3-aes-128-gcm", key)},
      {"colon percent-encoded too", "ss://aes-256-gcm%3Ap%40ss%3Aw@h.example:8388#n", ss("aes-256-gcm", "p@ss:w")},
      {"unicode password", "ss://chacha20-ietf-poly1305:%E5%AF%86%E7%A0%81@h.example:8388#n",
       ss("chacha20-ietf-poly1305", "密码")},
      {"invalid escape kept as it stands", "ss://aes-256-gcm:100%25%@h.example:8388#n", ss("aes-256-gcm", "100%25%")},
      {"plus is not a blank", "ss://aes-256-gcm:a+b@h.example:8388#n", ss("aes-256-gcm", "a+b")},
      {"slash before the name", "ss://" + b64URL("aes-256-gcm:pw") + "@h.example:8388/#n", ss("aes-256-gcm", "pw")},
      {"slash before the query", "ss://" + b64URL("aes-256-gcm:pw") + "@h.example:8388/?group=g#n",
       ss("aes-256-gcm", "pw")},
      {"slash at the end", "ss://aes-256-gcm:pw@h.example:8388/", ss("aes-256-gcm", "pw", "")},
      {"slash after a bracketed IPv6 host", "ss://aes-256-gcm:pw@[2001:db8::2]:8388/#n", make([&](Node& n) {
         n = ss("aes-256-gcm", "pw");
         n.Address = "2001:db8::2";
       })},
  };
  for (const auto& tc : cases) expectNode(ParseLink(tc.link), tc.want, tc.label);
}

TEST(ParseLink, Hysteria2TUICAndSSRAsOtherToolsWriteThem) {
  auto hy2 = [](std::function<void(Node&)> more) {
    return make([&](Node& n) {
      n.Protocol = "hysteria2";
      n.Address = "h.example";
      n.Port = 443;
      n.Password = "secret";
      more(n);
    });
  };
  auto tuic = [](std::function<void(Node&)> more) {
    return make([&](Node& n) {
      n.Protocol = "tuic";
      n.Address = "t.example";
      n.Port = 443;
      n.UUID = kUUID;
      n.Password = "pw";
      more(n);
    });
  };
  auto ssrLink = [](const std::string& main, const std::string& params = "") {
    return "ssr://" + b64URL(main + (params.empty() ? "" : "/?" + params));
  };
  auto ssr = [](std::function<void(Node&)> more) {
    return make([&](Node& n) {
      n.Protocol = "ssr";
      n.Address = "r.example";
      n.Port = 8989;
      n.SSRProtocol = "auth_aes128_md5";
      n.Method = "aes-256-cfb";
      n.SSRObfs = "tls1.2_ticket_auth";
      n.Password = "pass word";
      more(n);
    });
  };
  const std::string ssrMain = "r.example:8989:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" + b64URL("pass word");
  const struct {
    std::string label;
    std::string link;
    Node want;
  } cases[] = {
      {"hysteria2 with every key",
       "hysteria2://secret@h.example:8443/?sni=s.example&insecure=1&obfs=salamander&obfs-password=ob%20fs"
       "&upmbps=50&downmbps=200#%E9%A6%99%E6%B8%AF",
       hy2([](Node& n) {
         n.Name = "香港";
         n.Port = 8443;
         n.SNI = "s.example";
         n.Insecure = true;
         n.Obfs = "ob fs";
         n.UpMBPS = 50;
         n.DownMBPS = 200;
       })},
      {"hy2 without port takes 443", "hy2://secret@h.example", hy2([](Node&) {})},
      {"hy2 with blank query and insecure=0", "hy2://secret@h.example:443?insecure=0&pinSHA256=ab#x",
       hy2([](Node& n) { n.Name = "x"; })},
      {"hysteria2 user:pass authentication is one password", "hysteria2://user:p%40ss@h.example:443",
       hy2([](Node& n) { n.Password = "user:p@ss"; })},
      {"hysteria2 other obfs type kept, bandwidth with unit", "hysteria2://secret@h.example:443?obfs=other&obfs-password=o&upmbps=1%20Gbps",
       hy2([](Node& n) {
         n.Obfs = "o";
         n.ObfsType = "other";
         n.UpMBPS = 1000;
       })},
      {"hysteria2 obfs without password ignored", "hysteria2://secret@h.example:443?obfs=salamander",
       hy2([](Node&) {})},
      {"hysteria2 IPv6", "hysteria2://secret@[2001:db8::3]:443?insecure=true", hy2([](Node& n) {
         n.Address = "2001:db8::3";
         n.Insecure = true;
       })},
      {"tuic with every key",
       "tuic://" + kUUID + ":pw@t.example:443?congestion_control=bbr&alpn=h3%2Cspdy%2F3.1&sni=s.example"
       "&udp_relay_mode=quic&allow_insecure=1&reduce_rtt=1#%E6%97%A5%E6%9C%AC",
       tuic([](Node& n) {
         n.Name = "日本";
         n.CongestionControl = "bbr";
         n.ALPN = "h3,spdy/3.1";
         n.SNI = "s.example";
         n.UDPRelayMode = "quic";
         n.Insecure = true;
         n.ZeroRTT = true;
       })},
      {"tuic bare, escaped password", "tuic://" + kUUID + ":p%3Aw@t.example:443", tuic([](Node& n) { n.Password = "p:w"; })},
      {"tuic insecure=1", "tuic://" + kUUID + ":pw@t.example:443/?insecure=1&alpn=h3", tuic([](Node& n) {
         n.Insecure = true;
         n.ALPN = "h3";
       })},
      {"ssr with every parameter",
       ssrLink(ssrMain, "obfsparam=" + b64URL("cdn.example") + "&protoparam=" + b64URL("32:key") +
                            "&remarks=" + b64URL("新加坡 ssr") + "&group=" + b64URL("组")),
       ssr([](Node& n) {
         n.Name = "新加坡 ssr";
         n.SSRObfsParam = "cdn.example";
         n.SSRProtoParam = "32:key";
         n.Group = "组";
       })},
      {"ssr without parameters", ssrLink(ssrMain), ssr([](Node&) {})},
      {"ssr with '?' but no '/', empty and broken parameter values",
       "ssr://" + b64URL(ssrMain + "?obfsparam=&remarks=!!!"), ssr([](Node&) {})},
      {"ssr padded standard Base64, a parameter's '+' read back from a blank",
       "ssr://" + b64(ssrMain + "/?remarks=" + b64("ø>")), ssr([](Node& n) { n.Name = "ø>"; })},
      {"ssr IPv6 host", ssrLink("2001:db8::4:8989:origin:aes-128-ctr:plain:" + b64URL("pw")), make([](Node& n) {
         n.Protocol = "ssr";
         n.Address = "2001:db8::4";
         n.Port = 8989;
         n.SSRProtocol = "origin";
         n.Method = "aes-128-ctr";
         n.SSRObfs = "plain";
         n.Password = "pw";
       })},
  };
  for (const auto& tc : cases) expectNode(ParseLink(tc.link), tc.want, tc.label);
}

TEST(ParseLink, EveryRefusalHasItsMessage) {
  auto vm = [](const std::string& extra) {
    return vmessLink(R"({"add":"1.2.3.4","port":443,"id":")" + kUUID + "\"" + extra + "}");
  };
  const struct {
    std::string link;
    std::string message;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      // schemes
      {"VLESS://" + kUUID + "@h:443", "不支持的链接格式"},
      {"HY2://pw@h:443", "不支持的链接格式"},
      {"hysteria://pw@h:443", "不支持的链接格式"},
      {"tuic:/u:p@h:443", "不支持的链接格式"},
      {"http://example.com/", "不支持的链接格式"},
      {"", "不支持的链接格式"},
      {"vless:/" + kUUID + "@h:443", "不支持的链接格式"},
      // vmess
      {"vmess://", "vmess 链接 base64 解码失败: 空内容"},
      {"vmess://   ", "vmess 链接 base64 解码失败: 空内容"},
      {"vmess://@@@@", "vmess 链接 base64 解码失败: illegal base64 data at input byte 0"},
      {"vmess://" + b64("not json"), "vmess 链接 JSON 解析失败: "},
      {"vmess://" + b64("[1,2]"), "vmess 链接 JSON 解析失败: "},
      {"vmess://" + b64(R"({"add":"a"} trailing)"), "vmess 链接 JSON 解析失败: "},
      {vm(R"(,"aid":"")"), "vmess 链接 JSON 解析失败: "},
      {vm(R"(,"aid":"abc")"), "vmess 链接 JSON 解析失败: "},
      {vm(R"(,"aid":true)"), "vmess 链接 JSON 解析失败: "},
      {vm(R"(,"ps":12)"), "vmess 链接 JSON 解析失败: "},
      {vmessLink(R"({"add":"1.2.3.4","port":"","id":"x"})"), "vmess 链接 JSON 解析失败: "},
      {vmessLink(R"({"add":"1.2.3.4","port":4.5,"id":"x"})"), "vmess 链接 JSON 解析失败: "},
      {vmessLink(R"({"add":"1.2.3.4","port":0,"id":"x"})"), "vmess 链接缺少必要字段"},
      {vmessLink(R"({"add":"1.2.3.4","port":-443,"id":"x"})"), "vmess 链接缺少必要字段"},
      {vmessLink(R"({"add":"1.2.3.4","port":99999999999,"id":"x"})"), "vmess 链接缺少必要字段"},
      {vmessLink(R"({"add":"1.2.3.4","id":"x"})"), "vmess 链接缺少必要字段"},
      {vmessLink(R"({"add":"","port":443,"id":"x"})"), "vmess 链接缺少必要字段"},
      {vmessLink(R"({"add":"1.2.3.4","port":443})"), "vmess 链接缺少必要字段"},
      {vm(R"(,"aid":64)"), "vmess 节点 alterId=64 不再受支持（服务端需改用 aid=0）"},
      {vm(R"(,"aid":"2")"), "vmess 节点 alterId=2 不再受支持（服务端需改用 aid=0）"},
      // vless and trojan
      {"vless://" + kUUID + "@h.example:abc", "vless 链接解析失败: invalid port \":abc\" after host"},
      {"vless://" + kUUID + "@[::1", "vless 链接解析失败: missing ']' in host"},
      {"vless://" + kUUID + "@h.example:443#%zz", "vless 链接解析失败: invalid URL escape \"%zz\""},
      {"vless://u%4@h.example:443", "vless 链接解析失败: invalid URL escape \"%4\""},
      {"vless://u{x}@h.example:443", "vless 链接解析失败: invalid userinfo"},
      {"vless://u@h\x01.example:443", "vless 链接解析失败: invalid control character in URL"},
      {"vless://u@h%20x:443", "vless 链接解析失败: invalid URL escape \"%20\""},
      {"vless://u@h.example:443/%", "vless 链接解析失败: invalid URL escape \"%\""},
      {"vless://h.example:443", "vless 链接缺少必要字段"},
      {"vless://" + kUUID + "@:443", "vless 链接缺少必要字段"},
      {"vless://" + kUUID + "@h.example", "vless 链接缺少必要字段"},
      {"vless://" + kUUID + "@h.example:", "vless 链接缺少必要字段"},
      {"vless://" + kUUID + "@h.example:99999999999", "vless 链接缺少必要字段"},
      {"trojan://pw@t.example:1x", "trojan 链接解析失败: invalid port \":1x\" after host"},
      {"trojan://pw@t.example", "trojan 链接缺少必要字段"},
      {"trojan://t.example:443", "trojan 链接缺少必要字段"},
      // shadowsocks
      {"ss://" + b64URL("aes-256-gcm:pw") + "@h:8388/?plugin=kcptun%3Bmode%3Dfast#n", "不支持的 ss 插件 kcptun"},
      {"ss://" + b64URL("aes-256-gcm:pw") + "@h:8388/?plugin=obfs-local%3Bobfs-host%3Dx#n",
       "obfs-local 的 obfs 须为 http 或 tls"},
      {"ss://" + b64URL("aes-256-gcm:pw") + "@h:8388/?plugin=simple-obfs%3Bobfs%3Dquic#n",
       "obfs-local 的 obfs 须为 http 或 tls"},
      {"ss://" + b64URL("aes-256-gcm:pw") + "@h:8388/?plugin=obfs-local%3Bobfs%zz#n",
       "ss 链接 plugin 参数解码失败: invalid URL escape \"%zz\""},
      {"ss://", "ss 链接 base64 解码失败: 空内容"},
      {"ss://!!!!#n", "ss 链接 base64 解码失败: illegal base64 data at input byte 0"},
      {"ss://" + b64("aes-256-gcm:pw"), "ss 链接格式错误"},
      {"ss://abc@h:8388", "ss 链接用户信息格式错误"},
      {"ss://" + b64URL("aes-256-gcm") + "@h:8388", "ss 链接用户信息格式错误"},
      {"ss://" + b64("aes-256-gcm@h:8388"), "ss 链接用户信息格式错误"},
      {"ss://aes-256-gcm:pw@h", "ss 链接缺少端口"},
      {"ss://aes-256-gcm:pw@h:0", "ss 链接端口无效"},
      {"ss://aes-256-gcm:pw@h:65536", "ss 链接端口无效"},
      {"ss://aes-256-gcm:pw@h:8388//", "ss 链接端口无效"},
      {"ss://aes-256-gcm:pw@h:8388/x#n", "ss 链接端口无效"},
      {"ss://aes-256-gcm:pw@h:", "ss 链接端口无效"},
      {"ss://aes-256-gcm:pw@h:http", "ss 链接端口无效"},
      {"ss://:pw@h:8388", "ss 链接缺少必要字段"},
      {"ss://aes-256-gcm:@h:8388", "ss 链接缺少必要字段"},
      {"ss://aes-256-gcm:pw@:8388", "ss 链接缺少必要字段"},
      // hysteria2, tuic, ssr
      {"hysteria2://@h.example:443", "hysteria2 链接缺少必要字段"},
      {"hy2://pw@:443", "hysteria2 链接缺少必要字段"},
      {"hysteria2://pw@h.example:99999999999", "hysteria2 链接缺少必要字段"},
      {"hysteria2://pw@h.example:443,5000-6000", "hysteria2 链接解析失败: "},
      {"hy2://p%zz@h.example:443", "hysteria2 链接解析失败: "},
      {"tuic://" + kUUID + "@t.example:443", "tuic 链接缺少必要字段"},
      {"tuic://" + kUUID + ":@t.example:443", "tuic 链接缺少必要字段"},
      {"tuic://:pw@t.example:443", "tuic 链接缺少必要字段"},
      {"tuic://" + kUUID + ":pw@t.example", "tuic 链接缺少必要字段"},
      {"tuic://" + kUUID + ":pw@t.example:x", "tuic 链接解析失败: "},
      {"ssr://", "ssr 链接 base64 解码失败: 空内容"},
      {"ssr://@@", "ssr 链接 base64 解码失败: "},
      {"ssr://abc", "ssr 链接格式错误"},
      {"ssr://" + b64URL("h:1:origin:aes-128-ctr:plain"), "ssr 链接格式错误"},
      {"ssr://" + b64URL("h:0:origin:aes-128-ctr:plain:" + b64URL("pw")), "ssr 链接端口无效"},
      {"ssr://" + b64URL("h:65536:origin:aes-128-ctr:plain:" + b64URL("pw")), "ssr 链接端口无效"},
      {"ssr://" + b64URL("h:1:origin:aes-128-ctr:plain:"), "ssr 链接缺少必要字段"},
      {"ssr://" + b64URL(":1:origin:aes-128-ctr:plain:" + b64URL("pw")), "ssr 链接缺少必要字段"},
      {"ssr://" + b64URL("h:1::aes-128-ctr:plain:" + b64URL("pw")), "ssr 链接缺少必要字段"},
      {"ssr://" + b64URL("h:1:origin:aes-128-ctr:plain:!!"), "ssr 链接密码解码失败: "},
  };
  for (const auto& tc : cases) {
    auto got = ParseLink(tc.link);
    ASSERT_FALSE(got) << tc.link << " parsed as " << json::encode(*got);
    if (tc.message.ends_with(": ")) {
      EXPECT_TRUE(got.error().message().starts_with(tc.message)) << tc.link << " → " << got.error().message();
      EXPECT_GT(got.error().message().size(), tc.message.size()) << "the cause is printed";
      EXPECT_NE(got.error().cause(), nullptr) << "the cause stays attached";
    } else {
      EXPECT_EQ(got.error().message(), tc.message) << tc.link;
    }
  }
}

// Whatever arrives, the answer is a node or an error with a message, in
// valid UTF-8 — never a crash or an exception.
void expectWellBehaved(std::string_view input, const std::string& label) {
  Result<Node> got = Fail(Error("unset"));
  ASSERT_NO_THROW(got = ParseLink(input)) << label;
  if (got) {
    EXPECT_TRUE(strings::validUTF8(got->Name)) << label;
    EXPECT_TRUE(strings::validUTF8(got->Address)) << label;
    EXPECT_TRUE(strings::validUTF8(got->Password)) << label;
    EXPECT_TRUE(strings::validUTF8(got->UUID)) << label;
  } else {
    EXPECT_FALSE(got.error().message().empty()) << label;
  }
}

TEST(ParseLink, HostileInput) {
  std::mt19937 rng(20240611);
  auto randomBytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
  };
  const std::string prefixes[] = {"", "vmess://", "vless://", "trojan://", "ss://", "hysteria2://", "hy2://", "tuic://", "ssr://"};
  for (int round = 0; round < 400; ++round) {
    for (const auto& p : prefixes) expectWellBehaved(p + randomBytes(rng() % 300), "random after " + p);
  }

  // Every truncation of a valid VMess link and of a legacy Shadowsocks link.
  const std::string vm = vmessLink(R"({"v":"2","ps":"名","add":"1.2.3.4","port":"443","id":")" + kUUID +
                                   R"(","net":"ws","path":"/p","tls":"tls"})");
  const std::string ssLegacy = "ss://" + b64("aes-256-gcm:pw@1.2.3.4:8388") + "#n";
  for (const auto* link : {&vm, &ssLegacy}) {
    for (size_t n = 0; n <= link->size(); ++n) expectWellBehaved(link->substr(0, n), "truncated " + link->substr(0, n));
  }

  // Huge lines.
  const std::string huge(4 << 20, 'A');
  expectWellBehaved("vmess://" + huge, "huge vmess");
  expectWellBehaved("vless://" + huge + "@h:1", "huge vless user");
  expectWellBehaved("ss://" + huge, "huge ss");
  expectWellBehaved("vmess://" + b64(std::string(1 << 20, '[')), "deeply nested JSON");
  auto bigName = ParseLink("trojan://pw@h:1#" + std::string(1 << 20, 'x'));
  ASSERT_TRUE(bigName);
  EXPECT_EQ(bigName->Name.size(), size_t{1} << 20);

  // NUL bytes and invalid UTF-8 in every position that can carry them.
  const std::string nul("\0", 1);
  for (const std::string& link : {
           "vless://u@h" + nul + ":443",
           "vless://u@h:443#a" + nul + "b",
           "ss://aes-256-gcm:pw@h" + nul + ":1",
           "vmess://" + b64(R"({"add":"a)" + nul + R"(","port":1,"id":"x"})"),
           "vmess://" + b64("{\"add\":\"\xff\xfe\",\"port\":1,\"id\":\"x\",\"ps\":\"\xc3\"}"),
           std::string("vless://u@h:443#%FF%C3%28"),
           std::string("trojan://%FF@h:443#\xe4\xb8"),
           std::string("ss://aes-256-gcm:\xff@h\xfe:1#%C3"),
           "ss://" + b64("aes-256-gcm:\xff@1.2.3.4:1"),
       }) {
    expectWellBehaved(link, "nul or bad utf-8");
  }
  // Bytes that are not UTF-8 are replaced, not kept.
  auto bad = ParseLink("vless://u@h:443#%FFok");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Name, "\xEF\xBF\xBDok");
}

}  // namespace
}  // namespace vostrel::subscribe
