#include "base/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vostrel::http {
namespace {

// A handler that answers with its name and the route parameters it saw.
Handler named(std::string name) {
  return [name](Request& req, Response& res) {
    res.body = name;
    for (const auto& [k, v] : req.params) res.body += " " + k + "=" + v;
  };
}

Response call(const Router& r, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  Response res;
  r.serve(req, res);
  return res;
}

// A gate that records that it ran and lets the request through unless the
// request carries the header "Deny".
Middleware recordingGate(std::vector<std::string>& log, std::string name) {
  return [&log, name](Request& req, Response& res, const Handler& next) {
    log.push_back(name + " " + req.path);
    if (req.headers.has("Deny")) {
      res.status = 401;
      res.body = "denied";
      return;
    }
    next(req, res);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r.setNotFound([](Request&, Response& res) {
      res.status = 404;
      res.body = "not found";
    });
    r.handle("GET", "/api/session", named("session"));
    r.handle("POST", "/api/login", named("login"));
    auto nodes = r.group("/api/nodes", recordingGate(gateLog, "nodes"));
    nodes.handle("GET", "/", named("list"));
    nodes.handle("POST", "", named("create"));
    nodes.handle("POST", "/delay", named("delay"));
    nodes.handle("PUT", "/{id}", named("update"));
    nodes.handle("DELETE", "/{id}", named("delete"));
    nodes.handle("GET", "/{id}/share", named("share"));
    auto shunt = r.group("/api/shunt/rules", recordingGate(gateLog, "shunt"));
    shunt.handle("PUT", "/order", named("order"));
    shunt.handle("PUT", "/{id}", named("update-rule"));
    shunt.handle("DELETE", "/{id}", named("delete-rule"));
    auto files = r.group("/api/rule-files", nullptr);
    files.handle("GET", "/{name}", named("read-file"));
    files.handle("GET", "/update/status", named("update-status"));
    files.handle("POST", "/update", named("update-start"));
  }

  Router r;
  std::vector<std::string> gateLog;
};

TEST_F(RouterTest, MatchesRoutesAndFillsParameters) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/session", 200, "session"},
      {"POST", "/api/login", 200, "login"},
      // The group root with and without the trailing slash.
      {"GET", "/api/nodes", 200, "list"},
      {"GET", "/api/nodes/", 200, "list"},
      {"POST", "/api/nodes", 200, "create"},
      {"POST", "/api/nodes/", 200, "create"},
      {"PUT", "/api/nodes/abc123", 200, "update id=abc123"},
      {"GET", "/api/nodes/abc123/share", 200, "share id=abc123"},
      // A fixed segment wins over a parameter at the same place…
      {"POST", "/api/nodes/delay", 200, "delay"},
      {"PUT", "/api/shunt/rules/order", 200, "order"},
      {"GET", "/api/rule-files/update/status", 200, "update-status"},
      // …but where the fixed route lacks the method, the parameter route serves it.
      {"PUT", "/api/nodes/delay", 200, "update id=delay"},
      {"DELETE", "/api/shunt/rules/order", 200, "delete-rule id=order"},
      {"GET", "/api/rule-files/update", 200, "read-file name=update"},
      // HEAD is served by the GET route.
      {"HEAD", "/api/session", 200, "session"},
  };
  for (const Case& c : cases) {
    Response res = call(r, c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, WrongMethodIs405AndUnknownPathIsNotFound) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"DELETE", "/api/session", 405, ""},
      {"GET", "/api/login", 405, ""},
      {"DELETE", "/api/nodes", 405, ""},
      {"POST", "/api/nodes/x/share", 405, ""},
      {"GET", "/api/rule-files/update/status/x", 404, "not found"},
      {"GET", "/api/session/", 404, "not found"},  // only group roots take the slash
      {"GET", "/api/nodes//share", 404, "not found"},  // a parameter never matches an empty segment
      {"GET", "/api/unknown", 404, "not found"},
      {"GET", "/", 404, "not found"},
      {"GET", "/nodes", 404, "not found"},
  };
  for (const Case& c : cases) {
    Response res = call(r, c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, GroupGateRunsFirstEvenForUnmatchedPaths) {
  // Unmatched and wrong-method paths inside a group pass the gate first.
  Request req;
  req.method = "GET";
  req.path = "/api/nodes/x/y";
  req.headers.add("Deny", "1");
  Response res;
  r.serve(req, res);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(gateLog, std::vector<std::string>{"nodes /api/nodes/x/y"});

  gateLog.clear();
  Response allowed = call(r, "PATCH", "/api/nodes/x");
  EXPECT_EQ(allowed.status, 405);
  allowed = call(r, "GET", "/api/nodes/x/y");
  EXPECT_EQ(allowed.status, 404);
  EXPECT_EQ(gateLog, (std::vector<std::string>{"nodes /api/nodes/x", "nodes /api/nodes/x/y"}));

  // Outside every group no gate runs, and a path that merely shares a prefix
  // with a group is not inside it.
  gateLog.clear();
  EXPECT_EQ(call(r, "GET", "/api/unknown").status, 404);
  EXPECT_EQ(call(r, "GET", "/api/nodesx").status, 404);
  EXPECT_TRUE(gateLog.empty());
}

TEST(Router, RouteGateAndPipelineOrder) {
  Router r;
  std::vector<std::string> order;
  r.use([&](Request& req, Response& res, const Handler& next) {
    order.push_back("outer");
    next(req, res);
    order.push_back("outer-after");
  });
  r.use([&](Request& req, Response& res, const Handler& next) {
    order.push_back("inner");
    next(req, res);
  });
  r.handle("GET", "/open", [&](Request&, Response&) { order.push_back("handler"); });
  r.handle(
      "GET", "/guarded", [&](Request&, Response&) { order.push_back("guarded"); },
      [&](Request& req, Response& res, const Handler& next) {
        order.push_back("gate");
        next(req, res);
      });
  r.setNotFound([&](Request&, Response& res) {
    order.push_back("notfound");
    res.status = 404;
  });

  call(r, "GET", "/open");
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "handler", "outer-after"}));
  order.clear();
  call(r, "GET", "/guarded");
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "gate", "guarded", "outer-after"}));
  // The pipeline also wraps the not-found answer.
  order.clear();
  EXPECT_EQ(call(r, "GET", "/missing").status, 404);
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "notfound", "outer-after"}));
  // A middleware may answer without calling next.
  Router blocked;
  blocked.use([](Request&, Response& res, const Handler&) { res.status = 418; });
  blocked.handle("GET", "/open", [](Request&, Response& res) { res.status = 200; });
  EXPECT_EQ(call(blocked, "GET", "/open").status, 418);
}

TEST(Router, DifferentParameterNamesAndBacktracking) {
  Router r;
  r.handle("GET", "/a/{x}/b", named("xb"));
  r.handle("GET", "/a/{y}/c", named("yc"));
  r.handle("GET", "/a/fixed/d", named("fd"));
  EXPECT_EQ(call(r, "GET", "/a/1/b").body, "xb x=1");
  EXPECT_EQ(call(r, "GET", "/a/2/c").body, "yc y=2");
  // "fixed" first tries the fixed branch, which has no "c"; the parameter branch serves it.
  EXPECT_EQ(call(r, "GET", "/a/fixed/c").body, "yc y=fixed");
  EXPECT_EQ(call(r, "GET", "/a/fixed/d").body, "fd");
  // No default not-found handler set: a plain 404.
  EXPECT_EQ(call(r, "GET", "/zzz").status, 404);
}

}  // namespace
}  // namespace vostrel::http
