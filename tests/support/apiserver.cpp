/*
 * Brings the API up in two steps, so that a test can change the dependencies in between. The
 * constructor prepares the environment, opens the stores and lends their addresses to deps_;
 * start() builds the router from deps_ and puts a loopback server in front of it. Clients need the
 * port, so they can be made only after start().
 */
#include "support/apiserver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <stdexcept>

#include "auth/auth.h"
#include "base/http/server.h"
#include "config/config.h"
#include "diary/diary.h"
#include "node/node.h"
#include "rules/store.h"
#include "subscribe/subscription.h"

namespace vostrel::testing {

namespace {
// Owns what deps_ only points to. ApiServer keeps it as a shared_ptr<void>, which still runs the
// right destructor, so the header needs none of these types complete.
struct Owned {
  std::unique_ptr<config::Config> config;
  std::unique_ptr<auth::Store> auth;
  std::unique_ptr<node::Store> nodes;
  std::unique_ptr<subscribe::Store> subscriptions;
  std::unique_ptr<diary::Diary> diary;
  std::unique_ptr<rules::Store> rules;
};

// Throws because the fatal assertions of GoogleTest cannot be used in a constructor or in a
// function that returns a value.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}
}  // namespace

ApiServer::ApiServer() {
  ::setenv("VOSTREL_DATA", dir_.path().c_str(), 1);
  ::setenv("VOSTREL_INITIAL_PASSWORD", kPassword, 1);
  ::unsetenv("VOSTREL_LISTEN");
  auto owned = std::make_shared<Owned>();
  owned->config = must(config::Load(), "config");
  owned->auth = must(auth::OpenStore(dir_.path()), "auth");
  must(owned->auth->EnsureAdmin(), "admin");
  owned->nodes = must(node::OpenStore(dir_.path()), "nodes");
  owned->subscriptions = must(subscribe::OpenStore(dir_.path()), "subscriptions");
  owned->diary = std::make_unique<diary::Diary>(dir_.path() + "/logs/diary.log");
  owned->rules = must(rules::OpenStore(dir_.path()), "rules");
  deps_.config = owned->config.get();
  deps_.auth = owned->auth.get();
  deps_.nodes = owned->nodes.get();
  deps_.subscriptions = owned->subscriptions.get();
  deps_.diary = owned->diary.get();
  deps_.rules = owned->rules.get();
  owned_ = owned;
}

void ApiServer::start() {
  router_ = api::NewRouter(deps_);
  // The handler holds a bare pointer to the router, so router_ must outlive server_.
  server_ = std::make_unique<LoopbackServer>([r = router_.get()](http::Request& req, http::Response& res) { r->serve(req, res); });
}

ApiServer::~ApiServer() {
  server_.reset();  // before the stores it serves
}

int ApiServer::port() const { return server_->port(); }

std::unique_ptr<TestClient> ApiServer::client() const { return std::make_unique<TestClient>(port()); }

std::unique_ptr<TestClient> ApiServer::login() const {
  auto c = client();
  auto r = c->postJSON("/api/login", {{"username", "admin"}, {"password", kPassword}});
  if (r.status != 200) throw std::runtime_error("login failed: " + std::to_string(r.status) + " " + r.body);
  // The token belongs to this login, so the header is set on the same client that made it.
  c->setHeader("X-CSRF-Token", r.json()["csrf_token"].get<std::string>());
  return c;
}

}  // namespace vostrel::testing
