// sing-box's typed lists against the key tables of support/schema.h. Its
// outbounds, endpoints, inbounds, DNS servers, rules and rule sets are one
// list each whose entries take their keys from their own "type" (or
// "action"); the table's root kind names those lists in "$dispatch", and each
// entry is held against the kind "<prefix><type>" (an entry whose type has
// no kind is a fault: the table has nothing for it).
//
//   "$dispatch": [{"at": ["outbounds", "*", "transport"], "by": "type",
//                  "prefix": "Transport:", "default": "..."}]
//
// "*" walks every entry of a list; "default" is the type of an entry that
// names none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/schema.h"
#include "support/yaml_reader.h"

namespace vostrel::testing::schema {

// Every fault of `doc` (a whole file): the root and then each dispatched entry.
std::vector<std::string> checkTyped(const Table& table, const nlohmann::json& doc, std::string_view version = {});

// For EXPECT_TRUE: succeeds when `text` parses and checkTyped finds no fault.
::testing::AssertionResult ConformsTyped(const Table& table, std::string_view text, std::string_view version = {});

// A flattened YAML document (support/yaml_reader.h) as nested JSON, each
// scalar read as YAML's core schema reads a plain one (true/false, integers,
// the rest strings).
nlohmann::json fromYAML(const FlatYAML& flat);

}  // namespace vostrel::testing::schema
