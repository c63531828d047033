// The node endpoints under /api/nodes: list, create, update, delete (refused
// while something refers to the node), the TCP delay test, share links and
// the import of pasted share links.
#pragma once

#include <string>
#include <string_view>

#include "api/routes.h"
#include "base/error.h"
#include "node/node.h"

namespace vostrel::shunt {
class Store;
}
namespace vostrel::socks {
class Store;
}

namespace vostrel::api {

// The first record that refers to node `id`, as "<kind> <name>", or an empty
// text. Only the references that must not dangle count (a SOCKS instance's
// bound node, current exit or backup, pre-proxy, balancing member, a split
// node's default or assigned exit). The stores are read one after another
// without a common lock; a store that is absent is not checked. Subscription
// refresh keeps the nodes this finds (its kept_in_use).
std::string nodeInUse(const node::Store& nodes, const shunt::Store* shunt, const socks::Store* socks,
                      std::string_view id);

// A node that something still refers to (409).
extern const ErrorKind kNodeInUse;
// kNodeInUse with "节点被 %s 引用，请先解除引用再删除" for a reference.
Error inUseError(std::string_view ref);

// GET / POST on the group root, POST /delay, PUT and DELETE /{id},
// GET /{id}/share, POST /import-links. Deletions check the split-routing store
// when there is one.
Routes nodeRoutes(const Deps& deps);

}  // namespace vostrel::api
