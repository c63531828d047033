// The SOCKS instance endpoints under /api/socks, and what proxy control
// takes from the instances.
#pragma once

#include <vector>

#include "api/routes.h"
#include "core/xray/config_builder.h"

namespace vostrel::node {
class Store;
}
namespace vostrel::socks {
class Store;
struct Instance;
}  // namespace vostrel::socks
namespace vostrel::socksengine {
class Engine;
}

namespace vostrel::api {

// The enabled instances that Xray serves (core other than "singbox"), each
// on its effective node; an instance whose node is gone is left out.
std::vector<xray::SocksInbound> xraySocksInbounds(const socks::Store& store, const node::Store& nodes);

// Starts every enabled sing-box-served instance on its effective node; a
// failure is logged and the others go on.
void startSocksInstances(const socks::Store& store, const node::Store& nodes, socksengine::Engine& engine);

// GET / (list), POST / (add), PUT /{id}, DELETE /{id} and POST /probe on the
// group mounted at /api/socks. A port that the main engine or a server
// instance holds is refused before the store is asked. After a probe, every
// sing-box-served instance that switched is (re)started on its new node, and
// the running Xray core is reloaded when an instance it serves switched. A
// deleted instance's own process is stopped with it.
// None without the SOCKS store; the engine and the Xray manager may be absent.
Routes socksRoutes(const Deps& deps);

}  // namespace vostrel::api
