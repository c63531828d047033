// The Hysteria 2 client file run/hysteria.yaml for one "hysteria2" node:
// server, authentication, TLS, the optional salamander obfuscation and
// bandwidth, and the two local listeners. Pure: reads no files, keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "node/node.h"

namespace vostrel::hysteria {

std::string BuildYAML(const node::Node& n, int32_t socksPort, int32_t httpPort, std::string_view socksListen,
                      std::string_view httpListen);

}  // namespace vostrel::hysteria
