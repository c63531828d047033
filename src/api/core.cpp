/*
 * Runs the Xray installation inside the request and answers with the manager's status, read after
 * the install so that it reflects the result. Without a manager no route is registered; otherwise
 * the manager must outlive the handler, which keeps a reference.
 */
#include "api/core.h"

#include "api/envelope.h"
#include "api/router.h"
#include "base/json.h"
#include "core/xray/manager.h"

namespace vostrel::api {

namespace {

class Core {
 public:
  explicit Core(xray::Manager& xray) : xray_(xray) {}

  void install(http::Request&, http::Response& res) {
    // The manager's download client bounds the whole download to ten minutes.
    if (auto st = xray_.Install(); !st) {
      writeFailure(res, st.error());
      return;
    }
    writeJSON(res, 200, json::Obj().set("ok", true).set("status", xray_.Status()));
  }

 private:
  xray::Manager& xray_;
};

}  // namespace

Routes coreRoutes(const Deps& deps) {
  if (deps.xray == nullptr) return {};
  return bind(std::make_shared<Core>(*deps.xray), {{"POST", "/api/core/install", &Core::install}});
}

}  // namespace vostrel::api
