/*
 * Loads YAML text into a libyaml document tree and walks it recursively, joining mapping keys with
 * dots until each scalar has a path of its own. Any failure on the way makes the whole read yield
 * nullopt.
 */
#include "support/yaml_reader.h"

#include <yaml.h>

namespace vostrel::testing {

namespace {

// Adds to `out` as it goes, so after false it may hold a partial result. With `tls: {sni: x}` the
// calls carry the paths "", "tls", "tls.sni", and only the last stores a value.
bool flatten(yaml_document_t* doc, yaml_node_t* node, const std::string& path, FlatYAML& out) {
  if (node == nullptr) return false;
  if (node->type == YAML_SCALAR_NODE) {
    out[path] = std::string(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
    return true;
  }
  if (node->type != YAML_MAPPING_NODE) return false;
  for (auto* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
    yaml_node_t* key = yaml_document_get_node(doc, pair->key);
    if (key == nullptr || key->type != YAML_SCALAR_NODE) return false;
    std::string name(reinterpret_cast<const char*>(key->data.scalar.value), key->data.scalar.length);
    std::string sub = path.empty() ? name : path + "." + name;
    if (out.contains(sub)) return false;
    if (!flatten(doc, yaml_document_get_node(doc, pair->value), sub, out)) return false;
  }
  return true;
}

}  // namespace

std::optional<FlatYAML> readYAML(const std::string& text) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return std::nullopt;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_document_t doc;
  std::optional<FlatYAML> out;
  if (yaml_parser_load(&parser, &doc) != 0) {
    FlatYAML flat;
    // Empty text has no root node, so flatten gets null and the result stays nullopt.
    if (flatten(&doc, yaml_document_get_root_node(&doc), "", flat)) out = std::move(flat);
    yaml_document_delete(&doc);
  }
  yaml_parser_delete(&parser);
  return out;
}

}  // namespace vostrel::testing
