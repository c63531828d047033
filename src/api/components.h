// GET /api/components, POST /api/components/{name}/update and
// POST /api/components/{name}/rollback.
#pragma once

#include "api/routes.h"

namespace vostrel::api {

Routes componentRoutes(const Deps& deps);

}  // namespace vostrel::api
