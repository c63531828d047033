// The authentication gate and the four account endpoints.
#pragma once

#include <optional>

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

void handleLogin(auth::Store& store, http::Request& req, http::Response& res);
void handleLogout(auth::Store& store, http::Request& req, http::Response& res);
void handleSession(auth::Store& store, http::Request& req, http::Response& res);
void handlePassword(auth::Store& store, http::Request& req, http::Response& res);

// POST /api/login (no gate), POST /api/logout, GET /api/session, POST /api/password.
void registerAuthRoutes(http::Router& r, auth::Store& store);

}  // namespace vostrel::api
