/*
 * Builds the proxy-control service inside the test process in two stages. The constructor prepares
 * the environment, loads the settings and opens the stores; start() puts the engine managers on
 * top, mounts the routes and opens the port. Requests then pass through the router to handlers
 * working on the same objects the test reaches through the accessors. port() and login()
 * dereference the server, so they need start() first.
 */
#include "support/proxy_harness.h"

#include <stdlib.h>

#include <chrono>
#include <stdexcept>

#include "api/auth.h"
#include "api/nodes.h"
#include "api/proxy.h"
#include "api/router.h"
#include "api/settings.h"
#include "api/socks.h"
#include "auth/auth.h"
#include "base/files.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "config/config.h"
#include "supervise/health.h"
#include "core/engine/engine.h"
#include "core/hysteria/manager.h"
#include "core/singbox/manager.h"
#include "core/socksengine/engine.h"
#include "core/ssr/manager.h"
#include "core/xray/manager.h"
#include "diary/diary.h"
#include "node/node.h"
#include "routing/rules.h"
#include "shunt/shunt.h"
#include "socks/socks.h"

namespace vostrel::testing {

namespace {
// Unwraps a result or throws with `what` in front of the error's message. When the constructor
// throws this way, ~ProxyHarness() does not run; only the members built so far are destroyed.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}
}  // namespace

ProxyHarness::ProxyHarness() {
  ::setenv("VOSTREL_DATA", dir_.path().c_str(), 1);
  ::setenv("VOSTREL_INITIAL_PASSWORD", kPassword, 1);
  ::unsetenv("VOSTREL_LISTEN");
  config_ = must(config::Load(), "config");
  socksPort_ = freePort();
  // The two proxy ports must differ, so a repeat is drawn again: 40001 and 40001 loops, 40001 and
  // 40002 passes.
  httpPort_ = freePort();
  while (httpPort_ == socksPort_) httpPort_ = freePort();
  {
    // One writer lock covers all four fields, and the block releases it before the stores open.
    WriterLock lk(config_->mutex());
    config_->SocksPort = socksPort_;
    config_->HTTPPort = httpPort_;
    config_->DNS = false;
    config_->RoutingMode = "global";
  }
  auth_ = must(auth::OpenStore(dir_.path()), "auth");
  must(auth_->EnsureAdmin(), "admin");
  nodes_ = must(node::OpenStore(dir_.path()), "nodes");
  rules_ = must(routing::OpenStore(dir_.path()), "routing rules");
  shunt_ = must(shunt::OpenStore(dir_.path()), "split routing");
  socks_ = must(socks::OpenStore(dir_.path()), "socks instances");
  diary_ = std::make_unique<diary::Diary>(dir_.path() + "/logs/diary.log");
  // Registers a raw pointer; diary_ keeps ownership, so the destructor has to unregister it.
  diary::SetProcessDiary(diary_.get());
}

void ProxyHarness::start(const std::string& mirror) {
  xray_ = std::make_unique<xray::Manager>(dir_.path(), socksPort_, httpPort_, mirror);
  xray_->SetLiveSettings(config_.get());
  hysteria_ = std::make_unique<hysteria::Manager>(dir_.path(), socksPort_, httpPort_);
  singbox_ = std::make_unique<singbox::Manager>(dir_.path(), socksPort_, httpPort_);
  singbox_->SetDNS(false, config_.get());
  ssr_ = std::make_unique<ssr::Manager>(dir_.path(), socksPort_, httpPort_);
  socksEngine_ = std::make_unique<socksengine::Engine>(dir_.path());
  // Takes references to xray_ and socksEngine_, so both must exist by now.
  xray_->SetSocksSource(api::xraySocksSource(*socks_, *nodes_, *xray_, *socksEngine_));
  // Holds raw pointers to the four managers, which is why the destructor drops engines_ before
  // them.
  engines_ = std::make_unique<engine::Engines>(
      std::vector<engine::Engine*>{xray_.get(), hysteria_.get(), singbox_.get(), ssr_.get()});
  health_ = std::make_unique<supervise::HealthChecker>(supervise::xrayHealthDeps(*config_, *engines_, *xray_));
  router_ = std::make_unique<http::Router>();
  // The account, proxy, SOCKS, node and settings routes, without the diary recorder.
  const api::Deps deps{
      .config = config_.get(), .auth = auth_.get(), .nodes = nodes_.get(), .xray = xray_.get(), .engines = engines_.get(),
                        .routing = rules_.get(), .shunt = shunt_.get(), .socks = socks_.get(),
                        .socksEngine = socksEngine_.get(), .tproxy = interception_, .health = health_.get()};
  if (interception_ != nullptr) api::interceptionFollowsCores(*interception_, *engines_);
  api::mount(*router_, *auth_, api::authRoutes(deps));
  api::mountGroup(*router_, *auth_, "/api/proxy", api::proxyRoutes(deps));
  api::mountGroup(*router_, *auth_, "/api/socks", api::socksRoutes(deps));
  // The node routes for the delay tests, the settings for their test URL.
  api::mountGroup(*router_, *auth_, "/api/nodes", api::nodeRoutes(deps));
  api::mount(*router_, *auth_, api::settingsRoutes(deps));
  // Comes last because the server listens at once, and by now its routes are mounted. The handler
  // keeps a raw router pointer, so router_ must outlive server_.
  server_ = std::make_unique<LoopbackServer>([r = router_.get()](http::Request& req, http::Response& res) { r->serve(req, res); });
}

ProxyHarness::~ProxyHarness() {
  server_.reset();  // before the stores it serves
  // Kill the cores that still run.
  health_.reset();
  // Resetting an empty pointer does nothing, so this also works when start() was never called.
  engines_.reset();
  socksEngine_.reset();
  ssr_.reset();
  singbox_.reset();
  hysteria_.reset();
  xray_.reset();
  // Cleared only after the managers are gone, yet before diary_ itself is freed with the remaining
  // members.
  diary::SetProcessDiary(nullptr);
}

int ProxyHarness::port() const { return server_->port(); }

// A diary that cannot be read gives an empty string, not a failure.
std::string ProxyHarness::diaryText() const { return files::readFile(diary_->path()).value_or(""); }

std::string ProxyHarness::addNode(const node::Node& n) { return must(nodes_->Add(n), "add node").ID.str(); }

// Each call logs in a separate client over HTTP, with the password the constructor exported before
// EnsureAdmin(). The token from the reply body becomes a header of that client; a status other
// than 200 throws with the status and body.
std::unique_ptr<TestClient> ProxyHarness::login() const {
  auto c = std::make_unique<TestClient>(port());
  auto r = c->postJSON("/api/login", {{"username", "admin"}, {"password", kPassword}});
  if (r.status != 200) throw std::runtime_error("login failed: " + std::to_string(r.status) + " " + r.body);
  c->setHeader("X-CSRF-Token", r.json()["csrf_token"].get<std::string>());
  return c;
}

}  // namespace vostrel::testing
