// libFuzzer target: a whole subscription body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "subscribe/subscription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = vostrel::subscribe::ParseSubscription(body);
  if (!parsed) return 0;
  // A decoded body is at most three quarters of the input, so no more lines
  // than bytes can come out of it.
  if (parsed->nodes.size() + static_cast<size_t>(parsed->failed) > size) std::abort();
  for (const auto& n : parsed->nodes) {
    if (n.Name.empty() || n.Protocol.empty()) std::abort();
  }
  return 0;
}
