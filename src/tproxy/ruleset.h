// The nftables ruleset of transparent proxying: one table, `inet vostrel`,
// written as one text that `nft -f` loads in one transaction. The text first
// declares the table (a no-op when it exists) and deletes it, then defines it
// whole, so that a load replaces any earlier state atomically and a refused
// load changes nothing.
//
// Layout (chains in the order a packet meets them):
//   prerouting  hook; loopback re-entry of the router's own traffic, the
//               interfaces, the client choice (only_clients, bypass_clients)
//   proxy       replies and established transparent sockets, DNS hijack, the
//               IPv6 mode, the router's own addresses, the bypass sets, the
//               ports; what goes on to divert is counted by its client
//               (clients4, clients6)
//   held        packets of connections the core holds: their client's count
//   divert      TPROXY to the core's port with the mark; what has no rule
//               here (UDP when off, ICMP), or no core listening, goes direct
//   dns         TPROXY of port 53 to the core's DNS inbound
//   local       the router's own traffic back from loopback
//   output      hook (router_traffic only): marks the router's own
//               connections so that policy routing sends them through
//               loopback into prerouting; the core's sockets carry core_mark
//               and are left alone
// Counted rules carry a comment that names what they count per family
// ("intercept4", "bypass6", "block6"); readCounters() sums by it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/tproxy.h"

namespace vostrel::tproxy {

inline constexpr std::string_view kTableName = "vostrel";
// The dynamic sets of per-client totals, and their bound.
inline constexpr std::string_view kClientSet4 = "clients4";
inline constexpr std::string_view kClientSet6 = "clients6";
inline constexpr int kClientSetSize = 4096;

// What the ruleset takes from outside the settings.
struct Inputs {
  // Addresses of every node server in use, already resolved. Entries that are
  // not an IP literal are skipped.
  std::vector<std::string> servers;
  // The user's direct IP list (addresses and CIDR blocks; "geoip:" and
  // domain entries are the core's and are skipped).
  std::vector<std::string> directIPs;
  // The China IP lists in bypass-mainland mode, both families; empty otherwise.
  std::vector<std::string> china;
  // The core's inbound for hijacked DNS queries; 0 sends them to `Port`.
  int dnsPort = 0;
};

// Whether IPv6 traffic is sent to the core (and so needs the IPv6 policy rule
// and route).
inline bool proxiesIPv6(const Settings& s) { return s.IPv6 == "proxy"; }

// The whole ruleset for valid settings (validate() holds).
std::string buildRuleset(const Settings& s, const Inputs& in);

// A text that removes the table whether or not it exists.
std::string removalRuleset();

// The reserved and private ranges that never go to the core. The
// documentation ranges (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24,
// 2001:db8::/32) and the benchmarking range 198.18.0.0/15 are left out on
// purpose: nothing real lives there, the cores hand out fake-DNS addresses
// from 198.18.0.0/15, and tests stand in for the internet with the others.
const std::vector<std::string>& reservedRanges();

}  // namespace vostrel::tproxy
