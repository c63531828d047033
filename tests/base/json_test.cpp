/*
 * Checks JSON encoding and decoding of records, plain values and parsed trees. Small record types
 * declare their members through a field macro, and the tests send them through encode and decode
 * to see order, omission, defaults and errors. The streaming readers are compared with a decode of
 * the whole text, from memory and from a file. Expected output is compared as exact text, so
 * spacing, key order and number form all count.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <utility>

#include "base/json.h"

namespace vostrel::json {
namespace {

struct Inner {
  std::string a;
  int32_t n = 0;
};
VOSTREL_JSON_FIELDS(Inner) {
  v.field("a", r.a, omitempty);
  // Without omitempty a zero is still written, so an Inner with nothing set encodes as {"n":0}.
  v.field("n", r.n);
}

struct Rec {
  std::string name = "def";
  int32_t port = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  // The default is not empty, so a decode that adds to the map can be told from one that replaces
  // it.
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
  // The optional is set, so inner is written although its a is empty; omitempty then drops a
  // within it and leaves n alone.
  r.inner = Inner{"", 2};
  EXPECT_EQ(encode(r, 2),
            "{\n  \"name\": \"<a&b>\",\n  \"port\": 5,\n  \"inner\": {\n    \"n\": 2\n  },\n"
            "  \"flags\": {\n    \"x\": true\n  }\n}");
}

TEST(Json, DecodeKeepsDefaultsMergesMapsAndMatchesCaseInsensitively) {
  Rec r;
  ASSERT_TRUE(decode(R"({"NAME":"n","flags":{"y":false},"unknown":1,"inner":{"n":3}})", r));
  EXPECT_EQ(r.name, "n");
  // The default x stays and y is added, which makes two.
  EXPECT_EQ(r.flags.size(), 2u);
  ASSERT_TRUE(r.inner);
  EXPECT_EQ(r.inner->n, 3);
  // An exact name wins over a case-insensitive one whatever the order.
  Rec r2;
  ASSERT_TRUE(decode(R"({"Name":"x","name":"y"})", r2));
  EXPECT_EQ(r2.name, "y");
}

TEST(Json, TypeMismatchesAreErrors) {
  // 4294967296 is 2^32, beyond what an int32_t holds, so it must fail rather than wrap to 0. The
  // last text holds a whole object followed by more, which is accepted further down with trailing
  // set.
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
  // The literal is split because b is a hex digit: "\xffb" would be read as one escape.
  ASSERT_TRUE(decode("{\"name\":\"a\xff" "b\"}", r));
  EXPECT_EQ(r.name, "a\xEF\xBF\xBD" "b");
  std::string out;
  appendQuoted(out, "x\xC3\x28\n\x01\"\\");
  EXPECT_EQ(out, "\"x\\ufffd(\\n\\u0001\\\"\\\\\"");
}

// A large array is decoded one element at a time, with the same results and
// errors as decoding the whole list at once.
TEST(Json, DecodeEachMatchesDecodingTheWholeList) {
  const char* texts[] = {
      R"([{"name":"a","inner":{"n":1}},{"port":2,"tags":["x",[1]]}])",  // the nested array is a type error
      R"([{"name":"a","inner":{"n":1}},{"port":2,"tags":["x","y"]},{}])",
      "[]", "null", R"({"name":"a"})", "[1]", "[{\"name\":\"a\"}", "[{}] x", "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::vector<Rec> whole;
    // This result is the reference: both streaming runs below must agree with it on success, error
    // message and elements.
    auto want = decode(text, whole);
    // From the text, and from a file read in blocks.
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::rewind(f);
    EXPECT_TRUE(validUTF8(f));
    // validUTF8 has read through the file, so decodeEach needs it back at the start. The text pass
    // runs first and leaves the file alone.
    std::rewind(f);
    for (bool fromFile : {false, true}) {
      SCOPED_TRACE(fromFile ? "file" : "text");
      std::vector<Rec> each;
      auto add = [&](Rec&& r) { each.push_back(std::move(r)); };
      auto got = fromFile ? decodeEach<Rec>(f, add) : decodeEach<Rec>(std::string_view(text), add);
      ASSERT_EQ(bool(got), bool(want));
      if (!want) {
        EXPECT_EQ(got.error().message(), want.error().message());
        // The elements are not compared after an error, since those ahead of the bad one may
        // already have been handed to add.
        continue;
      }
      ASSERT_EQ(each.size(), whole.size());
      for (size_t i = 0; i < each.size(); ++i) EXPECT_EQ(encode(each[i]), encode(whole[i]));
    }
    std::fclose(f);
  }

  // UTF-8 checked across the blocks of a file: a sequence cut by a block's
  // end is whole, a broken one anywhere is not.
  for (auto [tail, valid] : {std::pair{std::string("\xe4\xb8\x9c"), true}, {std::string("\xe4\xb8"), false},
                             {std::string("\xff"), false}}) {
    std::FILE* f = std::tmpfile();
    // The tail starts at offset 65535, so a 65536-byte block ends after its first byte and the
    // rest arrives with the next block. In the second case a 'b' stands where the third byte of
    // the sequence should be.
    std::string body(65535, 'a');
    body += tail + "bbb";
    std::fwrite(body.data(), 1, body.size(), f);
    std::rewind(f);
    EXPECT_EQ(validUTF8(f), valid) << tail.size();
    std::fclose(f);
  }

  // Each element is handed over before the next one is read: the parse ends
  // at the first element refused.
  int seen = 0;
  // The calls get 1, [2,3] and {"a":4}; the third returns the failure, so 5 is never handed over
  // and seen stays at 3.
  auto st = parseEach(R"([1,[2,3],{"a":4},5])", [&](const Value& v) -> Status {
    ++seen;
    if (v.is_object()) return Fail(std::string("stop"));
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop");
  EXPECT_EQ(seen, 3);
  // Not an array: the value comes back whole.
  auto obj = parseEach(R"({"a":[1]})", [](const Value&) -> Status { return Fail(std::string("never")); });
  // The callback fails whenever it is called, so success here shows that an object is not passed
  // to it.
  ASSERT_TRUE(obj);
  EXPECT_EQ((*obj)["a"][0], 1);
}

TEST(Json, ObjSortsKeys) {
  Obj o;
  // The keys are set out of order on purpose. setRaw inserts its text as it stands, so the list
  // comes out as an array and not as a quoted string.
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
  // Indenting must not put a line break inside an empty array.
  EXPECT_EQ(encode(empty, 2), "[]");
  EXPECT_EQ(encode(std::vector<int>{1, 2}, 2), "[\n  1,\n  2\n]");
  std::vector<std::string> back;
  ASSERT_TRUE(decode(encode(std::vector<std::string>{"a", "b"}), back));
  EXPECT_EQ(back.size(), 2u);
}
}  // namespace
}  // namespace vostrel::json

namespace vostrel::json {
namespace {

struct Ids {
  std::vector<std::string> ids;
};
// Without nullempty an empty vector is written as [], as the test above shows.
VOSTREL_JSON_FIELDS(Ids) { v.field("ids", r.ids, nullempty); }

TEST(Json, NullEmptyWritesNullForAnEmptyMember) {
  EXPECT_EQ(encode(Ids{}), R"({"ids":null})");
  EXPECT_EQ(encode(Ids{{"a"}}), R"({"ids":["a"]})");
  // back starts with an element, so the check below shows that null clears the member instead of
  // leaving it as it was.
  Ids back{{"x"}};
  ASSERT_TRUE(decode(R"({"ids":null})", back));
  EXPECT_TRUE(back.ids.empty());
}

TEST(Json, NumbersKeepTheirTextForm) {
  // Whole numbers below 1e15 without a fraction; others in the shortest %g
  // form that reads back as the same number.
  const std::pair<double, const char*> doubles[] = {
      {0.1, "0.1"},         {1.5, "1.5"},         {-2.25, "-2.25"},
      {100.0, "100"},       {-0.0, "-0"},         {1e15, "1e+15"},
      {1e20, "1e+20"},      {1.5e-7, "1.5e-07"},  {0.0001, "0.0001"},
      {2.5e-5, "2.5e-05"},  {123456.789, "123456.789"},
      {1.0 / 3, "0.3333333333333333"},  {0.1 + 0.2, "0.30000000000000004"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  // The digits vary with the value: 1.0 / 3 reads back from 16 of them, while 0.1 + 0.2 needs 17
  // to differ from 0.3.
  for (const auto& [d, text] : doubles) EXPECT_EQ(encode(d), text) << text;
  // JSON has no way to write NaN.
  EXPECT_EQ(encode(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(encode(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(encode(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  // This is above the int64_t range, and a double could not hold all its digits, so the value must
  // stay an unsigned integer.
  EXPECT_EQ(encode(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(encode(std::vector<int32_t>{0, -7, 42}), "[0,-7,42]");
}

TEST(Json, ParseBuildsTheTreeAndNamesSyntaxErrors) {
  auto v = parse(R"({"b":[1,-2,3.5,"x",null,true,{"c":{}}],"a":{"d":[[]]},"a2":"<&>","b":"later wins"})");
  ASSERT_TRUE(v) << v.error().message();
  // The second "b" replaces the whole array of the first, and the keys come out sorted, "a" before
  // "a2".
  EXPECT_EQ(encode(*v), R"({"a":{"d":[[]]},"a2":"<&>","b":"later wins"})");
  auto nested = parse(R"([{"k":[{"k":[1]}]},2])");
  ASSERT_TRUE(nested);
  EXPECT_EQ(encode(*nested), R"([{"k":[{"k":[1]}]},2])");
  EXPECT_EQ(encode(*parse("  7 ")), "7");

  auto bad = parse(R"({"a":})");
  ASSERT_FALSE(bad);
  // In {"a":} the closing brace is the sixth character, and columns count from 1.
  EXPECT_TRUE(bad.error().message().starts_with("json: parse error at line 1, column 6: syntax error"))
      << bad.error().message();
  for (const char* text : {"", "[1,", "{\"a\" 1}", "1 x", "nul"}) EXPECT_FALSE(parse(text)) << text;
  EXPECT_TRUE(parse("1 x", /*trailing=*/true));
}

}  // namespace
}  // namespace vostrel::json
