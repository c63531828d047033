#include "core/xray/metrics.h"

#include <string>

namespace vostrel::xray {

void addMetrics(json::Value& cfg, int port) {
  if (!cfg.is_object()) return;
  cfg["stats"] = json::Value::object();
  json::Value& policy = cfg["policy"];
  if (!policy.is_object()) policy = json::Value::object();
  json::Value& system = policy["system"];
  if (!system.is_object()) system = json::Value::object();
  for (const char* k : {"statsInboundUplink", "statsInboundDownlink", "statsOutboundUplink", "statsOutboundDownlink"}) {
    system[k] = true;
  }
  // Loopback only: the counters name every tag of the configuration.
  cfg["metrics"] = {{"tag", kMetricsTag}, {"listen", "127.0.0.1:" + std::to_string(port)}};
}

}  // namespace vostrel::xray
