#include "api/rulefiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "api/hooks.h"
#include "base/files.h"
#include "config/config.h"
#include "diary/diary.h"
#include "support/apiserver.h"
#include "support/fake_http_server.h"

namespace vostrel::api {
namespace {

using nlohmann::json;
using testing::ApiServer;
using testing::FakeHTTPServer;
using testing::FakeReply;
using testing::waitFor;

// Members are destroyed in reverse order: first the client, then the API server, and last the
// source server it downloads from. Keep `source` declared above `api` so that a download still
// running at teardown has its peer.
struct RuleFilesAPI : ::testing::Test {
  FakeHTTPServer source;
  ApiServer api;
  std::unique_ptr<testing::TestClient> c;

  // The sources must be in the config before start() and the login needs a running server, so the
  // order here is fixed. A failed assertion in SetUp makes GoogleTest skip the test body, so no
  // test runs without its source server.
  void SetUp() override {
    ASSERT_TRUE(source.error().empty());
    // Every source on the loopback server, so that no update leaves this machine.
    config::RuleSources& s = api.config().Sources;
    s.GFWList = std::vector<std::string>{source.url("/gfw")};
    s.ChnList = std::vector<std::string>{source.url("/chnlist")};
    s.ChnRoute = std::vector<std::string>{source.url("/chnroute")};
    s.ChnRoute6 = std::vector<std::string>{source.url("/chnroute6")};
    s.GeoIP = source.url("/geoip.dat");
    s.Geosite = source.url("/geosite.dat");
    api.start();
    c = api.login();
  }
  // The hook is set through a free function and belongs to no server, so one left by a test would
  // stay in place for the next. An empty function takes its place here.
  void TearDown() override { SetOnRulesUpdated({}); }

  // Polls the task table until the task is done; its status object.
  json waitDone(const std::string& id) {
    // Declared outside the lambda so that the last polled state survives a timeout and can be
    // printed with the failure.
    json task;
    bool done = waitFor([&] {
      // An id that is not in the table yields null instead of an object, which counts as not done
      // yet and keeps the polling going.
      task = c->get("/api/rule-files/update/status").json()["tasks"][id];
      return task.is_object() && task["status"] == "done";
    });
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(done) << task.dump();
    return task;
  }
  // Starts an update, retrying while the previous task is finishing.
  std::string start(const json& body) {
    testing::Reply r;
    // Only 429 is retried. Any other status ends the wait at once and is then judged by the check
    // for 202, so a real error shows up with its body instead of as a timeout.
    EXPECT_TRUE(waitFor([&] {
      r = c->postJSON("/api/rule-files/update", body);
      return r.status != 429;
    }));
    EXPECT_EQ(r.status, 202) << r.body;
    return r.json().value("task_id", "");
  }
};

TEST_F(RuleFilesAPI, ListReadWrite) {
  auto r = c->get("/api/rule-files");
  ASSERT_EQ(r.status, 200);
  // The list has a fixed order that the next checks index into: position 8 of the 14 is gfwlist,
  // which has 73 lines before any update has run.
  ASSERT_EQ(r.json()["files"].size(), 14u);
  EXPECT_EQ(r.json()["files"][8]["name"], "gfwlist");
  EXPECT_EQ(r.json()["files"][8]["lines"], 73);

  r = c->get("/api/rule-files/direct_ip");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.json()["content"].get<std::string>().starts_with("# 国内公共 DNS 直连\n"));

