// Proxy control: /api/proxy/{status,start,stop,logs}. Chooses the engine for
// the requested nodes, keeps only one engine on the proxy ports, and answers
// with the engine's status and logs.
#pragma once

#include <string>
#include <string_view>

#include "base/http/router.h"

namespace vostrel::config {
class Config;
}
namespace vostrel::node {
class Store;
struct Node;
}  // namespace vostrel::node
namespace vostrel::routing {
class Store;
}
namespace vostrel::engine {
class Engines;
}
namespace vostrel::shunt {
class Store;
}

namespace vostrel::api {

struct ProxyDeps {
  config::Config* config = nullptr;
  node::Store* nodes = nullptr;
  // Every engine that can serve the proxy ports: Xray (the default) first,
  // then Hysteria, sing-box and ShadowsocksR. Required.
  const engine::Engines* engines = nullptr;
  routing::Store* rules = nullptr;  // custom routing rules; may be absent
  shunt::Store* shunt = nullptr;    // split routing; without it no split node starts
  std::string rulesDir;             // the rule files read before each start
  std::string geoDir;               // handed to the core when it holds a geo file
  // Joined here as they are built: the SOCKS instances and the per-instance
  // SOCKS engine.
};

// The engine that serves a node as the main node.
enum class Engine { Xray, Singbox, Hysteria, SSR };
Engine engineFor(const node::Node& n);
// "xray", "singbox", "hysteria", "ssr".
std::string_view engineName(Engine e);

// Registers GET status, POST start, POST stop and GET logs on the group
// mounted at /api/proxy (whose gate checks the session and CSRF token).
void registerProxyRoutes(http::Router::Group& g, const ProxyDeps& deps);

}  // namespace vostrel::api
