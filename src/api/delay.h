// The TCP delay probe: how long the TCP handshake to a node's server takes.
// Many probes run at once on non-blocking sockets watched by one epoll set on
// the calling thread; host names are looked up on a small process-wide pool of
// resolver threads. However many targets there are, a run ends `timeout` after
// it began.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vostrel::api {

struct DelayTarget {
  std::string host;  // IP literal (IPv6 without brackets, zone allowed) or host name
  int port = 0;
};

// "host:port", or "[host]:port" when the host holds a colon.
std::string joinHostPort(std::string_view host, int port);

// Probes every target at once and returns, in the same order, the time from
// just before each dial to just after closing the established connection, in
// whole milliseconds (a name's lookup time counts too), or the reason the dial
// failed ("dial tcp 127.0.0.1:1: connect: connection refused", "… i/o timeout").
// Nothing is sent on the connections.
//
// The first run raises the process's soft limit on open files to its hard
// limit; should the limit still be too low for all targets, the probes that
// do not fit wait for free descriptors, still within the one deadline.
std::vector<Result<int64_t>> probeTCP(const std::vector<DelayTarget>& targets, std::chrono::milliseconds timeout);

// One probe.
Result<int64_t> tcpDelay(std::string_view host, int port, std::chrono::milliseconds timeout);

// Resolver threads alive now (for tests and benchmarks: the pool stays small).
size_t resolverThreads();

}  // namespace vostrel::api
