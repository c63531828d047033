#include "base/cstring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <unordered_set>
#include <utility>

#include "base/json.h"

namespace vostrel {
namespace {

// Lengths on both sides of the inline limit, NULs inside and text that is not
// UTF-8: what goes in comes out, with a NUL after it for C interfaces.
TEST(CompactString, HoldsAnyTextAcrossTheInlineLimit) {
  const std::string cases[] = {"",
                               "a",
                               "tcp",
                               "chrome",
                               "reality",
                               "xtls-rprx-vision",
                               std::string("a\0b", 3),
                               std::string("\0\0\0\0\0\0\0", 7),
                               "\xff\xfe",
                               std::string(100000, 'x')};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.size());
    CompactString s(text);
    EXPECT_EQ(s.size(), text.size());
    EXPECT_EQ(s.empty(), text.empty());
    EXPECT_EQ(std::string_view(s), text);
    EXPECT_EQ(s.c_str()[text.size()], '\0');

    CompactString copy = s;
    EXPECT_EQ(copy, text);
    CompactString moved = std::move(copy);
    EXPECT_EQ(moved, text);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by design
    moved = s;
    EXPECT_EQ(moved.str(), text);
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.size(), 0u);
  }
}

TEST(CompactString, AssigningPartOfItselfAndAppending) {
  CompactString s("example.com:443");
  // The view points into the string being assigned, so the old buffer must stay readable until the
  // text has been taken over.
  s = s.view().substr(0, 11);
  EXPECT_EQ(s, "example.com");
  // Starts at offset 8, so source and destination may overlap within the same buffer.
  s = s.view().substr(8);
  EXPECT_EQ(s, "com");
  s += ".cn";
  EXPECT_EQ(s, "com.cn");
  s += "/a/long/path";
  EXPECT_EQ(s, "com.cn/a/long/path");
  CompactString& self = s;
  // Goes through a reference so that compilers do not warn about plain self-assignment.
  s = self;
  EXPECT_EQ(s, "com.cn/a/long/path");
}

TEST(CompactString, ComparesHashesAndFormatsAsItsText) {
  CompactString a("vless"), b("vmess"), longA(std::string(40, 'a'));
  EXPECT_EQ(a, std::string("vless"));
  EXPECT_EQ("vless", a);
  EXPECT_NE(a, b);
  EXPECT_LT(a, b);
  EXPECT_LT(a, std::string_view("vmess"));
  EXPECT_EQ(longA, std::string(40, 'a'));
  EXPECT_EQ(a + ":" + b, "vless:vmess");
  EXPECT_EQ(fmt::format("[{:>7}]", a), "[  vless]");
  std::unordered_set<CompactString> set{a, longA};
  EXPECT_TRUE(set.contains(CompactString("vless")));
  // Equal to the hash of the same text as a string_view, not merely consistent with itself.
  EXPECT_EQ(std::hash<CompactString>{}(a), std::hash<std::string_view>{}("vless"));
}

struct Rec {
  CompactString Name;
  CompactString Note;
};
VOSTREL_JSON_FIELDS(Rec) {
  v.field("name", r.Name);
  // With omitempty an empty note is left out when encoding, so the first record below becomes an
  // object with just a name.
  v.field("note", r.Note, json::omitempty);
}

TEST(CompactString, JsonRoundTripAndTypeErrors) {
  Rec r{"香港 01", ""};
  EXPECT_EQ(json::encode(r), R"({"name":"香港 01"})");
  Rec back;
  ASSERT_TRUE(json::decode(R"({"name":"a long enough name","note":"x"})", back));
  EXPECT_EQ(back.Name, "a long enough name");
  EXPECT_EQ(back.Note, "x");
  // A number is refused and not turned into text.
  EXPECT_FALSE(json::decode(R"({"name":5})", back));
}


// Copies share one block and may be made, assigned and dropped on many
// threads at once (the sanitizer builds check the counting); a changed copy
// gets a block of its own and the others keep their text.
TEST(CompactString, CopiesShareTheBlockAcrossThreads) {
  const CompactString original("www.example-cdn.org");
  CompactString copy = original;
  EXPECT_EQ(copy.data(), original.data());
  copy += "/x";
  EXPECT_EQ(original, "www.example-cdn.org");
  EXPECT_EQ(copy, "www.example-cdn.org/x");
  copy = original;
  EXPECT_EQ(copy.data(), original.data());
  copy = copy;  // NOLINT: assigning itself keeps the block alive
  EXPECT_EQ(copy, "www.example-cdn.org");

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&original] {
      for (int i = 0; i < 20000; ++i) {
        CompactString a = original;
        CompactString b;
        b = a;
        a.clear();
        if (b != "www.example-cdn.org") std::abort();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(original, "www.example-cdn.org");
}

}  // namespace
}  // namespace vostrel
