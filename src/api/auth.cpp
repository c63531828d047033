#include "api/auth.h"

#include <string>

#include "api/envelope.h"
#include "api/router.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/time.h"

namespace vostrel::api {

namespace {

// Replies shown to the user: not logged in, session invalid or expired, CSRF check failed.
constexpr std::string_view kNotLoggedIn = "未登录";
constexpr std::string_view kSessionGone = "会话无效或已过期，请重新登录";
constexpr std::string_view kCSRFFailed = "CSRF 校验失败";

struct LoginBody {
  std::string username;
  std::string password;
  std::string code;  // TOTP or recovery code, when the second factor is on
};
VOSTREL_JSON_FIELDS(LoginBody) {
  v.field("username", r.username);
  v.field("password", r.password);
  v.field("code", r.code);
}

struct TotpBody {
  std::string password;
  std::string code;
};
VOSTREL_JSON_FIELDS(TotpBody) {
  v.field("password", r.password);
  v.field("code", r.code);
}

struct PasswordBody {
  std::string current_password;
  std::string new_password;
};
VOSTREL_JSON_FIELDS(PasswordBody) {
  v.field("current_password", r.current_password);
  v.field("new_password", r.new_password);
}

// Decides which requests need a CSRF token. Any other method, GET included, passes without one, so
// a handler that changes data must not be routed under GET.
bool changesState(std::string_view method) {
  return method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

// Each failed check writes its answer and returns without calling next, so the handler runs only
// after all have passed. The session comes before the token check, as the expected token is stored
// in it.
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
  // Compared in constant time, so that the response time does not tell how much of a guessed token
  // was right.
  if (changesState(req.method) && !ids::constantTimeEqual(req.headers.get("X-CSRF-Token"), session->CSRF)) {
    writeError(res, 403, kCSRFFailed);
    return;
  }
  // Must come before next(), which may read the session. The local copy is moved from here and no
  // longer usable.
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
  // The pointer form of any_cast gives null instead of throwing when the request holds no session,
  // and the caller then gets nullopt.
  if (const auto* s = std::any_cast<auth::Session>(&req.session)) return *s;
  return std::nullopt;
}

namespace {

class Account {
 public:
  explicit Account(auth::Store& store) : store_(store) {}

  void login(http::Request& req, http::Response& res) {
    LoginBody body;
    if (!decodeBody(req, res, body)) return;
    auto session = store_.Login(body.username, body.password, body.code);
    if (!session) {
      if (Is(session.error(), auth::kTotpRequired)) {
        // The console asks for the code on this member and sends the login again.
        writeJSON(res, 401,
                  json::Obj().set("error", session.error().message()).set("ok", false).set("totp_required", true));
        return;
      }
      writeFailure(res, session.error(), 401);
      return;
    }
    res.headers.add("Set-Cookie", session->Cookie(auth::SecureRequest(req)).str());
    writeJSON(res, 200,
              json::Obj()
                  .set("ok", true)
                  .set("username", session->User)
                  .set("csrf_token", session->CSRF)
                  .set("must_change", store_.MustChangePassword()));
  }

  void logout(http::Request& req, http::Response& res) {
    // Without a session there is nothing to end in the store, but the cookie is still cleared and
    // the answer is still 200.
    if (auto s = sessionFrom(req)) store_.Logout(s->Token);
    res.headers.add("Set-Cookie", auth::ClearSessionCookie().str());
    writeJSON(res, 200, json::Obj().set("ok", true));
  }

  void session(http::Request& req, http::Response& res) {
    auto s = loggedIn(req, res);
    if (!s) return;
    writeJSON(res, 200,
              json::Obj()
                  .set("ok", true)
                  .set("username", s->User)
                  .set("csrf_token", s->CSRF)
                  .set("expires_at", timefmt::rfc3339(s->ExpiresAt))
                  .set("must_change", store_.MustChangePassword())
                  .set("totp_enabled", store_.TotpEnabled()));
  }

  void password(http::Request& req, http::Response& res) {
    auto s = loggedIn(req, res);
    if (!s) return;
    PasswordBody body;
    if (!decodeBody(req, res, body)) return;
    if (auto st = store_.ChangePassword(s->User, body.current_password, body.new_password); !st) {
      writeFailure(res, st.error());
      return;
    }
    res.headers.add("Set-Cookie", auth::ClearSessionCookie().str());
    writeJSON(res, 200, json::Obj().set("ok", true));
  }

  void totpSetup(http::Request& req, http::Response& res) {
    auto s = loggedIn(req, res);
    if (!s) return;
    TotpBody body;
    if (!decodeBody(req, res, body)) return;
    auto setup = store_.BeginTotp(s->User, body.password);
    if (!setup) {
      writeTotpFailure(res, setup.error());
      return;
    }
    writeJSON(res, 200, json::Obj().set("ok", true).set("secret", setup->Secret).set("otpauth_url", setup->URL));
  }

  void totpEnable(http::Request& req, http::Response& res) {
    // Only the session that began the enrolment has the secret; no stranger
    // gets to try codes against it.
    if (!loggedIn(req, res)) return;
    TotpBody body;
    if (!decodeBody(req, res, body)) return;
    auto codes = store_.EnableTotp(body.code);
    if (!codes) {
      writeTotpFailure(res, codes.error());
      return;
    }
    writeJSON(res, 200, json::Obj().set("ok", true).set("recovery_codes", *codes));
  }

  void totpDisable(http::Request& req, http::Response& res) {
    auto s = loggedIn(req, res);
    if (!s) return;
    TotpBody body;
    if (!decodeBody(req, res, body)) return;
    if (auto st = store_.DisableTotp(s->User, body.password, body.code); !st) {
      writeTotpFailure(res, st.error());
      return;
    }
    writeJSON(res, 200, json::Obj().set("ok", true));
  }

 private:
  // The request's session, or the 401 answer already written.
  static std::optional<auth::Session> loggedIn(http::Request& req, http::Response& res) {
    auto s = sessionFrom(req);
    if (!s) writeError(res, 401, kNotLoggedIn);
    return s;
  }

  // A wrong password or code is 403 here, not 401: the session is fine, and
  // 401 tells the console that it has to log in again.
  static void writeTotpFailure(http::Response& res, const Error& err) {
    bool refused = Is(err, auth::kBadCredentials) || Is(err, auth::kBadTotpCode);
    writeError(res, refused ? 403 : statusFor(err), err.message());
  }

  auth::Store& store_;
};

}  // namespace

Routes authRoutes(const Deps& deps) {
  return bind(std::make_shared<Account>(*deps.auth), {
                                                         {"POST", "/api/login", &Account::login, /*open=*/true},
                                                         {"POST", "/api/logout", &Account::logout},
                                                         {"GET", "/api/session", &Account::session},
                                                         {"POST", "/api/password", &Account::password},
                                                         {"POST", "/api/totp/setup", &Account::totpSetup},
                                                         {"POST", "/api/totp/enable", &Account::totpEnable},
                                                         {"POST", "/api/totp/disable", &Account::totpDisable},
                                                     });
}

}  // namespace vostrel::api
