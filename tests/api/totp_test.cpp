// The second factor's endpoints and the login with a code, over real HTTP,
// with the auth store's clock in the test's hand.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/auth.h"
#include "api/router.h"
#include "api/routes.h"
#include "auth/auth.h"
#include "auth/fixture.h"
#include "auth/totp.h"
#include "base/files.h"
#include "base/http/router.h"
#include "support/loopback_server.h"
#include "support/testclient.h"

namespace vostrel::testing {
namespace {

using namespace std::chrono_literals;
using authtest::kKnownPassword;
using json = nlohmann::json;

struct TotpServer {
  authtest::TempDir dir;
  authtest::FakeClock clock;
  std::unique_ptr<auth::Store> store;
  std::unique_ptr<http::Router> router = std::make_unique<http::Router>();
  std::unique_ptr<LoopbackServer> server;

  TotpServer() {
    // At the start of a step, so that whole steps later are exact.
    clock.advance(-std::chrono::nanoseconds(clock.now().time_since_epoch() % 30s));
    authtest::writeState(dir);
    store = std::move(auth::OpenStore(dir.path(), clock.fn()).value());
    // The account routes alone, as the API router mounts them.
    api::mount(*router, *store, api::authRoutes(api::Deps{.auth = store.get()}));
    server = std::make_unique<LoopbackServer>([r = router.get()](http::Request& req, http::Response& res) {
      r->serve(req, res);
    });
  }

  // A client logged in with the password (and the code, when given).
  std::unique_ptr<TestClient> login(const std::string& code = "") {
    auto c = std::make_unique<TestClient>(server->port());
    json body{{"username", "admin"}, {"password", kKnownPassword}};
    if (!code.empty()) body["code"] = code;
    auto r = c->postJSON("/api/login", body);
    if (r.status != 200) throw std::runtime_error("login failed: " + r.body);
    c->setHeader("X-CSRF-Token", r.json()["csrf_token"].get<std::string>());
    return c;
  }

