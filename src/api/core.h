// POST /api/core/install: downloads and installs the Xray core.
#pragma once

#include "api/routes.h"

namespace vostrel::api {

Routes coreRoutes(const Deps& deps);

}  // namespace vostrel::api
