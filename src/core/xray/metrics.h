// The traffic counters of an Xray configuration: a `stats` object, the
// system policy's inbound and outbound counters, and the `metrics` listener
// on a loopback port that the traffic collector reads (/debug/vars).
#pragma once

#include "base/json.h"

namespace vostrel::xray {

inline constexpr const char* kMetricsTag = "metrics";

// Adds them to a built configuration (kept policy levels stay as they are).
void addMetrics(json::Value& cfg, int port);

}  // namespace vostrel::xray
