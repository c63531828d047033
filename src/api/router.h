// The one HTTP handler of the service: the request pipeline, every API route
// and the web console.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/error.h"
#include "base/http/router.h"

namespace vostrel::config {
class Config;
}
namespace vostrel::auth {
class Store;
}
namespace vostrel::node {
class Store;
}
namespace vostrel::subscribe {
class Store;
}
namespace vostrel::diary {
class Diary;
}
namespace vostrel::xray {
class Manager;
}
namespace vostrel::routing {
class Store;
}
namespace vostrel::rules {
class Store;
}
namespace vostrel::engine {
class Engines;
}
namespace vostrel::server {
class Store;
}  // namespace vostrel::server
namespace vostrel::serverengine {
class Manager;
}  // namespace vostrel::serverengine
namespace vostrel::shunt {
class Store;
}
namespace vostrel::socks {
class Store;
}
namespace vostrel::socksengine {
class Engine;
}
namespace vostrel::components {
class Manager;
struct CoreUser;
}
namespace vostrel::engine {
class TrafficCollector;
}
namespace vostrel::xray {
class RouteExplainer;
}
namespace vostrel::supervise {
class HealthChecker;
}
namespace vostrel::tproxy {
class Interception;
}

namespace vostrel::api {

struct OutsideTargets;  // settings.h

// The Xray configuration the routing explainer reads: `stamp` names it (path
// and modification time, or a build counter), `load` reads it when the stamp
// is new.
struct RouteConfig {
  std::string stamp;
  std::function<Result<std::string>()> load;
  // The node behind each outbound tag that stands for one, as the build
  // recorded it (xray::Config::NodeNames); the answer's node_name.
  std::map<std::string, std::string, std::less<>> nodeNames;
};

// Everything the handlers work on; created once by start-up and living for
// the whole process. A registrar whose inputs are absent registers nothing.
struct Deps {
  config::Config* config = nullptr;
  auth::Store* auth = nullptr;
  node::Store* nodes = nullptr;
  subscribe::Store* subscriptions = nullptr;
  xray::Manager* xray = nullptr;  // without it the core-install routes are not registered
  const engine::Engines* engines = nullptr;  // the engines of proxy control; without them no proxy routes
  routing::Store* routing = nullptr;  // custom routing rules; without it no /api/rules routes
  diary::Diary* diary = nullptr;  // may be absent: then nothing is recorded
  rules::Store* rules = nullptr;  // without it the rule-file routes are not registered
  shunt::Store* shunt = nullptr;  // split routing; without it no /api/shunt routes
  const embed::Tree* console = nullptr;  // the embedded console; defaults to the built one
  server::Store* servers = nullptr;  // with serverManager: the /api/servers routes
  serverengine::Manager* serverManager = nullptr;
  std::function<std::vector<int32_t>()> socksPorts;  // every SOCKS instance's ports, for the port checks
  socks::Store* socks = nullptr;  // without it no /api/socks routes; nodes in use by instances are not seen
  socksengine::Engine* socksEngine = nullptr;  // the sing-box-served instances; may be absent
  components::Manager* components = nullptr;  // without it no /api/components routes
  // The engine that runs on a component's binary (components::CoreUsers);
  // without it an update or rollback reloads nothing.
  std::function<std::optional<components::CoreUser>(std::string_view component)> coreUsers;
  tproxy::Interception* tproxy = nullptr;  // the transparent interception; absent: never applied
  const OutsideTargets* outside = nullptr;    // connectivity and mirror-probe targets; nullptr: the real ones
  engine::TrafficCollector* traffic = nullptr;  // absent: /api/traffic says the core gives no figures
  xray::RouteExplainer* explainer = nullptr;    // with routeConfig: POST /api/route/test
  // The running core's configuration, or the one a start would build now.
  std::function<Result<RouteConfig>()> routeConfig;
  const supervise::HealthChecker* health = nullptr;  // the fail-over health check; may be absent
};

// Builds the pipeline and registers all routes.
std::unique_ptr<http::Router> NewRouter(const Deps& deps);

// Pipeline steps (exposed for tests).
http::Middleware requestIDMiddleware();
http::Middleware realIPMiddleware();
http::Middleware recoverMiddleware();

}  // namespace vostrel::api
