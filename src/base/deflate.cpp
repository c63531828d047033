/*
 * Wraps zlib's one-shot calls to turn one string into another. The compressed form does not record
 * the original length, so the caller has to keep it and pass it to decompress.
 */
#include "base/deflate.h"

#include <zlib.h>

#include <limits>
#include <string>

namespace vostrel::deflate {

namespace {

// zlib counts in uLong, which on some platforms is narrower than size_t, so longer input would be
// cut by the casts.
bool tooLong(size_t n) { return n > std::numeric_limits<uLong>::max(); }

}  // namespace

Result<std::string> compress(std::string_view data) {
  if (tooLong(data.size())) return Fail(Error("compress: input too long"));
  // compressBound gives the worst-case size, so the output cannot run out of room.
  std::string out(compressBound(static_cast<uLong>(data.size())), '\0');
  uLongf n = out.size();
  int rc = ::compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                       static_cast<uLong>(data.size()), Z_BEST_SPEED);
  if (rc != Z_OK) return Fail(Error("compress: zlib error " + std::to_string(rc)));
  out.resize(n);
  out.shrink_to_fit();
  return out;
}

Result<std::string> decompress(std::string_view data, size_t size) {
  if (tooLong(data.size()) || tooLong(size)) return Fail(Error("decompress: input too long"));
  std::string out(size, '\0');
  uLongf n = size;
  int rc = ::uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                        static_cast<uLong>(data.size()));
  // A stream shorter than expected still returns Z_OK, so the length is compared as well.
  if (rc != Z_OK || n != size) {
    return Fail(Error("decompress: zlib error " + std::to_string(rc)));
  }
  return out;
}

}  // namespace vostrel::deflate
