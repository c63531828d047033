// The subscription endpoints over real HTTP, fetching from a loopback server.
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/node_routes_server.h"
#include "base/files.h"
#include "support/fake_http_server.h"

namespace vostrel::testing {
namespace {

using json = nlohmann::json;

// A subscription body that the test can change between fetches.
class Feed {
 public:
  // The lock lets a test swap the body while the reply function may be reading it on another
  // thread.
  void set(std::string body) {
    std::lock_guard lk(mu_);
    body_ = std::move(body);
  }
  // The function holds a bare pointer to this Feed, so the Feed must outlive the last request to
  // its path. The body is read when the request arrives, not when the function is made, so a later
  // set() changes the next reply without registering the path again.
  FakeHTTPServer::ReplyFn fn() {
    return [this](const SeenRequest&) {
      std::lock_guard lk(mu_);
      return FakeReply::text(body_);
    };
  }

 private:
  std::mutex mu_;
  std::string body_;
};

std::string link(int n) { return "vless://u-" + std::to_string(n) + "@127.0.1." + std::to_string(n) + ":443#s" + std::to_string(n); }

// The server, the client and the feed server live for the whole suite, so nodes and subscriptions
// left by one test are visible to the next. Tests therefore use paths of their own and compare
// with counts taken beforehand or with the end of the list, not with fixed totals.
class SubscriptionAPI : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("VOSTREL_ALLOW_PRIVATE_FETCH", "1", 1);
    // Started after the variable is set, because the feeds it will fetch are served from a
    // loopback address.
    server_ = new NodeRoutesServer();
    // release() gives up the owning pointer, so TearDownTestSuite has to delete the client.
    client_ = server_->login().release();
    feedServer_ = new FakeHTTPServer();
  }
  static void TearDownTestSuite() {
    // Deleted in the reverse order of creation, so the client goes before the server it is logged
    // in to.
    delete feedServer_;
    delete client_;
    delete server_;
    ::unsetenv("VOSTREL_ALLOW_PRIVATE_FETCH");
  }
  // A failed assertion here skips the test body, so a feed server that could not start is reported
  // as such and not as a row of failed fetches.
  void SetUp() override { ASSERT_EQ(feedServer_->error(), ""); }

  // Compares the body as text, which also catches extra fields and a lost final newline.
  // nlohmann::json sorts its keys, so the expected text has "error" before "ok".
  static void expectError(const Reply& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, json({{"error", message}, {"ok", false}}).dump() + "\n");
  }
  static bool exists(const std::string& id) { return server_->nodes().Get(id).has_value(); }
  // Serves `feed` under `path` and subscribes to it.
  static json subscribe(const std::string& path, Feed& feed, const std::string& name = "") {
    // Registered before the POST, because creating a subscription fetches the feed before the
    // reply is sent.
    feedServer_->on(path, feed.fn());
    auto r = client_->postJSON("/api/subscriptions", {{"name", name}, {"url", feedServer_->url(path)}});
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json();
  }
  // Creates a balancing group with the given node as its one member. That reference is what makes
  // the node count as in use when a subscription is refreshed or deleted.
  static std::string nodeRef(const std::string& member) {
    auto r = client_->postJSON("/api/nodes",
                               {{"name", "group-" + member}, {"protocol", "_balancing"}, {"balancing_nodes", {member}}});
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["node"]["id"];
  }

  static NodeRoutesServer* server_;
  static TestClient* client_;
  static FakeHTTPServer* feedServer_;
};

NodeRoutesServer* SubscriptionAPI::server_ = nullptr;
TestClient* SubscriptionAPI::client_ = nullptr;
FakeHTTPServer* SubscriptionAPI::feedServer_ = nullptr;

