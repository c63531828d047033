/*
 * Holds a JSON document against a key table and lists each mismatch as a path and a reason.
 * Table::parse takes the kinds from a table's JSON and records type texts that name an undefined
 * kind; Table::named keeps loaded tables for the life of the process. check() settles the release
 * and the starting kind, then enters a recursion: checkType reads a type text, checkKind goes
 * through an object's keys, and checkMember applies one member's rules and returns to checkType
 * for the value. Faults gather in a list handed down the recursion, so checking goes on after a
 * mismatch.
 */
#include "support/schema.h"

#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include <fmt/format.h>

namespace vostrel::testing::schema {

namespace {

using nlohmann::json;

// Splits "A|[B|C]|D" at the bars outside brackets.
std::vector<std::string> alternatives(std::string_view type) {
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < type.size(); ++i) {
    if (type[i] == '[' || type[i] == '{') ++depth;
    if (type[i] == ']' || type[i] == '}') --depth;
    if (type[i] == '|' && depth == 0) {
      out.emplace_back(type.substr(start, i - start));
      start = i + 1;
    }
  }
  // The piece after the last bar is added even when it is empty, so the result has at least one
  // element and checkType may call front() on it.
  out.emplace_back(type.substr(start));
  return out;
}

// Built-in type words, which are not looked up as kinds. Keep this in step with the branches of
// checkType: a word handled there but absent here would be reported by Table::parse as an
// undefined kind.
bool primitive(std::string_view t) {
  return t == "string" || t == "int" || t == "number" || t == "bool" || t == "any" || t == "object" ||
         t == "duration" || t == "map";
}

// Names a value in the words used by fault messages. Signed and unsigned integers both read as
// int, while 1.0 is parsed as a float, reads as number and does not satisfy the type int.
std::string jsonTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "int";
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "list";
    case json::value_t::object:
      return "object";
    default:
      return "other";
  }
}

bool isDuration(const std::string& s) {
  // A lone 0 needs no unit; otherwise one or more groups of number and unit follow each other.
  // "1m30s" matches as 1m and 30s, while "30" fails for want of a unit.
  static const std::regex re(R"(^-?(0|([0-9]+(\.[0-9]+)?(ns|us|µs|ms|s|m|h))+)$)");
  return std::regex_match(s, re);
}

// Patterns compiled once per process: the tables are checked thousands of times.
const std::regex& compiled(const std::string& pattern) {
  // The lock covers the lookup and the insertion only. The returned reference stays valid after it
  // is released because std::map does not move its nodes and nothing here erases one.
  static std::mutex mu;
  static std::map<std::string, std::regex> cache;
  std::lock_guard lk(mu);
  auto it = cache.find(pattern);
  if (it == cache.end()) it = cache.emplace(pattern, std::regex(pattern)).first;
  return it->second;
}

// The state of one check() call. The table is held by reference and must outlive the checker. The
// methods write to their `out` argument rather than to `faults`, so that an alternative can be
// tried against a scratch list and its faults thrown away.
struct Checker {
  const Table& table;
  std::string version;
  std::vector<std::string> faults;

  void fault(const std::string& path, const std::string& what) { faults.push_back(path + ": " + what); }

