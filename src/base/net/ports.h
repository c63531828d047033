// Loopback ports for the inbounds of a temporary or health-checked core.
#pragma once

#include <cstddef>
#include <vector>

#include "base/error.h"

namespace vostrel::net {

// Ports the kernel hands out on 127.0.0.1, each held by a bound socket until
// release() (or the end of the lease), so that several are distinct; a core
// binds them right after the release.
class PortLease {
 public:
  ~PortLease() { release(); }
  Result<int> take();
  void release();

 private:
  std::vector<int> fds_;
};

// `n` loopback TCP ports that were free a moment ago (each bound once to
// learn a port the kernel hands out, then released) for inbounds of a core.
Result<std::vector<int>> freeLoopbackPorts(size_t n);

}  // namespace vostrel::net
