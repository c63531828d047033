// The node endpoints under /api/nodes: list, create, update, delete (refused
// while something refers to the node), the TCP delay test, share links and
// the import of pasted share links.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/http.h"
#include "base/http/router.h"
#include "node/node.h"

namespace vostrel::shunt {
class Store;
}

namespace vostrel::api {

// The first record that refers to node `id`, as "<kind> <name>", or an empty
// text. Only the references that must not dangle count (pre-proxy, balancing
// member, a split node's default or assigned exit; SOCKS instances once their
// store exists). The stores are read one after another without a common
// lock; a store that is absent is not checked.
std::string nodeInUse(const node::Store& nodes, const shunt::Store* shunt, std::string_view id);

// "节点被 %s 引用，请先解除引用再删除"
std::string inUseMessage(std::string_view ref);

// A node-store error as a reply with its full text: not found 404, missing
// address or incomplete parameters 400, anything else 500.
void writeNodeError(http::Response& res, const Error& err);

// GET / POST on the group root, POST /delay, PUT and DELETE /{id},
// GET /{id}/share, POST /import-links. Deletions check `shunt` when given.
void registerNodeRoutes(http::Router::Group& g, node::Store& nodes, const shunt::Store* shunt = nullptr);

}  // namespace vostrel::api
