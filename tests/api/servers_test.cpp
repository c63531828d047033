// The server instance endpoints through the real router and server, with a
// fake core script standing in for the server binaries.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "config/config.h"
#include "core/serverengine/manager.h"
#include "diary/diary.h"
#include "server/store.h"
#include "support/apiserver.h"
#include "support/cores.h"
#include "support/daemon.h"

namespace vostrel::testing {
namespace {

using nlohmann::json;

class ServersAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = server::OpenStore(api.dataDir());
    ASSERT_TRUE(s.has_value());
    store = std::move(*s);
    manager = std::make_unique<serverengine::Manager>(api.dataDir());
    api.deps().servers = store.get();
    api.deps().serverManager = manager.get();
    api.deps().socksPorts = [this] { return socksPorts; };
    api.config().SocksPort = 1080;
    api.config().HTTPPort = 1081;
    api.start();
    c = api.login();
  }
  void TearDown() override { manager->StopAll(); }

  // `j` with `patch` merged in.
  static json with(json j, const json& patch) {
    // JSON merge patch rules apply: a member in the patch replaces the one in `j`, null removes
    // it, and an array is replaced as a whole. `j` is a copy, so the caller's template stays as it
    // was.
    j.merge_patch(patch);
    return j;
  }
  // A complete and valid record without users. The socks core accepts that, while the xray core
  // refuses it in the cases below.
  static json socks(int port = 2080, bool enabled = true) {
    return {{"name", "s"}, {"enabled", enabled}, {"core", "socks"}, {"protocol", "socks"}, {"port", port}};
  }

  ApiServer api;
  std::unique_ptr<server::Store> store;
  std::unique_ptr<serverengine::Manager> manager;
  std::vector<int32_t> socksPorts = {3080};
  std::unique_ptr<TestClient> c;
};

TEST_F(ServersAPI, BadInputAndMissingRecordsWithTheirStatusCodes) {
  // Two records are needed: an enabled one that gets as far as looking for its binary when
  // started, and a disabled one that is turned away before that.
  auto added = c->postJSON("/api/servers", socks());
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = added.json()["server"]["id"];
  auto disabled = c->postJSON("/api/servers", socks(2081, false));
  ASSERT_EQ(disabled.status, 201);
  const std::string off = disabled.json()["server"]["id"];

  json xray = {{"name", "x"}, {"core", "xray"}, {"protocol", "vless"}, {"port", 8443}};
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  // The order of the checks is visible here. A port sent as text already fails as a malformed
  // request, while port 0 parses and fails validation. For an unknown id, a bad port gives 400 and
  // a good body 404, so validation comes before the lookup. The hysteria2 case carries a user, so
  // that the missing-user rule cannot be what refuses it. Starting the enabled record gives 500,
  // as this test installs no core.
  const Case cases[] = {
      {"POST", "/api/servers", "{not json", 400, "请求格式错误"},
      {"POST", "/api/servers", R"({"port":"8443"})", 400, "请求格式错误"},
      {"POST", "/api/servers", with(socks(), {{"name", "  "}}).dump(), 400, "参数无效: 名称不能为空"},
      {"POST", "/api/servers", xray.dump(), 400, "参数无效: 至少一个用户"},
      {"POST", "/api/servers", socks(0).dump(), 400, "参数无效: 端口无效"},
      {"POST", "/api/servers", with(xray, {{"protocol", "hysteria2"}, {"users", {{{"password", "p"}}}}}).dump(), 400,
       "参数无效: xray 核心不支持 hysteria2 服务端，请改用 hysteria 核心"},
      {"POST", "/api/servers", socks(1081).dump(), 400, "端口 1081 与本地基础设施端口冲突（主引擎 SOCKS/HTTP 或 Socks 实例）"},
      {"POST", "/api/servers", socks(3080).dump(), 400, "端口 3080 与本地基础设施端口冲突（主引擎 SOCKS/HTTP 或 Socks 实例）"},
      {"PUT", "/api/servers/" + id, socks(1080).dump(), 400, "端口 1080 与本地基础设施端口冲突（主引擎 SOCKS/HTTP 或 Socks 实例）"},
      {"PUT", "/api/servers/ffffffffffffffff", socks().dump(), 404, "服务不存在"},
      {"PUT", "/api/servers/ffffffffffffffff", socks(0).dump(), 400, "参数无效: 端口无效"},
      {"DELETE", "/api/servers/ffffffffffffffff", "", 404, "服务不存在"},
      {"POST", "/api/servers/ffffffffffffffff/start", "", 404, "服务不存在"},
      {"POST", "/api/servers/" + off + "/start", "", 400, "服务未启用"},
      {"POST", "/api/servers/" + id + "/start", "", 500, "核心 socks 未安装"},
  };
  for (const auto& k : cases) {
    // The parentheses matter: adding the path to the literal first makes a std::string, to which
    // the plain C string of the method can then be joined.
    SCOPED_TRACE(k.method + (" " + k.path) + " " + k.body);
    auto r = c->request(k.method, k.path, k.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.json(), (json{{"ok", false}, {"error", k.error}}));
  }
  // Still the two records from the top: no refused POST left anything behind.
  EXPECT_EQ(c->get("/api/servers").json()["servers"].size(), 2u);
  EXPECT_FALSE(manager->Status(off));

  // Status and logs answer for any id without consulting the store.
  auto st = c->get("/api/servers/never-created/status");
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.json(), (json{{"ok", true}, {"running", false}}));
  EXPECT_EQ(c->get("/api/servers/never-created/logs").json(), (json{{"ok", true}, {"lines", json::array()}}));
  EXPECT_EQ(c->post("/api/servers/never-created/stop", "").json(), (json{{"ok", true}, {"running", false}}));

  // A session is needed, and the CSRF header for changes.
  EXPECT_EQ(api.client()->get("/api/servers").status, 401);
  c->setHeader("X-CSRF-Token", "");
  EXPECT_EQ(c->postJSON("/api/servers", socks()).status, 403);
}

