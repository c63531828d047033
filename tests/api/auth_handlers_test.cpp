#include "api/auth.h"
#include "api/router.h"

#include <filesystem>
#include <regex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/fixture.h"
#include "base/http/router.h"

namespace vostrel::api {
namespace {

using namespace std::chrono_literals;
using authtest::FakeClock;
using authtest::kKnownPassword;
using authtest::TempDir;
using authtest::writeState;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The account routes plus one gated group, as the API router sets them up.
struct Api {
  // The store is opened on this directory and clock, so both are declared before it and destroyed
  // after it. The route handlers capture `this`, so an Api must stay where it was built.
  TempDir dir;
  FakeClock clock;
  std::unique_ptr<auth::Store> store;
  http::Router router;
  std::string seenToken;  // the session the group handler found in the request

  explicit Api(bool mustChange = false, std::string_view lockedUntil = timefmt::kZeroTime) {
    writeState(dir, 0, lockedUntil, mustChange);
    auto s = auth::OpenStore(dir.path(), clock.fn());
    if (!s) std::abort();
    store = std::move(*s);
    mount(router, *store, authRoutes(Deps{.auth = store.get()}));
    auto g = router.group("/api/nodes", authMiddleware(*store));
    for (const char* m : {"GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH", "DELETE"}) {
      g.handle(m, "/", [this](http::Request& req, http::Response& res) {
        auto s = sessionFrom(req);
        seenToken = s ? s->Token : "";
        res.body = "reached";
      });
    }
  }

  http::Response call(std::string method, std::string path, std::string body = "", const Fields& headers = {}) {
    // Fills in what a listener would normally supply. Target and path are the same because these
    // requests carry no query.
    http::Request req;
    req.method = std::move(method);
    req.target = path;
    req.path = std::move(path);
    req.body = std::move(body);
    req.remoteAddr = "127.0.0.1:40000";
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    http::Response res;
    router.serve(req, res);
    return res;
  }
};

// Doubled braces are literal braces in fmt: "x" gives {"error":"x","ok":false} and a newline. The
// message goes in unescaped, so it must hold no quotes or backslashes.
std::string errorBody(std::string_view message) {
  return fmt::format("{{\"error\":\"{}\",\"ok\":false}}\n", message);
}

std::string cookieValue(const http::Response& res) {
  std::string c(res.headers.get("Set-Cookie"));
  // Takes what lies between the first '=' and the first ';'. For "vostrel_session=abc; Path=/"
  // these are at 15 and 19, so 3 characters from 16 on give "abc".
  auto eq = c.find('='), semi = c.find(';');
  return c.substr(eq + 1, semi - eq - 1);
}

TEST(AuthAPI, LoginRepliesAndErrors) {
  Api api(/*mustChange=*/true);
  std::string good = fmt::format(R"({{"username":"admin","password":"{}"}})", kKnownPassword);

  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"not json", 400, errorBody("请求格式错误")},
      {R"({"username":5})", 400, errorBody("请求格式错误")},
      {R"({"username":"admin","password":"wrong"})", 401, errorBody("用户名或密码错误")},
  };
  for (const auto& c : cases) {
    auto res = api.call("POST", "/api/login", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.reply) << c.body;
    // A refused login must not hand out a session cookie.
    EXPECT_FALSE(res.headers.has("Set-Cookie"));
  }

