// HTTP/1.1 server on an event loop run by a small, bounded set of threads.
// A request's handler runs on the thread that read it (no hand-off); when
// every loop thread has been inside a handler for a few milliseconds another
// thread joins, so a slow handler never stalls the other connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/http.h"

namespace vostrel::http {

struct ServerOptions {
  std::string listen = "127.0.0.1:8080";  // "host:port"; port 0 picks a free one
  std::chrono::seconds readTimeout{60};       // whole request, header and body
  std::chrono::seconds readHeaderTimeout{10};
  std::chrono::seconds idleTimeout{120};      // between requests on a kept-alive connection
  size_t maxBody = 64ull << 20;               // larger bodies are not read (Request::bodyTooLarge)
  size_t maxWorkers = 64;                     // handlers running at once; requests beyond wait
  std::chrono::milliseconds workerIdle{10000};  // an idle extra thread leaves after this
  size_t maxConnections = 1024;
  // The body cap of one request, from its head (method, target and Cookie
  // header only), at most maxBody: a service can keep strangers' bodies
  // small. Runs on a loop thread before the body is read; keep it quick.
  std::function<size_t(const Request& head)> bodyLimit;
};

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket (errors such as an address in use come back here).
  Status listen();
  // The bound address as "ip:port" (useful with port 0).
  std::string address() const;
  // Serves until shutdown(); returns an error only for a failure other than the
  // normal close.
  Status serve();
  // Stops accepting, lets open requests finish for at most `grace`, then closes
  // every connection. serve() returns afterwards.
  void shutdown(std::chrono::milliseconds grace);

  // Threads running the loop and handlers now: one while idle, at most
  // maxWorkers + 1 (extra ones leave after workerIdle without work).
  size_t workerThreads() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vostrel::http