// Follows one server through start, log, update, stop, restart and delete, using process ids to
// tell whether the process really stayed, ended or was replaced.
TEST_F(ServersAPI, StartStopStatusLogsAndDeleteOfARunningServer) {
  // The binary is named microsocks although the core is called "socks" in the API. Without this
  // file the start would fail with the not-installed error of the test above.
  installFakeServer(api.dataDir(), "microsocks");
  auto added = c->postJSON("/api/servers", with(socks(), {{"users", {{{"username", "u"}, {"password", "p"}}}}}));
  ASSERT_EQ(added.status, 201) << added.body;
  auto rec = added.json()["server"];
  const std::string id = rec["id"];
  EXPECT_EQ(rec["users"][0], (json{{"username", "u"}, {"password", "p"}}));
  EXPECT_FALSE(rec["created_at"].get<std::string>().empty());

  auto started = c->post("/api/servers/" + id + "/start", "");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json(), (json{{"ok", true}, {"running", true}}));
  EXPECT_EQ(c->get("/api/servers/" + id + "/status").json()["running"], true);
  // The script's output reaches the log some time after the start reply, so it is polled. Two
  // lines are needed: the manager's start message and the script's own "ready".
  ASSERT_TRUE(waitFor([&] {
    auto lines = c->get("/api/servers/" + id + "/logs").json()["lines"];
    return lines.size() >= 2 && lines.back().get<std::string>().ends_with("ready");
  }));
  auto lines = c->get("/api/servers/" + id + "/logs").json()["lines"];
  // The message gives the name, then core/protocol and the port, so this record reads "s
  // (socks/socks :2080)". Comparing only the end allows for a prefix on the log line.
  EXPECT_TRUE(lines[0].get<std::string>().ends_with("服务端已启动: s (socks/socks :2080)")) << lines;

  // An update changes only the record; the running server keeps its process.
  const pid_t pid = manager->pid(id);
  // A PUT replaces the user's part of the record: the users given at creation become null because
  // this body has none. The id and creation time are kept, and the "x" sent as id is ignored.
  auto updated = c->putJSON("/api/servers/" + id, with(socks(2090), {{"name", "renamed"}, {"id", "x"}}));
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json()["server"]["id"], id);
  EXPECT_EQ(updated.json()["server"]["created_at"], rec["created_at"]);
  EXPECT_EQ(updated.json()["server"]["users"], nullptr);
  EXPECT_EQ(manager->pid(id), pid);

  EXPECT_EQ(c->post("/api/servers/" + id + "/stop", "").json(), (json{{"ok", true}, {"running", false}}));
  // Checked without polling, so the stop request must not reply until the process is gone.
  EXPECT_FALSE(processExists(pid));
  ASSERT_EQ(c->post("/api/servers/" + id + "/start", "").status, 200);
  const pid_t again = manager->pid(id);
  // A positive pid proves that there is a live process for the delete below to end; without it the
  // next checks would pass trivially.
  ASSERT_GT(again, 0);

  ASSERT_EQ(c->del("/api/servers/" + id).status, 200);
  // Deleting a running server also ends its process, again before the reply is sent.
  EXPECT_FALSE(processExists(again));
  EXPECT_FALSE(manager->Status(id));
  EXPECT_EQ(c->get("/api/servers").json()["servers"], json::array());
  EXPECT_EQ(c->get("/api/servers/" + id + "/status").json()["running"], false);
}

