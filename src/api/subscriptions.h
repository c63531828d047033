// The subscription endpoints under /api/subscriptions: list, create (fetch and
// import at once), refresh (fetch again and replace the subscription's nodes)
// and delete (with the nodes nothing else uses).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes.h"
#include "base/error.h"
#include "node/node.h"
#include "subscribe/subscription.h"

namespace vostrel::shunt {
class Store;
}
namespace vostrel::socks {
class Store;
}
namespace vostrel::config {
class Config;
}
namespace vostrel::engine {
class Engines;
}
namespace vostrel::api {

// "host:port" of the running proxy's SOCKS port, or "" when no proxy runs.
using ProxyLocator = std::function<std::string()>;
// The locator of the engines' running proxy (the SOCKS port it reports, on
// the configured listen address, loopback for an any-address one).
ProxyLocator runningProxy(const engine::Engines& engines, const config::Config& cfg);

// A subscription that yielded no usable node: "未解析到有效节点".
extern const ErrorKind kNoValidNode;

inline constexpr std::chrono::seconds kSubscriptionFetchTimeout{30};

struct SubImport {
  subscribe::Sub sub;  // without id: the caller adds or updates it
  int added = 0;
  int failed = 0;
  int filtered = 0;                  // nodes the include/exclude filters dropped
  std::vector<std::string> reasons;  // why entries failed (the first few)
};

// A refresh whose fetch or parse failed: "拉取订阅失败（旧节点已保留）: <cause>".
extern const ErrorKind kRefreshFailed;

struct SubRefresh {
  subscribe::Sub sub;  // as stored now
  int added = 0;
  int failed = 0;
  int keptInUse = 0;
  int filtered = 0;
  std::vector<std::string> reasons;
};

// Fetches `old` again and replaces its nodes: the new ones are stored, the old
// ones deleted unless something refers to them (those are kept and no longer
// listed), and the record is updated in place. A failed fetch or parse
// (kRefreshFailed) changes nothing; a failed record write is returned as it is.
// Shared by the endpoint and the scheduled refresh.
Result<SubRefresh> refreshSubscription(subscribe::Store& subs, node::Store& nodes, const shunt::Store* shunt,
                                       const socks::Store* socks, const subscribe::Sub& old,
                                       std::chrono::milliseconds timeout = kSubscriptionFetchTimeout,
                                       const ProxyLocator& proxy = {});

// Fetches and parses the subscription and stores its nodes in one node-store
// write. Nodes stored here stay even when the caller fails later.
Result<SubImport> importSub(const std::string& url, const std::string& name, node::Store& nodes,
                            std::chrono::milliseconds timeout = kSubscriptionFetchTimeout);
// The same for a record's settings: its URL, name, user agent, way of fetching
// (through `proxy` for "proxy" and "auto") and filters; the answer's quota
// becomes the record's userinfo. The returned record has no id and no nodes
// but the new ones.
Result<SubImport> importSub(const subscribe::Sub& want, node::Store& nodes, std::chrono::milliseconds timeout,
                            const ProxyLocator& proxy = {});

// The display name of an unnamed subscription: the URL without "https://" or
// "http://", up to the first "/" (its host and port, for an ordinary URL).
std::string subNameFromURL(std::string_view url);

// GET / POST on the group root, POST /{id}/refresh, PUT /{id} (name, url and
// refresh interval), DELETE /{id}; none
// without the subscription store. Refresh and delete keep the nodes that
// something refers to (the split-routing store, when there is one, included).
Routes subscriptionRoutes(const Deps& deps);

}  // namespace vostrel::api