  // Checks `v` against a type text; faults go to `out`.
  void checkType(const json& v, std::string_view type, const std::string& path, std::vector<std::string>& out) {
    std::vector<std::string> alts = alternatives(type);
    // Splitting has to come before the bracket tests below: "[int]|[string]" also begins with '['
    // and ends with ']', and stripping its ends would leave a broken type text.
    if (alts.size() > 1) {
      std::vector<std::string> best;
      bool shaped = false;
      for (const std::string& a : alts) {
        std::vector<std::string> f;
        checkType(v, a, path, f);
        if (f.empty()) return;
        // A fault inside an alternative of the value's own shape says more
        // than "wrong type".
        const bool sameShape = (a.starts_with('[') && v.is_array()) ||
                               (!a.starts_with('[') && !primitive(a) && v.is_object()) ||
                               (a == "map" && v.is_object());
        // The first alternative of the value's shape wins and later ones do not replace it. For
        // "string|[int]" and the value [1, "2"], the string alternative has another shape, so the
        // report is the list's own fault at [1] instead of a wrong type for the whole value.
        if (sameShape && !shaped) {
          best = std::move(f);
          shaped = true;
        }
      }
      if (shaped) {
        out.insert(out.end(), best.begin(), best.end());
      } else {
        out.push_back(fmt::format("{}: wrong type {}, want {}", path, jsonTypeName(v), type));
      }
      return;
    }
    // An owned copy that lives until this call returns, since the `inner` views below point into
    // it while the recursion runs.
    const std::string t = alts.front();
    auto wrong = [&] { out.push_back(fmt::format("{}: wrong type {}, want {}", path, jsonTypeName(v), t)); };
    if (t == "any") return;
    if (t == "string") {
      if (!v.is_string()) wrong();
      return;
    }
    if (t == "int") {
      if (!v.is_number_integer()) wrong();
      return;
    }
    if (t == "number") {
      if (!v.is_number()) wrong();
      return;
    }
    if (t == "bool") {
      if (!v.is_boolean()) wrong();
      return;
    }
    if (t == "object") {
      if (!v.is_object()) wrong();
      return;
    }
    if (t == "duration") {
      if (!v.is_string()) return wrong();
      if (!isDuration(v.get<std::string>())) out.push_back(fmt::format("{}: \"{}\" is no duration", path, v.get<std::string>()));
      return;
    }
    if (t == "map") {
      if (!v.is_object()) return wrong();
      for (const auto& [k, item] : v.items()) {
        if (!item.is_string()) out.push_back(fmt::format("{}.{}: wrong type {}, want string", path, k, jsonTypeName(item)));
      }
      return;
    }
    if (t.starts_with('{') && t.ends_with('}')) {
      if (!v.is_object()) return wrong();
      const std::string_view inner = std::string_view(t).substr(1, t.size() - 2);
      // The key joins the path, so a fault in the entry "two" of a map at $.labels is reported
      // under $.labels.two.
      for (const auto& [k, item] : v.items()) checkType(item, inner, path + "." + k, out);
      return;
    }
    if (t.starts_with('[') && t.ends_with(']')) {
      if (!v.is_array()) return wrong();
      const std::string_view inner = std::string_view(t).substr(1, t.size() - 2);
      for (size_t i = 0; i < v.size(); ++i) checkType(v[i], inner, fmt::format("{}[{}]", path, i), out);
      return;
    }
    // A kind.
    if (!v.is_object()) return wrong();
    checkKind(v, t, path, out);
  }

  // Checks in two passes: the first takes the document's keys and finds unknown or ill-formed
  // ones, the second takes the table's keys and finds required ones that the document lacks.
  void checkKind(const json& obj, const std::string& kind, const std::string& path, std::vector<std::string>& out) {
    auto k = table.kinds().find(kind);
    if (k == table.kinds().end()) {
      out.push_back(fmt::format("{}: the table has no kind {}", path, kind));
      return;
    }
    const json& members = *k;
    // An open kind only silences the report of unknown keys; keys that the table does list are
    // still checked, and required ones are still demanded.
    const bool open = members.value("$open", false);
    for (const auto& [key, value] : obj.items()) {
      const std::string at = path + "." + key;
      // Table keys that start with '$' are directives, not members, so a document key such as
      // "$open" must count as unknown even though the lookup finds it.
      auto m = members.find(key);
      if (m == members.end() || key.starts_with('$')) {
        if (!open) out.push_back(fmt::format("{}: unknown key ({})", at, kind));
        continue;
      }
      checkMember(obj, value, *m, at, out);
    }
    for (const auto& [key, m] : members.items()) {
      // The is_object() test must precede value(), which throws on a member written as a bare type
      // text. Such a member is therefore never required.
      if (key.starts_with('$') || !m.is_object() || !m.value("required", false)) continue;
      // A required key is demanded only from releases that have it.
      if (!obj.contains(key) && present(m)) out.push_back(fmt::format("{}.{}: missing required key ({})", path, key, kind));
    }
  }

  // Tells whether a member or enum entry exists in the checked release, from `since` inclusive to
  // `until` exclusive: with until 2.0.0, release 1.9.9 has it and 2.0.0 does not. With no release
  // to compare, everything counts as present.
  bool present(const json& m) const {
    if (version.empty()) return true;
    if (auto s = m.find("since"); s != m.end() && compareVersions(version, s->get<std::string>()) < 0) return false;
    if (auto u = m.find("until"); u != m.end() && compareVersions(version, u->get<std::string>()) >= 0) return false;
    return true;
  }

