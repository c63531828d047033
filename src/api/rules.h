// The custom routing rule endpoints under /api/rules.
#pragma once

#include "base/http/router.h"

namespace vostrel::routing {
class Store;
}

namespace vostrel::api {

// GET "" (list), POST "" (add), PUT /{id}, DELETE /{id} on the group mounted
// at /api/rules. Changes reach the proxy at its next start.
void registerRuleRoutes(http::Router::Group& g, routing::Store& rules);

}  // namespace vostrel::api
