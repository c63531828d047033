// The ports that the service's own listeners hold, for the endpoints that
// create listeners of their own: a server instance must not take the main
// engine's SOCKS or HTTP port or a SOCKS instance's port, and a SOCKS
// instance must not take the main engine's ports or a server's port.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vostrel::config {
class Config;
}
namespace vostrel::server {
class Store;
}

namespace vostrel::api {

// Where the held ports are read, each at the moment of the check; a source
// left empty holds none.
struct PortHolders {
  const config::Config* config = nullptr;   // socks_port, http_port and the transparent ports, under the settings' read lock
  const server::Store* servers = nullptr;   // the port of every server instance
  std::function<std::vector<int32_t>()> socks;  // the ports of every SOCKS instance
};

enum PortHolder : unsigned {
  kMainPorts = 1,
  kServerPorts = 2,
  kSocksPorts = 4,
  kTProxyPorts = 8,  // while transparent mode is on: its port, and the one above with the DNS hijack
};

// The first of `ports` that one of the chosen holders (a mask of PortHolder)
// holds; 0 when there is none. The check and the store's own write are not
// one step: two requests at the same moment can both pass.
int32_t infraPortConflict(std::span<const int32_t> ports, const PortHolders& holders, unsigned which);

}  // namespace vostrel::api
