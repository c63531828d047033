// The authentication gate and the account endpoints.
#pragma once

#include <optional>

#include "api/routes.h"
#include "auth/auth.h"
#include "base/http/http.h"
#include "base/http/router.h"

namespace vostrel::api {

// Runs `h` only for a request with a valid session (and, for PUT, POST, PATCH
// and DELETE, a matching X-CSRF-Token header); the session is handed on in
// Request::session.
http::Handler requireAuth(auth::Store& store, http::Handler h);
// The same gate as a group middleware.
http::Middleware authMiddleware(auth::Store& store);

// The session that the gate stored in the request, if any.
std::optional<auth::Session> sessionFrom(const http::Request& req);

// POST /api/login (open), POST /api/logout, GET /api/session, POST /api/password,
// and the second factor's POST /api/totp/setup, /api/totp/enable, /api/totp/disable.
Routes authRoutes(const Deps& deps);

}  // namespace vostrel::api
