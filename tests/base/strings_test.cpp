#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace vostrel::strings {
namespace {

// Each trim removes exactly its own set and leaves the rest, inner white
// space included.
TEST(Strings, EachTrimRemovesItsOwnSet) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", lineSep = "\xE2\x80\xA8";
  struct Case {
    std::string in, blanks, ascii, unicode;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t a b \t ", "a b", "a b", "a b"},
      {"\r\n a \v\f", "\r\n a \v\f", "a", "a"},
      {" \ra\n ", "\ra\n", "a", "a"},
      {nbsp + " x" + ideographic, nbsp + " x" + ideographic, nbsp + " x" + ideographic, "x"},
      {lineSep + "\t链接\t" + nbsp, lineSep + "\t链接\t" + nbsp, lineSep + "\t链接\t" + nbsp, "链接"},
      // A byte that only starts a Unicode space is not one.
      {"\xE3\x80x", "\xE3\x80x", "\xE3\x80x", "\xE3\x80x"},
      {" \t\r\n", "\r\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimBlanks(c.in), c.blanks);
    EXPECT_EQ(trimASCIISpace(c.in), c.ascii);
    EXPECT_EQ(trimUnicodeSpace(c.in), c.unicode);
  }
}

TEST(Strings, CaseHelpers) {
  EXPECT_EQ(lowerASCII("SHA256:AbC-Ü"), "sha256:abc-Ü");
  EXPECT_EQ(lowerInitial("Connection refused"), "connection refused");
  EXPECT_EQ(lowerInitial("I/O error"), "I/O error");
  EXPECT_EQ(lowerInitial("TLS alert"), "TLS alert");
  EXPECT_EQ(lowerInitial("N"), "N");
  EXPECT_EQ(lowerInitial(""), "");
}

TEST(Strings, UTF8SequencesAndPrefixes) {
  struct Case {
    std::string text;
    size_t len;  // of the sequence at the start
  };
  const Case cases[] = {
      {"a", 1},          {"\xC3\xA9", 2},        {"链", 3},          {"\xF0\x9F\x98\x80", 4},
      {"\xC0\x80", 0},   // overlong NUL
      {"\xE0\x80\xAF", 0},  // overlong "/"
      {"\xED\xA0\x80", 0},  // a surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xE9\x93", 0},      // cut short
      {"\x80", 0},          // a lone continuation byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8SeqLen(c.text, 0), c.len);
  }

  EXPECT_EQ(utf8Prefix("节点名称很长", 2), "节点");
  EXPECT_EQ(utf8Prefix("ab", 40), "ab");
  EXPECT_EQ(utf8Prefix("", 3), "");
  // Each invalid byte counts as one character; a valid sequence is never cut.
  EXPECT_EQ(utf8Prefix("\xC0\x80z", 2), "\xC0\x80");
  EXPECT_EQ(utf8Prefix("\xFF链x", 2), "\xFF链");
}

}  // namespace
}  // namespace vostrel::strings
