/*
 * Checks gzip::decompress on a fixed sample, on damaged, cut, foreign and empty input, and against
 * its output limit.
 */
#include "base/gzip.h"

#include <gtest/gtest.h>

#include <string>

namespace vostrel::gzip {
namespace {

// "hello\n" as written by `gzip -9 -n`.
const std::string kHello("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xe7\x02\x00\x20\x30\x3a\x36\x06\x00\x00\x00",
                         26);

TEST(Gzip, Decompresses) {
  auto out = decompress(kHello, 100);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "hello\n");
}

TEST(Gzip, RefusesBadInputAndOversizedOutput) {
  std::string corrupt = kHello;
  // A gzip header without optional fields takes 10 bytes, so byte 14 and the cut after 15 bytes
  // both hit the compressed data.
  corrupt[14] ^= 0x55;
  std::string truncated = kHello.substr(0, 15);
  for (const std::string& bad : {corrupt, truncated, std::string("hello\n"), std::string()}) {
    EXPECT_FALSE(decompress(bad, 100).has_value()) << bad.size();
  }
  // The sample unpacks to 6 bytes, one more than allowed here.
  auto big = decompress(kHello, 5);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().message().find("limit"), std::string::npos);
}

}  // namespace
}  // namespace vostrel::gzip
