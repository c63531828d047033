#include "base/yaml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/yaml_reader.h"

namespace vostrel::yaml {
namespace {

using testing::readYAML;

// Texts that a YAML reader would change, split, or take for something else.
const std::vector<std::string>& hostile() {
  static const std::vector<std::string> v = {
      R"(quo"te)",
      R"(back\slash\)",
      "colon: space",
      "trailing colon:",
      "hash # comment",
      "#leading hash",
      "new\nline",
      "two\n\nbreaks",
      "carriage\r\nreturn",
      "tab\there",
      "  leading and trailing  ",
      "- dash",
      "&anchor *alias !tag |literal >folded",
      "{flow: map} [flow, seq]",
      "[::1]:1080",
      "'single'",
      "中文 ünïcödé ☃ 😀",
      "next\xc2\x85line",
      "line\xe2\x80\xa8sep\xe2\x80\xa9para",
      "bom\xef\xbb\xbfinside",
      std::string("nul\0byte", 8),
      "bell\x07 esc\x1b del\x7f c1\xc2\x9b",
      "",
      "true",
      "no",
      "~",
      "null",
      "0x1F",
      "1:30",
      "1e3",
      ".inf",
      "2001-12-14",
      "%YAML 1.1",
      "---",
      "...",
      "=",
      "<<",
  };
  return v;
}

// Both functions give a value that a real parser reads back as the same text,
// alone and inside a mapping, and that adds no key to the document.
TEST(YAML, EveryTextRoundTrips) {
  for (const auto& v : hostile()) {
    SCOPED_TRACE(json::encode(v));
    for (auto* write : {&yaml::quoted, &yaml::plainOrQuoted}) {
      auto flat = readYAML("a: " + write(v) + "\nb:\n  c: " + write(v) + "\n");
      ASSERT_TRUE(flat.has_value());
      EXPECT_EQ(*flat, (testing::FlatYAML{{"a", v}, {"b.c", v}}));
      // As a key too: the Hysteria server file keys its users by password.
      flat = readYAML("m:\n  " + write(v) + ": " + write(v) + "\n");
      ASSERT_TRUE(flat.has_value());
      EXPECT_EQ(*flat, (testing::FlatYAML{{"m." + v, v}}));
    }
  }
}

TEST(YAML, InvalidUTF8BecomesReplacementCharacters) {
  EXPECT_EQ(quoted("a\xff" "b"), "\"a\xef\xbf\xbd" "b\"");
  auto flat = readYAML("a: " + quoted("pw\xc3") + "\n");
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->at("a"), "pw\xef\xbf\xbd");
}

TEST(YAML, OrdinaryValuesStayReadable) {
  EXPECT_EQ(quoted("plain text: 中文 #1"), "\"plain text: 中文 #1\"");
  EXPECT_EQ(quoted(R"(a"b\c)"), R"("a\"b\\c")");
  EXPECT_EQ(quoted(""), "\"\"");
  struct Case {
    std::string in;
    bool bare;
  };
  for (const auto& [in, bare] : std::vector<Case>{
           {"127.0.0.1:1080", true},
           {"0.0.0.0:8443", true},
           {"/var/lib/vostrel/server/0123456789abcdef/server.crt", true},
           {"data/server/0123456789abcdef/server.key", true},
           {"[::]:1080", false},
           {"localhost:1080", false},  // no dot in the host: quoted rather than judged
           {"1:30", false},
           {"./relative", false},
           {"-leading", false},
           {"with space/x", false},
           {"dir/", true},
           {"dir:", false},
       }) {
    SCOPED_TRACE(in);
    EXPECT_EQ(plainOrQuoted(in), bare ? in : yaml::quoted(in));
  }
}

}  // namespace
}  // namespace vostrel::yaml
