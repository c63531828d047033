// libFuzzer target: a custom routing rule as a JSON body, decoded and
// validated as the store does; its entries are also checked one by one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "routing/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vostrel::routing::Rule r;
  if (!vostrel::json::decode(text, r, /*trailing=*/true)) return 0;
  bool valid = r.Validate().has_value();
  bool entriesValid = !r.Entries.empty();
  for (const auto& e : r.Entries) entriesValid = entriesValid && vostrel::routing::validEntry(r.Kind, e);
  // A rule the store accepts has nothing but valid entries.
  if (valid && !entriesValid) std::abort();
  // What was accepted must survive its own file's round trip.
  if (valid) {
    vostrel::routing::Rule back;
    if (!vostrel::json::decode(vostrel::json::encode(r), back) || back.Entries != r.Entries) std::abort();
  }
  return 0;
}
