// Realistic node records and a scratch directory, shared by the benchmarks
// that need a populated data directory.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "node/node.h"

namespace vostrel::bench {

using vostrel::node::Node;

// A mix of the common kinds with the fields their share links usually carry.
inline Node realisticNode(int i) {
  Node n;
  n.Name = fmt::format("香港 {:02d} | 专线 IPLC 节点-{}", i % 40, i);
  n.Address = fmt::format("hk{}.edge-{}.example.net", i % 97, i);
  n.Port = 10000 + i % 50000;
  n.Group = fmt::format("sub-{}", i % 8);
  switch (i % 5) {
    case 0:
      n.Protocol = "vless";
      n.UUID = fmt::format("b831381d-6324-4d53-ad4f-{:012x}", i);
      n.Flow = "xtls-rprx-vision";
      n.Network = "tcp";
      n.Security = "reality";
      n.SNI = "www.microsoft.com";
      n.Fingerprint = "chrome";
      n.PublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
      n.ShortID = "6ba85179e30d4fc2";
      break;
    case 1:
      n.Protocol = "vmess";
      n.UUID = fmt::format("5783a3e7-e373-51cd-8642-{:012x}", i);
      n.Network = "ws";
      n.WSPath = "/ray";
      n.WSHost = n.Address;
      n.Security = "tls";
      n.SNI = n.Address;
      break;
    case 2:
      n.Protocol = "trojan";
      n.Password = fmt::format("trojan-password-{}", i);
      n.Security = "tls";
      n.SNI = n.Address;
      break;
    case 3:
      n.Protocol = "shadowsocks";
      n.Method = "2022-blake3-aes-128-gcm";
      n.Password = "YctPZ6U7xPPcU+gp3u+0tx/tRizJN9K8y+uKlW2qjlI=";
      break;
    default:
      n.Protocol = "hysteria2";
      n.Password = fmt::format("hy2-{}", i);
      n.SNI = n.Address;
      n.Obfs = "salamander-secret";
      n.ObfsType = "salamander";
      n.UpMBPS = 50;
      n.DownMBPS = 200;
      n.Hop = "20000-30000";
      n.Core = "singbox";
      break;
  }
  return n;
}

struct Dir {
  Dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vostrel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

inline std::vector<Node> manyNodes(int count) {
  std::vector<Node> nodes;
  nodes.reserve(count);
  for (int i = 0; i < count; ++i) nodes.push_back(realisticNode(i));
  return nodes;
}

}  // namespace vostrel::bench
