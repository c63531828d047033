// Subscription bodies that are documents rather than lists of links: the
// SIP008 JSON document (a "servers" list of Shadowsocks servers) and the YAML
// document with a "proxies:" list that many proxy clients and panels serve.
// Both fill the same Parsed as the link lists: an entry that cannot become a
// node counts as failed, with its reason.
#pragma once

#include <string_view>

#include "base/error.h"
#include "subscribe/subscription.h"

namespace vostrel::subscribe {

// True when `body` (trimmed) is a JSON object with a "servers" list; its
// entries are then added to `out`. Anything else leaves `out` untouched.
bool parseSIP008(std::string_view body, Parsed& out);

// True when a line of `body` starts with "proxies:" at its first column.
bool looksLikeProxiesYAML(std::string_view body);

// Reads the "proxies" list of a YAML document entry by entry, straight from
// `body`: only the entry being read is held in memory. Types ss, ssr, vmess,
// vless, trojan, hysteria2 and tuic are read; others count as failed. A syntax
// error keeps the entries before it and counts as one failure; it is an error
// only when nothing at all was read.
Status parseProxiesYAML(std::string_view body, Parsed& out);

}  // namespace vostrel::subscribe
