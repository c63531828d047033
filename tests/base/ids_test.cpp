/*
 * Checks the id, token, encoding and digest helpers. Random output cannot be compared with a fixed
 * value, so it is judged by length, alphabet and inequality between draws. The deterministic
 * helpers are held to exact strings or to a yes or no for each listed input. The tests share no
 * state, and the file digest works on a file written to its own temporary directory.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "base/files.h"
#include "support/daemon.h"

namespace vostrel::ids {
namespace {

TEST(IDs, NewIDsAreSixteenLowerHexDigitsAndDistinct) {
  std::unordered_set<std::string> seen;
  for (int i = 0; i < 20000; ++i) {
    std::string id = newID();
    ASSERT_EQ(id.size(), 16u) << id;
    ASSERT_TRUE(validID(id)) << id;
    ASSERT_TRUE(safeName(id)) << id;
    // insert() gives false in second when the id is already in the set. Sixteen hex digits hold 64
    // bits, so with uniform ids a repeat among 20000 has a chance of about 1 in 10^11.
    ASSERT_TRUE(seen.insert(id).second) << "repeated id " << id;
  }
}

TEST(IDs, RandomTokensAndBytes) {
  auto bytes = randomBytes(64);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 64u);
  EXPECT_NE(*bytes, *randomBytes(64));

  auto token = randomToken(32);
  ASSERT_TRUE(token.has_value());
  // 32 bytes are 256 bits; at 6 bits a character that is 42.67, so 43 characters without '='
  // padding.
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << *token;
  EXPECT_NE(*token, *randomToken(32));
}

// Ids name directories of instances: nothing but the form newID gives passes.
TEST(IDs, ValidIDOnlySixteenLowerHexDigits) {
  EXPECT_TRUE(validID("0123456789abcdef"));
  for (std::string_view bad : {"", "0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "../../../etc/x",
                               "/etc/passwd00000", "0123456789abcde/", "..", "0123456789abcdeg"}) {
    EXPECT_FALSE(validID(bad)) << bad;
  }
  // The explicit length keeps the NUL in the view. Without it the view would end at 15 characters
  // and repeat the length case above.
  EXPECT_FALSE(validID(std::string_view("0123456789abcde\0", 16)));
}

// The check applied to ids and names before they become part of a path.
TEST(IDs, SafeNameKeepsPathsInTheirDirectory) {
  struct Case {
    std::string name;
    bool safe;
  };
  // "..." is an ordinary file name, unlike "." and "..", so it passes.
  const Case cases[] = {
      {"0123456789abcdef", true}, {"a-b_c.d", true},  {"Xray.JSON", true}, {"...", true},
      {"", false},                {".", false},       {"..", false},       {"a/b", false},
      {"/abc", false},            {"a b", false},     {"a\\b", false},     {std::string("a\0b", 3), false},
      {"é", false},               {"a:b", false},     {"a\nb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safeName(c.name), c.safe);
  }
}

TEST(IDs, EncodingsAndDigests) {
  // RFC 4648, section 10.
  const std::pair<std::string, std::string> vectors[] = {{"", ""},          {"f", "Zg=="},     {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},   {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64(plain), encoded);
    EXPECT_EQ(unbase64(encoded), plain);
  }
  // The bytes fb ff fe split into the 6-bit values 62, 63, 63, 62, exactly the two where the URL
  // alphabet has '-' and '_' in place of '+' and '/'.
  EXPECT_EQ(base64URL("\xfb\xff\xfe"), "-__-");
  EXPECT_EQ(base64URL("f"), "Zg");
  // Short or excess padding, data after the padding, a foreign character and the URL alphabet are
  // each refused rather than skipped.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm-v"}) {
    EXPECT_FALSE(unbase64(bad).has_value()) << bad;
  }
  EXPECT_EQ(hex(std::string_view("\x00\xff\x10", 3)), "00ff10");

  EXPECT_TRUE(constantTimeEqual("token", "token"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("token", "tokem"));
  EXPECT_FALSE(constantTimeEqual("token", "token2"));
  EXPECT_FALSE(constantTimeEqual("", "x"));

  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256Hex("abc"), abc);
  vostrel::testing::TempDir dir;
  ASSERT_TRUE(files::atomicWrite(dir.file("f"), "abc"));
  EXPECT_EQ(sha256FileHex(dir.file("f")), abc);
  auto missing = sha256FileHex(dir.file("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir.file("none") + ": No such file or directory");
}

}  // namespace
}  // namespace vostrel::ids
