/*
 * Answers the HTTP requests that read and change split-routing rules and split nodes. A handler
 * decodes the body if it takes one, calls the store, and writes either the stored result or the
 * store's error as JSON, ending at the first failure. The two handler classes keep references to
 * stores they do not own, so those stores must outlive the routes. Writes of split nodes also
 * carry a lookup into the node store, which lets the split-routing store check what they refer to.
 */
#include "api/shunt.h"

#include <memory>
#include <string>
#include <vector>

#include "api/envelope.h"
#include "api/router.h"
#include "base/json.h"
#include "base/store.h"
#include "node/node.h"
#include "shunt/shunt.h"

namespace vostrel::api {

namespace {

// The body of PUT /order. The sequence of ids is the wanted order; it is handed to the store as
// received, together with the group.
struct ReorderRequest {
  std::string group;
  std::vector<std::string> ids;
};
VOSTREL_JSON_FIELDS(ReorderRequest) {
  v.field("group", r.group);
  v.field("ids", r.ids);
}

void replyOK(http::Response& res) { writeJSON(res, 200, json::Obj().set("ok", true)); }

class ShuntRules {
 public:
  explicit ShuntRules(shunt::Store& store) : store_(store) {}

  void list(http::Request& req, http::Response& res) {
    // An empty group means no filter. The groups in the answer come from the whole store in both
    // cases, so a filtered list still names the others.
    std::string group = req.query("group");
    auto rules = group.empty() ? store_.ListRules() : store_.ListRulesByGroup(group);
    writeJSON(res, 200, json::Obj().set("groups", store_.Groups()).set("ok", true).set("rules", rules));
  }

  void create(http::Request& req, http::Response& res) {
    shunt::ShuntRule r;
    // A false result means the error answer is already written, so the handler must return without
    // touching the response again.
    if (!decodeBody(req, res, r)) return;
    auto added = store_.AddRule(std::move(r));
    if (!added) return writeFailure(res, added.error());
    writeJSON(res, 201, json::Obj().set("ok", true).set("rule", *added));
  }

  void reorder(http::Request& req, http::Response& res) {
    ReorderRequest body;
    if (!decodeBody(req, res, body)) return;
    if (auto st = store_.ReorderRules(body.group, body.ids); !st) return writeFailure(res, st.error());
    replyOK(res);
  }

  void update(http::Request& req, http::Response& res) {
    shunt::ShuntRule r;
    if (!decodeBody(req, res, r)) return;
    // The path names the rule to change, apart from whatever the body holds, and the answer shows
    // the rule as the store returned it.
    auto updated = store_.UpdateRule(req.param("id"), std::move(r));
    if (!updated) return writeFailure(res, updated.error());
    writeJSON(res, 200, json::Obj().set("ok", true).set("rule", *updated));
  }

  void remove(http::Request& req, http::Response& res) {
    if (auto st = store_.DeleteRule(req.param("id")); !st) return writeFailure(res, st.error());
    replyOK(res);
  }

 private:
  shunt::Store& store_;
};

class ShuntNodes {
 public:
  // The lookup is built once and shared by create and update. It asks the node store at the time
  // of each call, so nodes added later are found; it captures a plain pointer, so the node store
  // must live as long as this object.
  ShuntNodes(shunt::Store& store, const node::Store& nodes)
      : store_(store),
        // A node deleted at the same moment may still be accepted.
        exists_([n = &nodes](std::string_view id) { return n->Get(id).has_value(); }) {}

  void list(http::Request&, http::Response& res) {
    writeJSON(res, 200, json::Obj().set("nodes", store_.ListNodes()).set("ok", true));
  }

  void create(http::Request& req, http::Response& res) {
    shunt::ShuntNode n;
    if (!decodeBody(req, res, n)) return;
    // The lookup goes in with the new entry, so the check and the write are one call to the store
    // and a refusal comes back as an ordinary error.
    auto added = store_.AddNodeValidated(std::move(n), exists_);
    if (!added) return writeFailure(res, added.error());
    writeJSON(res, 201, json::Obj().set("node", *added).set("ok", true));
  }

  void get(http::Request& req, http::Response& res) {
    auto n = store_.GetNode(req.param("id"));
    if (!n) return writeFailure(res, n.error());
    writeJSON(res, 200, json::Obj().set("node", *n).set("ok", true));
  }

  void update(http::Request& req, http::Response& res) {
    shunt::ShuntNode n;
    if (!decodeBody(req, res, n)) return;
    auto updated = store_.UpdateNodeValidated(req.param("id"), std::move(n), exists_);
    if (!updated) return writeFailure(res, updated.error());
    writeJSON(res, 200, json::Obj().set("node", *updated).set("ok", true));
  }

  void remove(http::Request& req, http::Response& res) {
    if (auto st = store_.DeleteNode(req.param("id")); !st) return writeFailure(res, st.error());
    replyOK(res);
  }

 private:
  shunt::Store& store_;
  shunt::ExistsFn exists_;
};

}  // namespace

Routes shuntRuleRoutes(const Deps& deps) {
  // Without a store there is no route at all, which is why the handlers use their reference
  // without testing for absence.
  if (deps.shunt == nullptr) return {};
  return bind(std::make_shared<ShuntRules>(*deps.shunt),
              {
                  {"GET", "/", &ShuntRules::list},
                  {"POST", "/", &ShuntRules::create},
                  // A fixed segment wins over {id}: this is never an update of a rule "order".
                  {"PUT", "/order", &ShuntRules::reorder},
                  {"PUT", "/{id}", &ShuntRules::update},
                  {"DELETE", "/{id}", &ShuntRules::remove},
              });
}

Routes shuntNodeRoutes(const Deps& deps) {
  // Both stores are needed here, since the constructor takes each by reference and the lookup
  // reads the second.
  if (deps.shunt == nullptr || deps.nodes == nullptr) return {};
  return bind(std::make_shared<ShuntNodes>(*deps.shunt, *deps.nodes),
              {
                  {"GET", "/", &ShuntNodes::list},
                  {"POST", "/", &ShuntNodes::create},
                  {"GET", "/{id}", &ShuntNodes::get},
                  {"PUT", "/{id}", &ShuntNodes::update},
                  {"DELETE", "/{id}", &ShuntNodes::remove},
              });
}

}  // namespace vostrel::api
