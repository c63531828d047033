// libFuzzer target: the lenient Base64 decoder. Whatever it accepts must
// survive a strict re-encoding round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/ids.h"
#include "subscribe/links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = vostrel::subscribe::decodeB64(text);
  if (!decoded) return 0;
  if (decoded->size() > size) std::abort();
  auto again = vostrel::subscribe::decodeB64(vostrel::ids::base64(*decoded));
  if (decoded->empty() ? again.has_value() : (!again || *again != *decoded)) std::abort();
  return 0;
}
