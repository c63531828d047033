#include "base/gzip.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <cstdint>
#include <memory>

namespace vostrel::gzip {

namespace {

// CRC-32 as gzip uses it (reflected, polynomial 0xEDB88320). libarchive's
// gzip reader does not check the trailer, so it is checked here.
constexpr std::array<uint32_t, 256> kCRCTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}();

uint32_t crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = kCRCTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t le32(std::string_view s) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[static_cast<size_t>(i)]);
  return v;
}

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
  // The trailer: CRC-32 and length (modulo 2^32) of the data. This reader
  // takes one stream, so the trailer is the last eight bytes.
  if (data.size() < 18) return Fail("gzip: truncated data");
  std::string_view trailer = data.substr(data.size() - 8);
  if (le32(trailer) != crc32(out) || le32(trailer.substr(4)) != static_cast<uint32_t>(out.size())) {
    return Fail("gzip: checksum mismatch");
  }
  return out;
}

}  // namespace vostrel::gzip
