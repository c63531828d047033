// The split-routing endpoints through the real router and server, and the
// references that split nodes hold on ordinary nodes.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "node/node.h"
#include "shunt/shunt.h"
#include "support/apiserver.h"
#include "support/fake_http_server.h"

namespace vostrel::testing {
namespace {

using json = nlohmann::json;

// Runs each test against a started server with its own split-routing store and a logged-in client.
// Tests act through HTTP and read the node store directly where they need to know what was kept.
class ShuntAPI : public ::testing::Test {
 protected:
  // The store is opened in the server's data directory and put into the dependencies before start,
  // so the routes have it from the first request. Login comes last because it needs a running
  // server.
  void SetUp() override {
    store_ = shunt::OpenStore(api_.dataDir()).value();
    api_.deps().shunt = store_.get();
    api_.start();
    c_ = api_.login();
  }

  std::string addNode(const std::string& name) {
    auto r = c_->postJSON("/api/nodes", {{"name", name},
                                         {"protocol", "vless"},
                                         {"address", "127.0.0.1"},
                                         {"port", 443},
                                         {"uuid", "a3482e88-686a-4a58-8126-99c9df64b7bf"}});
    // EXPECT is used because the ASSERT macros work only in functions returning void. The reply
    // body in the message shows why the server refused.
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["node"]["id"];
  }
  // The geosite domain provides the condition that a rule must have, since a network alone is
  // refused. An empty group is allowed.
  std::string addRule(const std::string& remarks, const std::string& group) {
    auto r = c_->postJSON("/api/shunt/rules",
                          {{"remarks", remarks}, {"group", group}, {"network", "tcp,udp"}, {"domains", {"geosite:netflix"}}});
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["rule"]["id"];
  }
  // Takes the method as a parameter so that the case tables can mix POST, PUT and DELETE rows, and
  // sets the JSON content type itself.
  Reply send(const char* method, const std::string& path, const json& body) {
    return c_->request(method, path, body.dump(), {{"Content-Type", "application/json"}});
  }
  static void expectError(const Reply& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    // Compares the raw text, including the final newline. The JSON library sorts object keys, so
    // "error" comes before "ok" here and must do so in the reply.
    EXPECT_EQ(r.body, json({{"error", message}, {"ok", false}}).dump() + "\n");
  }

