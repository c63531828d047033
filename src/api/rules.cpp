/*
 * Translates HTTP requests into calls on the routing-rule store and its results into JSON. The
 * class keeps no state beyond a reference to the store, so checking the rules is left to the
 * store, whose errors go out through writeFailure.
 */
#include "api/rules.h"

#include <string>

#include "api/envelope.h"
#include "api/router.h"
#include "base/json.h"
#include "routing/rules.h"

namespace vostrel::api {

namespace {

class Rules {
 public:
  explicit Rules(routing::Store& rules) : rules_(rules) {}

  void list(http::Request&, http::Response& res) {
    writeJSON(res, 200, json::Obj().set("ok", true).set("rules", rules_.List()));
  }

  // Replies with the rule as the store returned it, not with the one received, so the client sees
  // what was actually added.
  void create(http::Request& req, http::Response& res) {
    routing::Rule r;
    if (!decodeBody(req, res, r)) return;
    auto added = rules_.Add(std::move(r));
    if (!added) return writeFailure(res, added.error());
    writeJSON(res, 201, json::Obj().set("ok", true).set("rule", *added));
  }

  void update(http::Request& req, http::Response& res) {
    routing::Rule r;
    if (!decodeBody(req, res, r)) return;
    // The id comes from the path and is passed beside the body, so the path names the rule to
    // change.
    auto updated = rules_.Update(req.param("id"), std::move(r));
    if (!updated) return writeFailure(res, updated.error());
    writeJSON(res, 200, json::Obj().set("ok", true).set("rule", *updated));
  }

  void remove(http::Request& req, http::Response& res) {
    if (auto st = rules_.Delete(req.param("id")); !st) return writeFailure(res, st.error());
    writeJSON(res, 200, json::Obj().set("ok", true));
  }

 private:
  // Borrowed: the store has to outlive the routes, whose handlers keep this object alive.
  routing::Store& rules_;
};

}  // namespace

Routes ruleRoutes(const Deps& deps) {
  if (deps.routing == nullptr) return {};
  return bind(std::make_shared<Rules>(*deps.routing), {
                                                          {"GET", "", &Rules::list},
                                                          {"POST", "", &Rules::create},
                                                          {"PUT", "/{id}", &Rules::update},
                                                          {"DELETE", "/{id}", &Rules::remove},
                                                      });
}

}  // namespace vostrel::api
