#include "api/rules.h"

#include <string>

#include "api/envelope.h"
#include "base/json.h"
#include "routing/rules.h"

namespace vostrel::api {

namespace {

void writeRuleError(http::Response& res, const Error& e) {
  int status = 500;
  if (Is(e, routing::ErrNotFound)) {
    status = 404;
  } else if (Is(e, routing::ErrInvalid)) {
    status = 400;
  }
  writeError(res, status, e.message());
}

}  // namespace

void registerRuleRoutes(http::Router::Group& g, routing::Store& rules) {
  g.handle("GET", "", [&rules](http::Request&, http::Response& res) {
    writeJSON(res, 200, json::Obj().set("ok", true).set("rules", rules.List()));
  });
  g.handle("POST", "", [&rules](http::Request& req, http::Response& res) {
    routing::Rule r;
    if (!decodeBody(req, res, r)) return;
    auto added = rules.Add(std::move(r));
    if (!added) return writeRuleError(res, added.error());
    writeJSON(res, 201, json::Obj().set("ok", true).set("rule", *added));
  });
  g.handle("PUT", "/{id}", [&rules](http::Request& req, http::Response& res) {
    routing::Rule r;
    if (!decodeBody(req, res, r)) return;
    auto updated = rules.Update(req.param("id"), std::move(r));
    if (!updated) return writeRuleError(res, updated.error());
    writeJSON(res, 200, json::Obj().set("ok", true).set("rule", *updated));
  });
  g.handle("DELETE", "/{id}", [&rules](http::Request& req, http::Response& res) {
    if (auto st = rules.Delete(req.param("id")); !st) return writeRuleError(res, st.error());
    writeJSON(res, 200, json::Obj().set("ok", true));
  });
}

}  // namespace vostrel::api
