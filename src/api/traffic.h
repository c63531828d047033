// GET /api/traffic, GET /api/traffic/connections and POST /api/route/test.
#pragma once

#include "api/routes.h"

namespace vostrel::api {

Routes trafficRoutes(const Deps& deps);

}  // namespace vostrel::api