TEST_F(SubscriptionAPI, CreateImportsTheNodesAndNamesAnUnnamedOneAfterTheHost) {
  Feed feed;
  // Two links, a notice and a blank line, with CRLF endings. The notice is counted as failed and
  // the blank line is not, hence 2 added and 1 failed. The names checked below also show that no
  // carriage return sticks to a link.
  feed.set(link(1) + "\r\n# provider notice\r\n\r\n" + link(2) + "\r\n");
  json created = subscribe("/sub/first/path?token=1", feed);
  EXPECT_EQ(created["added"], 2);
  EXPECT_EQ(created["failed"], 1);
  EXPECT_EQ(created["ok"], true);
  json sub = created["subscription"];
  EXPECT_EQ(sub["name"], "127.0.0.1:" + std::to_string(feedServer_->port()));
  EXPECT_EQ(sub["url"], feedServer_->url("/sub/first/path?token=1"));
  EXPECT_EQ(sub["id"].get<std::string>().size(), 16u);
  EXPECT_FALSE(sub["updated_at"].get<std::string>().empty());
  // An assertion, because the next lines index into the array. The ids follow the order of the
  // links in the feed.
  ASSERT_EQ(sub["node_ids"].size(), 2u);
  EXPECT_EQ(server_->nodes().Get(sub["node_ids"][0].get<std::string>())->Name, "s1");
  EXPECT_EQ(server_->nodes().Get(sub["node_ids"][1].get<std::string>())->Name, "s2");

  json named = subscribe("/sub/named", feed, "mine");
  EXPECT_EQ(named["subscription"]["name"], "mine");

  auto list = client_->get("/api/subscriptions");
  ASSERT_EQ(list.status, 200);
  json subs = list.json()["subscriptions"];
  ASSERT_GE(subs.size(), 2u);
  // The list is in order of creation, so the two subscriptions made here are the last two,
  // whatever other tests left before them.
  EXPECT_EQ(subs[subs.size() - 2]["id"], sub["id"]);
  EXPECT_EQ(subs.back()["name"], "mine");
  EXPECT_EQ(list.json()["ok"], true);
}

