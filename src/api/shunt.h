// The split-routing endpoints: rules under /api/shunt/rules, split nodes under
// /api/shunt/nodes. Changes reach the proxy at its next start. Store errors
// answer with their fault: not found 404, remarks taken or invalid 400, still
// assigned 409, anything else 500.
#pragma once

#include "api/routes.h"

namespace vostrel::api {

// GET / (all rules, or one group's with ?group=, and the groups), POST /,
// PUT /order, PUT /{id}, DELETE /{id}; none without the split-routing store.
Routes shuntRuleRoutes(const Deps& deps);

// GET /, POST /, GET /{id}, PUT /{id}, DELETE /{id}; exits are checked against
// the node store.
Routes shuntNodeRoutes(const Deps& deps);

}  // namespace vostrel::api
