#include "base/net/address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <fmt/format.h>

namespace vostrel::net {

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool isIPLiteral(std::string_view s) {
  // Longer than any address text (45 characters for IPv6 with an IPv4 tail).
  // A NUL would end the text early for the C parser and let "1.2.3.4\0junk" pass.
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return false;
  char text[65];
  s.copy(text, s.size());
  text[s.size()] = '\0';
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text, buf) == 1 || ::inet_pton(AF_INET6, text, buf) == 1;
}

void Address::setPort(int port) {
  uint16_t p = htons(static_cast<uint16_t>(port));
  if (family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&sa)->sin_port = p;
  } else {
    sa.sin6_port = p;
  }
}

std::string Address::host() const {
  char buf[NI_MAXHOST] = {0};
  if (::getnameinfo(data(), len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return buf;
}

std::string Address::text() const {
  uint16_t port = family() == AF_INET ? reinterpret_cast<const sockaddr_in*>(&sa)->sin_port : sa.sin6_port;
  return joinHostPort(host(), ntohs(port));
}

}  // namespace vostrel::net