TEST_F(SubscriptionAPI, CreateRefusesBadBodiesAndFeedsWithoutNodes) {
  Feed empty;
  empty.set("# nothing but a notice\nstill-nothing\n");
  feedServer_->on("/sub/empty", empty.fn());
  // Taken before the requests, since other tests may have left nodes and subscriptions in the
  // shared server.
  size_t nodesBefore = server_->nodes().Size();
  size_t subsBefore = server_->subs().List().size();

  struct Case {
    std::string body;
    std::string message;
  };
  // A body without a url gets the same message as one that is not JSON. The path /sub/missing has
  // no reply registered, so the feed server's 404 shows up in the message. Fetch failures give 400
  // here, whereas a refresh answers 502.
  const Case cases[] = {
      {"not json", "请求格式错误（需要 url 字段）"},
      {R"({"name":"no url"})", "请求格式错误（需要 url 字段）"},
      {json{{"url", feedServer_->url("/sub/empty")}}.dump(), "未解析到有效节点"},
      {json{{"url", feedServer_->url("/sub/missing")}}.dump(), "订阅拉取失败: HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Sent with post() and an explicit content type, because "not json" has to go out exactly as
    // written.
    expectError(client_->post("/api/subscriptions", c.body, {{"Content-Type", "application/json"}}), 400, c.message);
  }
  EXPECT_EQ(server_->nodes().Size(), nodesBefore);
  EXPECT_EQ(server_->subs().List().size(), subsBefore);
}

TEST_F(SubscriptionAPI, RefreshReplacesTheNodesButKeepsThoseInUse) {
  Feed feed;
  feed.set(link(3) + "\n" + link(4) + "\n");
  json sub = subscribe("/sub/refresh", feed)["subscription"];
  std::string id = sub["id"];
  std::string used = sub["node_ids"][0], unused = sub["node_ids"][1];
  // From here on the first node is a member of a group, while the second is referenced by nothing
  // but the subscription.
  nodeRef(used);

  // None of the old links is in the new body. It adds three nodes and has one bad line; of the two
  // old nodes, the one in the group is kept and the other is removed.
  feed.set(link(5) + "\n" + link(6) + "\nnot a link\n" + link(7) + "\n");
  auto r = client_->post("/api/subscriptions/" + id + "/refresh", "");
  ASSERT_EQ(r.status, 200) << r.body;
  json body = r.json();
  EXPECT_EQ(body["added"], 3);
  EXPECT_EQ(body["failed"], 1);
  EXPECT_EQ(body["kept_in_use"], 1);
  EXPECT_EQ(body["subscription"]["id"], id);
  json fresh = body["subscription"]["node_ids"];
  // Three and not four: the kept node still exists but no longer belongs to the subscription.
  ASSERT_EQ(fresh.size(), 3u);
  for (const auto& n : fresh) EXPECT_TRUE(exists(n));
  EXPECT_EQ(server_->nodes().Get(fresh[0].get<std::string>())->Name, "s5");
  EXPECT_TRUE(exists(used)) << "referenced by a balancing group";
  EXPECT_FALSE(exists(unused));

  // A feed that yields nothing leaves the record and its nodes alone.
  feed.set("# maintenance\n");
  expectError(client_->post("/api/subscriptions/" + id + "/refresh", ""), 502,
              "拉取订阅失败（旧节点已保留）: 未解析到有效节点");
  // Compares the ids and their order, so a failed refresh that rebuilt the same nodes under new
  // ids would be noticed.
  EXPECT_EQ(server_->subs().Get(id)->NodeIDs, fresh.get<std::vector<std::string>>());
  for (const auto& n : fresh) EXPECT_TRUE(exists(n));

  expectError(client_->post("/api/subscriptions/0000000000000000/refresh", ""), 404, "订阅不存在");
}

TEST_F(SubscriptionAPI, DocumentsImportWithReasonsAndTheRefreshIntervalIsEditable) {
  Feed feed;
  // A YAML document instead of a list of links. The first proxy is imported; the second has an
  // unsupported type, and its failure text gives the position counted from 1, the name and the
  // reason.
  feed.set(
      "mixed-port: 7890\nproxies:\n"
      "  - {name: y1, type: vless, server: 127.0.1.1, port: 443, uuid: u-1, tls: true, servername: s.example}\n"
      "  - {name: y2, type: wireguard, server: 127.0.1.2, port: 51820}\n");
  feedServer_->on("/sub/yaml", feed.fn());
  auto created = client_->postJSON("/api/subscriptions", {{"url", feedServer_->url("/sub/yaml")}, {"refresh_hours", 6}});
  ASSERT_EQ(created.status, 201) << created.body;
  json body = created.json();
  EXPECT_EQ(body["added"], 1);
  EXPECT_EQ(body["failed"], 1);
  EXPECT_EQ(body["failures"], json::array({"第 2 项（y2）: 不支持的类型 wireguard"}));
  EXPECT_EQ(body["subscription"]["refresh_hours"], 6);
  const std::string id = body["subscription"]["id"];
  EXPECT_EQ(server_->nodes().Get(body["subscription"]["node_ids"][0].get<std::string>())->SNI, "s.example");

  // One step outside each end of the range 0 to 720. The reply names the interval and not a failed
  // fetch, so the interval is checked before the address matters.
  for (const json& bad : {json{{"url", "http://x.example/"}, {"refresh_hours", -1}},
                          json{{"url", "http://x.example/"}, {"refresh_hours", 721}}}) {
    expectError(client_->postJSON("/api/subscriptions", bad), 400, "刷新间隔须为 0 到 720 小时");
    expectError(client_->putJSON("/api/subscriptions/" + id, bad), 400, "刷新间隔须为 0 到 720 小时");
  }
  // The string "6" is a malformed body, not a value out of range, so it gets the format message
  // even though the url is there.
  expectError(client_->putJSON("/api/subscriptions/" + id, {{"url", "http://x.example/"}, {"refresh_hours", "6"}}), 400,
              "请求格式错误（需要 url 字段）");
  expectError(client_->putJSON("/api/subscriptions/0000000000000000", {{"url", "http://x.example/"}}), 404, "订阅不存在");

  auto edited = client_->putJSON("/api/subscriptions/" + id, {{"url", feedServer_->url("/sub/yaml")}, {"refresh_hours", 0}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  json sub = edited.json()["subscription"];
  EXPECT_FALSE(sub.contains("refresh_hours"));  // 0 is not written, as in files made before it existed
  // The edit gave no name, so the name falls back to the host and port of the url, as on creation.
  EXPECT_EQ(sub["name"], "127.0.0.1:" + std::to_string(feedServer_->port()));
  EXPECT_EQ(sub["node_ids"], body["subscription"]["node_ids"]);  // nodes stay until the next refresh
  edited = client_->putJSON("/api/subscriptions/" + id, {{"name", "n"}, {"url", feedServer_->url("/sub/yaml")}, {"refresh_hours", 720}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.json()["subscription"]["refresh_hours"], 720);
  EXPECT_EQ(server_->subs().Get(id)->RefreshHours, 720);

  // A refresh keeps the interval.
  auto refreshed = client_->postJSON("/api/subscriptions/" + id + "/refresh", json::object());
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.json()["subscription"]["refresh_hours"], 720);
  EXPECT_EQ(refreshed.json()["failures"].size(), 1u);
}

TEST_F(SubscriptionAPI, DeleteRemovesTheNodesNothingElseUses) {
  Feed feed;
  feed.set(link(8) + "\n" + link(9) + "\n");
  json sub = subscribe("/sub/delete", feed)["subscription"];
  std::string a = sub["node_ids"][0], b = sub["node_ids"][1];
  // Puts the second node in use, so the delete below removes one node of the two.
  nodeRef(b);
  auto r = client_->del("/api/subscriptions/" + sub["id"].get<std::string>());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"removed_nodes":1})" "\n");
  EXPECT_FALSE(exists(a));
  EXPECT_TRUE(exists(b));
  EXPECT_FALSE(server_->subs().Get(sub["id"].get<std::string>()).has_value());

  // Nodes already deleted by hand are simply not counted.
  json other = subscribe("/sub/delete-2", feed)["subscription"];
  for (const auto& n : other["node_ids"]) {
    ASSERT_EQ(client_->del("/api/nodes/" + n.get<std::string>()).status, 200);
  }
  auto r2 = client_->del("/api/subscriptions/" + other["id"].get<std::string>());
  ASSERT_EQ(r2.status, 200) << r2.body;
  EXPECT_EQ(r2.json()["removed_nodes"], 0);

  expectError(client_->del("/api/subscriptions/0000000000000000"), 404, "订阅不存在");

  // A store that cannot write its file keeps the record and answers 500, not 404.
  json kept = subscribe("/sub/delete-3", feed)["subscription"];
  // A directory under the name of the store's temporary file makes opening that file for writing
  // fail. It is removed right after the request, before the checks, so later saves in the shared
  // server work again.
  const std::string blocker = server_->dataDir() + "/subscriptions.json.tmp";
  ASSERT_TRUE(files::mkdirAll(blocker));
  auto r3 = client_->del("/api/subscriptions/" + kept["id"].get<std::string>());
  ::rmdir(blocker.c_str());
  EXPECT_EQ(r3.status, 500) << r3.body;
  EXPECT_THAT(r3.json()["error"].get<std::string>(), ::testing::HasSubstr("subscriptions.json.tmp"));
  EXPECT_TRUE(server_->subs().Get(kept["id"].get<std::string>()).has_value());
}

}  // namespace
}  // namespace vostrel::testing

