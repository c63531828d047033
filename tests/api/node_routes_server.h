// The node and subscription routes behind the real authentication gate, on
// the real HTTP server at an ephemeral loopback port, over the stores of an
// ApiServer's fresh data directory. Mirrors how NewRouter mounts the groups.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/auth.h"
#include "api/envelope.h"
#include "api/nodes.h"
#include "api/subscriptions.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "subscribe/subscription.h"
#include "support/apiserver.h"
#include "support/testclient.h"

namespace vostrel::testing {

class NodeRoutesServer {
 public:
  NodeRoutesServer() {
    auto subs = subscribe::OpenStore(api_.dataDir());
    if (!subs) throw std::runtime_error("subscriptions: " + subs.error().message());
    subs_ = std::move(*subs);

    auth::Store& auth = api_.auth();
    api::registerAuthRoutes(router_, auth);
    auto nodes = router_.group("/api/nodes", api::authMiddleware(auth));
    api::registerNodeRoutes(nodes, api_.nodes());
    auto subsGroup = router_.group("/api/subscriptions", api::authMiddleware(auth));
    api::registerSubscriptionRoutes(subsGroup, *subs_, api_.nodes());
    router_.setNotFound([](http::Request&, http::Response& res) { api::writeError(res, 404, "接口不存在"); });

    http::ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(opts, [this](http::Request& q, http::Response& r) { router_.serve(q, r); });
    if (auto st = server_->listen(); !st) throw std::runtime_error("listen: " + st.error().message());
    serving_ = std::thread([s = server_.get()] { (void)s->serve(); });
  }

  ~NodeRoutesServer() {
    server_->shutdown(std::chrono::seconds(2));
    serving_.join();
  }

  int port() const {
    std::string a = server_->address();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }
  const std::string& dataDir() const { return api_.dataDir(); }
  node::Store& nodes() { return api_.nodes(); }
  subscribe::Store& subs() { return *subs_; }

  std::unique_ptr<TestClient> client() const { return std::make_unique<TestClient>(port()); }
  // Logged in as the administrator, CSRF header set (bcrypt: once per suite).
  std::unique_ptr<TestClient> login() const {
    auto c = client();
    auto r = c->postJSON("/api/login", {{"username", "admin"}, {"password", ApiServer::kPassword}});
    if (r.status != 200) throw std::runtime_error("login failed: " + std::to_string(r.status) + " " + r.body);
    c->setHeader("X-CSRF-Token", r.json()["csrf_token"].get<std::string>());
    return c;
  }

 private:
  ApiServer api_;  // data directory and stores; its own server is not started
  std::unique_ptr<subscribe::Store> subs_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

}  // namespace vostrel::testing
