// Validation of the fields that only sing-box and Hysteria read: what no
// release of those cores takes is refused with the field named.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "node/node.h"

namespace vostrel::node {
namespace {

// Fills in what the table's protocols could ask for, so that the verdict on a case turns on what
// its setter changes afterwards.
Node make(const std::string& protocol) {
  Node n;
  n.Name = "n";
  n.Protocol = protocol;
  n.Address = "proxy.example";
  n.Port = 443;
  n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  n.Password = "pw";
  n.Username = "u";
  n.PublicKey = "pub";
  n.WGAddress = "10.0.0.2/32";
  return n;
}

TEST(NodeValidateSingbox, RefusedWithTheField) {
  struct Case {
    std::string protocol;
    std::function<void(Node&)> set;
    std::string message;  // empty: accepted
  };
  // A hop list is split at commas, blanks around an item are tolerated, and an item may be one
  // port or a range written with '-' or ':'. The message quotes just the failing item: "443,abc"
  // reports abc.
  const std::vector<Case> cases = {
      {"hysteria2", [](Node& n) { n.Hop = "20000-30000, 443,40000:41000"; }, ""},
      {"hysteria", [](Node& n) { n.Hop = " , "; }, ""},
      {"hysteria2", [](Node& n) { n.Hop = "30000-20000"; }, "节点参数不完整: 端口跳跃范围无效(hop): 30000-20000"},
      {"hysteria", [](Node& n) { n.Hop = "443,abc"; }, "节点参数不完整: 端口跳跃范围无效(hop): abc"},
      {"hysteria2", [](Node& n) { n.Hop = "0-10"; }, "节点参数不完整: 端口跳跃范围无效(hop): 0-10"},
      {"hysteria2", [](Node& n) { n.Hop = "20000-70000"; }, "节点参数不完整: 端口跳跃范围无效(hop): 20000-70000"},
      {"hysteria2",
       [](Node& n) {
         n.Obfs = "o";
         n.ObfsType = "gecko";
       },
       "节点参数不完整: 混淆类型只支持 salamander(obfs_type): gecko"},
      {"hysteria2", [](Node& n) { n.ObfsType = "gecko"; }, ""},  // no obfuscation: the type is not read
      {"vless",
       [](Node& n) {
         // Multiplexing is on in this row and the next, so they differ in the protocol name alone.
         n.Mux = true;
         n.MuxType = "mplex";
       },
       "节点参数不完整: 多路复用协议无效(mux_type): mplex"},
      {"vless",
       [](Node& n) {
         n.Mux = true;
         n.MuxType = "smux";
       },
       ""},
      {"tuic", [](Node& n) { n.CongestionControl = "reno"; }, "节点参数不完整: 拥塞控制无效(congestion_control): reno"},
      {"tuic", [](Node& n) { n.UDPRelayMode = "udp"; }, "节点参数不完整: UDP 中继模式无效(udp_relay_mode): udp"},
      {"tuic",
       [](Node& n) {
         n.CongestionControl = "bbr";
         n.UDPRelayMode = "quic";
       },
       ""},
      {"naive", [](Node& n) { n.Network = "ws"; }, "节点参数不完整: naive 传输无效(network): ws"},
      {"naive", [](Node& n) { n.Network = "quic"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.message);
    Node n = make(c.protocol);
    c.set(n);
    auto st = n.Validate();
    // gtest evaluates the streamed st.error() on failure alone, so an accepted node's absent error
    // is not touched.
    if (c.message.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      // Ends the test if the node was accepted, because the next two lines read the error.
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(Is(st.error(), kIncomplete));
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace vostrel::node