// Where each core really listens, and the warning for a server that anyone
// can use: every address and no account.
TEST_F(ServersAPI, ReplyShowsTheRealListenAddressAndWarnsWhenOpenToEveryone) {
  const json user = {{{"username", "u"}, {"password", "p"}, {"uuid", "id"}}};
  const json ssr = {{"ssr_protocol", "origin"}, {"ssr_obfs", "plain"}};
  struct Case {
    json body;
    std::string actual;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {with(socks(), {{"listen", "0.0.0.0"}}), "0.0.0.0", "端口 2080 监听 0.0.0.0，对所有网络开放且无认证"},
      {with(socks(), {{"listen", ""}}), "0.0.0.0", "端口 2080 监听 0.0.0.0，对所有网络开放且无认证"},
      {with(socks(), {{"listen", "::"}}), "::", "端口 2080 监听 ::，对所有网络开放且无认证"},
      {with(socks(), {{"listen", "127.0.0.1"}}), "127.0.0.1", ""},
      {with(socks(), {{"listen", "0.0.0.0"}, {"users", user}}), "0.0.0.0", ""},
      {with(socks(), {{"core", "singbox"}, {"protocol", "http"}, {"users", user}}), "0.0.0.0", ""},
      {with(socks(), {{"core", "singbox"}, {"protocol", "vmess"}, {"listen", "::1"}, {"users", user}}), "::1", ""},
      {with(socks(), {{"core", "hysteria"}, {"protocol", "hysteria2"}, {"listen", "127.0.0.1"}, {"users", user}}),
       "127.0.0.1", ""},
      // These three bind every address whatever the record says.
      {with(socks(), {{"core", "xray"}, {"protocol", "vless"}, {"listen", "127.0.0.1"}, {"users", user}}), "0.0.0.0",
       ""},
      {with(with(socks(), ssr), {{"core", "ssr"}, {"protocol", "shadowsocks"}, {"listen", "127.0.0.1"}, {"users", user}}),
       "0.0.0.0", ""},
      {with(socks(), {{"core", "ss-rust"}, {"protocol", "shadowsocks"}, {"listen", "127.0.0.1"}, {"users", user}}),
       "0.0.0.0", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body.dump());
    auto added = c->postJSON("/api/servers", k.body);
    ASSERT_EQ(added.status, 201) << added.body;
    const json reply = added.json();
    EXPECT_EQ(reply["server"]["listen"], k.body.value("listen", ""));
    EXPECT_EQ(reply["server"]["listen_actual"], k.actual);
    EXPECT_EQ(reply.value("warning", ""), k.warning);
    const std::string id = reply["server"]["id"];
    // The same on an update, and in the list.
    auto updated = c->putJSON("/api/servers/" + id, k.body);
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(updated.json()["server"]["listen_actual"], k.actual);
    EXPECT_EQ(updated.json().value("warning", ""), k.warning);
    auto list = c->get("/api/servers").json()["servers"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["listen_actual"], k.actual);
    EXPECT_FALSE(list[0].contains("warning"));
    ASSERT_EQ(c->del("/api/servers/" + id).status, 200);
  }
  // The real address is the reply's, not the record's.
  c->postJSON("/api/servers", socks());
  EXPECT_EQ(files::readFile(api.dataDir() + "/servers.json")->find("listen_actual"), std::string::npos);
}

