/*
 * Checks that compress and decompress undo each other for empty, one-byte and long repetitive
 * input, and that decompress accepts a string only together with the exact size it had before
 * compression.
 */
#include "base/deflate.h"

#include <gtest/gtest.h>

#include <string>

namespace vostrel {
namespace {

TEST(Deflate, RoundTripsAndRefusesWhatItDidNotWrite) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "\x11" "site" + std::to_string(i) + ".cn";
  for (const std::string& in : {std::string(), std::string("x"), text}) {
    auto z = deflate::compress(in);
    ASSERT_TRUE(z.has_value());
    auto back = deflate::decompress(*z, in.size());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, in);
  }
  auto z = deflate::compress(text);
  ASSERT_TRUE(z.has_value());
  EXPECT_LT(z->size(), text.size() / 3);
  // A wrong length or damaged bytes are errors, not short or garbled output.
  EXPECT_FALSE(deflate::decompress(*z, text.size() - 1).has_value());
  EXPECT_FALSE(deflate::decompress(*z, text.size() + 1).has_value());
  std::string damaged = *z;
  // The size stays the same, so the refusal below has to come from the content and not from a
  // length check on the input.
  damaged[damaged.size() / 2] ^= 0x55;
  EXPECT_FALSE(deflate::decompress(damaged, text.size()).has_value());
  EXPECT_FALSE(deflate::decompress("not zlib", 8).has_value());
}

}  // namespace
}  // namespace vostrel
