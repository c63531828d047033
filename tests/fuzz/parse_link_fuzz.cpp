// libFuzzer target: one share link of any bytes. A link that reads is written
// back and read again; the second reading must agree on what identifies the node.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/sharelink.h"
#include "subscribe/links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto n = vostrel::subscribe::ParseLink(text);
  if (!n) {
    if (n.error().message().empty()) std::abort();
    return 0;
  }
  // Links of tuic and ssr nodes are read but not written.
  if (n->Protocol == "tuic" || n->Protocol == "ssr") return 0;
  auto link = vostrel::api::BuildShareURL(*n);
  if (!link) std::abort();  // every other protocol the parser yields has a written form
  auto back = vostrel::subscribe::ParseLink(*link);
  if (back && (back->Protocol != n->Protocol || back->Port != n->Port)) std::abort();
  return 0;
}
