// libFuzzer target: an uploaded backup archive, restored into a scratch data
// directory with small limits. Whatever the archive holds, nothing may land
// outside that directory.
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/backup.h"

namespace {
std::string root;

void clear(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/dev/shm/vostrel-restore-fuzz-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  root = tmpl;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dataDir = root + "/data";
  clear(dataDir);
  vostrel::api::RestoreLimits limits;
  limits.entryBytes = 1 << 20;
  limits.totalBytes = 4 << 20;
  limits.entries = 64;
  auto n = vostrel::api::restoreBackup(dataDir, std::string_view(reinterpret_cast<const char*>(data), size), limits);
  if (!n && n.error().message().empty()) std::abort();
  // Only the data directory may have changed.
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    if (e.path().filename() != "data") std::abort();
  }
  return 0;
}
