/*
 * Collects the ports of the holders picked by the mask into one list, then returns the first
 * requested port found in it.
 */
#include "api/ports.h"

#include <algorithm>

#include "base/sync.h"
#include "config/config.h"
#include "server/store.h"

namespace vostrel::api {

int32_t infraPortConflict(std::span<const int32_t> ports, const PortHolders& holders, unsigned which) {
  std::vector<int32_t> held;
  if ((which & kMainPorts) != 0 && holders.config != nullptr) {
    ReaderLock lk(holders.config->mutex());
    held.push_back(holders.config->SocksPort);
    held.push_back(holders.config->HTTPPort);
  }
  if ((which & kTProxyPorts) != 0 && holders.config != nullptr) {
    // Taken anew, since the lock above ended with its block; a settings change between the two can
    // mix old main ports with new transparent ones.
    ReaderLock lk(holders.config->mutex());
    if (const auto t = config::TProxyOf(*holders.config); t.Enabled) {
      held.push_back(t.Port);
      if (t.DNSHijack) held.push_back(t.Port + 1);
    }
  }
  if ((which & kServerPorts) != 0 && holders.servers != nullptr) {
    for (const auto& s : holders.servers->List()) held.push_back(s->Port);
  }
  if ((which & kSocksPorts) != 0 && holders.socks) {
    // Kept in a local so that begin() and end() below belong to the same vector.
    auto socks = holders.socks();
    held.insert(held.end(), socks.begin(), socks.end());
  }
  for (int32_t p : ports) {
    // A requested 0 is skipped, as 0 is also the answer for no conflict: {0, 1080} against held
    // {0, 1080} gives 1080.
    if (p != 0 && std::find(held.begin(), held.end(), p) != held.end()) return p;
  }
  return 0;
}

}  // namespace vostrel::api
