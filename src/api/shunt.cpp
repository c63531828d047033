#include "api/shunt.h"

#include <string>
#include <vector>

#include "api/envelope.h"
#include "base/json.h"
#include "base/store.h"
#include "node/node.h"
#include "shunt/shunt.h"

namespace vostrel::api {

namespace {

struct ReorderRequest {
  std::string group;
  std::vector<std::string> ids;
};
VOSTREL_JSON_FIELDS(ReorderRequest) {
  v.field("group", r.group);
  v.field("ids", r.ids);
}

void replyOK(http::Response& res) { writeJSON(res, 200, json::Obj().set("ok", true)); }

}  // namespace

void writeShuntError(http::Response& res, const Error& err) {
  int status = 500;
  if (Is(err, shunt::ErrNotFound)) {
    status = 404;
  } else if (Is(err, shunt::ErrDuplicate) || Is(err, shunt::ErrInvalid)) {
    status = 400;
  } else if (Is(err, shunt::ErrInUse)) {
    status = 409;
  }
  writeError(res, status, err.message());
}

void registerShuntRuleRoutes(http::Router::Group& g, shunt::Store& store) {
  shunt::Store* s = &store;
  g.handle("GET", "", [s](http::Request& req, http::Response& res) {
    std::string group = req.query("group");
    auto rules = group.empty() ? s->ListRules() : s->ListRulesByGroup(group);
    writeJSON(res, 200, json::Obj().set("groups", s->Groups()).set("ok", true).set("rules", rules));
  });
  g.handle("POST", "", [s](http::Request& req, http::Response& res) {
    shunt::ShuntRule r;
    if (!decodeBody(req, res, r)) return;
    auto added = s->AddRule(std::move(r));
    if (!added) return writeShuntError(res, added.error());
    writeJSON(res, 201, json::Obj().set("ok", true).set("rule", *added));
  });
  // A fixed segment wins over {id}: this is never an update of a rule "order".
  g.handle("PUT", "/order", [s](http::Request& req, http::Response& res) {
    ReorderRequest body;
    if (!decodeBody(req, res, body)) return;
    if (auto st = s->ReorderRules(body.group, body.ids); !st) return writeShuntError(res, st.error());
    replyOK(res);
  });
  g.handle("PUT", "/{id}", [s](http::Request& req, http::Response& res) {
    shunt::ShuntRule r;
    if (!decodeBody(req, res, r)) return;
    auto updated = s->UpdateRule(req.param("id"), std::move(r));
    if (!updated) return writeShuntError(res, updated.error());
    writeJSON(res, 200, json::Obj().set("ok", true).set("rule", *updated));
  });
  g.handle("DELETE", "/{id}", [s](http::Request& req, http::Response& res) {
    if (auto st = s->DeleteRule(req.param("id")); !st) return writeShuntError(res, st.error());
    replyOK(res);
  });
}

void registerShuntNodeRoutes(http::Router::Group& g, shunt::Store& store, const node::Store& nodes) {
  shunt::Store* s = &store;
  // A node deleted at the same moment may still be accepted.
  shunt::ExistsFn exists = [n = &nodes](std::string_view id) { return n->Get(id).has_value(); };
  g.handle("GET", "", [s](http::Request&, http::Response& res) {
    writeJSON(res, 200, json::Obj().set("nodes", s->ListNodes()).set("ok", true));
  });
  g.handle("POST", "", [s, exists](http::Request& req, http::Response& res) {
    shunt::ShuntNode n;
    if (!decodeBody(req, res, n)) return;
    auto added = s->AddNodeValidated(std::move(n), exists);
    if (!added) return writeShuntError(res, added.error());
    writeJSON(res, 201, json::Obj().set("node", *added).set("ok", true));
  });
  g.handle("GET", "/{id}", [s](http::Request& req, http::Response& res) {
    auto n = s->GetNode(req.param("id"));
    if (!n) return writeError(res, 404, n.error().message());
    writeJSON(res, 200, json::Obj().set("node", *n).set("ok", true));
  });
  g.handle("PUT", "/{id}", [s, exists](http::Request& req, http::Response& res) {
    shunt::ShuntNode n;
    if (!decodeBody(req, res, n)) return;
    auto updated = s->UpdateNodeValidated(req.param("id"), std::move(n), exists);
    if (!updated) return writeShuntError(res, updated.error());
    writeJSON(res, 200, json::Obj().set("node", *updated).set("ok", true));
  });
  g.handle("DELETE", "/{id}", [s](http::Request& req, http::Response& res) {
    if (auto st = s->DeleteNode(req.param("id")); !st) return writeShuntError(res, st.error());
    replyOK(res);
  });
}

}  // namespace vostrel::api
