// Share links: one-line URIs (vmess://, vless://, trojan://, ss://,
// hysteria2:// or hy2://, tuic://, ssr://) that carry everything needed to
// reach one proxy node, read into Node records.
// Writing links is the api namespace's (api/sharelink.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "node/node.h"

namespace vostrel::subscribe {

// Reads one share link (surrounding white space ignored; the scheme is
// compared case-sensitively). Only the fields the link carries are set: no id,
// no creation time, and an unnamed link keeps an empty Name (callers name it
// "address:port"). Every failure is an error with a Chinese message; no input
// makes it crash or throw.
Result<node::Node> ParseLink(std::string_view text);
// ParseLink into a fresh node that the caller provides, so that a long list
// is filled in place rather than by moving each large record. On failure the
// node holds whatever was read so far and is to be thrown away.
Status parseLinkInto(std::string_view text, node::Node& n);

// The lenient Base64 decoder shared by the link parsers and the subscription
// parser: surrounding white space is trimmed, line breaks inside are skipped,
// and the standard and URL-safe alphabets are accepted with or without padding.
// Empty text fails with "空内容".
Result<std::string> decodeB64(std::string_view text);

// Shared with the other subscription formats, which fill the same records:

// Sets a Shadowsocks node's SIP003 plugin: "obfs-local" (also written
// "simple-obfs" or "obfs") or "v2ray-plugin" with its option string; another
// name, or obfs-local without obfs=http|tls, fails with a Chinese reason. An
// empty name sets nothing.
Status setPlugin(std::string_view name, std::string_view opts, node::Node& n);
// Replaces bytes that are not UTF-8 in every text a link or entry can fill,
// once here rather than wherever the node is shown.
void sanitize(node::Node& n);
// A bandwidth in Mbit/s: "100", "100 Mbps", "1 Gbps" (any case). Anything
// else, other units included, is 0 (not set).
int32_t parseMbps(std::string_view text);

}  // namespace vostrel::subscribe
