// Subscription bodies that are documents: SIP008 JSON and YAML with a
// "proxies:" list, as panels and other clients serve them, recognised by
// their content alone, with the reasons of the entries that cannot be nodes.
#include "subscribe/documents.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/ids.h"
#include "base/json.h"

namespace vostrel::subscribe {
namespace {

using node::Node;

Node make(std::function<void(Node&)> fill) {
  Node n;
  fill(n);
  return n;
}

void expectNodes(const Parsed& got, const std::vector<Node>& want) {
  ASSERT_EQ(got.nodes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(json::encode(got.nodes[i], 2), json::encode(want[i], 2)) << "node " << i;
  }
}

Parsed parse(std::string_view body) {
  auto got = ParseSubscription(body);
  EXPECT_TRUE(got) << got.error().message();
  return got ? std::move(*got) : Parsed{};
}

const std::string kSIP008 = R"({
  "version": 1,
  "servers": [
    {"id": "27b8a625-4f4b-4428-9f0f-8a2317db7c79", "remarks": "东京 1", "server": "jp.example", "server_port": 8388,
     "password": "p@ss:word", "method": "chacha20-ietf-poly1305", "plugin": "", "plugin_opts": ""},
    {"remarks": "", "server": "2001:db8::9", "server_port": "443", "password": "k", "method": "2022-blake3-aes-128-gcm"},
    {"remarks": "with plugin", "server": "p.example", "server_port": 1, "password": "k", "method": "aes-256-gcm",
     "plugin": "v2ray-plugin", "plugin_opts": "mode=websocket"},
    {"remarks": "no port", "server": "x.example", "password": "k", "method": "aes-256-gcm"},
    {"remarks": "port out of range", "server": "x.example", "server_port": 70000, "password": "k", "method": "m"},
    "not an object",
    {"remarks": "kcp", "server": "k.example", "server_port": 2, "password": "k", "method": "aes-256-gcm",
     "plugin": "kcptun", "plugin_opts": "mode=fast"}
  ],
  "bytes_used": 274877906944
})";

TEST(ParseSubscription, SIP008) {
  auto ss = [](std::function<void(Node&)> more) {
    return make([&](Node& n) {
      n.Protocol = "shadowsocks";
      n.Network = "tcp";
      n.Security = "none";
      more(n);
    });
  };
  const std::vector<Node> want = {
      ss([](Node& n) {
        n.Name = "东京 1";
        n.Address = "jp.example";
        n.Port = 8388;
        n.Method = "chacha20-ietf-poly1305";
        n.Password = "p@ss:word";
      }),
      ss([](Node& n) {
        n.Name = "2001:db8::9:443";
        n.Address = "2001:db8::9";
        n.Port = 443;
        n.Method = "2022-blake3-aes-128-gcm";
        n.Password = "k";
      }),
      ss([](Node& n) {
        n.Name = "with plugin";
        n.Address = "p.example";
        n.Port = 1;
        n.Method = "aes-256-gcm";
        n.Password = "k";
        n.Plugin = "v2ray-plugin";
        n.PluginOpts = "mode=websocket";
      }),
  };
  for (const std::string& body : {kSIP008, ids::base64(kSIP008)}) {
    Parsed got = parse(body);
    expectNodes(got, want);
    EXPECT_EQ(got.failed, 4);
    EXPECT_EQ(got.reasons, (std::vector<std::string>{
                               "第 4 项（no port）: ss 节点缺少必要字段",
                               "第 5 项（port out of range）: ss 节点缺少必要字段",
                               "第 6 项: 不是对象",
                               "第 7 项（kcp）: 不支持的 ss 插件 kcptun",
                           }));
  }
  // JSON that is not a SIP008 document is read as lines, and fails as such.
  Parsed other = parse(R"({"servers": {"a": 1}})");
  EXPECT_TRUE(other.nodes.empty());
  EXPECT_EQ(other.failed, 1);
}

const std::string kYAML = R"(# written by hand, with anchors
port: 7890
mode: rule
x-common: &tls
  tls: true
  skip-cert-verify: false