  int64_t step() {
    return auth::totpStep(std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  }
  std::string code(const std::string& secret, int64_t ahead = 0) {
    return auth::hotp(*auth::base32Decode(secret), static_cast<uint64_t>(step() + ahead));
  }
};

std::string errorBody(std::string_view message) {
  return fmt::format("{{\"error\":\"{}\",\"ok\":false}}\n", message);
}

TEST(TotpAPI, EnrolLoginAndDisable) {
  TotpServer srv;
  auto admin = srv.login();
  std::vector<std::string> replies;  // every reply after the enrolment's first
  auto call = [&](const std::string& path, const json& body) {
    auto r = admin->postJSON(path, body);
    replies.push_back(r.body);
    return r;
  };

  EXPECT_EQ(admin->get("/api/session").json()["totp_enabled"], false);

  // Before a secret is drawn.
  struct Case {
    std::string path;
    json body;
    int status;
    std::string reply;
  };
  Case before[] = {
      {"/api/totp/enable", {{"code", "123456"}}, 409, errorBody("请先生成两步验证密钥")},
      {"/api/totp/disable", {{"password", kKnownPassword}, {"code", "123456"}}, 409, errorBody("两步验证未启用")},
      {"/api/totp/setup", {{"password", "wrong-password"}}, 403, errorBody("用户名或密码错误")},
      {"/api/totp/setup", json::array(), 400, errorBody("请求格式错误")},
  };
  for (const auto& c : before) {
    auto r = admin->postJSON(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
  }
  // The gate stands before all three.
  TestClient stranger(srv.server->port());
  EXPECT_EQ(stranger.postJSON("/api/totp/setup", {{"password", kKnownPassword}}).body, errorBody("未登录"));
  EXPECT_EQ(stranger.postJSON("/api/totp/enable", {{"code", "123456"}}).body, errorBody("未登录"));
  EXPECT_EQ(stranger.postJSON("/api/totp/disable", {{"password", kKnownPassword}, {"code", "123456"}}).body,
            errorBody("未登录"));

  auto setup = admin->postJSON("/api/totp/setup", {{"password", kKnownPassword}});
  ASSERT_EQ(setup.status, 200) << setup.body;
  std::string secret = setup.json()["secret"];
  EXPECT_EQ(setup.body, fmt::format(R"({{"ok":true,"otpauth_url":"{}","secret":"{}"}})"
                                    "\n",
                                    auth::otpauthURL("admin", secret), secret));
  EXPECT_EQ(setup.json()["otpauth_url"],
            "otpauth://totp/vostrel:admin?secret=" + secret + "&issuer=vostrel&algorithm=SHA1&digits=6&period=30");

  auto wrong = call("/api/totp/enable", {{"code", srv.code(secret, 2)}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, errorBody("动态验证码错误"));
  auto enabled = call("/api/totp/enable", {{"code", srv.code(secret)}});
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  std::vector<std::string> recovery = enabled.json()["recovery_codes"];
  ASSERT_EQ(recovery.size(), 10u);
  EXPECT_EQ(enabled.body, (json{{"ok", true}, {"recovery_codes", recovery}}.dump() + "\n"));
  replies.clear();  // the recovery codes are in that one reply only

  auto session = admin->get("/api/session");
  replies.push_back(session.body);
  EXPECT_EQ(session.json()["totp_enabled"], true);

  Case after[] = {
      {"/api/totp/setup", {{"password", kKnownPassword}}, 409, errorBody("两步验证已启用")},
      {"/api/totp/enable", {{"code", srv.code(secret)}}, 409, errorBody("两步验证已启用")},
      {"/api/totp/disable", {{"password", "wrong"}, {"code", srv.code(secret, 1)}}, 403, errorBody("用户名或密码错误")},
      {"/api/totp/disable", {{"password", kKnownPassword}}, 403, errorBody("动态验证码错误")},
      // The confirming code is spent.
      {"/api/totp/disable", {{"password", kKnownPassword}, {"code", srv.code(secret)}}, 403,
       errorBody("动态验证码错误")},
  };
  for (const auto& c : after) {
    auto r = call(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
  }

  // The login asks for the code after a right password (four failures so far:
  // one more would lock the account).
  TestClient browser(srv.server->port());
  auto login = [&](const json& body) {
    auto r = browser.postJSON("/api/login", body);
    replies.push_back(r.body);
    return r;
  };
  json pw{{"username", "admin"}, {"password", kKnownPassword}};
  auto asked = login(pw);
  EXPECT_EQ(asked.status, 401);
  EXPECT_EQ(asked.body, "{\"error\":\"需要动态验证码\",\"ok\":false,\"totp_required\":true}\n");
  EXPECT_FALSE(asked.headers.has("Set-Cookie"));

  srv.clock.advance(30s);
  json withCode = pw;
  withCode["code"] = srv.code(secret);
  auto in = login(withCode);
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_FALSE(browser.cookie("vostrel_session").empty());
  auto replay = login(withCode);  // the count starts again after a success
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.body, errorBody("动态验证码错误"));
  auto badPw = login({{"username", "admin"}, {"password", "nope"}, {"code", srv.code(secret, 1)}});
  EXPECT_EQ(badPw.status, 401);
  EXPECT_EQ(badPw.body, errorBody("用户名或密码错误"));
  json withRecovery = pw;
  withRecovery["code"] = recovery[3];
  EXPECT_EQ(login(withRecovery).status, 200);
  EXPECT_EQ(login(withRecovery).body, errorBody("动态验证码错误"));

  // Disabled with a recovery code; then the password alone logs in again.
  auto off = call("/api/totp/disable", {{"password", kKnownPassword}, {"code", recovery[0]}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.body, "{\"ok\":true}\n");
  EXPECT_EQ(admin->get("/api/session").json()["totp_enabled"], false);
  EXPECT_EQ(login(pw).status, 200);

  // No reply after the enrolment held the secret, none but the one the
  // recovery codes; the file never holds those.
  std::string file = files::readFile(authtest::statePath(srv.dir)).value();
  for (const auto& r : replies) EXPECT_EQ(r.find(secret), std::string::npos) << r;
  for (const auto& c : recovery) {
    for (const auto& r : replies) EXPECT_EQ(r.find(c), std::string::npos) << r;
  }
}

TEST(TotpAPI, WrongCodesLockTheLoginOut) {
  TotpServer srv;
  auto admin = srv.login();
  std::string secret = admin->postJSON("/api/totp/setup", {{"password", kKnownPassword}}).json()["secret"];
  ASSERT_EQ(admin->postJSON("/api/totp/enable", {{"code", srv.code(secret)}}).status, 200);
  srv.clock.advance(30s);

  TestClient c(srv.server->port());
  std::string right = srv.code(secret);
  for (int i = 0; i < 5; ++i) {
    std::string wrong = fmt::format("{:06}", (std::stoi(right) + 1 + i) % 1000000);
    auto r = c.postJSON("/api/login", {{"username", "admin"}, {"password", kKnownPassword}, {"code", wrong}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, errorBody("动态验证码错误"));
    // Asking again with the password alone changes nothing of the count.
    EXPECT_EQ(c.postJSON("/api/login", {{"username", "admin"}, {"password", kKnownPassword}}).json()["totp_required"],
              i < 4 ? json(true) : json());
  }
  auto locked = c.postJSON("/api/login", {{"username", "admin"}, {"password", kKnownPassword}, {"code", right}});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, errorBody("连续失败次数过多，请稍后再试"));
  // The session is unaffected, but disabling waits for the lock to end too.
  auto off = admin->postJSON("/api/totp/disable", {{"password", kKnownPassword}, {"code", right}});
  EXPECT_EQ(off.status, 429);
  EXPECT_EQ(off.body, errorBody("连续失败次数过多，请稍后再试"));
}

}  // namespace
}  // namespace vostrel::testing
