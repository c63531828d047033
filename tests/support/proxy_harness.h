// The proxy-control API served for real in-process: a fresh data directory,
// the settings, the account, node, custom-rule and split-routing stores, the
// diary (registered as the process-wide one), the four engine managers (Xray, Hysteria, sing-box,
// ShadowsocksR, in the order of start-up's list), the SOCKS instance store
// and engine, and a router with the login routes and the /api/proxy and
// /api/socks groups behind the session gate, on an ephemeral loopback port.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "support/daemon.h"
#include "support/loopback_server.h"
#include "support/testclient.h"

namespace vostrel::config {
class Config;
}
namespace vostrel::auth {
class Store;
}
namespace vostrel::node {
class Store;
struct Node;
}  // namespace vostrel::node
namespace vostrel::diary {
class Diary;
}
namespace vostrel::xray {
class Manager;
}
namespace vostrel::singbox {
class Manager;
}
namespace vostrel::hysteria {
class Manager;
}
namespace vostrel::ssr {
class Manager;
}
namespace vostrel::engine {
class Engines;
}
namespace vostrel::routing {
class Store;
}
namespace vostrel::shunt {
class Store;
}
namespace vostrel::socks {
class Store;
}
namespace vostrel::socksengine {
class Engine;
}
namespace vostrel::supervise {
class HealthChecker;
}
namespace vostrel::tproxy {
class Interception;
}
namespace vostrel::http {
class Router;
class Server;
}  // namespace vostrel::http

namespace vostrel::testing {

class ProxyHarness {
 public:
  static constexpr const char* kPassword = "initial-pw-123";

  // Settings and stores in a fresh data directory; the proxy ports are free
  // loopback ports and the DNS switch is off (so that no core ever asks a
  // public DNS server). Nothing listens until start().
  ProxyHarness();
  ~ProxyHarness();
  ProxyHarness(const ProxyHarness&) = delete;
  ProxyHarness& operator=(const ProxyHarness&) = delete;

  // Creates the engine managers (Xray with `mirror`) and starts serving.
  void start(const std::string& mirror = "");
  // Before start(): proxy control applies `ic` in transparent mode, and it
  // follows the cores as start-up arranges it.
  void setInterception(tproxy::Interception* ic) { interception_ = ic; }

  const std::string& dataDir() const { return dir_.path(); }
  config::Config& config() { return *config_; }
  node::Store& nodes() { return *nodes_; }
  routing::Store& rules() { return *rules_; }
  shunt::Store& shunt() { return *shunt_; }
  socks::Store& socks() { return *socks_; }
  socksengine::Engine& socksEngine() { return *socksEngine_; }
  xray::Manager& xray() { return *xray_; }
  singbox::Manager& singbox() { return *singbox_; }
  hysteria::Manager& hysteria() { return *hysteria_; }
  ssr::Manager& ssr() { return *ssr_; }
  const engine::Engines& engines() const { return *engines_; }
  // The fail-over health check on the Xray manager, whose report the status
  // carries; it checks only when a test runs it.
  supervise::HealthChecker& health() { return *health_; }
  int socksPort() const { return socksPort_; }
  int httpPort() const { return httpPort_; }
  int port() const;
  std::string diaryText() const;

  // Adds a node to the store and returns its id.
  std::string addNode(const node::Node& n);

  // A client logged in as the administrator, with its CSRF header set.
  std::unique_ptr<TestClient> login() const;

 private:
  TempDir dir_;
  int socksPort_ = 0;
  int httpPort_ = 0;
  std::unique_ptr<config::Config> config_;
  std::unique_ptr<auth::Store> auth_;
  std::unique_ptr<node::Store> nodes_;
  std::unique_ptr<routing::Store> rules_;
  std::unique_ptr<shunt::Store> shunt_;
  std::unique_ptr<socks::Store> socks_;
  std::unique_ptr<socksengine::Engine> socksEngine_;
  std::unique_ptr<diary::Diary> diary_;
  std::unique_ptr<xray::Manager> xray_;
  std::unique_ptr<hysteria::Manager> hysteria_;
  std::unique_ptr<singbox::Manager> singbox_;
  std::unique_ptr<ssr::Manager> ssr_;
  std::unique_ptr<engine::Engines> engines_;
  std::unique_ptr<supervise::HealthChecker> health_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<LoopbackServer> server_;
  tproxy::Interception* interception_ = nullptr;
};

}  // namespace vostrel::testing
