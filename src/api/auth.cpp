#include "api/auth.h"

#include <string>

#include "api/envelope.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/time.h"

namespace vostrel::api {

namespace {

constexpr std::string_view kNotLoggedIn = "未登录";
constexpr std::string_view kSessionGone = "会话无效或已过期，请重新登录";
constexpr std::string_view kCSRFFailed = "CSRF 校验失败";

struct LoginBody {
  std::string username;
  std::string password;
};
VOSTREL_JSON_FIELDS(LoginBody) {
  v.field("username", r.username);
  v.field("password", r.password);
}

struct PasswordBody {
  std::string current_password;
  std::string new_password;
};
VOSTREL_JSON_FIELDS(PasswordBody) {
  v.field("current_password", r.current_password);
  v.field("new_password", r.new_password);
}

bool changesState(std::string_view method) {
  return method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

void gate(auth::Store& store, http::Request& req, http::Response& res, const http::Handler& next) {
  auto cookie = req.cookie(auth::kCookieName);
  if (!cookie) {
    writeError(res, 401, kNotLoggedIn);
    return;
  }
  auto session = store.Validate(*cookie);
  if (!session) {
    writeError(res, 401, kSessionGone);
    return;
  }
  if (changesState(req.method) && !ids::constantTimeEqual(req.headers.get("X-CSRF-Token"), session->CSRF)) {
    writeError(res, 403, kCSRFFailed);
    return;
  }
  req.session = std::move(*session);
  next(req, res);
}

}  // namespace

http::Handler requireAuth(auth::Store& store, http::Handler h) {
  return [&store, h = std::move(h)](http::Request& req, http::Response& res) { gate(store, req, res, h); };
}

http::Middleware authMiddleware(auth::Store& store) {
  return [&store](http::Request& req, http::Response& res, const http::Handler& next) {
    gate(store, req, res, next);
  };
}

std::optional<auth::Session> sessionFrom(const http::Request& req) {
  if (const auto* s = std::any_cast<auth::Session>(&req.session)) return *s;
  return std::nullopt;
}

void handleLogin(auth::Store& store, http::Request& req, http::Response& res) {
  LoginBody body;
  if (!decodeBody(req, res, body)) return;
  auto session = store.Login(body.username, body.password);
  if (!session) {
    int status = Is(session.error(), auth::kLockedOut) ? 429 : 401;
    writeError(res, status, session.error().message());
    return;
  }
  res.headers.add("Set-Cookie", session->Cookie(auth::SecureRequest(req)).str());
  json::Obj o;
  o.set("ok", true)
      .set("username", session->User)
      .set("csrf_token", session->CSRF)
      .set("must_change", store.MustChangePassword());
  writeJSON(res, 200, o);
}

void handleLogout(auth::Store& store, http::Request& req, http::Response& res) {
  if (auto s = sessionFrom(req)) store.Logout(s->Token);
  res.headers.add("Set-Cookie", auth::ClearSessionCookie().str());
  json::Obj o;
  o.set("ok", true);
  writeJSON(res, 200, o);
}

void handleSession(auth::Store& store, http::Request& req, http::Response& res) {
  auto s = sessionFrom(req);
  if (!s) {
    writeError(res, 401, kNotLoggedIn);
    return;
  }
  json::Obj o;
  o.set("ok", true)
      .set("username", s->User)
      .set("csrf_token", s->CSRF)
      .set("expires_at", timefmt::rfc3339(s->ExpiresAt))
      .set("must_change", store.MustChangePassword());
  writeJSON(res, 200, o);
}

void handlePassword(auth::Store& store, http::Request& req, http::Response& res) {
  auto s = sessionFrom(req);
  if (!s) {
    writeError(res, 401, kNotLoggedIn);
    return;
  }
  PasswordBody body;
  if (!decodeBody(req, res, body)) return;
  auto st = store.ChangePassword(s->User, body.current_password, body.new_password);
  if (!st) {
    int status = 500;
    if (Is(st.error(), auth::kBadCredentials)) status = 401;
    if (Is(st.error(), auth::kPasswordTooShort)) status = 400;
    writeError(res, status, st.error().message());
    return;
  }
  res.headers.add("Set-Cookie", auth::ClearSessionCookie().str());
  json::Obj o;
  o.set("ok", true);
  writeJSON(res, 200, o);
}

void registerAuthRoutes(http::Router& r, auth::Store& store) {
  auto bind = [&store](void (*fn)(auth::Store&, http::Request&, http::Response&)) {
    return [&store, fn](http::Request& req, http::Response& res) { fn(store, req, res); };
  };
  r.handle("POST", "/api/login", bind(handleLogin));
  r.handle("POST", "/api/logout", requireAuth(store, bind(handleLogout)));
  r.handle("GET", "/api/session", requireAuth(store, bind(handleSession)));
  r.handle("POST", "/api/password", requireAuth(store, bind(handlePassword)));
}

}  // namespace vostrel::api
