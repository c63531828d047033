// A listener on every address of this host (the benchmarks run in a
// loopback-only network namespace) that either accepts connections or, when
// silent, has its one-slot queue filled at once so that further handshakes
// are dropped and their connects hang until the prober's time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vostrel::bench {

class ProbeListener {
 public:
  explicit ProbeListener(bool silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, silent ? 0 : 4096) != 0) {
      throw std::runtime_error("listen");
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (silent) {
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), len) != 0) throw std::runtime_error("fill");
    }
  }
  ~ProbeListener() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  ProbeListener(const ProbeListener&) = delete;
  ProbeListener& operator=(const ProbeListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

}  // namespace vostrel::bench
