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

}  // namespace

std::string BuildYAML(const node::Node& n, int32_t socksPort, int32_t httpPort, std::string_view socksListen,
                      std::string_view httpListen) {
  std::string y;
  y.reserve(512);
  y += "server: " + yaml::quoted(hostPort(n.Address.view(), n.Port)) + "\n";
  y += "auth: " + yaml::quoted(n.Password.view()) + "\n";
  y += "tls:\n";
  y += "  sni: " + yaml::quoted(n.SNI.empty() ? n.Address.view() : n.SNI.view()) + "\n";
  if (n.Insecure) y += "  insecure: true\n";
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