  // Behind a TLS-terminating proxy the cookie is marked Secure.
  auto res = api.call("POST", "/api/login", good, {{"X-Forwarded-Proto", "https"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");
  std::string token = cookieValue(res);
  // Looking the token up in the store proves that the cookie names a live session. It also gives a
  // CSRF value to check the body against that does not come from the body itself.
  auto session = api.store->Validate(token);
  ASSERT_TRUE(session);
  EXPECT_EQ(res.body, fmt::format(R"({{"csrf_token":"{}","must_change":true,"ok":true,"username":"admin"}})"
                                  "\n",
                                  session->CSRF));
  // Expires can be matched exactly because the store takes its time from the same fake clock; the
  // session lasts 24 hours.
  EXPECT_EQ(res.headers.get("Set-Cookie"),
            fmt::format("vostrel_session={}; Path=/; Expires={}; HttpOnly; Secure; SameSite=Lax", token,
                        http::httpDate(std::chrono::duration_cast<std::chrono::seconds>(
                                           (api.clock.now() + 24h).time_since_epoch())
                                           .count())));
}

TEST(AuthAPI, LockedAccountGets429) {
  // The password sent below is the right one, so the 429 can only come from the lock, which has an
  // hour left to run.
  Api api(false, timefmt::rfc3339(timefmt::Clock::now() + 1h, true));
  auto res = api.call("POST", "/api/login",
                      fmt::format(R"({{"username":"admin","password":"{}"}})", kKnownPassword));
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, errorBody("连续失败次数过多，请稍后再试"));
}

TEST(AuthAPI, GateSessionAndLogout) {
  Api api;
  auto login = api.call("POST", "/api/login",
                        fmt::format(R"({{"username":"admin","password":"{}"}})", kKnownPassword));
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.headers.get("Set-Cookie").find("Secure"), std::string::npos);
  std::string token = cookieValue(login);
  std::string csrf = nlohmann::json::parse(login.body)["csrf_token"];
  std::string cookie = "theme=dark; vostrel_session=" + token;

  struct Case {
    std::string method;
    Fields headers;
    int status;
    std::string reply;  // empty: the handler was reached
  } cases[] = {
      {"GET", {}, 401, errorBody("未登录")},
      {"GET", {{"Cookie", "theme=dark"}}, 401, errorBody("未登录")},
      {"GET", {{"Cookie", "vostrel_session=forged"}}, 401, errorBody("会话无效或已过期，请重新登录")},
      {"POST", {{"Cookie", "vostrel_session="}}, 401, errorBody("会话无效或已过期，请重新登录")},
      {"GET", {{"Cookie", cookie}}, 200, ""},
      {"HEAD", {{"Cookie", cookie}}, 200, ""},
      {"OPTIONS", {{"Cookie", cookie}}, 200, ""},
      {"POST", {{"Cookie", cookie}}, 403, errorBody("CSRF 校验失败")},
      {"PUT", {{"Cookie", cookie}}, 403, errorBody("CSRF 校验失败")},
      {"PATCH", {{"Cookie", cookie}}, 403, errorBody("CSRF 校验失败")},
      {"DELETE", {{"Cookie", cookie}}, 403, errorBody("CSRF 校验失败")},
      {"POST", {{"Cookie", cookie}, {"X-CSRF-Token", csrf + "x"}}, 403, errorBody("CSRF 校验失败")},
      {"POST", {{"Cookie", cookie}, {"X-CSRF-Token", token}}, 403, errorBody("CSRF 校验失败")},
      {"POST", {{"Cookie", cookie}, {"X-CSRF-Token", csrf}}, 200, ""},
      {"DELETE", {{"Cookie", cookie}, {"X-CSRF-Token", csrf}}, 200, ""},
  };
  for (const auto& c : cases) {
    api.seenToken.clear();
    auto res = api.call(c.method, "/api/nodes", "", c.headers);
    std::string label = c.method + " " + ::testing::PrintToString(c.headers);
    EXPECT_EQ(res.status, c.status) << label;
    if (c.reply.empty()) {
      EXPECT_EQ(res.body, "reached") << label;
      EXPECT_EQ(api.seenToken, token) << label;
    } else {
      EXPECT_EQ(res.body, c.reply) << label;
      EXPECT_EQ(api.seenToken, "") << label;
    }
  }

  // Session info: expiry as local RFC 3339 with whole seconds.
  EXPECT_EQ(api.call("GET", "/api/session").body, errorBody("未登录"));
  auto info = api.call("GET", "/api/session", "", {{"Cookie", cookie}});
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.body,
            fmt::format(R"({{"csrf_token":"{}","expires_at":"{}","must_change":false,"ok":true,"totp_enabled":false,"username":"admin"}})"
                        "\n",
                        csrf, timefmt::rfc3339(api.clock.now() + 24h)));

  // Logout needs the CSRF header, clears the cookie and ends the session.
  EXPECT_EQ(api.call("POST", "/api/logout", "", {{"Cookie", cookie}}).status, 403);
  auto out = api.call("POST", "/api/logout", "", {{"Cookie", cookie}, {"X-CSRF-Token", csrf}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_EQ(out.headers.get("Set-Cookie"), "vostrel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(api.call("GET", "/api/session", "", {{"Cookie", cookie}}).body,
            errorBody("会话无效或已过期，请重新登录"));
}

TEST(AuthAPI, PasswordChange) {
  Api api(/*mustChange=*/true);
  auto s1 = api.store->Login("admin", kKnownPassword);
  auto s2 = api.store->Login("admin", kKnownPassword);
  ASSERT_TRUE(s1 && s2);
  auto as = [](const auth::Session& s) {
    return Fields{{"Cookie", "vostrel_session=" + s.Token}, {"X-CSRF-Token", s.CSRF}};
  };
  auto change = [&](const Fields& who, std::string current, std::string next) {
    return api.call("POST", "/api/password",
                    nlohmann::json{{"current_password", current}, {"new_password", next}}.dump(), who);
  };
  std::string known(kKnownPassword);

  struct Case {
    std::string current;
    std::string next;
    int status;
    std::string reply;
  } cases[] = {
      {known, "abcdefg", 400, errorBody("新密码长度不得少于 8 位")},
      {"wrong-current", "long-enough", 401, errorBody("用户名或密码错误")},
      {known, std::string(73, 'p'), 500, errorBody("bcrypt: password length exceeds 72 bytes")},
  };
  for (const auto& c : cases) {
    auto res = change(as(*s1), c.current, c.next);
    EXPECT_EQ(res.status, c.status) << c.next;
    EXPECT_EQ(res.body, c.reply) << c.next;
  }
  auto bad = api.call("POST", "/api/password", "{", as(*s1));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, errorBody("请求格式错误"));

  auto ok = change(as(*s1), known, "新的密码很长");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(ok.headers.get("Set-Cookie"), "vostrel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  for (const auto* s : {&*s1, &*s2}) {
    EXPECT_EQ(api.call("GET", "/api/session", "", as(*s)).body, errorBody("会话无效或已过期，请重新登录"));
  }

  auto login = api.call("POST", "/api/login", R"({"username":"admin","password":"新的密码很长"})");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_NE(login.body.find("\"must_change\":false"), std::string::npos);

  // A state file that cannot be written: 500 with the write error's text.
  std::filesystem::create_directory(authtest::statePath(api.dir) + ".tmp");
  auto s3 = api.store->Validate(cookieValue(login));
  ASSERT_TRUE(s3);
  auto failed = change(as(*s3), "新的密码很长", "third-password");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find(authtest::statePath(api.dir) + ".tmp"), std::string::npos) << failed.body;
}

}  // namespace
}  // namespace vostrel::api
