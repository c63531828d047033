// libFuzzer target: config.json as it might be found on disk, loaded the way
// start-up loads it (defaults, decoding, repairs), then saved and loaded again.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/config.h"

namespace {
std::string dir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/dev/shm/vostrel-settings-fuzz-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  dir = tmpl;
  ::setenv("VOSTREL_DATA", dir.c_str(), 1);
  ::unsetenv("VOSTREL_LISTEN");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = dir + "/config.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto c = vostrel::config::Load();
  if (!c) return 0;
  // A file that loads is written back in a form that loads again.
  if (!vostrel::config::Save(**c)) std::abort();
  if (!vostrel::config::Load()) std::abort();
  return 0;
}
