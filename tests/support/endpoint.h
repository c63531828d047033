// A bare TCP endpoint on an ephemeral loopback port, for tests of code that
// dials: listening, refusing, or answering nothing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vostrel::testing {

// A loopback TCP socket on an ephemeral port: listening (connections complete
// and wait in the queue), closed (bound but not listening: refused) or a black
// hole (a one-place queue already full, so further handshakes get no answer).
class Endpoint {
 public:
  enum Kind { Listening, Closed, BlackHole };

  Endpoint(Kind kind, const char* ip = "127.0.0.1") {
    bool v6 = std::string(ip).find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, ip, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, ip, &a->sin_addr);
      len = sizeof *a;
    }
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (ok_ && kind != Closed) ok_ = ::listen(fd_, kind == BlackHole ? 0 : 4096) == 0;
    socklen_t l = sizeof ss;
    if (ok_) ok_ = ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &l) == 0;
    port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ok_ && kind == BlackHole) {
      // The one connection the queue takes; later ones are dropped unanswered.
      filler_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ok_ = ::connect(filler_, reinterpret_cast<sockaddr*>(&ss), l) == 0;
    }
  }
  ~Endpoint() {
    if (filler_ >= 0) ::close(filler_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

}  // namespace vostrel::testing
