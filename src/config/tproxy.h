// The `tproxy` record of config.json: transparent proxying of a LAN.
//
// The settings table decodes it with json::read (unknown members ignored,
// missing ones keep the defaults below) and leaves it out of the file while
// isDefault() holds, so that files written before the mode existed stay as
// they are. validate() names the first wrong field in the console's words.
//
// The record sits here, with the settings that hold it, so that records stay
// below the code that applies them (src/tproxy/); it keeps the mode's
// namespace, which every user of it already names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vostrel::tproxy {

struct Settings {
  bool Enabled = false;
  // The core's transparent inbound, on 127.0.0.1 and ::1.
  int32_t Port = 12345;
  // LAN interfaces whose incoming traffic is intercepted; empty means every
  // interface but loopback. A trailing '*' matches a prefix ("eth*").
  std::vector<std::string> Interfaces{"br-lan"};
  bool UDP = true;
  std::string IPv6 = "proxy";  // "proxy", "direct" or "block"
  // DNS queries of LAN clients to any server (UDP and TCP port 53) go to the core.
  bool DNSHijack = true;
  // The router's own connections as well.
  bool RouterTraffic = false;
  // Destination ports intercepted ("80", "1000-2000"); empty means all.
  std::vector<std::string> Ports;
  // Clients by IPv4/IPv6 address, CIDR block or MAC address.
  std::vector<std::string> BypassClients;
  std::vector<std::string> OnlyClients;
  // Wide enough for any value a user may type, so that a wrong one gets
  // validate()'s message instead of a decoder error.
  int64_t Mark = 0x1;       // intercepted packets
  int64_t CoreMark = 0xff;  // the core's own sockets (SO_MARK), never intercepted
  int64_t Table = 100;      // the policy routing table

  bool operator==(const Settings&) const = default;
};
VOSTREL_JSON_FIELDS(Settings) {
  v.field("enabled", r.Enabled);
  v.field("port", r.Port);
  v.field("interfaces", r.Interfaces);
  v.field("udp", r.UDP);
  v.field("ipv6", r.IPv6);
  v.field("dns_hijack", r.DNSHijack);
  v.field("router_traffic", r.RouterTraffic);
  v.field("ports", r.Ports);
  v.field("bypass_clients", r.BypassClients);
  v.field("only_clients", r.OnlyClients);
  v.field("mark", r.Mark);
  v.field("core_mark", r.CoreMark);
  v.field("table", r.Table);
}

// Whether `s` holds only the defaults (then the record is left out of the file).
bool isDefault(const Settings& s);

// The first rule `s` breaks, as the message the console shows; nothing when
// it is valid. Other ports of the program are the caller's to compare with
// `Port`.
std::optional<std::string> validate(const Settings& s);

// Decodes the `tproxy` member (a JSON object; null keeps the defaults).
[[nodiscard]] Status decode(const json::Value& j, Settings& out);
// The record as the file holds it (two-space indentation) or compact.
std::string encode(const Settings& s, int indent = 2);

// Parsed forms the ruleset needs; validate() accepts exactly what these parse.
struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;
};
std::optional<PortRange> parsePortRange(std::string_view s);
// "aa:bb:cc:dd:ee:ff" (either case, ':' or '-') in lower case with colons.
std::optional<std::string> parseMAC(std::string_view s);
// A usable interface name: 1-15 characters of [A-Za-z0-9._@:+-], optionally
// ending in '*'. Nothing that could end a quoted nft string.
bool validInterface(std::string_view s);

}  // namespace vostrel::tproxy