  // Checks one value against its member entry. `parent` is the object that holds the value, needed
  // to read the sibling named by "by".
  void checkMember(const json& parent, const json& value, const json& m, const std::string& path,
                   std::vector<std::string>& out) {
    if (m.is_string()) return checkType(value, m.get<std::string>(), path, out);
    if (!present(m)) {
      std::string why;
      if (auto s = m.find("since"); s != m.end()) why += " since " + s->get<std::string>();
      if (auto u = m.find("until"); u != m.end()) why += " until " + u->get<std::string>();
      out.push_back(fmt::format("{}: not a key of release {} (present{})", path, version, why));
      return;
    }
    if (auto by = m.find("by"); by != m.end()) {
      const std::string sibling = by->get<std::string>();
      auto sv = parent.find(sibling);
      // A sibling that is absent or not a string gives an empty choice, which normally has no case
      // and so ends in the fault below. The sibling's own type is checked separately, as a member
      // of the same kind.
      const std::string choice = sv != parent.end() && sv->is_string() ? sv->get<std::string>() : std::string();
      const json& cases = m.at("cases");
      auto c = cases.find(choice);
      if (c == cases.end()) {
        out.push_back(fmt::format("{}: the table has nothing for {} \"{}\"", path, sibling, choice));
        return;
      }
      return checkType(value, c->get<std::string>(), path, out);
    }
    // The list may already hold faults from elsewhere, so growth since this point is what shows
    // that the type check failed. Enum and pattern are then skipped, which keeps a wrong type from
    // being reported twice.
    const size_t before = out.size();
    checkType(value, m.value("type", "any"), path, out);
    if (out.size() != before) return;
    // A list's entries are each held against the enum and the pattern.
    std::vector<std::pair<const json*, std::string>> items;
    if (value.is_array()) {
      for (size_t i = 0; i < value.size(); ++i) items.emplace_back(&value[i], fmt::format("{}[{}]", path, i));
    } else {
      items.emplace_back(&value, path);
    }
    for (const auto& [item, at] : items) {
      if (auto e = m.find("enum"); e != m.end()) checkEnum(*item, *e, at, out);
      if (auto p = m.find("pattern"); p != m.end() && item->is_string()) {
        if (!std::regex_match(item->get<std::string>(), compiled(p->get<std::string>()))) {
          out.push_back(fmt::format("{}: \"{}\" is not of the form {}", at, item->get<std::string>(), p->get<std::string>()));
        }
      }
    }
  }

  // Enum entries are values, or {"value": v, "since"/"until": release} for a
  // value that only some releases take.
  void checkEnum(const json& value, const json& allowed, const std::string& path, std::vector<std::string>& out) {
    for (const json& a : allowed) {
      if (a.is_object() && a.contains("value")) {
        // The first entry with an equal value decides: if the release does not take it, later
        // entries are not consulted.
        if (a.at("value") == value) {
          if (present(a)) return;
          out.push_back(fmt::format("{}: value {} is not taken by release {}", path, value.dump(), version));
          return;
        }
      } else if (a == value) {
        return;
      }
    }
    out.push_back(fmt::format("{}: value {} is not one of {}", path, value.dump(), allowed.dump()));
  }
};

// The kind names a type text refers to.
void kindNames(std::string_view type, std::vector<std::string>& out) {
  for (const std::string& a : alternatives(type)) {
    // Brackets are peeled off by recursion, so "[Missing]|string" gives just Missing: the first
    // alternative is unwrapped and the second is a built-in word.
    if ((a.starts_with('[') && a.ends_with(']')) || (a.starts_with('{') && a.ends_with('}'))) {
      kindNames(std::string_view(a).substr(1, a.size() - 2), out);
    } else if (!primitive(a)) {
      out.push_back(a);
    }
  }
}

}  // namespace

