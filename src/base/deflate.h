// Compressing bytes held in memory with zlib, for data kept long and read
// rarely.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::deflate {

// `data` compressed (zlib format, fastest level: the point is memory, not
// the last byte).
Result<std::string> compress(std::string_view data);
// The bytes of compress()'s output, which were `size` bytes long.
Result<std::string> decompress(std::string_view data, size_t size);

}  // namespace vostrel::deflate