  ApiServer api_;
  // Owned by the fixture; the server dependencies receive only the raw pointer.
  std::unique_ptr<shunt::Store> store_;
  std::unique_ptr<TestClient> c_;
};

TEST_F(ShuntAPI, RulesWithTheirErrorsAndTheReorderRoute) {
  EXPECT_EQ(api_.client()->get("/api/shunt/rules").status, 401);
  std::string a0 = addRule("Netflix", "A");
  std::string a1 = addRule("YouTube", "A");
  std::string b0 = addRule("Steam", "B");
  std::string d0 = addRule("Ads", "");

  for (const char* path : {"/api/shunt/rules", "/api/shunt/rules?group="}) {
    auto all = c_->get(path).json();
    EXPECT_EQ(all["rules"].size(), 4u) << path;
    EXPECT_EQ(all["groups"], json({"A", "B"})) << path;
  }
  auto onlyA = c_->get("/api/shunt/rules?group=a").json();
  ASSERT_EQ(onlyA["rules"].size(), 2u);
  EXPECT_EQ(onlyA["rules"][1]["order"], 1);
  EXPECT_EQ(onlyA["groups"], json({"A", "B"}));

  struct Case {
    const char* method;
    std::string path;
    json body;
    int status;
    std::string error;
  };
  const json tcpOnly = {{"remarks", "x"}, {"network", "tcp"}};
  const Case cases[] = {
      {"POST", "/api/shunt/rules", tcpOnly, 400, "参数无效: 至少需要域名/IP/协议条件之一"},
      {"POST", "/api/shunt/rules", {{"remarks", "x"}, {"domains", {"a.example.test"}}}, 400, "参数无效: network 无效"},
      {"POST", "/api/shunt/rules", {{"remarks", "netflix "}, {"network", "udp"}, {"port", "443"}}, 400, "备注已存在"},
      {"POST", "/api/shunt/rules", {{"remarks", "x"}, {"network", "udp"}, {"port", "80,,443"}}, 400, "参数无效: port 80,,443 无效"},
      {"PUT", "/api/shunt/rules/0000000000000000", {{"remarks", "x"}, {"network", "udp"}, {"port", "1"}}, 404, "不存在"},
      {"PUT", "/api/shunt/rules/" + a0, {{"remarks", "Steam"}, {"network", "udp"}, {"port", "1"}}, 400, "备注已存在"},
      // Never an update of a rule named "order": the reorder checks its ids.
      {"PUT", "/api/shunt/rules/order", {{"group", "A"}, {"ids", {a1}}}, 400, "参数无效: 缺少规则 " + a0},
      {"DELETE", "/api/shunt/rules/0000000000000000", json(), 404, "不存在"},
  };
  for (const auto& k : cases) {
    auto r = k.body.is_null() ? c_->request(k.method, k.path) : send(k.method, k.path, k.body);
    expectError(r, k.status, k.error);
  }
  expectError(c_->request("PUT", "/api/shunt/rules/order", "{", {{"Content-Type", "application/json"}}), 400,
              "请求格式错误");

  auto reordered = send("PUT", "/api/shunt/rules/order", {{"group", "a"}, {"ids", {a1, a0, b0}}});
  ASSERT_EQ(reordered.status, 200) << reordered.body;
  EXPECT_EQ(reordered.body, "{\"ok\":true}\n");
  auto rules = c_->get("/api/shunt/rules").json()["rules"];
  EXPECT_EQ(rules[0]["order"], 1);  // store order stays; the orders change
  EXPECT_EQ(rules[1]["order"], 0);
  EXPECT_EQ(rules[2]["order"], 0);  // group B untouched

  auto updated = send("PUT", "/api/shunt/rules/" + d0,
                      {{"remarks", "Ads"}, {"network", "tcp"}, {"protocol", {"bittorrent"}}, {"id", "other"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json()["rule"]["id"], d0);
  EXPECT_FALSE(updated.json()["rule"].contains("domains"));

  // A rule that a split node assigns, even with an empty exit, stays.
  auto node = send("POST", "/api/shunt/nodes",
                   {{"name", "家里"}, {"group", "A"}, {"assignments", {{a0, {{"node", ""}}}}}});
  ASSERT_EQ(node.status, 201) << node.body;
  expectError(c_->del("/api/shunt/rules/" + a0), 409, "仍被分流节点引用: 分流节点 \"家里\"");
  ASSERT_EQ(c_->del("/api/shunt/rules/" + a1).status, 200);
  EXPECT_EQ(c_->get("/api/shunt/rules?group=A").json()["rules"].size(), 1u);
}

TEST_F(ShuntAPI, SplitNodesWithTheirErrors) {
  std::string exitNode = addNode("exit");
  std::string a0 = addRule("Netflix", "A");
  std::string b0 = addRule("Steam", "B");

  auto added = send("POST", "/api/shunt/nodes",
                    {{"name", "split"},
                     {"group", "a"},
                     {"domain_strategy", ""},
                     {"assignments", {{a0, {{"node", exitNode}, {"fakedns", true}, {"preproxy", "anything"}}}}}});
  // The request names group a while the assigned rule belongs to A, so this also shows that groups
  // match without case here.
  ASSERT_EQ(added.status, 201) << added.body;
  json n = added.json()["node"];
  std::string id = n["id"];
  // Filled in because the request left default_node out. The empty domain_strategy also gets a
  // default, whereas an absent domain_matcher stays out of the reply.
  EXPECT_EQ(n["default_node"], "_direct");
  EXPECT_EQ(n["domain_strategy"], "IPOnDemand");
  EXPECT_FALSE(n.contains("domain_matcher"));
  // The assignment comes back as sent; preproxy is kept even though the text is no node id.
  EXPECT_EQ(n["assignments"][a0], json({{"node", exitNode}, {"fakedns", true}, {"preproxy", "anything"}}));

  auto got = c_->get("/api/shunt/nodes/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json()["node"], n);
  expectError(c_->get("/api/shunt/nodes/0000000000000000"), 404, "不存在");

  const json base = {{"name", "s"}, {"group", "A"}};
  // Lays the changed fields over a valid body, so each such row differs from an acceptable request
  // in one field. The base is copied and stays usable for the next row.
  auto with = [&](json extra) {
    json b = base;
    b.update(extra);
    return b;
  };
  struct Case {
    const char* method;
    std::string path;
    json body;
    int status;
    std::string error;
  };
  // b0 exists but lies in group B, so a split node of group A cannot assign it. An empty array is
  // valid JSON of the wrong shape and counts as a malformed request, not a failed validation.
  const Case cases[] = {
      {"POST", "/api/shunt/nodes", with({{"name", " "}}), 400, "参数无效: 名称不能为空"},
      {"POST", "/api/shunt/nodes", with({{"domain_strategy", "UseIP"}}), 400, "参数无效: domain_strategy 无效"},
      {"POST", "/api/shunt/nodes", with({{"domain_matcher", "mph"}}), 400, "参数无效: domain_matcher 无效"},
      {"POST", "/api/shunt/nodes", with({{"default_node", "0000000000000000"}}), 400,
       "参数无效: default_node 引用的节点不存在"},
      {"POST", "/api/shunt/nodes", with({{"assignments", {{b0, {{"node", "_direct"}}}}}}), 400,
       "参数无效: 分配引用了不属于分组 \"A\" 的规则 " + b0},
      {"POST", "/api/shunt/nodes", with({{"assignments", {{a0, {{"node", "0000000000000000"}}}}}}), 400,
       "参数无效: 规则 " + a0 + " 引用的节点不存在"},
      {"POST", "/api/shunt/nodes", json::array(), 400, "请求格式错误"},
      // Not found comes before validation.
      {"PUT", "/api/shunt/nodes/0000000000000000", with({{"name", ""}}), 404, "不存在"},
      {"DELETE", "/api/shunt/nodes/0000000000000000", json(), 404, "不存在"},
  };
  for (const auto& k : cases) {
    auto r = k.body.is_null() ? c_->request(k.method, k.path) : send(k.method, k.path, k.body);
    expectError(r, k.status, k.error);
  }
  // Still the node added at the start: no refused request stored anything.
  EXPECT_EQ(c_->get("/api/shunt/nodes").json()["nodes"].size(), 1u);

  auto updated = send("PUT", "/api/shunt/nodes/" + id,
                      {{"name", "renamed"}, {"group", "A"}, {"default_node", exitNode}, {"created_at", "x"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  // The created_at sent as "x" is ignored and the stored time stays. The assignments are not sent,
  // and the update empties them instead of keeping the old ones.
  EXPECT_EQ(updated.json()["node"]["created_at"], n["created_at"]);
  EXPECT_EQ(updated.json()["node"]["assignments"], json::object());
  ASSERT_EQ(c_->del("/api/shunt/nodes/" + id).status, 200);
  // With no nodes left the list must be an empty array, not null or a missing key.
  EXPECT_EQ(c_->get("/api/shunt/nodes").json()["nodes"], json::array());
}

// A node that a split node uses as its default or assigned exit cannot be
// deleted, and a subscription refresh keeps it.
TEST_F(ShuntAPI, SplitNodesHoldTheirExits) {
  ::setenv("VOSTREL_ALLOW_PRIVATE_FETCH", "1", 1);
  FakeHTTPServer feed;
  ASSERT_EQ(feed.error(), "");
  feed.on("/sub", FakeReply::text("vless://u-1@127.0.1.1:443#s1\nvless://u-2@127.0.1.2:443#s2\n"));
  auto sub = c_->postJSON("/api/subscriptions", {{"name", "feed"}, {"url", feed.url("/sub")}});
  ASSERT_EQ(sub.status, 201) << sub.body;
  // The reply to the creation already lists the nodes, so the first fetch happens within that
  // request.
  json subNodes = sub.json()["subscription"]["node_ids"];
  ASSERT_EQ(subNodes.size(), 2u);
  // This one gets assigned below. The second node of the feed stays unreferenced and shows what
  // the refresh does without a hold.
  std::string fromSub = subNodes[0];
  std::string rule = addRule("Netflix", "");
  std::string def = addNode("default");

  // Holds one node in each role, default exit and assigned exit. No group is named, which matches
  // the rule added with an empty group.
  auto split = send("POST", "/api/shunt/nodes",
                    {{"name", "home"}, {"default_node", def}, {"assignments", {{rule, {{"node", fromSub}}}}}});
  ASSERT_EQ(split.status, 201) << split.body;
  // The message names the role as well as the split node, so the two refusals differ in text.
  expectError(c_->del("/api/nodes/" + def), 409, "节点被 分流总节点默认出口 home 引用，请先解除引用再删除");
  expectError(c_->del("/api/nodes/" + fromSub), 409, "节点被 分流总节点出口分配 home 引用，请先解除引用再删除");

  // The new feed lists neither earlier node, so both would go on refresh. The assigned one is kept
  // and counted, and the other is removed.
  feed.on("/sub", FakeReply::text("vless://u-3@127.0.1.3:443#s3\n"));
  std::string subID = sub.json()["subscription"]["id"];
  auto refreshed = c_->post("/api/subscriptions/" + subID + "/refresh", "");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.json()["kept_in_use"], 1);
  EXPECT_TRUE(api_.nodes().Get(fromSub).has_value());
  EXPECT_FALSE(api_.nodes().Get(subNodes[1].get<std::string>()).has_value());

  // Once the split node is gone, so is the hold.
  ASSERT_EQ(c_->del("/api/shunt/nodes/" + std::string(split.json()["node"]["id"])).status, 200);
  EXPECT_EQ(c_->del("/api/nodes/" + def).status, 200);
  EXPECT_EQ(c_->del("/api/nodes/" + fromSub).status, 200);
  ::unsetenv("VOSTREL_ALLOW_PRIVATE_FETCH");
}

}  // namespace
}  // namespace vostrel::testing
