#include "api/router.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "api/auth.h"
#include "api/core.h"
#include "api/diary.h"
#include "api/envelope.h"
#include "api/frontend.h"
#include "api/nodes.h"
#include "api/proxy.h"
#include "api/rulefiles.h"
#include "api/rules.h"
#include "api/servers.h"
#include "api/shunt.h"
#include "api/subscriptions.h"
#include "api/system.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/net/address.h"
#include "base/strings.h"
#include "config/config.h"
#include "rules/store.h"

namespace vostrel::api {

namespace {

// The resource groups: every path below them passes the gate first, even one
// that matches no route.
constexpr const char* kGroups[] = {"/api/nodes",       "/api/subscriptions", "/api/proxy",
                                   "/api/rules",       "/api/rule-files",    "/api/shunt/rules",
                                   "/api/shunt/nodes", "/api/socks",         "/api/servers",
                                   "/api/components"};

}  // namespace

http::Middleware requestIDMiddleware() {
  // A per-process prefix plus a counter keeps ids unique without a random draw per request.
  auto prefix = std::make_shared<std::string>(ids::newID().substr(0, 10));
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  return [prefix, counter](http::Request& req, http::Response& res, const http::Handler& next) {
    std::string_view given = req.headers.get("X-Request-Id");
    if (!given.empty()) {
      req.requestID = std::string(given);
    } else {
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
      ip = fwd.substr(0, fwd.find(','));
    }
    ip = strings::trimBlanks(ip);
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
      res = http::Response{};
      res.status = 500;
    };
    try {
      next(req, res);
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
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

  auth::Store& store = *deps.auth;
  registerAuthRoutes(*r, store);
  r->handle("GET", "/api/system/status", requireAuth(store, handleStatus));
  r->handle("GET", "/api/diary", requireAuth(store, handleDiary(deps.diary)));
  if (deps.xray != nullptr) registerCoreRoutes(*r, store, *deps.xray);
  if (deps.config != nullptr) registerRuleSettingsRoutes(*r, store, *deps.config);

  for (const char* prefix : kGroups) {
    auto g = r->group(prefix, authMiddleware(store));
    std::string_view name = prefix;
    if (name == "/api/nodes") {
      registerNodeRoutes(g, *deps.nodes, deps.shunt);
    } else if (name == "/api/subscriptions" && deps.subscriptions != nullptr) {
      registerSubscriptionRoutes(g, *deps.subscriptions, *deps.nodes, deps.shunt);
    } else if (name == "/api/proxy" && deps.engines != nullptr) {
      registerProxyRoutes(g, ProxyDeps{.config = deps.config,
                                       .nodes = deps.nodes,
                                       .engines = deps.engines,
                                       .rules = deps.routing,
                                       .shunt = deps.shunt,
                                       .rulesDir = deps.rules != nullptr ? deps.rules->RulesDir()
                                                                         : files::join(deps.config->DataDir, "rules"),
                                       .geoDir = deps.rules != nullptr ? deps.rules->GeoDir()
                                                                       : files::join(deps.config->DataDir, "geo")});
    } else if (name == "/api/rules" && deps.routing != nullptr) {
      registerRuleRoutes(g, *deps.routing);
    } else if (name == "/api/shunt/rules" && deps.shunt != nullptr) {
      registerShuntRuleRoutes(g, *deps.shunt);
    } else if (name == "/api/shunt/nodes" && deps.shunt != nullptr) {
      registerShuntNodeRoutes(g, *deps.shunt, *deps.nodes);
    } else if (name == "/api/rule-files" && deps.rules != nullptr) {
      registerRuleFileRoutes(g, RuleFileDeps{.config = deps.config, .rules = deps.rules, .diary = deps.diary, .updater = {}});
    } else if (name == "/api/servers" && deps.servers != nullptr && deps.serverManager != nullptr) {
      registerServerRoutes(g, *deps.servers, *deps.serverManager,
                           PortHolders{.config = deps.config, .servers = deps.servers, .socks = deps.socksPorts});
    }
  }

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
