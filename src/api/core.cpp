#include "api/core.h"

#include "api/auth.h"
#include "api/envelope.h"
#include "base/json.h"
#include "core/xray/manager.h"

namespace vostrel::api {

void registerCoreRoutes(http::Router& r, auth::Store& auth, xray::Manager& xray) {
  // The manager's download client bounds the whole download to ten minutes.
  r.handle("POST", "/api/core/install", requireAuth(auth, [&xray](http::Request&, http::Response& res) {
             if (auto st = xray.Install(); !st) {
               writeError(res, 500, st.error().message());
               return;
             }
             writeJSON(res, 200, json::Obj().set("ok", true).set("status", xray.Status()));
           }));
}

}  // namespace vostrel::api
