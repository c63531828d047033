// The custom routing rule endpoints through the real router and server.
#include <gtest/gtest.h>

#include "routing/rules.h"
#include "support/apiserver.h"

namespace vostrel::testing {
namespace {

// Walks two rules through their life: both are added, one is replaced and the other deleted. The
// requests in between must be refused with the right status and text.
TEST(RulesAPI, CrudWithStatusCodes) {
  ApiServer api;
  auto store = routing::OpenStore(api.dataDir());
  ASSERT_TRUE(store.has_value());
  // The server gets a plain pointer while `store` keeps the ownership, and it must be set before
  // start().
  api.deps().routing = store->get();
  api.start();
  auto c = api.login();

  EXPECT_EQ(api.client()->get("/api/rules").status, 401);
  auto empty = c->get("/api/rules");
  ASSERT_EQ(empty.status, 200);
  // Without rules the reply holds an empty array and not null, so a caller can loop over it
  // unconditionally.
  EXPECT_EQ(empty.json()["rules"], nlohmann::json::array());

  nlohmann::json body = {{"kind", "domain"}, {"action", "proxy"}, {"entries", {"a.example.test"}}, {"comment", "c"}};
  auto added = c->postJSON("/api/rules", body);
  ASSERT_EQ(added.status, 201) << added.body;
  std::string id = added.json()["rule"]["id"];
  auto second = c->postJSON("/api/rules", {{"kind", "ip"}, {"action", "block"}, {"entries", {"10.0.0.0/8"}}});
  ASSERT_EQ(second.status, 201);

  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* error;
  };
  // The two PUT cases on a missing id show the order of the checks. The valid body gets 404, but
  // the unknown action gets 400, so the body is validated before the rule is looked up.
  const Case cases[] = {
      {"POST", "/api/rules", R"({"kind":"domain","action":"proxy","entries":["localhost"]})", 400, "规则参数无效"},
      {"POST", "/api/rules", "{not json", 400, "请求格式错误"},
      {"PUT", "/api/rules/missing", R"({"kind":"ip","action":"block","entries":["1.1.1.1"]})", 404, "规则不存在"},
      {"PUT", "/api/rules/missing", R"({"kind":"ip","action":"nowhere","entries":["1.1.1.1"]})", 400, "规则参数无效"},
      {"DELETE", "/api/rules/missing", "", 404, "规则不存在"},
  };
  for (const auto& k : cases) {
    auto r = c->request(k.method, k.path, k.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << " " << r.body;
    EXPECT_EQ(r.json()["error"], k.error) << r.body;
  }

  // A PUT replaces the rule as a whole. The id in the path wins over the "x" in the body, and the
  // comment "c" given at creation is gone because this body has none.
  auto updated = c->request("PUT", "/api/rules/" + id,
                            R"({"kind":"ip","action":"direct","entries":["192.0.2.0/24"],"id":"x"})",
                            {{"Content-Type", "application/json"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json()["rule"]["id"], id);
  EXPECT_EQ(updated.json()["rule"].contains("comment"), false);

  ASSERT_EQ(c->request("DELETE", "/api/rules/" + std::string(second.json()["rule"]["id"])).status, 200);
  // One rule is left, and its action "direct" shows that it is the updated first one and not the
  // deleted second.
  auto list = c->get("/api/rules").json()["rules"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["action"], "direct");
}

}  // namespace
}  // namespace vostrel::testing
