// The split-routing endpoints: rules under /api/shunt/rules, split nodes under
// /api/shunt/nodes. Changes reach the proxy at its next start.
#pragma once

#include "base/error.h"
#include "base/http/http.h"
#include "base/http/router.h"

namespace vostrel::node {
class Store;
}
namespace vostrel::shunt {
class Store;
}

namespace vostrel::api {

// A split-routing store error as a reply with its full text: not found 404,
// remarks taken or invalid 400, still assigned 409, anything else 500.
void writeShuntError(http::Response& res, const Error& err);

// GET "" (all rules, or one group's with ?group=, and the groups), POST "",
// PUT /order, PUT /{id}, DELETE /{id}.
void registerShuntRuleRoutes(http::Router::Group& g, shunt::Store& store);

// GET "", POST "", GET /{id}, PUT /{id}, DELETE /{id}. Exits are checked
// against the node store.
void registerShuntNodeRoutes(http::Router::Group& g, shunt::Store& store, const node::Store& nodes);

}  // namespace vostrel::api
