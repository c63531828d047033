/*
 * Unpacks one gzip stream held in memory by pulling blocks of up to 16 KiB from the archive
 * reader.
 */
#include "base/gzip.h"

#include "base/archive.h"

namespace vostrel::gzip {

Result<std::string> decompress(std::string_view data, size_t limit) {
  auto r = archives::Reader::openMemory(data, archives::Format::Gzip);
  if (!r) return Fail(Error::Wrap("gzip", r.error()));
  auto entry = r->next();
  if (!entry || !*entry) return Fail(Error::Wrap("gzip", entry ? Error(archives::kDamaged, "no data") : entry.error()));
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r->read(buf, sizeof buf);
    if (!n) return Fail(Error::Wrap("gzip", n.error()));
    if (*n == 0) break;
    // Checked before the append, so out never grows past limit; output of exactly limit bytes
    // still passes.
    if (out.size() + *n > limit) return Fail("gzip: data larger than the limit");
    out.append(buf, *n);
  }
  return out;
}

}  // namespace vostrel::gzip
