#include "base/uri.h"

#include <gtest/gtest.h>

#include <string>

namespace vostrel::uri {
namespace {

std::string everyByte() {
  std::string s;
  for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
  return s;
}

// What each escaper writes reads back unchanged as its component, and never
// holds a byte that would end that component early.
TEST(URI, EscapersAndReaderAgree) {
  const std::string all = everyByte() + " a b+c";
  struct Case {
    const char* name;
    std::string (*escape)(std::string_view);
    Component where;
    const char* forbidden;  // characters that must not appear bare
  };
  const Case cases[] = {
      {"query", escapeQuery, Component::Query, "&=#;% "},  // "+" stands for a blank
      {"path segment", escapePathSegment, Component::Path, "/?#% "},
      {"user-info", escapeUserInfo, Component::UserInfo, "@:/?#% "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string escaped = c.escape(all);
    for (unsigned char b : escaped) {
      ASSERT_LT(b, 0x80);
      ASSERT_GT(b, 0x20);
    }
    std::string bare = escaped;
    for (size_t i = bare.find('%'); i != std::string::npos; i = bare.find('%', i)) bare.erase(i, 3);
    EXPECT_EQ(bare.find_first_of(c.forbidden), std::string::npos) << bare;

    auto back = unescape(escaped, c.where);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, all);
    EXPECT_EQ(percentDecode(escaped, c.where == Component::Query), all);
  }

  EXPECT_EQ(escapeQuery("a b/é~"), "a+b%2F%C3%A9~");
  EXPECT_EQ(escapePathSegment("a b/c$&+:=@"), "a%20b%2Fc$&+:=@");
  EXPECT_EQ(escapeUserInfo("p@ss:w/rd!*"), "p%40ss%3Aw%2Frd!*");
  EXPECT_EQ(escapeNonASCII("/路径?q=é x"), "/%E8%B7%AF%E5%BE%84?q=%C3%A9 x");
}

TEST(URI, LenientAndStrictDecoding) {
  // Request paths: a stray "%" stays, "+" is a blank only in queries.
  EXPECT_EQ(percentDecode("a%2Fb%zz%4", false), "a/b%zz%4");
  EXPECT_EQ(percentDecode("a+b", false), "a+b");
  EXPECT_EQ(percentDecode("a+b", true), "a b");

  // Share links: the same faults are errors, naming the escape.
  EXPECT_EQ(unescape("a%zz", Component::Path).error().message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(unescape("a%4", Component::Query).error().message(), "invalid URL escape \"%4\"");
  EXPECT_EQ(*unescape("a+b", Component::Fragment), "a+b");
  // Hosts take only escaped non-ASCII text and host characters.
  EXPECT_EQ(*unescape("%E4%BE%8B.com", Component::Host), "例.com");
  EXPECT_FALSE(unescape("a%2Fb", Component::Host).has_value());
  EXPECT_EQ(unescape("a/b", Component::Host).error().message(), "invalid character \"/\" in host name");
}

TEST(URI, ParseAndQuery) {
  auto u = parse("vless://id%40x@[2001:db8::1]:443/p?type=ws&path=%2Fa+b&type=grpc&bad=%zz;#%E5%90%8D", 8);
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->user, "id@x");
  EXPECT_EQ(u->hostname, "2001:db8::1");
  EXPECT_EQ(u->port, "443");
  EXPECT_EQ(u->fragment, "名");
  Query q(u->rawQuery);
  EXPECT_EQ(q.get("type"), "ws");  // the first value wins
  EXPECT_EQ(q.get("path"), "/a b");
  EXPECT_EQ(q.get("bad"), "");  // a pair that does not decode is skipped
  EXPECT_EQ(q.get("none"), "");

  EXPECT_EQ(parse("vless://u@h:x1", 8).error().message(), "invalid port \":x1\" after host");
  EXPECT_EQ(parse("vless://u@[::1", 8).error().message(), "missing ']' in host");
  EXPECT_EQ(parse("vless://u@h\x01:1", 8).error().message(), "invalid control character in URL");
}

}  // namespace
}  // namespace vostrel::uri
