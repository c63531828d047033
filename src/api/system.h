#pragma once

#include "base/http/http.h"

namespace vostrel::api {

// GET /api/system/status
void handleStatus(http::Request& req, http::Response& res);

}  // namespace vostrel::api
