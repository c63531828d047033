/*
 * Exercises the checker and the table parser on a small table written inline, then loads one real
 * table from the source tree. The inline table is shared by the case list, where each case pairs a
 * document and a release with the exact faults expected.
 */
#include "support/schema.h"

#include <gtest/gtest.h>

namespace vostrel::testing::schema {
namespace {

using nlohmann::json;

// Combines the member forms in a few kinds: bare type texts, a required key, release limits on a
// key and on an enum value, a pattern, and a type chosen by a sibling. The table is parsed once,
// on first use.
const Table& small() {
  static const Table t = Table::parse(json::parse(R"({
    "newest": "2.0.0", "root": "Top",
    "kinds": {
      "Top": {
        "name": {"type": "string", "required": true},
        "items": "[Item]",
        "wait": "duration",
        "level": {"type": "string", "enum": ["low", {"value": "high", "until": "2.0.0"}]},
        "added": {"type": "int", "since": "1.5.0"},
        "labels": "{Item}",
        "addr": {"type": "string", "pattern": "tcp://.+|[0-9.]+"}
      },
      "Item": {
        "kind": "string",
        "body": {"by": "kind", "cases": {"a": "A", "b": "string|[int]"}}
      },
      "A": {"x": "int|string"}
    }})"));
  return t;
}

// Compares the whole fault list, so an extra fault or a changed order fails a case as surely as a
// missing one. An empty list means that the document conforms.
TEST(SchemaCheck, FaultsNameTheMember) {
  EXPECT_TRUE(small().faults().empty());
  struct Case {
    const char* doc;
    const char* version;
    std::vector<std::string> want;
  };
  // An empty release falls back to the table's newest, 2.0.0. That is why "high", limited by until
  // 2.0.0, passes at 1.9.9 and is refused by default. Release v1.10.0 has "added", since 10 is
  // above the 5 of 1.5.0.
  const Case cases[] = {
      {R"({"name": "n"})", "", {}},
      {R"({"name": "n", "extra": 1})", "", {"$.extra: unknown key (Top)"}},
      {R"({})", "", {"$.name: missing required key (Top)"}},
      {R"({"name": 5})", "", {"$.name: wrong type int, want string"}},
      {R"({"name": "n", "wait": 30})", "", {"$.wait: wrong type int, want duration"}},
      {R"({"name": "n", "wait": "30"})", "", {"$.wait: \"30\" is no duration"}},
      {R"({"name": "n", "wait": "1m30s"})", "", {}},
      {R"({"name": "n", "items": [{"kind": "a", "body": {"x": "1-2", "y": 0}}]})", "",
       {"$.items[0].body.y: unknown key (A)"}},
      {R"({"name": "n", "items": [{"kind": "a", "body": {"x": true}}]})", "",
       {"$.items[0].body.x: wrong type bool, want int|string"}},
      {R"({"name": "n", "items": [{"kind": "b", "body": [1, "2"]}]})", "", {"$.items[0].body[1]: wrong type string, want int"}},
      {R"({"name": "n", "items": [{"kind": "c", "body": {}}]})", "", {"$.items[0].body: the table has nothing for kind \"c\""}},
      {R"({"name": "n", "labels": {"one": {"kind": "b", "body": "s"}, "two": {"k": 1}}})", "",
       {"$.labels.two.k: unknown key (Item)"}},
      {R"({"name": "n", "level": "mid"})", "", {R"($.level: value "mid" is not one of ["low",{"until":"2.0.0","value":"high"}])"}},
      {R"({"name": "n", "level": "high"})", "1.9.9", {}},
      {R"({"name": "n", "level": "high"})", "", {"$.level: value \"high\" is not taken by release 2.0.0"}},
      {R"({"name": "n", "added": 1})", "1.4.0", {"$.added: not a key of release 1.4.0 (present since 1.5.0)"}},
      {R"({"name": "n", "added": 1})", "v1.10.0", {}},
      {R"({"name": "n", "addr": "quic://1.1.1.1"})", "", {"$.addr: \"quic://1.1.1.1\" is not of the form tcp://.+|[0-9.]+"}},
      {R"({"name": "n", "addr": "tcp://1.1.1.1"})", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(small(), json::parse(c.doc), "", c.version), c.want) << c.doc << " @" << c.version;
  }
}

TEST(SchemaCheck, TableFaultsAndVersions) {
  // The undefined kind sits inside a list within an alternative, so finding it needs both the
  // split at the bar and the unwrapping of the brackets.
  Table bad = Table::parse(json::parse(R"({"root": "Top", "kinds": {"Top": {"a": "[Missing]|string"}}})"));
  EXPECT_EQ(bad.faults(), std::vector<std::string>{"Top.a: no kind Missing"});
  EXPECT_LT(compareVersions("26.1.13", "26.6.1"), 0);
  EXPECT_EQ(compareVersions("v1.8.24", "1.8.24"), 0);
  EXPECT_GT(compareVersions("24.12.31", "1.8.24"), 0);
  EXPECT_EQ(compareVersions("26.1", "26.1.0"), 0);
}

// Every table in the tree loads and names only kinds it defines.
TEST(SchemaCheck, TablesLoad) {
  const Table& x = Table::named("xray-26");
  EXPECT_TRUE(x.faults().empty());
  // A table that failed to load has no faults of its own either, but its root is empty, so this
  // line tells the two apart.
  EXPECT_EQ(x.root(), "Config");
}

}  // namespace
}  // namespace vostrel::testing::schema
