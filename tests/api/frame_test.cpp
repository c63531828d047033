// The API frame and the account endpoints over real HTTP.
#include <gtest/gtest.h>

#include <string>

#include "api/router.h"
#include "base/files.h"
#include "base/http/server.h"
#include "diary/diary.h"
#include "support/apiserver.h"

namespace vostrel::embed {
// Declared here, outside the anonymous namespace, so that it links to the definition in
// vostrel::embed.
const Tree& fixture_console();
}

namespace vostrel::testing {
namespace {

// One server is shared by all tests of this suite, so sessions and diary lines left by one test
// are still there for the next. Tests that change the account use the Account fixture instead.
class Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ApiServer();
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ApiServer* server_;
};
ApiServer* Frame::server_ = nullptr;

TEST_F(Frame, UnknownPathsGatesAndMethods) {
  auto anon = server_->client();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      // Outside every group no gate runs.
      {"GET", "/api/nope", 404, "{\"error\":\"接口不存在\",\"ok\":false}\n"},
      {"POST", "/api/nope/deeper", 404, "{\"error\":\"接口不存在\",\"ok\":false}\n"},
      // Inside a group the gate runs before not-found.
      {"GET", "/api/nodes/x/y", 401, "{\"error\":\"未登录\",\"ok\":false}\n"},
      {"GET", "/api/components/", 401, "{\"error\":\"未登录\",\"ok\":false}\n"},
      {"GET", "/api/system/status", 401, "{\"error\":\"未登录\",\"ok\":false}\n"},
      // A known path with a wrong method: 405, empty body.
      {"DELETE", "/api/system/status", 405, ""},
  };
  // This client has no session. The 405 for DELETE on a gated path therefore shows that the method
  // is checked before the login gate.
  for (const auto& c : cases) {
    auto r = anon->request(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  auto bad = server_->client();
  // A cookie with an unknown session gets a different message from a missing cookie, though both
  // answer 401.
  bad->cookies()["vostrel_session"] = "forged";
  auto r = bad->get("/api/system/status");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json()["error"], "会话无效或已过期，请重新登录");
}

TEST_F(Frame, StatusAndGroupGateWithSession) {
  auto c = server_->login();
  auto r = c->get("/api/system/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"cores\":[\"xray\"],\"ok\":true,\"version\":\"v1.3.1-rc\"}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // Inside a group, past the gate, an unknown path is the JSON not-found.
  r = c->get("/api/components/x/y/z");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["error"], "接口不存在");
  // A state-changing request without the CSRF header is refused; GET needs none.
  c->setHeader("X-CSRF-Token", "");
  r = c->post("/api/logout", "");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json()["error"], "CSRF 校验失败");
  // The length differs from a real token as well, and the answer must still be a plain refusal.
  c->setHeader("X-CSRF-Token", "wrong-token-of-another-length");
  EXPECT_EQ(c->post("/api/logout", "").status, 403);
  // The wrong token is still set, so this shows that GET is not checked for it, and also that the
  // two refused logouts left the session alive.
  EXPECT_EQ(c->get("/api/session").status, 200);
}

TEST_F(Frame, OversizedAndMalformedBodies) {
  auto c = server_->client();
  // Empty, cut off, followed by stray text, or holding a number where a string belongs: all four
  // get the same answer.
  for (const char* body : {"", "{", "[]x", "{\"username\":5}"}) {
    auto r = c->post("/api/login", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json()["error"], "请求格式错误") << body;
  }
  // A 70 MiB body passes the cap: 400 and the connection is closed after the reply.
  TestClient raw(server_->port());
  ASSERT_TRUE(raw.connect());
  // The declared length is 70 << 20 = 73400320 bytes. The request is written by hand so that the
  // body can be sent piece by piece.
  std::string head =
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(70u << 20) + "\r\n\r\n{\"username\":\"";
  ASSERT_TRUE(raw.sendRaw(head));
  std::string chunk(1 << 20, 'a');
  // A failed send ends the loop without failing the test, because the server may stop reading
  // before the whole body is sent. The reply is read either way.
  for (int i = 0; i < 70 && raw.sendRaw(chunk); ++i) {
  }
  auto r = raw.readReply();
  EXPECT_EQ(r.status, 400) << r.error;
  EXPECT_EQ(r.json()["error"], "请求格式错误");
  // The connection must not be reused: unread body bytes would be taken for the start of the next
  // request.
  EXPECT_TRUE(raw.waitClosed());
}

