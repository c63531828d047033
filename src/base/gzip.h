// Reading gzip data held in memory (the embedded console is stored this way).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::gzip {

// The bytes of one gzip stream, decompressed. Fails on corrupt input (the
// trailer's checksum and length included) and once the output would pass
// `limit` bytes.
Result<std::string> decompress(std::string_view data, size_t limit);

}  // namespace vostrel::gzip
