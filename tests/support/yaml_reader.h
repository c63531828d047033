// Generated YAML read back by a real parser (libyaml), for the tests of the
// files that cores read.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vostrel::testing {

// The document flattened to its scalars: "tls.sni" → the scalar under tls:
// sni. nullopt when the text is not one valid YAML document made only of
// mappings with scalar keys and of scalars, or when a mapping repeats a key
// (which a core's reader would refuse or read differently).
using FlatYAML = std::map<std::string, std::string>;
std::optional<FlatYAML> readYAML(const std::string& text);

}  // namespace vostrel::testing
