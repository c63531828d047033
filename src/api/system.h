// GET /api/system/status.
#pragma once

#include "api/routes.h"

namespace vostrel::api {

Routes systemRoutes(const Deps& deps);

}  // namespace vostrel::api
