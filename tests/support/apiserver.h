// The real API in-process for tests: a fresh data directory, the stores, the
// router and the HTTP server on an ephemeral loopback port.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "api/router.h"
#include "support/daemon.h"
#include "support/loopback_server.h"
#include "support/testclient.h"

namespace vostrel::config {
class Config;
}
namespace vostrel::http {
class Server;
}

namespace vostrel::testing {

class ApiServer {
 public:
  static constexpr const char* kPassword = "initial-pw-123";

  // Loads the settings and opens the stores in a fresh data directory. Tests
  // may add further dependencies to deps() before start().
  ApiServer();
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  void start();
  int port() const;
  const std::string& dataDir() const { return dir_.path(); }
  api::Deps& deps() { return deps_; }
  config::Config& config() { return *deps_.config; }
  auth::Store& auth() { return *deps_.auth; }
  node::Store& nodes() { return *deps_.nodes; }
  subscribe::Store& subscriptions() { return *deps_.subscriptions; }
  diary::Diary& diary() { return *deps_.diary; }
  rules::Store& rules() { return *deps_.rules; }

  std::unique_ptr<TestClient> client() const;
  // A client logged in as the administrator, with its CSRF header set.
  std::unique_ptr<TestClient> login() const;

 private:
  TempDir dir_;
  api::Deps deps_;
  std::shared_ptr<void> owned_;  // the stores, kept alive for the server's life
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace vostrel::testing
