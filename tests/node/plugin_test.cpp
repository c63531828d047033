// Shadowsocks nodes with a SIP003 plugin: what the record accepts, how its
// option string reads, and that the engine choice, the Xray builder and the
// Xray real latency test all leave such a node to sing-box.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/proxy.h"
#include "core/xray/outbound.h"
#include "core/xray/realdelay.h"
#include "node/node.h"

namespace vostrel::node {
namespace {

Node plugged(std::string plugin, std::string opts) {
  Node n;
  n.Name = "p";
  n.Protocol = "shadowsocks";
  n.Address = "s.example";
  n.Port = 8388;
  n.Method = "aes-256-gcm";
  n.Password = "pw";
  n.Plugin = std::move(plugin);
  n.PluginOpts = std::move(opts);
  return n;
}

TEST(NodePlugin, Validation) {
  const struct {
    Node node;
    std::string error;  // empty: accepted
  } cases[] = {
      {plugged("obfs-local", "obfs=http;obfs-host=bing.com"), ""},
      {plugged("obfs-local", "obfs-host=x;obfs=tls"), ""},
      {plugged("v2ray-plugin", ""), ""},
      {plugged("v2ray-plugin", "mode=websocket;tls;host=h;path=/p;mux=0"), ""},
      {plugged("", ""), ""},
      {plugged("obfs-local", "obfs-host=x"), "节点参数不完整: obfs-local 的 obfs 须为 http 或 tls(plugin_opts): obfs-host=x"},
      {plugged("obfs-local", "obfs=quic"), "节点参数不完整: obfs-local 的 obfs 须为 http 或 tls(plugin_opts): obfs=quic"},
      {plugged("v2ray-plugin", "mode=quic"), "节点参数不完整: v2ray-plugin 只支持 websocket 模式(plugin_opts): mode=quic"},
      {plugged("kcptun", ""), "节点参数不完整: ss 插件只支持 obfs-local 与 v2ray-plugin(plugin): kcptun"},
      {plugged("", "obfs=http"), "节点参数不完整: ss 插件只支持 obfs-local 与 v2ray-plugin(plugin): "},
  };
  for (const auto& tc : cases) {
    auto st = tc.node.Validate();
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << tc.node.Plugin.view() << " " << tc.node.PluginOpts.view() << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << tc.node.Plugin.view() << " " << tc.node.PluginOpts.view();
      EXPECT_EQ(st.error().message(), tc.error);
      EXPECT_TRUE(Is(st.error(), kIncomplete));
    }
  }
  Node vmess = plugged("obfs-local", "obfs=http");
  vmess.Protocol = "vmess";
  vmess.UUID = "u";
  ASSERT_FALSE(vmess.Validate());
  EXPECT_EQ(vmess.Validate().error().message(), "节点参数不完整: 插件只用于 shadowsocks 节点(plugin): obfs-local");

  Node forced = plugged("obfs-local", "obfs=http");
  forced.Core = "xray";
  ASSERT_FALSE(forced.Validate());
  EXPECT_EQ(forced.Validate().error().message(), "节点参数不完整: xray 引擎不支持 ss 插件 obfs-local（可选 singbox）");
  forced.Core = "singbox";
  EXPECT_TRUE(forced.Validate());
}

TEST(NodePlugin, OptionString) {
  const std::string opts = R"(tls;host=a\;b.example;path=/x\=y;mux=;empty)";
  EXPECT_EQ(pluginOption(opts, "tls"), "");
  EXPECT_EQ(pluginOption(opts, "host"), "a;b.example");
  EXPECT_EQ(pluginOption(opts, "path"), "/x=y");
  EXPECT_EQ(pluginOption(opts, "mux"), "");
  EXPECT_EQ(pluginOption(opts, "empty"), "");
  EXPECT_EQ(pluginOption(opts, "mode"), std::nullopt);
  EXPECT_EQ(pluginOption(opts, "b.example"), std::nullopt) << "an escaped ';' does not start a piece";
  EXPECT_EQ(pluginOption("", "obfs"), std::nullopt);
  EXPECT_EQ(pluginOption("obfs=http=x", "obfs"), "http=x");
}

TEST(NodePlugin, LeftToSingBox) {
  Node n = plugged("obfs-local", "obfs=http");
  EXPECT_EQ(api::engineFor(n), api::Engine::Singbox);
  Node plain = plugged("", "");
  EXPECT_EQ(api::engineFor(plain), api::Engine::Xray);

  auto ob = xray::BuildOutbound(n);
  ASSERT_FALSE(ob);
  EXPECT_EQ(ob.error().message(), "Xray 不支持 ss 插件: obfs-local（由 sing-box 承载）");

  // The real latency test over Xray reports the node as not carried, and
  // still carries the one beside it.
  std::vector<const Node*> nodes{&n, &plain};
  std::vector<int> ports{20001, 20002};
  auto lc = xray::BuildLatencyConfig(nodes, ports);
  ASSERT_EQ(lc.unsupported.size(), 2u);
  EXPECT_EQ(lc.unsupported[0], "Xray 不支持 ss 插件: obfs-local（由 sing-box 承载）");
  EXPECT_TRUE(lc.unsupported[1].empty());
  ASSERT_EQ(lc.config.Outbounds.size(), 1u);
  EXPECT_EQ(lc.config.Outbounds[0].Tag, "rd-1");
}

}  // namespace
}  // namespace vostrel::node