  // The first line ends in CRLF and the second in LF. Reading the file back gives LF for both, so
  // line endings are normalised on the way in.
  r = c->putJSON("/api/rule-files/direct_ip", {{"content", "1.2.3.4\r\n10.0.0.0/8\n"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json({{"ok", true}, {"hint", "保存成功，重启代理后生效"}}));
  EXPECT_EQ(c->get("/api/rule-files/direct_ip").json()["content"], "1.2.3.4\n10.0.0.0/8\n");

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"PUT", "/api/rule-files/direct_ip", R"({"content":"1.2.3.4\n1.2.3"})", 400,
       "内容校验失败: 第 2 行 \"1.2.3\": 不是合法 IP/CIDR"},
      {"PUT", "/api/rule-files/gfwlist", R"({"content":""})", 400, "不支持的规则文件"},
      {"PUT", "/api/rule-files/direct_ip", "{", 400, "请求格式错误"},
      {"GET", "/api/rule-files/geosite", "", 400, "不支持的规则文件"},
      {"GET", "/api/rule-files/DIRECT_IP", "", 400, "不支持的规则文件"},
      {"GET", "/api/rule-files/chnroute", "", 404, "规则文件不存在"},
      {"POST", "/api/rule-files/geo/chnroute/rollback", "", 400, "不支持的规则文件"},
      {"POST", "/api/rule-files/geo/geoip/rollback", "", 400, "没有可用的备份"},
  };
  for (const auto& k : cases) {
    r = c->request(k.method, k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.path << " " << r.body;
    // The whole reply is compared, so an additional member would fail the case as well.
    EXPECT_EQ(r.json(), json({{"ok", false}, {"error", k.error}})) << k.path;
  }
  // None of the refused writes above touched the file: it still holds the two lines saved before
  // the loop, although the first case had a valid first line.
  EXPECT_EQ(c->get("/api/rule-files/direct_ip").json()["content"], "1.2.3.4\n10.0.0.0/8\n");
}

// Both the live file and its .bak neighbour are put in place by hand, so the rollback is tested
// without a download. Afterwards the live file must hold the backup's text.
TEST_F(RuleFilesAPI, GeoRollbackThroughTheAPI) {
  ASSERT_TRUE(files::atomicWrite(api.dataDir() + "/geo/geoip.dat", "new").has_value());
  ASSERT_TRUE(files::atomicWrite(api.dataDir() + "/geo/geoip.dat.bak", "old").has_value());
  auto r = c->post("/api/rule-files/geo/geoip/rollback", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json({{"ok", true}}));
  EXPECT_EQ(*files::readFile(api.dataDir() + "/geo/geoip.dat"), "old");
}

// Five sources answer at once and the sixth hangs, which holds the task in its running state for
// as long as the test needs. Stopping the source server then ends the last download with an error,
// so one task shows both successes and a failure.
TEST_F(RuleFilesAPI, UpdateTaskRunsInTheBackground) {
  source.on("/gfw", FakeReply::text("blocked.example.test\n"));
  source.on("/chnlist", FakeReply::text("server=/cn.example.test/114.114.114.114\n"));
  source.on("/chnroute", FakeReply::text("1.0.1.0/24\n"));
  source.on("/chnroute6", FakeReply::text("2001:db8::/32\n"));
  source.on("/geoip.dat", FakeReply::text("geoip"));
  // geosite hangs until released, so the task can be seen running.
  source.on("/geosite.dat", [](const testing::SeenRequest&) {
    FakeReply r;
    r.hang = true;
    return r;
  });
  // Atomic because the hook runs as part of the background task while this thread reads the
  // counter.
  std::atomic<int> hookRuns{0};
  SetOnRulesUpdated([&hookRuns] { ++hookRuns; });

  // An empty body asks for everything: the task then lists all six targets, without the geo2rule
  // conversion.
  auto r = c->post("/api/rule-files/update", "");
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string id = r.json()["task_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;

  auto running = c->get("/api/rule-files/update/status").json()["tasks"][id];
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["targets"], json({"gfwlist", "chnlist", "chnroute", "chnroute6", "geoip", "geosite"}));
  EXPECT_EQ(running["geo2rule"], false);
  EXPECT_TRUE(running["started_at"].is_string());

  // Once six requests have arrived, the geosite download is known to be hanging, so the second
  // start below meets a running task and must get 429.
  ASSERT_TRUE(source.waitForRequests(6));
  r = c->postJSON("/api/rule-files/update", {{"targets", {"chnroute"}}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json()["error"], "已有更新任务在进行中");
  EXPECT_EQ(hookRuns.load(), 0);

  source.stop();  // the hanging geosite download breaks off
  json done = waitDone(id);
  ASSERT_EQ(done["results"].size(), 6u);
  EXPECT_TRUE(done["finished_at"].is_string());
  // The target list belongs to the running state only; a finished entry carries the results in its
  // place.
  EXPECT_FALSE(done.contains("targets"));
  // Results come in the order of the targets, so indexes 0 to 4 are the five answered sources and
  // index 5 is geosite.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(done["results"][i]["success"], true) << done["results"][i].dump();
  EXPECT_EQ(done["results"][4]["name"], "geoip");
  EXPECT_EQ(done["results"][5]["success"], false);
  EXPECT_TRUE(done["results"][5]["error"].get<std::string>().starts_with("下载失败: "));
  // Polled, because the hook need not have run by the time the status reads done. It runs once for
  // the whole task, even though one target failed.
  EXPECT_TRUE(waitFor([&] { return hookRuns.load() == 1; }));

  bool recorded = false;
  // The diary line names all six targets but counts only the 5 that succeeded. Only the end of the
  // line is compared, which leaves room for whatever precedes the text.
  for (const auto& line : api.diary().Read(0)) {
    recorded = recorded || line.ends_with("[更新] 规则更新完成：[gfwlist chnlist chnroute chnroute6 geoip geosite]（5 项成功）");
  }
  EXPECT_TRUE(recorded);
  // The source sent a bare address range, yet the saved file begins with a comment, so the update
  // writes a header of its own above the downloaded lines.
  EXPECT_EQ(c->get("/api/rule-files/chnroute").json()["content"].get<std::string>().substr(0, 2), "# ");
}

// An unknown target does not stop the task from being accepted; it becomes a failed result. The
// conversion adds its own entry after the targets, so one target plus geo2rule makes two results.
TEST_F(RuleFilesAPI, Geo2RuleIsOneMoreResult) {
  // No geoview in bin/: the conversion fails and says so.
  std::string id = start({{"targets", {"foo"}}, {"geo2rule", true}});
  json done = waitDone(id);
  ASSERT_EQ(done["results"].size(), 2u);
  EXPECT_EQ(done["results"][0], json({{"name", "foo"}, {"success", false}, {"error", "不支持的更新目标"}}));
  EXPECT_EQ(done["results"][1]["name"], "geo2rule");
  EXPECT_EQ(done["results"][1]["success"], false);
  EXPECT_TRUE(done["results"][1]["error"].get<std::string>().starts_with("geoview 解析 geosite/cn 失败: "));
}

// Fifteen tasks run one after another, each finished before the next begins. The table must then
// hold exactly ten entries, those of ids 5 to 14, so the five oldest were dropped.
TEST_F(RuleFilesAPI, TaskTableKeepsTheLastTen) {
  std::vector<std::string> ids;
  for (int i = 0; i < 15; ++i) {
    ids.push_back(start({{"targets", {"foo"}}}));
    waitDone(ids.back());
  }
  json tasks = c->get("/api/rule-files/update/status").json()["tasks"];
  ASSERT_EQ(tasks.size(), 10u) << tasks.dump();
  for (int i = 5; i < 15; ++i) EXPECT_TRUE(tasks.contains(ids[i])) << i;
}

TEST_F(RuleFilesAPI, RuleSettings) {
  auto r = c->get("/api/rule-settings");
  ASSERT_EQ(r.status, 200);
  for (const char* k : {"sources", "update", "xray_extra", "list_usage", "log_level"}) EXPECT_TRUE(r.json().contains(k)) << k;
  EXPECT_EQ(r.json()["sources"]["geoip_url"], source.url("/geoip.dat"));

  r = c->putJSON("/api/rule-settings", {{"log_level", "WARNING"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["hint"], "保存成功，重启代理后生效");
  EXPECT_EQ(api.config().LogLevel, "warning");

  const json badUpdates[] = {
      {{"update", {{"mode", ""}}}},
      {{"update", {{"mode", "daily"}, {"week_day", -1}}}},
      {{"update", {{"mode", "weekly"}, {"week_day", 7}}}},
      {{"update", {{"mode", "daily"}, {"time", "24:00"}}}},
      {{"update", {{"mode", "daily"}, {"time", "4:3"}}}},
      {{"log_level", "verbose"}},
  };
  const char* messages[] = {"无效的更新模式", "无效的更新星期（0-6，0=周日）", "无效的更新星期（0-6，0=周日）",
                            "无效的更新时间（应为 HH:MM）", "无效的更新时间（应为 HH:MM）", "无效的日志级别"};
  for (size_t i = 0; i < std::size(badUpdates); ++i) {
    r = c->putJSON("/api/rule-settings", badUpdates[i]);
    EXPECT_EQ(r.status, 400) << badUpdates[i].dump();
    EXPECT_EQ(r.json()["error"], messages[i]) << badUpdates[i].dump();
  }
  EXPECT_EQ(c->put("/api/rule-settings", "[").json()["error"], "请求格式错误");

  r = c->putJSON("/api/rule-settings", {{"update", {{"mode", "weekly"}, {"week_day", 1}, {"time", "4:30"}}},
                                        {"xray_extra", {{"sniffing_override_dest", true}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  json saved = json::parse(*files::readFile(api.dataDir() + "/config.json"));
  EXPECT_EQ(saved["log_level"], "warning");
  EXPECT_EQ(saved["rule_update"]["mode"], "weekly");
  EXPECT_EQ(saved["rule_update"]["time"], "4:30");
  EXPECT_TRUE(saved["rule_update"]["flags"].is_null());
  EXPECT_EQ(saved["xray_extra"]["sniffing_override_dest"], true);
  EXPECT_EQ(saved["xray_extra"]["fragment"],
            json({{"enabled", false}, {"packets", "tlshello"}, {"length", "3-5,6-8,10-20"}, {"delay", "10-20"},
                  {"max_split", "3-6"}}));
  EXPECT_EQ(saved["xray_extra"]["noise"], json({{"enabled", false}, {"items", json::array()}}));
  EXPECT_EQ(saved["rule_sources"]["geoip_url"], source.url("/geoip.dat"));

  // Tuning that no core release loads is refused at the door, naming the field.
  r = c->putJSON("/api/rule-settings",
                 {{"xray_extra", {{"fragment", {{"enabled", true}, {"packets", "tlshello"}, {"length", ""}}}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "TLS 分片长度（fragment.length）无效：应为正整数或范围，如 100-200");
  r = c->putJSON("/api/rule-settings",
                 {{"xray_extra",
                   {{"noise", {{"enabled", true}, {"items", {{{"type", "array"}, {"packet", "1,x"}, {"delay", ""}}}}}}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "噪声第 1 项的数据包（noise.items[0].packet）不是有效的 array 内容");
  EXPECT_EQ(json::parse(*files::readFile(api.dataDir() + "/config.json"))["xray_extra"], saved["xray_extra"]);

  // Settings need the session, and changes the CSRF header too.
  auto anon = api.client();
  EXPECT_EQ(anon->get("/api/rule-settings").status, 401);
  c->setHeader("X-CSRF-Token", "");
  EXPECT_EQ(c->putJSON("/api/rule-settings", {{"log_level", "error"}}).status, 403);
}

}  // namespace
}  // namespace vostrel::api