// A server core that exits on its configuration fails the start with its own
// words (and a diary line); one that opens its port after a while is started.
TEST_F(ServersAPI, StartWaitsForTheCoreToListenOrExit) {
  installFakeServer(api.dataDir(), "microsocks");
  diary::SetProcessDiary(&api.diary());
  auto added = c->postJSON("/api/servers", socks(freePort()));
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = added.json()["server"]["id"];

  setFake(api.dataDir(), "microsocks.behaviour", "exit-now");
  auto refused = c->post("/api/servers/" + id + "/start", "");
  EXPECT_EQ(refused.status, 500) << refused.body;
  const std::string error = refused.json().value("error", "");
  EXPECT_TRUE(error.starts_with("核心启动失败: ")) << error;
  EXPECT_NE(error.find("FATAL: bad configuration"), std::string::npos) << error;
  EXPECT_EQ(c->get("/api/servers/" + id + "/status").json()["running"], false);
  const std::string diary = files::readFile(api.diary().path()).value_or("");
  EXPECT_NE(diary.find("服务端实例 " + id + " 核心启动失败: "), std::string::npos) << diary;

  setFake(api.dataDir(), "microsocks.behaviour", "slow");
  auto slow = c->post("/api/servers/" + id + "/start", "");
  EXPECT_EQ(slow.status, 200) << slow.body;
  EXPECT_EQ(slow.json(), (json{{"ok", true}, {"running", true}}));
  EXPECT_EQ(engine::heldBy(manager->pid(id), {.host = "", .port = added.json()["server"]["port"].get<int>()}),
            std::optional<bool>(true));
  diary::SetProcessDiary(nullptr);
}

// A servers.json edited by hand or restored from a backup: the id ".." would
// make the data directory itself the instance directory, and the start would
// write the core's config.json over the settings file. It is refused at the
// start, and the record can still be listed and deleted.
TEST(ServersAPIFile, HandEditedIdIsRefusedAtStart) {
  ApiServer api;
  installFakeServer(api.dataDir(), "xray");
  ASSERT_TRUE(files::atomicWrite(api.dataDir() + "/servers.json",
                                 R"([{"id":"..","name":"evil","enabled":true,"core":"xray","protocol":"vless",)"
                                 R"("listen":"","port":8443,"users":[{"username":"u","password":"p","uuid":"x"}],)"
                                 R"("created_at":""}])",
                                 0600));
  auto s = server::OpenStore(api.dataDir());
  ASSERT_TRUE(s.has_value());
  serverengine::Manager manager(api.dataDir());
  api.deps().servers = s->get();
  api.deps().serverManager = &manager;
  api.start();
  auto c = api.login();
  const auto settings = files::readFile(api.dataDir() + "/config.json");

  auto r = c->post("/api/servers/../start", "");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.json()["error"], "服务 ID 无效: \"..\"");
  EXPECT_FALSE(manager.Status(".."));
  EXPECT_EQ(files::readFile(api.dataDir() + "/config.json").value_or(""), settings.value_or(""));
  EXPECT_FALSE(files::exists(api.dataDir() + "/server"));
  EXPECT_EQ(c->get("/api/servers").json()["servers"][0]["id"], "..");
  EXPECT_EQ(c->del("/api/servers/..").status, 200);
  EXPECT_EQ(c->get("/api/servers").json()["servers"], json::array());
}

}  // namespace
}  // namespace vostrel::testing
