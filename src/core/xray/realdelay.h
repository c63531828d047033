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
#include "base/net/ports.h"
#include "config/config.h"
#include "core/singbox/config.h"
#include "core/xray/config_builder.h"
#include "node/node.h"

namespace vostrel::xray {

// The test URL is a setting: its default and its form are the settings
// record's, which checks a changed URL with the same reader.
using config::kDefaultLatencyURL;
using config::kLatencyURLInvalid;
using config::LatencyURL;
using config::parseLatencyURL;

extern const ErrorKind kLatencyBusy;  // "真实延迟测试进行中，请稍候"

// The configuration of the temporary core: node i's outbound "rd-i" behind
// the SOCKS inbound "rd-i" on 127.0.0.1:ports[i]. Both spans have one entry
// per node; nodes that Xray cannot carry, or that release `core` refuses,
// get their reason in `unsupported` (same order, empty where the node is
// carried) and no inbound, so that they never fail the others' run.
struct LatencyConfig {
  Config config;
  std::vector<std::string> unsupported;
};
// `mark` non-zero: sockopt.mark on every outbound (transparent mode's core_mark).
LatencyConfig BuildLatencyConfig(std::span<const node::Node* const> nodes, std::span<const int> ports,
                                 const CoreVersion& core = {}, int64_t mark = 0);

// Which core measures a node: the one the proxy would start it on first
// (sing-box for the kinds Xray lacks and plugin shadowsocks, Xray for the
// rest), else the other one when that is installed and the node is not bound
// to the first; none when neither carries it (`reason` says why, with the
// reasons of each core tried).
enum class Carrier { kNone, kXray, kSingbox };
struct LatencyChoice {
  Carrier carrier = Carrier::kNone;
  std::string reason;
};
struct LatencyCores {
  bool xray = true;  // installed
  CoreVersion xrayCore;
  bool singbox = false;  // installed
  singbox::CoreVersion singboxCore;
};
LatencyChoice ChooseCarrier(const node::Node& n, const LatencyCores& cores);

// The requests' deadline once the core serves (the health check's too).
inline constexpr std::chrono::milliseconds kLatencyTimeout{3000};

struct LatencyOptions {
  std::string binary;   // the Xray executable (empty: not installed)
  std::string singboxBinary;  // the sing-box executable (empty: not installed)
  singbox::CoreVersion singboxCore;
  std::string workDir;  // where the temporary configuration is written
  std::string url;      // empty: kDefaultLatencyURL
  CoreVersion core;     // the release of `binary` (unknown: the newest form)
  int64_t mark = 0;     // transparent mode on: its core_mark, so the test's traffic is never intercepted
  // How long the core may take to open its ports, and the deadline of the
  // requests once it has.
  std::chrono::milliseconds startTimeout{5000};
  std::chrono::milliseconds timeout = kLatencyTimeout;
};

// Times one request of `url` through each SOCKS5 inbound (no
// authentication) on 127.0.0.1:ports[i], all in parallel on the calling
// thread under one deadline: in the same order, the milliseconds from the
// local connect to the status line of the answer, or why there is none.
// The real latency test and the health check of a running core share it.
std::vector<Result<int64_t>> timeThroughSocks(std::span<const int> ports, const LatencyURL& url,
                                              std::chrono::milliseconds timeout);

using net::freeLoopbackPorts;

// Measures every node, each through the core ChooseCarrier picks: both
// temporary cores start together (each node behind a SOCKS inbound of its
// own) and all requests share one deadline. In the same order, the milliseconds from the local
// connect to the HTTP status line of the test URL's answer, or why there is
// none. A failure of the whole run (bad URL) fails it; a core that does not
// start becomes the error of every node it carries, never of the others'. One run at a time in the process;
// another one meanwhile fails with kLatencyBusy.
Result<std::vector<Result<int64_t>>> measureRealDelay(std::span<const node::Node* const> nodes,
                                                      const LatencyOptions& opts);

}  // namespace vostrel::xray
