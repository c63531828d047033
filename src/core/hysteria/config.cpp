#include "core/hysteria/config.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/yaml.h"

namespace vostrel::hysteria {

namespace {

constexpr std::string_view kDefaultListen = "127.0.0.1";

// "host:port", with the host in brackets when it is an IPv6 address, so that
// the core can tell the port from the address.
std::string hostPort(std::string_view host, int32_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The node's port, or its hopping ports as Hysteria takes them after the host:
// "20000-30000" or a list "443,20000-30000" (a "a:b" range is written "a-b").
std::string portsOf(const node::Node& n) {
  std::string out;
  std::string_view hop = n.Hop.view();
  while (!hop.empty()) {
    size_t comma = hop.find(',');
    std::string_view piece = hop.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) {
      if (!out.empty()) out += ',';
      for (char c : piece) out += c == ':' ? '-' : c;
    }
    hop = comma == std::string_view::npos ? std::string_view() : hop.substr(comma + 1);
  }
  return out.empty() ? fmt::format("{}", n.Port) : out;
}

}  // namespace

std::string BuildYAML(const node::Node& n, int32_t socksPort, int32_t httpPort, std::string_view socksListen,
                      std::string_view httpListen) {
  std::string y;
  y.reserve(512);
  const std::string ports = portsOf(n);
  const bool hopping = ports != fmt::format("{}", n.Port);
  std::string_view host = n.Address.view();
  std::string server = host.find(':') != std::string_view::npos && !host.starts_with('[')
                           ? fmt::format("[{}]:{}", host, ports)
                           : fmt::format("{}:{}", host, ports);
  y += "server: " + yaml::quoted(server) + "\n";
  y += "auth: " + yaml::quoted(n.Password.view()) + "\n";
  y += "tls:\n";
  y += "  sni: " + yaml::quoted(n.SNI.empty() ? n.Address.view() : n.SNI.view()) + "\n";
  if (n.Insecure) y += "  insecure: true\n";
  if (!n.PinnedCertSHA256.empty()) y += "  pinSHA256: " + yaml::quoted(n.PinnedCertSHA256.view()) + "\n";
  if (hopping && n.HopInterval > 0) {
    y += fmt::format("transport:\n  type: udp\n  udp:\n    hopInterval: {}s\n", n.HopInterval);
  }
  if (!n.Obfs.empty()) {
    // The node's obfs_type is not used: the type is always salamander.
    y += "obfs:\n  type: salamander\n  salamander:\n";
    y += "    password: " + yaml::quoted(n.Obfs.view()) + "\n";
  }
  if (n.UpMBPS > 0 || n.DownMBPS > 0) {
    y += "bandwidth:\n";
    if (n.UpMBPS > 0) y += fmt::format("  up: {} mbps\n", n.UpMBPS);
    if (n.DownMBPS > 0) y += fmt::format("  down: {} mbps\n", n.DownMBPS);
  }
  y += "socks5:\n  listen: " +
       yaml::plainOrQuoted(hostPort(socksListen.empty() ? kDefaultListen : socksListen, socksPort)) + "\n";
  y += "http:\n  listen: " + yaml::plainOrQuoted(hostPort(httpListen.empty() ? kDefaultListen : httpListen, httpPort)) +
       "\n";
  return y;
}

}  // namespace vostrel::hysteria
