// sing-box's clash API as the traffic collector reads it: the controller on a
// loopback port with a secret the program generates at each start.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vostrel::singbox {

// A fresh secret: 32 hexadecimal digits from the system's random source.
Result<std::string> newClashSecret();

// Sets experimental.clash_api of a built configuration (other experimental
// members stay).
void addClashAPI(json::Value& cfg, int port, const std::string& secret);

}  // namespace vostrel::singbox
