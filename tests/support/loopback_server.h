// The service's real HTTP server on an ephemeral 127.0.0.1 port, serving one
// handler on its own thread until destroyed.
#pragma once

#include <memory>
#include <thread>

#include "base/http/http.h"

namespace vostrel::http {
class Server;
}

namespace vostrel::testing {

class LoopbackServer {
 public:
  // Listens at once; throws when it cannot.
  explicit LoopbackServer(http::Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;

 private:
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

}  // namespace vostrel::testing
