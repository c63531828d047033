// POST /api/core/install: downloads and installs the Xray core.
#pragma once

#include "base/http/router.h"

namespace vostrel::auth {
class Store;
}
namespace vostrel::xray {
class Manager;
}

namespace vostrel::api {

void registerCoreRoutes(http::Router& r, auth::Store& auth, xray::Manager& xray);

}  // namespace vostrel::api
