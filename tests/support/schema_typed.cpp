/*
 * Extends the plain table check to lists whose entries choose their own kind. checkTyped first
 * checks the whole document against the root kind, then follows each "$dispatch" rule with walk()
 * and checks the entries it reaches as separate documents, moving their faults to the entry's real
 * path. fromYAML turns flat dotted keys into the nested JSON that these checks take.
 */
#include "support/schema_typed.h"

#include <charconv>

#include <fmt/format.h>

namespace vostrel::testing::schema {

namespace {

using nlohmann::json;

// Calls `f(entry, path)` for each value `at` reaches from `v`.
template <class F>
void walk(const json& v, const json& at, size_t i, const std::string& path, F&& f) {
  // A list at the end of the path is opened even without a final "*", so ["outbounds"] and
  // ["outbounds", "*"] reach the same entries.
  if (i == at.size()) {
    if (v.is_array()) {
      for (size_t k = 0; k < v.size(); ++k) f(v[k], fmt::format("{}[{}]", path, k));
    } else {
      f(v, path);
    }
    return;
  }
  const std::string step = at[i].get<std::string>();
  if (step == "*") {
    if (!v.is_array()) return;
    for (size_t k = 0; k < v.size(); ++k) walk(v[k], at, i + 1, fmt::format("{}[{}]", path, k), f);
    return;
  }
  // A missing key or a value of another shape ends this branch without a fault, since a dispatched
  // list may simply be absent.
  if (!v.is_object()) return;
  auto next = v.find(step);
  if (next == v.end()) return;
  walk(*next, at, i + 1, path + "." + step, f);
}

}  // namespace

std::vector<std::string> checkTyped(const Table& table, const json& doc, std::string_view version) {
  std::vector<std::string> faults = check(table, doc, {}, version);
  const json& root = table.kinds().value(table.root(), json::object());
  for (const json& d : root.value("$dispatch", json::array())) {
    const std::string by = d.at("by").get<std::string>();
    const std::string prefix = d.at("prefix").get<std::string>();
    const std::string fallback = d.value("default", "");
    walk(doc, d.at("at"), 0, "$", [&](const json& entry, const std::string& path) {
      if (!entry.is_object()) return;  // the root's own check says so
      auto t = entry.find(by);
      std::string type = fallback;
      // An absent, non-string or empty type leaves the rule's default in place.
      if (t != entry.end() && t->is_string() && !t->get<std::string>().empty()) type = t->get<std::string>();
      const std::string kind = prefix + type;
      // Tested before check() so that the fault names the entry's type and not just a missing
      // kind.
      if (!table.kinds().contains(kind)) {
        faults.push_back(fmt::format("{}: the table has nothing for {} \"{}\"", path, by, type));
        return;
      }
      // Drops the leading "$" and puts the entry's path in its place: "$.x: ..." under
      // $.outbounds[0] becomes "$.outbounds[0].x: ...".
      for (std::string f : check(table, entry, kind, version)) faults.push_back(path + f.substr(1));
    });
  }
  return faults;
}

::testing::AssertionResult ConformsTyped(const Table& table, std::string_view text, std::string_view version) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return ::testing::AssertionFailure() << "not JSON: " << text.substr(0, 200);
  std::vector<std::string> faults = checkTyped(table, doc, version);
  if (faults.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << faults.size() << " schema fault(s)";
  if (!version.empty()) failure << " for release " << version;
  failure << ":";
  for (const auto& f : faults) failure << "\n  " << f;
  return failure;
}

json fromYAML(const FlatYAML& flat) {
  json out = json::object();
  for (const auto& [key, scalar] : flat) {
    json* at = &out;
    std::string_view rest = key;
    // Each segment before a dot steps into an object, which operator[] creates when it is missing.
    // Only objects are built, so a numeric segment becomes an ordinary key.
    for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
      at = &(*at)[std::string(rest.substr(0, dot))];
    }
    json value = scalar;
    long long n = 0;
    auto [p, ec] = std::from_chars(scalar.data(), scalar.data() + scalar.size(), n);
    if (scalar == "true" || scalar == "false") {
      value = scalar == "true";
    } else if (!scalar.empty() && ec == std::errc() && p == scalar.data() + scalar.size()) {
      value = n;
    }
    (*at)[std::string(rest)] = std::move(value);
  }
  return out;
}

}  // namespace vostrel::testing::schema
