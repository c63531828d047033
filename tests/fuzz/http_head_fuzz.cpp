// libFuzzer target: the bytes a client sends, handed to the real HTTP server
// on a loopback port. The handler touches everything parsed from the head.
// The server must never crash, and must close the connection once the
// client has sent everything (it never waits for more than was promised).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/http/server.h"

namespace {

using namespace vostrel;

std::unique_ptr<http::Server> server;
int port = 0;

void handle(http::Request& req, http::Response& res) {
  size_t n = req.method.size() + req.target.size() + req.path.size() + req.rawQuery.size() + req.body.size();
  n += req.query("a").size() + (req.hasQuery("b") ? 1 : 0) + req.cookie("vostrel_session").value_or("").size();
  n += req.headers.get("X-CSRF-Token").size() + req.remoteAddr.size();
  res.body = std::to_string(n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  http::ServerOptions o;
  o.listen = "127.0.0.1:0";
  o.maxBody = 1 << 16;
  server = std::make_unique<http::Server>(o, handle);
  if (!server->listen()) std::abort();
  std::string addr = server->address();
  port = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::thread([] { (void)server->serve(); }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timer signal can interrupt a blocking connect; the attempt
  // then goes on by itself, so wait for it instead of starting another.
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && errno == EINTR) {
    pollfd w{fd, POLLOUT, 0};
    while (::poll(&w, 1, 5000) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    rc = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
    if (rc != 0) errno = err;
  }
  if (rc != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    std::abort();
  }
  size_t off = 0;
  while (off < size) {
    ssize_t w = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (w <= 0) break;  // the server may close early on a bad head
    off += static_cast<size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
  // Drain until the server closes; a head that claims a body it never gets
  // ends at our shutdown, so the close must come promptly.
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 5000);
    if (r == 0) std::abort();  // still open 5 s after the client finished
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  ::close(fd);
  return 0;
}