// Undefined kinds are recorded in faults_ instead of thrown, so one run shows them all. `doc` must
// be a JSON object, because value() throws on anything else.
Table Table::parse(const json& doc) {
  Table t;
  t.newest_ = doc.value("newest", "");
  t.root_ = doc.value("root", "");
  t.kinds_ = doc.value("kinds", json::object());
  auto refer = [&](const std::string& where, std::string_view type) {
    std::vector<std::string> names;
    kindNames(type, names);
    for (const auto& n : names) {
      if (!t.kinds_.contains(n)) t.faults_.push_back(fmt::format("{}: no kind {}", where, n));
    }
  };
  if (!t.kinds_.contains(t.root_)) t.faults_.push_back("root: no kind " + t.root_);
  for (const auto& [kind, members] : t.kinds_.items()) {
    for (const auto& [key, m] : members.items()) {
      if (key.starts_with('$')) continue;
      const std::string where = kind + "." + key;
      if (m.is_string()) {
        refer(where, m.get<std::string>());
      } else if (m.contains("cases")) {
        // The case's value goes into the place name, so a bad type for case "a" of Item.body is
        // reported at Item.body(a).
        for (const auto& [value, type] : m.at("cases").items()) refer(where + "(" + value + ")", type.get<std::string>());
      } else {
        refer(where, m.value("type", "any"));
      }
    }
  }
  return t;
}

const Table& Table::named(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, Table, std::less<>> loaded;
  std::lock_guard lk(mu);
  // The faults of a cached table are raised again here, so each test that uses a faulty table
  // fails and not just the one that loaded it first.
  if (auto it = loaded.find(name); it != loaded.end()) {
    EXPECT_TRUE(it->second.faults().empty()) << ::testing::PrintToString(it->second.faults());
    return it->second;
  }
  const std::string path = fmt::format("{}/tests/fixtures/schema/{}.json", VOSTREL_SOURCE_DIR, name);
  std::ifstream in(path);
  // With exceptions off, a file that cannot be opened and a file that is not JSON both end as a
  // discarded value.
  json doc = json::parse(in, nullptr, /*allow_exceptions=*/false);
  Table t;
  if (doc.is_discarded()) {
    ADD_FAILURE() << "schema table does not load: " << path;
  } else {
    t = parse(doc);
    EXPECT_TRUE(t.faults().empty()) << path << ": " << ::testing::PrintToString(t.faults());
  }
  // The reference outlives the lock because map nodes stay in place and tables are not removed or
  // changed once stored.
  return loaded.emplace(std::string(name), std::move(t)).first->second;
}

std::vector<std::string> check(const Table& table, const json& doc, std::string_view kind, std::string_view version) {
  Checker c{table, std::string(version.empty() ? std::string_view(table.newest()) : version), {}};
  const std::string root = kind.empty() ? table.root() : std::string(kind);
  // The start goes through checkType, so `kind` may be any type text, such as "[Item]". Paths
  // begin with the single character "$", which checkTyped relies on when it replaces it with an
  // entry's path.
  c.checkType(doc, root, "$", c.faults);
  return c.faults;
}

::testing::AssertionResult Conforms(const Table& table, std::string_view text, std::string_view kind,
                                    std::string_view version) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return ::testing::AssertionFailure() << "not JSON: " << text.substr(0, 200);
  std::vector<std::string> faults = check(table, doc, kind, version);
  if (faults.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << faults.size() << " schema fault(s)";
  if (!version.empty()) failure << " for release " << version;
  failure << ":";
  for (const auto& f : faults) failure << "\n  " << f;
  return failure;
}

// Compares part by part as numbers, so 1.10.0 is above 1.5.0, and returns -1, 0 or 1.
int compareVersions(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view v) {
    if (v.starts_with('v') || v.starts_with('V')) v.remove_prefix(1);
    return v;
  };
  a = strip(a);
  b = strip(b);
  // Runs until both texts are used up. "26.1" against "26.1.0" compares 26 with 26, 1 with 1, then
  // the exhausted side's 0 with 0, and ends equal.
  while (!a.empty() || !b.empty()) {
    auto next = [](std::string_view& v) {
      long n = 0;
      // When no digits are found, from_chars leaves n at 0 and p at the start, so an empty or
      // non-numeric part counts as 0.
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      (void)ec;
      v.remove_prefix(static_cast<size_t>(p - v.data()));
      // Whatever follows the number up to the next dot (a "-beta.1") is skipped.
      size_t dot = v.find('.');
      v = dot == std::string_view::npos ? std::string_view{} : v.substr(dot + 1);
      return n;
    };
    long x = next(a);
    long y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace vostrel::testing::schema
