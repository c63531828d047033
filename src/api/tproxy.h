// GET and PUT /api/tproxy (the transparent-proxy settings) and
// GET /api/tproxy/status (whether the interception is in place, and why not).
#pragma once

#include "api/routes.h"

namespace vostrel::api {

Routes tproxyRoutes(const Deps& deps);

}  // namespace vostrel::api
