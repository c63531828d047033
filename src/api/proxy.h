// Proxy control: /api/proxy/{status,start,stop,logs}. Chooses the engine for
// the requested nodes, keeps only one engine on the proxy ports, and answers
// with the engine's status and logs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/routes.h"
#include "base/error.h"
#include "base/sync.h"

namespace vostrel::node {
struct Node;
}

namespace vostrel::engine {
class Engines;
}
namespace vostrel::tproxy {
class Interception;
}

namespace vostrel::api {

// The engine that serves a node as the main node.
enum class Engine { Xray, Singbox, Hysteria, SSR };
Engine engineFor(const node::Node& n);
// "xray", "singbox", "hysteria", "ssr".
std::string_view engineName(Engine e);

// GET status, POST start, POST stop and GET logs on the group mounted at
// /api/proxy; none without the engine list. The custom routing rules may be
// absent; the rule files are read from the rule-file store's folders, or from
// "rules" and "geo" in the data directory without it.
Routes proxyRoutes(const Deps& deps);

// Makes `ic` follow the cores of `engines`: suspended the moment a core
// exits (crash, kill, stop, a failed reload), put back when one is ready
// again (a watchdog revival, a reload). A proxy start applies it first.
void interceptionFollowsCores(tproxy::Interception& ic, const engine::Engines& engines);

// Without a running Xray the routing explainer reads the configuration an
// Xray start of the nodes last asked for would write now, built with the
// same inputs as that start and nothing started; kNothingToExplain before
// any node was chosen.
inline constexpr std::string_view kNothingToExplain = "没有可解释的配置：请先选择节点";
struct RouteConfig;
Result<RouteConfig> previewRouteConfig(const Deps& deps);

// previewRouteConfig with its outcome kept under a key of everything the
// build reads: last_start.json, the versions of the node, custom-rule, split
// and SOCKS-instance stores, the settings record, the files of the rule and
// geo directories (name, size, modification time, inode), the installed
// Xray's version and whether sing-box is installed. A query whose key did not
// move builds nothing: the answer carries the stamp and node names of the
// last build, and a `load` that builds again only for an explainer that no
// longer holds that stamp compiled (the text itself is not kept: it is as
// large as the lists).
class RoutePreview {
 public:
  Result<RouteConfig> get(const Deps& deps) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::string key_ GUARDED_BY(mu_);
  bool have_ GUARDED_BY(mu_) = false;
  std::optional<Error> error_ GUARDED_BY(mu_);
  std::string stamp_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> names_ GUARDED_BY(mu_);
};

}  // namespace vostrel::api
