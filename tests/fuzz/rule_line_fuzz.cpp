// libFuzzer target: the content of a rule file as the editor sends it. The
// first byte picks the file; the rest is split into lines and each line is
// checked the way a save checks it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rules/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& table = vostrel::rules::table();
  const auto& list = table[data[0] % table.size()];
  std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const auto& line : vostrel::rules::splitLines(content)) {
    auto st = vostrel::rules::validateLine(list.kind, line);
    if (!st && st.error().message().empty()) std::abort();
    if (line.find('\n') != std::string_view::npos) std::abort();  // lines never hold a line break
  }
  return 0;
}
