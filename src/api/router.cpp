#include "api/router.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "api/auth.h"
#include "api/backup.h"
#include "api/components.h"
#include "api/core.h"
#include "api/diary.h"
#include "api/envelope.h"
#include "api/frontend.h"
#include "api/nodes.h"
#include "api/proxy.h"
#include "api/routes.h"
#include "api/rulefiles.h"
#include "api/rules.h"
#include "api/servers.h"
#include "api/settings.h"
#include "api/shunt.h"
#include "api/socks.h"
#include "api/subscriptions.h"
#include "api/sysproxy.h"
#include "api/tproxy.h"
#include "api/system.h"
#include "api/traffic.h"
#include "base/ids.h"
#include "base/net/address.h"
#include "base/strings.h"

namespace vostrel::api {

namespace {

// The routes outside the groups.
constexpr Registrar kTopLevel[] = {authRoutes,     systemRoutes, diaryRoutes,  coreRoutes,
                                   ruleSettingsRoutes, settingsRoutes, backupRoutes, sysproxyRoutes, trafficRoutes,
                                   tproxyRoutes};

struct Group {
  std::string_view prefix;
  Registrar routes;  // mounted behind the group's login gate
};

// The resource groups.
constexpr Group kGroups[] = {
    {"/api/nodes", nodeRoutes},
    {"/api/subscriptions", subscriptionRoutes},
    {"/api/proxy", proxyRoutes},
    {"/api/rules", ruleRoutes},
    {"/api/rule-files", ruleFileRoutes},
    {"/api/shunt/rules", shuntRuleRoutes},
    {"/api/shunt/nodes", shuntNodeRoutes},
    {"/api/socks", socksRoutes},
    {"/api/servers", serverRoutes},
    {"/api/components", componentRoutes},
};

}  // namespace

void mount(http::Router& r, auth::Store& auth, const Routes& routes) {
  for (const Route& route : routes) {
    r.handle(route.method, route.path, route.open ? route.handler : requireAuth(auth, route.handler));
  }
}

// The open flag is not read here: a route in a group cannot opt out of the gate, so a public route
// belongs in the top-level list.
void mountGroup(http::Router& r, auth::Store& auth, std::string_view prefix, const Routes& routes) {
  auto g = r.group(prefix, authMiddleware(auth));
  for (const Route& route : routes) g.handle(route.method, route.path, route.handler);
}

http::Middleware requestIDMiddleware() {
  // A per-process prefix plus a counter keeps ids unique without a random draw per request.
  auto prefix = std::make_shared<std::string>(ids::newID().substr(0, 10));
  // Held by shared pointer so that copies of the returned lambda advance one count; an atomic
  // captured by value would make the lambda uncopyable.
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  return [prefix, counter](http::Request& req, http::Response& res, const http::Handler& next) {
    std::string_view given = req.headers.get("X-Request-Id");
    if (!given.empty()) {
      req.requestID = std::string(given);
    } else {
      // fetch_add returns the old value, so the first generated id ends in 000001; beyond 999999
      // the number just grows wider.
      req.requestID = fmt::format("{}-{:06d}", *prefix, counter->fetch_add(1) + 1);
    }
    next(req, res);
  };
}

http::Middleware realIPMiddleware() {
  return [](http::Request& req, http::Response& res, const http::Handler& next) {
    std::string_view ip = req.headers.get("True-Client-IP");
    if (ip.empty()) ip = req.headers.get("X-Real-IP");
    if (ip.empty()) {
      std::string_view fwd = req.headers.get("X-Forwarded-For");
      // Without a comma, find gives npos and substr keeps the whole value; "a, b" yields "a".
      ip = fwd.substr(0, fwd.find(','));
    }
    ip = strings::trimBlanks(ip);
    // A value that is not an IP literal leaves remoteAddr as it was; the remaining headers are not
    // tried.
    if (!ip.empty() && net::isIPLiteral(ip)) req.remoteAddr = std::string(ip);
    next(req, res);
  };
}

http::Middleware recoverMiddleware() {
  return [](http::Request& req, http::Response& res, const http::Handler& next) {
    auto fail = [&](std::string_view what) {
      std::string msg = fmt::format("panic serving {} {}: {}\n", req.method, req.path, what);
      (void)!::write(STDERR_FILENO, msg.data(), msg.size());
      void* frames[64];
      int n = ::backtrace(frames, 64);
      ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
      // Discards what the handler had already put in the response, so no partial body or header
      // accompanies the 500.
      res = http::Response{};
      res.status = 500;
    };
    try {
      next(req, res);
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      // Catches thrown values that do not derive from std::exception.
      fail("unknown failure");
    }
  };
}

std::unique_ptr<http::Router> NewRouter(const Deps& deps) {
  auto r = std::make_unique<http::Router>();
  r->use(diaryMiddleware(deps.diary));
  r->use(requestIDMiddleware());
  r->use(realIPMiddleware());
  r->use(recoverMiddleware());

  for (Registrar routes : kTopLevel) mount(*r, *deps.auth, routes(deps));
  for (const Group& g : kGroups) mountGroup(*r, *deps.auth, g.prefix, g.routes(deps));

  const embed::Tree* console = deps.console != nullptr ? deps.console : &embed::console();
  r->setNotFound([console](http::Request& req, http::Response& res) {
    if (req.path.starts_with("/api/")) {
      writeError(res, 404, "接口不存在");
      return;
    }
    serveFrontend(*console, req, res);
  });
  return r;
}

}  // namespace vostrel::api