proxies:
  - name: "ss 香港"
    type: ss
    server: hk.example
    port: 8388
    cipher: aes-256-gcm
    password: "p@ss: #word"
    udp: true
  - {name: vmess-ws, type: vmess, server: vm.example, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811,
     alterId: 0, cipher: auto, tls: true, network: ws, ws-opts: {path: /ray, headers: {Host: cdn.example}}}
  - name: vless-reality
    type: vless
    server: 192.0.2.7
    port: 443
    uuid: u-1
    flow: xtls-rprx-vision
    network: tcp
    tls: true
    servername: www.example.com
    client-fingerprint: chrome
    reality-opts:
      public-key: PUBKEY
      short-id: ab12
  - name: trojan-grpc
    type: trojan
    server: tr.example
    port: 443
    password: pw
    network: grpc
    grpc-opts:
      grpc-service-name: svc
    skip-cert-verify: true
  - name: hy2
    type: hysteria2
    server: hy.example
    port: 8443
    password: secret
    sni: s.example
    obfs: salamander
    obfs-password: ob
    up: "30 Mbps"
    down: 200
  - name: tuic
    type: tuic
    server: tu.example
    port: 443
    uuid: u-2
    password: pw2
    congestion-controller: bbr
    udp-relay-mode: native
    alpn: [h3, spdy/3.1]
    reduce-rtt: true
    heartbeat-interval: 10000
  - name: vless-ws-merged
    type: vless
    server: m.example
    port: 443
    uuid: u-3
    network: ws
    ws-opts: {path: /m}
    <<: *tls
  - name: ssr
    type: ssr
    server: r.example
    port: 8989
    cipher: aes-256-cfb
    password: pw
    protocol: auth_aes128_md5
    protocol-param: "32:k"
    obfs: tls1.2_ticket_auth
    obfs-param: cdn.example
  - {name: snell, type: snell, server: s.example, port: 1, psk: x}
  - {name: ss-plugin, type: ss, server: s.example, port: 1, cipher: aes-256-gcm, password: x, plugin: obfs,
     plugin-opts: {mode: tls, host: bing.example}}
  - {name: h2, type: vmess, server: s.example, port: 1, uuid: u, network: h2}
  - {name: old-vmess, type: vmess, server: s.example, port: 1, uuid: u, alterId: 64}
  - {name: no-port, type: trojan, server: s.example, password: x}
  - {server: s.example, port: 1}
  - just a scalar
  - name: ss-v2ray
    type: ss
    server: v.example
    port: 443
    cipher: aes-128-gcm
    password: y
    plugin: v2ray-plugin
    plugin-opts: {mode: websocket, tls: true, host: cdn.example, path: "/a;b", mux: true}
  - {name: obfs-no-mode, type: ss, server: s.example, port: 1, cipher: aes-256-gcm, password: x, plugin: obfs}
proxy-groups:
  - {name: auto, type: url-test, proxies: [hy2, tuic]}
rules:
  - MATCH,auto
)";

TEST(ParseSubscription, YAMLProxies) {
  const std::vector<Node> want = {
      make([](Node& n) {
        n.Name = "ss 香港";
        n.Protocol = "shadowsocks";
        n.Address = "hk.example";
        n.Port = 8388;
        n.Method = "aes-256-gcm";
        n.Password = "p@ss: #word";
        n.Network = "tcp";
        n.Security = "none";
      }),
      make([](Node& n) {
        n.Name = "vmess-ws";
        n.Protocol = "vmess";
        n.Address = "vm.example";
        n.Port = 443;
        n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
        n.Network = "ws";
        n.WSPath = "/ray";
        n.WSHost = "cdn.example";
        n.Security = "tls";
        n.SNI = "cdn.example";
      }),
      make([](Node& n) {
        n.Name = "vless-reality";
        n.Protocol = "vless";
        n.Address = "192.0.2.7";
        n.Port = 443;
        n.UUID = "u-1";
        n.Flow = "xtls-rprx-vision";
        n.Network = "tcp";
        n.Security = "reality";
        n.SNI = "www.example.com";
        n.Fingerprint = "chrome";
        n.PublicKey = "PUBKEY";
        n.ShortID = "ab12";
      }),
      make([](Node& n) {
        n.Name = "trojan-grpc";
        n.Protocol = "trojan";
        n.Address = "tr.example";
        n.Port = 443;
        n.Password = "pw";
        n.Network = "grpc";
        n.GRPCService = "svc";
        n.Security = "tls";
        n.SNI = "tr.example";
        n.Insecure = true;
      }),
      make([](Node& n) {
        n.Name = "hy2";
        n.Protocol = "hysteria2";
        n.Address = "hy.example";
        n.Port = 8443;
        n.Password = "secret";
        n.SNI = "s.example";
        n.Obfs = "ob";
        n.UpMBPS = 30;
        n.DownMBPS = 200;
      }),
      make([](Node& n) {
        n.Name = "tuic";
        n.Protocol = "tuic";
        n.Address = "tu.example";
        n.Port = 443;
        n.UUID = "u-2";
        n.Password = "pw2";
        n.CongestionControl = "bbr";
        n.UDPRelayMode = "native";
        n.ALPN = "h3,spdy/3.1";
        n.ZeroRTT = true;
        n.Heartbeat = 10;
      }),
      make([](Node& n) {
        n.Name = "vless-ws-merged";
        n.Protocol = "vless";
        n.Address = "m.example";
        n.Port = 443;
        n.UUID = "u-3";
        n.Network = "ws";
        n.WSPath = "/m";
        n.Security = "tls";
        n.SNI = "m.example";
      }),
      make([](Node& n) {
        n.Name = "ssr";
        n.Protocol = "ssr";
        n.Address = "r.example";
        n.Port = 8989;
        n.Method = "aes-256-cfb";
        n.Password = "pw";
        n.SSRProtocol = "auth_aes128_md5";
        n.SSRProtoParam = "32:k";
        n.SSRObfs = "tls1.2_ticket_auth";
        n.SSRObfsParam = "cdn.example";
      }),
      make([](Node& n) {
        n.Name = "ss-plugin";
        n.Protocol = "shadowsocks";
        n.Address = "s.example";
        n.Port = 1;
        n.Method = "aes-256-gcm";
        n.Password = "x";
        n.Network = "tcp";
        n.Security = "none";
        n.Plugin = "obfs-local";
        n.PluginOpts = "obfs=tls;obfs-host=bing.example";
      }),
      make([](Node& n) {
        n.Name = "ss-v2ray";
        n.Protocol = "shadowsocks";
        n.Address = "v.example";
        n.Port = 443;
        n.Method = "aes-128-gcm";
        n.Password = "y";
        n.Network = "tcp";
        n.Security = "none";
        n.Plugin = "v2ray-plugin";
        n.PluginOpts = "mode=websocket;tls;host=cdn.example;path=/a\\;b;mux=1";
      }),
  };
  const std::vector<std::string> reasons = {
      "第 9 项（snell）: 不支持的类型 snell",
      "第 11 项（h2）: 不支持的传输方式 h2",
      "第 12 项（old-vmess）: vmess 节点 alterId=64 不再受支持（服务端需改用 aid=0）",
      "第 13 项（no-port）: 缺少 server 或有效的 port",
      "第 14 项: 缺少 type",
      "第 15 项: 不是映射",
      "第 17 项（obfs-no-mode）: obfs-local 的 obfs 须为 http 或 tls",
  };
  for (const std::string& body : {kYAML, ids::base64(kYAML)}) {
    Parsed got = parse(body);
    expectNodes(got, want);
    EXPECT_EQ(got.failed, 7);
    EXPECT_EQ(got.reasons, reasons);
  }
}

