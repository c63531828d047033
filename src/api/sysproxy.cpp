/*
 * Serves one read and one write route for the desktop's proxy setting from a shared handler that
 * borrows the configuration. Reading reports the current status. Writing points the desktop at
 * this service's own HTTP port on the loopback address, or switches the proxy off, then reads the
 * status again for the reply. Both success replies have the same JSON shape.
 */
#include "api/sysproxy.h"

#include <optional>

#include "api/envelope.h"
#include "api/router.h"
#include "config/config.h"
#include "sysproxy/sysproxy.h"

namespace vostrel::api {

namespace {

struct EnableBody {
  std::optional<bool> Enable;
};
VOSTREL_JSON_FIELDS(EnableBody) { v.field("enable", r.Enable); }

class SysProxy {
 public:
  explicit SysProxy(config::Config& cfg) : cfg_(cfg) {}

  void get(http::Request&, http::Response& res) {
    sysproxy::Status s = sysproxy::Current();
    if (s.Enabled && s.Server.empty()) s.Server = localServer();
    reply(res, s);
  }

  void post(http::Request& req, http::Response& res) {
    EnableBody b;
    // Being optional, Enable tells a missing field from false: {} gets a 400, while
    // {"enable":false} goes on to switch the proxy off.
    if (req.bodyTooLarge || !json::decode(req.body, b, /*trailing=*/true) || !b.Enable) {
      return writeError(res, 400, "请求格式错误（需要 enable 字段）");
    }
    const std::string server = localServer();
    auto st = *b.Enable ? sysproxy::Enable(server) : sysproxy::Disable();
    if (!st) return writeError(res, 500, st.error().message());
    sysproxy::Status s = sysproxy::Current();
    // KDE's setting is not read back: report what was just written.
    if (*b.Enable && !s.Enabled) s = sysproxy::Status{true, true, server};
    reply(res, s);
  }

 private:
  std::string localServer() {
    // Held only while the port is read and formatted, so no sysproxy call runs under the
    // configuration lock.
    ReaderLock rl(cfg_.mutex());
    return fmt::format("127.0.0.1:{}", cfg_.HTTPPort);
  }
  static void reply(http::Response& res, const sysproxy::Status& s) {
    writeJSON(res, 200, json::Obj().set("ok", true).set("sysproxy", s));
  }

  config::Config& cfg_;
};

}  // namespace

Routes sysproxyRoutes(const Deps& deps) {
  if (deps.config == nullptr) return {};
  return bind(std::make_shared<SysProxy>(*deps.config), {
                                                             {"GET", "/api/sysproxy", &SysProxy::get},
                                                             {"POST", "/api/sysproxy", &SysProxy::post},
                                                         });
}

}  // namespace vostrel::api
