// The real latency test: an HTTP request made through each chosen node, not
// only a TCP handshake with its server. One temporary Xray process carries
// all nodes at once, each behind a SOCKS inbound of its own on loopback; the
// requests run in parallel on the calling thread and share one deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/xray/config_builder.h"
#include "node/node.h"

namespace vostrel::xray {

inline constexpr std::string_view kDefaultLatencyURL = "http://www.gstatic.com/generate_204";

extern const ErrorKind kLatencyURLInvalid;  // "测试地址无效（应为 http:// 地址）"
extern const ErrorKind kLatencyBusy;        // "真实延迟测试进行中，请稍候"

// An http:// test URL taken apart.
struct LatencyURL {
  std::string host;  // without brackets
  int port = 80;
  std::string target;  // the request target: path and query, "/" at least
};
Result<LatencyURL> parseLatencyURL(std::string_view url);

// The configuration of the temporary core: node i's outbound "rd-i" behind
// the SOCKS inbound "rd-i" on 127.0.0.1:ports[i]. Both spans have one entry
// per node; nodes that Xray cannot carry, or that release `core` refuses,
// get their reason in `unsupported` (same order, empty where the node is
// carried) and no inbound, so that they never fail the others' run.
struct LatencyConfig {
  Config config;
  std::vector<std::string> unsupported;
};
LatencyConfig BuildLatencyConfig(std::span<const node::Node* const> nodes, std::span<const int> ports,
                                 const CoreVersion& core = {});

struct LatencyOptions {
  std::string binary;   // the Xray executable
  std::string workDir;  // where the temporary configuration is written
  std::string url;      // empty: kDefaultLatencyURL
  CoreVersion core;     // the release of `binary` (unknown: the newest form)
  // How long the core may take to open its ports, and the deadline of the
  // requests once it has.
  std::chrono::milliseconds startTimeout{5000};
  std::chrono::milliseconds timeout{3000};
};

// Measures every node: in the same order, the milliseconds from the local
// connect to the HTTP status line of the test URL's answer, or why there is
// none. A failure of the whole run (bad URL, the core does not start)
// becomes every carried node's error. One run at a time in the process;
// another one meanwhile fails with kLatencyBusy.
Result<std::vector<Result<int64_t>>> measureRealDelay(std::span<const node::Node* const> nodes,
                                                      const LatencyOptions& opts);

}  // namespace vostrel::xray
