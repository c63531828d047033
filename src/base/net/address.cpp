/*
 * Turns addresses and ports between text and numbers and checks their form without a name lookup.
 * The text checks build on each other: plainDecimal() reads the digits for both parsePort() and
 * isCIDR(), and isCIDR() hands the part before the slash to isIPLiteral(). splitHostPort() only
 * cuts the text, so a caller that needs a valid port passes the result on to parsePort(). Address
 * goes the other way, from a filled socket address to text through joinHostPort().
 */
#include "base/net/address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <fmt/format.h>
#include <re2/re2.h>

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

namespace {

// Decimal digits only, without a leading zero ("0" itself passes), at most
// `maxDigits` of them.
std::optional<int> plainDecimal(std::string_view s, size_t maxDigits) {
  // The length cap also keeps the sum below from overflowing an int, so a new caller must pass a
  // small maxDigits.
  if (s.empty() || s.size() > maxDigits || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// The host and port returned are views into `hp`, so the text behind it must outlive them.
Result<HostPort> splitHostPort(std::string_view hp) {
  HostPort out;
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in address"));
    std::string_view rest = hp.substr(close + 1);
    if (rest.empty()) return Fail(Error("missing port in address"));
    if (rest.front() != ':') return Fail(Error("missing port in address"));
    // The search starts at 1 to skip the colon that introduces the port: "[::1]:80" leaves ":80"
    // here and passes, "[::1]:80:90" does not.
    if (rest.find_first_of("[]:", 1) != std::string_view::npos) return Fail(Error("too many colons in address"));
    out.host = hp.substr(1, close - 1);
    out.port = rest.substr(1);
    return out;
  }
  // Splitting at the last colon leaves any extra one in the host, where the check below finds it:
  // "::1" gives host ":" and port "1", and is refused.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error("missing port in address"));
  out.host = hp.substr(0, colon);
  out.port = hp.substr(colon + 1);
  if (out.host.find(':') != std::string_view::npos) return Fail(Error("too many colons in address"));
  if (out.host.find_first_of("[]") != std::string_view::npos || out.port.find_first_of("[]") != std::string_view::npos) {
    return Fail(Error("unexpected bracket in address"));
  }
  return out;
}

std::optional<int> parsePort(std::string_view text) {
  auto n = plainDecimal(text, 5);
  // Five digits still allow 65536 to 99999, and "0" gets through plainDecimal(), hence both
  // bounds.
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return n;
}

bool isCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = s.substr(0, slash);
  if (!isIPLiteral(addr)) return false;
  // A second slash fails here, as it is not a digit.
  auto bits = plainDecimal(s.substr(slash + 1), 3);
  int max = addr.find(':') == std::string_view::npos ? 32 : 128;
  return bits && *bits <= max;
}

bool isAddressOrCIDR(std::string_view s) { return isIPLiteral(s) || isCIDR(s); }

bool validDottedHostName(std::string_view host) {
  static const RE2 labels(
      R"(^(?i)([a-z0-9]([a-z0-9-]*[a-z0-9])?)(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*\.(xn--[a-z0-9-]{2,59}|[a-z]{2,24})$)");
  return RE2::FullMatch(host, labels);
}

bool validHostName(std::string_view host) {
  static const RE2 idn(R"(^(?i)xn--[a-z0-9-]{2,59}$)");
  return validDottedHostName(host) || RE2::FullMatch(host, idn);
}

void Address::setPort(int port) {
  // The cast keeps the low 16 bits only, so the range must be checked before.
  uint16_t p = htons(static_cast<uint16_t>(port));
  if (family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&sa)->sin_port = p;
  } else {
    sa.sin6_port = p;
  }
}

std::string Address::host() const {
  char buf[NI_MAXHOST] = {0};
  // `len` must match the family stored in `sa`. NI_NUMERICHOST keeps this from asking a name
  // server.
  if (::getnameinfo(data(), len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return buf;
}

std::string Address::text() const {
  uint16_t port = family() == AF_INET ? reinterpret_cast<const sockaddr_in*>(&sa)->sin_port : sa.sin6_port;
  return joinHostPort(host(), ntohs(port));
}

}  // namespace vostrel::net
