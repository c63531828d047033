// The Hysteria 2 client file run/hysteria.yaml for one "hysteria2" node:
// server, authentication, TLS, the optional salamander obfuscation and
// bandwidth, and the two local listeners. Pure: reads no files, keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "node/node.h"

namespace vostrel::hysteria {

// `s` as a YAML double-quoted scalar that every YAML reader takes back as
// exactly `s`: backslash and double quote are escaped, and so is every
// character a reader would not keep as it is inside quotes — line breaks
// (which would be folded into blanks), the other control characters, the
// Unicode line and paragraph separators and the byte-order mark. Invalid
// UTF-8 is replaced by U+FFFD, which the file could not carry otherwise.
std::string yamlStr(std::string_view s);

std::string BuildYAML(const node::Node& n, int32_t socksPort, int32_t httpPort, std::string_view socksListen,
                      std::string_view httpListen);

}  // namespace vostrel::hysteria
