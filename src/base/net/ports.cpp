/*
 * Gets port numbers by binding TCP sockets to loopback and reading back what the kernel chose.
 */
#include "base/net/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vostrel::net {

Result<int> PortLease::take() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", std::system_category().message(errno));
  // Stored before bind(), so that release() closes it even when a later step fails.
  fds_.push_back(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return Failf("bind: {}", std::system_category().message(errno));
  }
  return ntohs(a.sin_port);
}

void PortLease::release() {
  for (int fd : fds_) ::close(fd);
  // Emptied so that the destructor does not close the same descriptor numbers again.
  fds_.clear();
}

Result<std::vector<int>> freeLoopbackPorts(size_t n) {
  // One lease spans the whole loop to keep the ports distinct; its destructor frees them on
  // return, failed or not.
  PortLease lease;
  std::vector<int> ports;
  ports.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto got = lease.take();
    if (!got) return Fail(got.error());
    ports.push_back(*got);
  }
  return ports;
}

}  // namespace vostrel::net