TEST_F(Frame, DiaryRecordsChangesNotReads) {
  auto c = server_->client();
  c->get("/api/nope");
  c->post("/api/login", "not json");
  // Reads the whole diary of the shared server. The login is the newest change, so it must be the
  // last line, while the search below also covers lines from tests that ran earlier.
  auto lines = server_->diary().Read(0);
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  EXPECT_NE(last.find("[操作] POST /api/login → Bad Request ("), std::string::npos) << last;
  for (const auto& l : lines) EXPECT_EQ(l.find("GET /api/nope"), std::string::npos) << l;
}

TEST(FrameConsole, NotBuiltAnswersTheText) {
  // A program built without the console's build output.
  static const embed::Tree empty(nullptr, 0);
  ApiServer server;
  // Set before start(), and by pointer, so the tree has to outlive the server; being static, it
  // does.
  server.deps().console = &empty;
  server.start();
  auto c = server.client();
  for (const char* path : {"/", "/nodes", "/index.html"}) {
    auto r = c->get(path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, "前端尚未构建：请先在 web/ 目录执行 npm install && npm run build") << path;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // Only page-like paths get the "not built" text. A path with a file extension is an ordinary 404
  // even when the tree is empty.
  EXPECT_EQ(c->get("/missing.js").status, 404);
}

TEST(FrameConsole, ServesEmbeddedTreeWithIndexFallback) {
  ApiServer server;
  server.deps().console = &embed::fixture_console();
  server.start();
  auto c = server.client();
  auto index = c->get("/");
  ASSERT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("fixture"), std::string::npos);
  auto route = c->get("/nodes");
  EXPECT_EQ(route.status, 200);
  // "/nodes" is a route inside the console and not a file, so it must return exactly the index
  // page.
  EXPECT_EQ(route.body, index.body);
  auto js = c->get("/assets/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_NE(js.header("Content-Type").find("javascript"), std::string::npos);
  auto missing = c->get("/missing.js");
  EXPECT_EQ(missing.status, 404);
  // The expected text is 18 characters long, so only the start of the body is compared.
  EXPECT_EQ(missing.body.substr(0, 18), "404 page not found");
  EXPECT_EQ(c->get("/../../etc/passwd").status, 200);  // cleaned to /etc/passwd: no extension, index page
  EXPECT_NE(c->get("/../../etc/passwd").body.find("fixture"), std::string::npos);
}

// GoogleTest builds a new fixture object for each test, so each one gets its own server. Lockouts
// and password changes therefore cannot leak into other tests.
class Account : public ::testing::Test {
 protected:
  ApiServer server_;
  void SetUp() override { server_.start(); }
};

TEST_F(Account, LoginSessionCookiesAndLogout) {
  auto c = server_.client();
  // The forwarded scheme is what makes the cookie Secure on this plain HTTP connection. It is sent
  // in capitals to show that case does not matter.
  auto r = c->postJSON("/api/login", {{"username", "admin"}, {"password", ApiServer::kPassword}},
                       {{"X-Forwarded-Proto", "HTTPS"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["username"], "admin");
  EXPECT_EQ(j["must_change"], true);
  std::string csrf = j["csrf_token"];
  EXPECT_EQ(csrf.size(), 43u);
  std::string cookie(r.header("Set-Cookie"));
  EXPECT_EQ(cookie.rfind("vostrel_session=", 0), 0u) << cookie;
  for (const char* attr : {"Path=/", "HttpOnly", "SameSite=Lax", "Secure", "Expires="}) {
    EXPECT_NE(cookie.find(attr), std::string::npos) << attr << " in " << cookie;
  }
  auto s = c->get("/api/session");
  ASSERT_EQ(s.status, 200);
  // The session endpoint hands out the same token as the login did, so a reloaded page can go on
  // sending changes.
  EXPECT_EQ(s.json()["csrf_token"], csrf);
  EXPECT_FALSE(s.json()["expires_at"].get<std::string>().empty());

  c->setHeader("X-CSRF-Token", csrf);
  // Sent without the forwarded scheme, so the clearing cookie must not be marked Secure.
  auto out = c->post("/api/logout", "");
  EXPECT_EQ(out.status, 200);
  std::string clearing(out.header("Set-Cookie"));
  EXPECT_NE(clearing.find("Max-Age=0"), std::string::npos) << clearing;
  EXPECT_EQ(clearing.find("Secure"), std::string::npos) << clearing;
  auto old = server_.client();
  // "vostrel_session=" is 16 characters, so this cuts out the value up to the first ";". Replaying
  // it from a fresh client proves that logout ended the session on the server and did not just
  // clear the browser's cookie.
  old->cookies()["vostrel_session"] = cookie.substr(16, cookie.find(';') - 16);
  EXPECT_EQ(old->get("/api/session").status, 401);
}

// The counterpart of the test above: without the forwarded scheme the cookie must not be Secure,
// or browsers would not send it back over plain HTTP.
TEST_F(Account, PlainLoginCookieIsNotSecure) {
  auto c = server_.client();
  auto r = c->postJSON("/api/login", {{"username", "admin"}, {"password", ApiServer::kPassword}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(std::string(r.header("Set-Cookie")).find("Secure"), std::string::npos);
}

TEST_F(Account, LockOutAfterFiveFailures) {
  auto c = server_.client();
  for (int i = 0; i < 5; ++i) {
    // The third attempt uses another user name and still counts towards the five, so failures are
    // not counted per name. Its message is the same as for a wrong password, which does not reveal
    // whether the name exists.
    auto r = c->postJSON("/api/login", {{"username", i == 2 ? "root" : "admin"}, {"password", "wrong"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json()["error"], "用户名或密码错误");
  }
  // Even the right password is refused once the limit is reached, with 429 instead of 401.
  auto r = c->postJSON("/api/login", {{"username", "admin"}, {"password", ApiServer::kPassword}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json()["error"], "连续失败次数过多，请稍后再试");
}

TEST_F(Account, PasswordChangeEndsEverySession) {
  auto a = server_.login();
  auto b = server_.login();
  auto tooShort = a->postJSON("/api/password", {{"current_password", ApiServer::kPassword}, {"new_password", "1234567"}});
  EXPECT_EQ(tooShort.status, 400);
  EXPECT_EQ(tooShort.json()["error"], "新密码长度不得少于 8 位");
  // A wrong current password must change nothing: the next request still succeeds with the old
  // one.
  auto wrong = a->postJSON("/api/password", {{"current_password", "nope"}, {"new_password", "12345678"}});
  EXPECT_EQ(wrong.status, 401);
  // Four characters, but 12 bytes in UTF-8. It passes the minimum of 8 that refused the 7-byte
  // "1234567", so the length is counted in bytes.
  auto ok = a->postJSON("/api/password", {{"current_password", ApiServer::kPassword}, {"new_password", "新密码好"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(std::string(ok.header("Set-Cookie")).find("Max-Age=0"), std::string::npos);
  // The caller's cookie was cleared by the reply; the other session is gone on the server.
  EXPECT_EQ(a->get("/api/session").status, 401);
  // This client still sends its old cookie, so the "invalid or expired" message shows that the
  // server itself dropped the session.
  auto r = b->get("/api/session");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json()["error"], "会话无效或已过期，请重新登录");
  auto again = server_.client();
  auto login = again->postJSON("/api/login", {{"username", "admin"}, {"password", "新密码好"}});
  ASSERT_EQ(login.status, 200);
  // The flag was true for the initial password and is cleared by the change.
  EXPECT_EQ(login.json()["must_change"], false);
}

}  // namespace
}  // namespace vostrel::testing

namespace vostrel::testing {
namespace {

// Uses a bare router with only the recovery middleware, so the result depends on nothing else in
// the API.
TEST(FrameRecovery, FailingHandlerGets500AndServerKeepsServing) {
  http::Router r;
  r.use(api::recoverMiddleware());
  r.handle("GET", "/boom", [](http::Request&, http::Response& res) {
    res.body = "partial";
    throw std::runtime_error("handler fault");
  });
  r.handle("GET", "/fine", [](http::Request&, http::Response& res) { res.body = "fine"; });
  http::ServerOptions opts;
  // Port 0 lets the system pick a free port. The real one is known only after listen() and is read
  // below from the text after the last ":" of the address.
  opts.listen = "127.0.0.1:0";
  http::Server server(opts, [&r](http::Request& q, http::Response& s) { r.serve(q, s); });
  ASSERT_TRUE(server.listen());
  // serve() blocks until shutdown, so it needs a thread of its own.
  std::thread t([&] { (void)server.serve(); });
  std::string addr = server.address();
  TestClient c(std::stoi(addr.substr(addr.rfind(':') + 1)));
  ::testing::internal::CaptureStderr();
  auto boom = c.get("/boom");
  std::string trace = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(boom.status, 500);
  // What the handler had already put in the body must not reach the client.
  EXPECT_EQ(boom.body, "");
  EXPECT_NE(trace.find("handler fault"), std::string::npos);
  EXPECT_EQ(c.get("/fine").body, "fine");
  // Has to come before join(), which would otherwise wait for a serve() that never returns.
  server.shutdown(std::chrono::seconds(1));
  t.join();
}

}  // namespace
}  // namespace vostrel::testing
