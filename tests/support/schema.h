// Key tables of the cores' configuration formats and a checker that holds a
// generated configuration against them. The cores themselves cannot run here
// (only Debian's v2ray 4.34 can), and Xray ignores unknown keys: a key the
// core would drop silently is as much a fault as one it refuses, so the
// check is stricter than any core on purpose.
//
// A table is a JSON file under tests/fixtures/schema/ (xray-26.json, and one
// per other core and release line):
//
//   { "core": "xray", "newest": "26.7.28", "root": "Config",
//     "kinds": { "<Kind>": { "<key>": <member>, ... }, ... } }
//
// A member is a type text or an object:
//   { "type": <type>, "required": true,
//     "enum": [values...],        // an entry may be {"value": v, "since"/"until": ...}
//     "pattern": "<ECMAScript regex the whole text must match>",
//     "since": "25.12.8", "until": "26.1.13",     // present in [since, until)
//     "by": "<sibling key>", "cases": { "<sibling value>": "<type>", ... } }
// Enum and pattern hold for each entry when the value is a list.
// Types: string, int, number, bool, any, object (any object), duration
// (a Go duration text such as "30s"), map (an object of strings), a kind name
// (an object checked against that kind), [T] (a list of T), {T} (an object
// whose every value is a T), and A|B (either).
// With "by", the member is an object whose kind is chosen by the value of
// the named sibling; a value without a case is a fault (no table for it).
// A kind may say "$open": true when its keys are not checked (a free map).
//
// Keys match exactly (the tables' spelling), though several cores match them
// without regard to case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vostrel::testing::schema {

class Table {
 public:
  // Loads tests/fixtures/schema/<name>.json from the source tree; a table
  // that does not load, or names a kind it does not define, fails the test
  // that asked for it (and yields an empty table).
  static const Table& named(std::string_view name);
  static Table parse(const nlohmann::json& doc);

  const std::string& newest() const { return newest_; }
  const std::string& root() const { return root_; }
  const nlohmann::json& kinds() const { return kinds_; }
  // The table's own faults (a type naming no kind and the like).
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  std::string newest_;
  std::string root_;
  nlohmann::json kinds_;
  std::vector<std::string> faults_;
};

// Every fault of `doc` as kind `kind` ("" = the table's root) for the given
// release ("" = the table's newest), each "<path>: <what>", the path as
// "$.outbounds[0].streamSettings".
std::vector<std::string> check(const Table& table, const nlohmann::json& doc, std::string_view kind = {},
                               std::string_view version = {});

// For EXPECT_TRUE: succeeds when `text` parses and has no fault.
::testing::AssertionResult Conforms(const Table& table, std::string_view text, std::string_view kind = {},
                                    std::string_view version = {});

// "26.1.13" < "26.6.1"; a leading "v" is ignored, missing parts count as 0.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace vostrel::testing::schema