TEST(ParseSubscription, YAMLThatIsBroken) {
  const struct {
    std::string label;
    std::string body;
    int nodes;
    int failed;
    std::string error;  // the whole parse fails with this, when set
  } cases[] = {
      {"syntax error after one entry",
       "proxies:\n  - {name: a, type: ss, server: a.example, port: 1, cipher: m, password: p}\n  - {name: [\n", 1, 1, ""},
      {"syntax error before any entry", "proxies:\n  - {name: [\n", 0, 0, "订阅 YAML 解析失败: 第 "},
      {"proxies not a list", "proxies: 3\n", 0, 0, ""},
      {"empty list", "proxies: []\n", 0, 0, ""},
      {"root is a list", "- proxies:\n", 0, 1, ""},  // not a proxies document: one line that is no link
      {"alias to an unknown anchor", "proxies:\n  - *nowhere\n", 0, 1, ""},
      {"deep nesting", "proxies:\n  - " + std::string(200, '[') + std::string(200, ']') + "\n", 0, 1, ""},
      {"entry of many aliases",
       "proxies:\n  - &a {name: x, type: ss, server: s, port: 1, cipher: m, password: p, k: [1,2,3,4,5,6,7,8,9,0]}\n"
       "  - &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "  - &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
       "  - [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n",
       1, 3, ""},
  };
  for (const auto& tc : cases) {
    auto got = ParseSubscription(tc.body);
    if (!tc.error.empty()) {
      ASSERT_FALSE(got) << tc.label;
      EXPECT_TRUE(got.error().message().starts_with(tc.error)) << tc.label << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << tc.label << ": " << got.error().message();
    EXPECT_EQ(int(got->nodes.size()), tc.nodes) << tc.label;
    EXPECT_EQ(got->failed, tc.failed) << tc.label;
    EXPECT_EQ(got->reasons.size(), size_t(tc.failed)) << tc.label;
  }
}

TEST(ParseSubscription, ReasonsAreBoundedAndNameLines) {
  std::string body = "vless://u@h.example:443#ok\nss://aes-256-gcm:pw@h:0\n";
  for (int i = 0; i < 30; ++i) body += "junk " + std::to_string(i) + "\n";
  Parsed got = parse(body);
  EXPECT_EQ(got.nodes.size(), 1u);
  EXPECT_EQ(got.failed, 31);
  ASSERT_EQ(got.reasons.size(), kMaxReasons);
  EXPECT_EQ(got.reasons[0], "第 2 行: ss 链接端口无效");
  EXPECT_EQ(got.reasons[1], "第 3 行: 不支持的链接格式");
}

}  // namespace
}  // namespace vostrel::subscribe
