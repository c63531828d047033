// The custom routing rule endpoints under /api/rules.
#pragma once

#include "api/routes.h"

namespace vostrel::api {

// GET "" (list), POST "" (add), PUT /{id}, DELETE /{id} on the group mounted
// at /api/rules; none without the routing-rule store. Changes reach the proxy
// at its next start.
Routes ruleRoutes(const Deps& deps);

}  // namespace vostrel::api
