// Policy routing over rtnetlink, without the `ip` command a router may lack:
// the one rule (fwmark → table) and the one route (`local default dev lo`
// in that table) per family that transparent proxying needs, and their
// removal by table number.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace vostrel::tproxy::netlink {

// The kernel has no such address family (IPv6 compiled out or not loaded).
extern const ErrorKind kNoFamily;

// `family` is AF_INET or AF_INET6.
[[nodiscard]] Status addRule(int family, uint32_t mark, uint32_t table);
[[nodiscard]] Status addLocalRoute(int family, uint32_t table);
// Removes every policy rule that looks up `table` and every route in it, of
// both families. Nothing there is not an error.
[[nodiscard]] Status removeTable(uint32_t table);

}  // namespace vostrel::tproxy::netlink
