// The SOCKS instance endpoints under /api/socks, and what proxy control
// takes from the instances.
#pragma once

#include <functional>
#include <string>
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
namespace vostrel::xray {
class Manager;
}

namespace vostrel::api {

// Which engine serves an enabled instance on `node`: its own sing-box when
// the instance asks for it, and also when the installed Xray (release
// `xray`) refuses the node and sing-box is installed; the main Xray
// otherwise. Refused by Xray with no sing-box: none, with the reason; that
// instance alone stays down.
enum class SocksServer { kXray, kSingbox, kNone };
struct SocksServing {
  SocksServer by = SocksServer::kXray;
  std::string reason;
};
SocksServing socksServing(const socks::Instance& in, const node::Node& node, const xray::CoreVersion& xray,
                          bool singboxInstalled);

// The enabled instances that Xray serves (socksServing), each on its
// effective node; an instance whose node is gone is left out.
std::vector<xray::SocksInbound> xraySocksInbounds(const socks::Store& store, const node::Store& nodes,
                                                  const xray::CoreVersion& xray, bool singboxInstalled);

// What a reload of the main core serves: xraySocksInbounds for the installed
// releases of `xray` and `engine`, read at each call.
std::function<std::vector<xray::SocksInbound>()> xraySocksSource(const socks::Store& store, const node::Store& nodes,
                                                                 xray::Manager& xray, const socksengine::Engine& engine);

// Starts every enabled instance served by sing-box on its effective node; a
// failure, or an instance that no core serves, is logged and the others go on.
void startSocksInstances(const socks::Store& store, const node::Store& nodes, socksengine::Engine& engine,
                         const xray::CoreVersion& xray);

// GET / (list), POST / (add), PUT /{id}, DELETE /{id} and POST /probe on the
// group mounted at /api/socks. A port that the main engine or a server
// instance holds is refused before the store is asked. After a probe, every
// sing-box-served instance that switched is (re)started on its new node, and
// the running Xray core is reloaded when an instance it serves switched. A
// deleted instance's own process is stopped with it.
// None without the SOCKS store; the engine and the Xray manager may be absent.
Routes socksRoutes(const Deps& deps);

}  // namespace vostrel::api
