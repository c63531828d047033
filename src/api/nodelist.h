// The reply of GET /api/nodes. The whole list is encoded once per version of
// the node store and the one body is shared by every request until the next
// change, so that many readers of thousands of nodes cost one copy. A request
// that narrows the list (search, protocol, subscription, a page) gets a body
// of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "node/node.h"

namespace vostrel::http {
struct Request;
}
namespace vostrel::subscribe {
class Store;
}

namespace vostrel::api {

extern const ErrorKind kBadPage;  // "无效的分页参数"

// What a request asks of the list.
struct NodeQuery {
  std::string q;         // searched in names and addresses, A-Z folded to a-z; empty: any
  std::string protocol;  // exact; empty: any
  // A subscription's id: its nodes; present but empty: the nodes of no subscription.
  std::optional<std::string> subscription;
  size_t offset = 0;
  std::optional<size_t> limit;
};

// The query of a request; nullopt when it names none of q, protocol,
// subscription, offset and limit (the whole list). A bad offset or limit
// (anything but a decimal number) is kBadPage.
Result<std::optional<NodeQuery>> parseNodeQuery(const http::Request& req);

// The nodes the query keeps, in stored order, and how many matched before
// offset and limit were applied.
struct NodePage {
  std::vector<node::Store::Ptr> nodes;
  size_t total = 0;
};
NodePage selectNodes(const std::vector<node::Store::Ptr>& all, const NodeQuery& q, const subscribe::Store* subs);

// {"nodes":[…],"ok":true,"total":N} and a final newline.
std::string encodeNodePage(const NodePage& page);

// The unfiltered reply, {"nodes":[…],"ok":true} and a final newline, kept
// with the store version it was built from. Concurrent callers after a change
// wait for the one build (the lock order is this cache, then the store).
class NodeListBody {
 public:
  std::shared_ptr<const std::string> get(const node::Store& nodes);

 private:
  Mutex mu_;
  uint64_t version_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const std::string> body_ GUARDED_BY(mu_);
};

}  // namespace vostrel::api
