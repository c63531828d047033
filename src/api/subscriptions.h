// The subscription endpoints under /api/subscriptions: list, create (fetch and
// import at once), refresh (fetch again and replace the subscription's nodes)
// and delete (with the nodes nothing else uses).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "api/routes.h"
#include "base/error.h"
#include "node/node.h"
#include "subscribe/subscription.h"

namespace vostrel::api {

// A subscription that yielded no usable node: "未解析到有效节点".
extern const ErrorKind kNoValidNode;

inline constexpr std::chrono::seconds kSubscriptionFetchTimeout{30};

struct SubImport {
  subscribe::Sub sub;  // without id: the caller adds or updates it
  int added = 0;
  int failed = 0;
};

// Fetches and parses the subscription and stores its nodes in one node-store
// write. Nodes stored here stay even when the caller fails later.
Result<SubImport> importSub(const std::string& url, const std::string& name, node::Store& nodes,
                            std::chrono::milliseconds timeout = kSubscriptionFetchTimeout);

// The display name of an unnamed subscription: the URL without "https://" or
// "http://", up to the first "/" (its host and port, for an ordinary URL).
std::string subNameFromURL(std::string_view url);

// GET / POST on the group root, POST /{id}/refresh, DELETE /{id}; none
// without the subscription store. Refresh and delete keep the nodes that
// something refers to (the split-routing store, when there is one, included).
Routes subscriptionRoutes(const Deps& deps);

}  // namespace vostrel::api
