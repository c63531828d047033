#include <gtest/gtest.h>

#include "base/json.h"

namespace vostrel::json {
namespace {

struct Inner {
  std::string a;
  int32_t n = 0;
};
VOSTREL_JSON_FIELDS(Inner) {
  v.field("a", r.a, omitempty);
  v.field("n", r.n);
}

struct Rec {
  std::string name = "def";
  int32_t port = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  std::map<std::string, bool> flags{{"x", true}};
};
VOSTREL_JSON_FIELDS(Rec) {
  v.field("name", r.name);
  v.field("port", r.port, omitempty);
  v.field("flag", r.flag, omitempty);
  v.field("tags", r.tags, omitempty);
  v.field("inner", r.inner, omitempty);
  v.field("flags", r.flags);
}

TEST(Json, RecordsKeepDeclaredOrderAndOmitEmpty) {
  Rec r;
  r.name = "<a&b>";
  r.port = 5;
  EXPECT_EQ(encode(r), R"({"name":"<a&b>","port":5,"flags":{"x":true}})");
  r.inner = Inner{"", 2};
  EXPECT_EQ(encode(r, 2),
            "{\n  \"name\": \"<a&b>\",\n  \"port\": 5,\n  \"inner\": {\n    \"n\": 2\n  },\n"
            "  \"flags\": {\n    \"x\": true\n  }\n}");
}

TEST(Json, DecodeKeepsDefaultsMergesMapsAndMatchesCaseInsensitively) {
  Rec r;
  ASSERT_TRUE(decode(R"({"NAME":"n","flags":{"y":false},"unknown":1,"inner":{"n":3}})", r));
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.flags.size(), 2u);
  ASSERT_TRUE(r.inner);
  EXPECT_EQ(r.inner->n, 3);
  // An exact name wins over a case-insensitive one whatever the order.
  Rec r2;
  ASSERT_TRUE(decode(R"({"Name":"x","name":"y"})", r2));
  EXPECT_EQ(r2.name, "y");
}

TEST(Json, TypeMismatchesAreErrors) {
  const char* bad[] = {R"({"port":"1"})", R"({"port":1.5})", R"({"port":4294967296})",
                       R"({"tags":"a"})", R"({"flag":1})", R"([1])", "", "{", R"({"name":"a"} x)"};
  for (const char* text : bad) {
    Rec r;
    EXPECT_FALSE(decode(text, r)) << text;
  }
  Rec r;
  EXPECT_TRUE(decode(R"({"name":"a"} x)", r, /*trailing=*/true));
}

TEST(Json, InvalidUTF8IsReplacedNeverThrown) {
  Rec r;
  ASSERT_TRUE(decode("{\"name\":\"a\xff" "b\"}", r));
  EXPECT_EQ(r.name, "a\xEF\xBF\xBD" "b");
  std::string out;
  appendQuoted(out, "x\xC3\x28\n\x01\"\\");
  EXPECT_EQ(out, "\"x\\ufffd(\\n\\u0001\\\"\\\\\"");
}

TEST(Json, ObjSortsKeys) {
  Obj o;
  o.set("ok", false).set("error", "坏").setRaw("list", "[1,2]");
  EXPECT_EQ(o.str(), R"({"error":"坏","list":[1,2],"ok":false})");
}

}  // namespace
}  // namespace vostrel::json

namespace vostrel::json {
namespace {
TEST(Json, ArraysCloseWithBrackets) {
  std::vector<std::string> empty;
  EXPECT_EQ(encode(empty), "[]");
  EXPECT_EQ(encode(empty, 2), "[]");
  EXPECT_EQ(encode(std::vector<int>{1, 2}, 2), "[\n  1,\n  2\n]");
  std::vector<std::string> back;
  ASSERT_TRUE(decode(encode(std::vector<std::string>{"a", "b"}), back));
  EXPECT_EQ(back.size(), 2u);
}
}  // namespace
}  // namespace vostrel::json
