#include "base/gzip.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace vostrel::gzip {

namespace {

std::string archiveError(archive* a, const char* fallback) {
  const char* s = archive_error_string(a);
  return std::string("gzip: ") + (s != nullptr ? s : fallback);
}

}  // namespace

Result<std::string> decompress(std::string_view data, size_t limit) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return Fail("gzip: out of memory");
  // Only the gzip filter over the "raw" format: one stream, no container.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return Fail(archiveError(a.get(), "open failed"));
  }
  archive_entry* entry = nullptr;
  if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) return Fail(archiveError(a.get(), "bad header"));
  // The raw format also accepts uncompressed bytes; those are not gzip.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return Fail("gzip: not gzip data");
  std::string out;
  char buf[16384];
  for (;;) {
    la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
    if (n < 0) return Fail(archiveError(a.get(), "read failed"));
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) return Fail("gzip: data larger than the limit");
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vostrel::gzip
