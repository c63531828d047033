/*
 * Binds in the constructor and runs serve() on a second thread, so port() is usable as soon as
 * construction returns; the destructor shuts the server down first, because the join waits for
 * serve() to return.
 */
#include "support/loopback_server.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include "base/http/server.h"

namespace vostrel::testing {

LoopbackServer::LoopbackServer(http::Handler handler) {
  http::ServerOptions opts;
  opts.listen = "127.0.0.1:0";
  server_ = std::make_unique<http::Server>(opts, std::move(handler));
  if (auto st = server_->listen(); !st) throw std::runtime_error("listen: " + st.error().message());
  serving_ = std::thread([s = server_.get()] { (void)s->serve(); });
}

LoopbackServer::~LoopbackServer() {
  server_->shutdown(std::chrono::seconds(2));
  serving_.join();
}

int LoopbackServer::port() const {
  std::string a = server_->address();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

}  // namespace vostrel::testing
