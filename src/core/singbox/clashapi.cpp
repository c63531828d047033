#include "core/singbox/clashapi.h"

#include "base/ids.h"

namespace vostrel::singbox {

Result<std::string> newClashSecret() {
  auto b = ids::randomBytes(16);
  if (!b) return Fail(std::move(b.error()));
  return ids::hex(*b);
}

void addClashAPI(json::Value& cfg, int port, const std::string& secret) {
  if (!cfg.is_object()) return;
  json::Value& exp = cfg["experimental"];
  if (!exp.is_object()) exp = json::Value::object();
  exp["clash_api"] = {{"external_controller", "127.0.0.1:" + std::to_string(port)}, {"secret", secret}};
}

}  // namespace vostrel::singbox
