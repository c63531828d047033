// TCP reachability and handshake time. A batch of targets is probed at once
// on non-blocking sockets watched by one epoll set on the calling thread, and
// host names are looked up on a Resolver; however many targets there are, a
// batch ends `timeout` after it began and costs no thread per target.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/resolver.h"

namespace vostrel::net {

// The connectivity-check URL that cores probe their members with (Xray's
// observatory, sing-box's latency-test groups, the SOCKS instances' fail-over
// probe): an HTTPS endpoint that answers /generate_204 with an empty 204 reply.
inline constexpr std::string_view kProbeURL = "https://www.gstatic.com/generate_204";

struct ProbeTarget {
  std::string host;  // IP literal (IPv6 without brackets, zone allowed) or host name; empty: this machine
  int port = 0;
};

// Probes every target and returns, in the same order, the time from just
// before each dial to just after closing the established connection, in
// whole milliseconds (a name's lookup time counts too), or the reason the
// dial failed ("dial tcp 127.0.0.1:1: connect: connection refused",
// "dial tcp 192.0.2.1:443: i/o timeout", "dial tcp: lookup x.invalid: no such
// host"). Nothing is sent on the connections. A name with several addresses
// is tried address after address, all within the one deadline.
//
// The first batch raises the process's soft limit on open files to its hard
// limit; should the limit still be too low for all targets, the probes that
// do not fit wait for free descriptors, still within the one deadline.
std::vector<Result<int64_t>> probeTCP(std::span<const ProbeTarget> targets, std::chrono::milliseconds timeout,
                                      Resolver& resolver = Resolver::shared());

// Raises the soft limit on open files to the hard limit, once per process,
// so that thousands of sockets can be open together (children started
// afterwards inherit it).
void raiseFileLimit();

// One probe.
Result<int64_t> tcpDelay(std::string_view host, int port, std::chrono::milliseconds timeout);

}  // namespace vostrel::net
