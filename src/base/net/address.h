// Address helpers: host and port as text, the IP-literal test, and one socket
// address as name lookups hand it out.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

namespace vostrel::net {

// "host:port", or "[host]:port" when the host holds a colon (IPv6).
std::string joinHostPort(std::string_view host, int port);

// Whether `s` is an IPv4 address in dotted-decimal form or an IPv6 address in
// text form: no brackets, no zone ("%eth0"), nothing around it.
bool isIPLiteral(std::string_view s);

// One IPv4 or IPv6 socket address.
struct Address {
  sockaddr_in6 sa{};  // large enough for a sockaddr_in as well
  socklen_t len = 0;

  int family() const { return sa.sin6_family; }
  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&sa); }
  void setPort(int port);
  // The address in numeric form ("192.0.2.1", "2001:db8::1", "fe80::1%eth0"),
  // "?" should the system fail to write it.
  std::string host() const;
  // host() and the port, joined as joinHostPort() does.
  std::string text() const;
};

}  // namespace vostrel::net