namespace vostrel::testing {
namespace {

// A feed that records the User-Agent of each fetch and answers with a
// quota header of the test's choosing (none when empty).
class QuotaFeed {
 public:
  void set(std::string body, std::string userinfo) {
    std::lock_guard lk(mu_);
    body_ = std::move(body);
    userinfo_ = std::move(userinfo);
  }
  std::string lastAgent() {
    std::lock_guard lk(mu_);
    return agent_;
  }
  FakeHTTPServer::ReplyFn fn() {
    return [this](const SeenRequest& req) {
      std::lock_guard lk(mu_);
      agent_ = req.header("User-Agent");
      FakeReply r = FakeReply::text(body_);
      if (!userinfo_.empty()) r.headers.emplace_back("Subscription-Userinfo", userinfo_);
      return r;
    };
  }

 private:
  std::mutex mu_;
  std::string body_, userinfo_, agent_;
};

std::string named(int n, const std::string& name) {
  return "vless://u-" + std::to_string(n) + "@127.0.2." + std::to_string(n) + ":443#" + name;
}

TEST_F(SubscriptionAPI, UserAgentFiltersAndQuotaAtEveryRefresh) {
  QuotaFeed feed;
  const std::string body = named(1, "%E9%A6%99%E6%B8%AF%2001") + "\n" +          // 香港 01
                           named(2, "%E9%A6%99%E6%B8%AF%2002") + "\n" +          // 香港 02
                           named(3, "%E6%97%A5%E6%9C%AC%2001") + "\n" +          // 日本 01
                           named(4, "%E5%89%A9%E4%BD%99%E6%B5%81%E9%87%8F") + "\n" +  // 剩余流量
                           named(5, "web") + "\n";
  feed.set(body, "upload=1024; download=2048; total=1073741824; expire=1767225600");
  feedServer_->on("/sub/quota", feed.fn());
  auto r = client_->postJSON("/api/subscriptions", {{"name", "q"},
                                                    {"url", feedServer_->url("/sub/quota")},
                                                    {"user_agent", "clash-verge/v2.0"},
                                                    {"include", "香港|日本"},
                                                    {"exclude", "02$|剩余"},
                                                    {"via", "direct"}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(feed.lastAgent(), "clash-verge/v2.0");
  json created = r.json();
  EXPECT_EQ(created["added"], 2);
  EXPECT_EQ(created["filtered"], 3);
  json sub = created["subscription"];
  const std::string id = sub["id"];
  EXPECT_EQ(sub["userinfo"], (json{{"upload", 1024}, {"download", 2048}, {"total", 1073741824}, {"expire", 1767225600}}));
  EXPECT_FALSE(sub.contains("via")) << "direct is the default, stored as nothing";
  auto names = [&](const json& ids) {
    std::vector<std::string> out;
    for (const auto& n : ids) out.push_back(server_->nodes().Get(n.get<std::string>())->Name.str());
    return out;
  };
  EXPECT_EQ(names(sub["node_ids"]), (std::vector<std::string>{"香港 01", "日本 01"}));

  // The file keeps what was set, and nothing for what was not.
  auto file = files::readFile(server_->dataDir() + "/subscriptions.json");
  ASSERT_TRUE(file);
  EXPECT_THAT(*file, ::testing::HasSubstr(R"("user_agent": "clash-verge/v2.0")"));
  EXPECT_THAT(*file, ::testing::HasSubstr(R"("exclude": "02$|剩余")"));

  // Each refresh applies the filters as they are now, and takes the quota the
  // provider sends: any subset, 0 or a missing member as none, malformed
  // numbers skipped; an answer without the header keeps the last one.
  auto edit = client_->putJSON("/api/subscriptions/" + id,
                               {{"name", "q"}, {"url", feedServer_->url("/sub/quota")}, {"exclude", "剩余"}});
  ASSERT_EQ(edit.status, 200) << edit.body;
  const struct {
    std::string header;
    json want;
  } quotas[] = {
      {"upload=5; download=6", {{"upload", 5}, {"download", 6}, {"total", 0}, {"expire", 0}}},
      {"total=100;expire=0", {{"upload", 0}, {"download", 0}, {"total", 100}, {"expire", 0}}},
      {"upload=1.5e9; download=-3; total=abc; expire=17x; Download=7, TOTAL = 8",
       {{"upload", 0}, {"download", 7}, {"total", 8}, {"expire", 0}}},
      {"", {{"upload", 0}, {"download", 7}, {"total", 8}, {"expire", 0}}},
  };
  for (const auto& q : quotas) {
    SCOPED_TRACE(q.header);
    feed.set(body, q.header);
    auto fr = client_->post("/api/subscriptions/" + id + "/refresh", "");
    ASSERT_EQ(fr.status, 200) << fr.body;
    EXPECT_EQ(fr.json()["added"], 4);
    EXPECT_EQ(fr.json()["filtered"], 1);
    EXPECT_EQ(fr.json()["subscription"]["userinfo"], q.want);
    EXPECT_EQ(feed.lastAgent(), "v2rayN/6.45") << "an empty user agent is the default one";
  }

  // A header that never came leaves the member out.
  QuotaFeed plain;
  plain.set(named(6, "x"), "upload=; nothing=1");
  feedServer_->on("/sub/no-quota", plain.fn());
  auto r2 = client_->postJSON("/api/subscriptions", {{"url", feedServer_->url("/sub/no-quota")}});
  ASSERT_EQ(r2.status, 201) << r2.body;
  EXPECT_FALSE(r2.json()["subscription"].contains("userinfo"));
  EXPECT_FALSE(r2.json().contains("filtered"));
}

TEST_F(SubscriptionAPI, BadFiltersAndWaysOfFetchingAreRefused) {
  Feed feed;
  feed.set(link(8) + "\n");
  json sub = subscribe("/sub/bad-options", feed)["subscription"];
  const std::string id = sub["id"];
  size_t subsBefore = server_->subs().List().size();
  const std::string url = feedServer_->url("/sub/bad-options");
  const struct {
    json body;
    std::string message;
  } cases[] = {
      {{{"url", url}, {"include", "香港("}}, "包含过滤正则无效: missing ): 香港("},
      {{{"url", url}, {"exclude", "[a-"}}, "排除过滤正则无效: missing ]: [a-"},
      {{{"url", url}, {"include", "ok"}, {"exclude", "(?P<x"}}, "排除过滤正则无效: invalid named capture group: (?P<x"},
      {{{"url", url}, {"via", "tunnel"}}, "拉取方式须为 direct、proxy 或 auto"},
      {{{"url", url}, {"user_agent", "a\r\nX-Evil: 1"}}, "User-Agent 无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    expectError(client_->postJSON("/api/subscriptions", c.body), 400, c.message);
    expectError(client_->putJSON("/api/subscriptions/" + id, c.body), 400, c.message);
  }
  EXPECT_EQ(server_->subs().List().size(), subsBefore);
  EXPECT_EQ(server_->subs().Get(id)->Include, "");

  // "proxy" with no proxy running fails the fetch and stores nothing.
  auto r = client_->postJSON("/api/subscriptions", {{"url", url}, {"via", "proxy"}});
  expectError(r, 400, "代理未运行，无法经代理拉取订阅");
  EXPECT_EQ(server_->subs().List().size(), subsBefore);
}

}  // namespace
}  // namespace vostrel::testing
