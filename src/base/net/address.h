// Address helpers: host and port as text, the checks of addresses, blocks,
// host names and port numbers that every layer above takes, and one socket
// address as name lookups hand it out.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::net {

// "host:port", or "[host]:port" when the host holds a colon (IPv6).
std::string joinHostPort(std::string_view host, int port);

struct HostPort {
  std::string_view host;  // without brackets; may be empty (":8080")
  std::string_view port;  // as written; may be empty ("host:")
};
// The reverse of joinHostPort: "host:port" or "[host]:port". Fails with
// "missing port in address", "too many colons in address" (an IPv6 address
// without brackets) or "missing ']' in address"; the port is not checked.
Result<HostPort> splitHostPort(std::string_view hostport);

// A port number as the cores read one: decimal digits only, no sign, no
// leading zero, 1 to 65535.
std::optional<int> parsePort(std::string_view text);

// Whether `s` is an IPv4 address in dotted-decimal form or an IPv6 address in
// text form: no brackets, no zone ("%eth0"), nothing around it.
bool isIPLiteral(std::string_view s);

// A CIDR block: an IP literal, a slash, a prefix length in decimal digits
// (no sign, no leading zero) of at most 32 (IPv4) or 128 (IPv6). Nothing
// else passes: not a bare address, not "geoip:cn".
bool isCIDR(std::string_view s);
// An IP literal or a CIDR block.
bool isAddressOrCIDR(std::string_view s);

// Whether `host` is a host name as rule lists take one: two or more labels
// ending in an alphabetic or "xn--" top-level label, or a lone "xn--" label.
bool validHostName(std::string_view host);
// The first form alone: two or more labels ending in an alphabetic or "xn--" label.
bool validDottedHostName(std::string_view host);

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
