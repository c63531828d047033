// GET and POST /api/sysproxy: the desktop's proxy settings.
#pragma once

#include "api/routes.h"

namespace vostrel::api {

Routes sysproxyRoutes(const Deps& deps);

}  // namespace vostrel::api
