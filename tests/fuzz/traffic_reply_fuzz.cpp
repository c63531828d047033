// libFuzzer target: what the running core's statistics listener answers and
// what the geo databases hold. The first byte picks the reader: Xray's
// /debug/vars body, or the rest written as a geosite or geoip file and read
// for a country code. Either gives figures or an error, never a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/engine/traffic.h"
#include "rules/geodat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto c = vostrel::engine::parseDebugVars(rest);
      if (!c && c.error().message().empty()) std::abort();
      break;
    }
    default: {
      static const std::string path = "/tmp/traffic_reply_fuzz." + std::to_string(::getpid());
      FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr) return 0;
      std::fwrite(rest.data(), 1, rest.size(), f);
      std::fclose(f);
      if (data[0] % 3 == 1) {
        auto s = vostrel::rules::ReadGeoSite(path, "cn", size > 8 ? "ads" : "");
        if (!s && s.error().message().empty()) std::abort();
      } else {
        auto g = vostrel::rules::ReadGeoIP(path, "cn");
        if (g) {
          for (const auto& b : g->blocks) {
            if (b.prefix < 0 || b.prefix > 128) std::abort();
          }
        }
      }
      break;
    }
  }
  return 0;
}
