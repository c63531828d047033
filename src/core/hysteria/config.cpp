#include "core/hysteria/config.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/json.h"

namespace vostrel::hysteria {

namespace {

constexpr std::string_view kDefaultListen = "127.0.0.1";

// "host:port", with the host in brackets when it is an IPv6 address, so that
// the core can tell the port from the address.
std::string hostPort(std::string_view host, int32_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool plainSafe(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == ':' ||
         c == '-' || c == '_';
}

// A listen address as the core reads it: an address and port made of plain
// characters is written as it is ("127.0.0.1:1080"); anything else, such as
// a bracketed IPv6 address, which a YAML reader would take for a list, is quoted.
std::string yamlPlainOrQuoted(std::string_view s) {
  bool plain = !s.empty() && s.front() != '-' && s.front() != ':' && s.front() != '.';
  for (char c : s) plain = plain && plainSafe(c);
  return plain ? std::string(s) : yamlStr(s);
}

// The length of the UTF-8 sequence that starts with `lead` (the text is valid UTF-8).
size_t seqLen(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

uint32_t codePoint(std::string_view seq) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

}  // namespace

std::string yamlStr(std::string_view in) {
  std::string valid(in);
  json::sanitizeUTF8(valid);
  std::string out;
  out.reserve(valid.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < valid.size();) {
    const size_t len = seqLen(static_cast<unsigned char>(valid[i]));
    const std::string_view seq(valid.data() + i, len);
    i += len;
    const uint32_t cp = codePoint(seq);
    switch (cp) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0x85:
        out += "\\N";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      default:
        break;
    }
    // YAML keeps only printable characters as they are.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += fmt::format("\\x{:02x}", cp);
    } else if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += seq;
    }
  }
  out.push_back('"');
  return out;
}

std::string BuildYAML(const node::Node& n, int32_t socksPort, int32_t httpPort, std::string_view socksListen,
                      std::string_view httpListen) {
  std::string y;
  y.reserve(512);
  y += "server: " + yamlStr(hostPort(n.Address.view(), n.Port)) + "\n";
  y += "auth: " + yamlStr(n.Password.view()) + "\n";
  y += "tls:\n";
  y += "  sni: " + yamlStr(n.SNI.empty() ? n.Address.view() : n.SNI.view()) + "\n";
  if (n.Insecure) y += "  insecure: true\n";
  if (!n.Obfs.empty()) {
    // The node's obfs_type is not used: the type is always salamander.
    y += "obfs:\n  type: salamander\n  salamander:\n";
    y += "    password: " + yamlStr(n.Obfs.view()) + "\n";
  }
  if (n.UpMBPS > 0 || n.DownMBPS > 0) {
    y += "bandwidth:\n";
    if (n.UpMBPS > 0) y += fmt::format("  up: {} mbps\n", n.UpMBPS);
    if (n.DownMBPS > 0) y += fmt::format("  down: {} mbps\n", n.DownMBPS);
  }
  y += "socks5:\n  listen: " +
       yamlPlainOrQuoted(hostPort(socksListen.empty() ? kDefaultListen : socksListen, socksPort)) + "\n";
  y += "http:\n  listen: " + yamlPlainOrQuoted(hostPort(httpListen.empty() ? kDefaultListen : httpListen, httpPort)) +
       "\n";
  return y;
}

}  // namespace vostrel::hysteria
