// GET /api/components and POST /api/components/{name}/update.
#pragma once

#include "api/routes.h"

namespace vostrel::api {

Routes componentRoutes(const Deps& deps);

}  // namespace vostrel::api
