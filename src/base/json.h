// JSON conventions shared by every record and reply.
//
// Records describe their members once, in declared order, with a free function
// found by argument-dependent lookup, declared in the record's namespace:
//
//   VOSTREL_JSON_FIELDS(Node) {
//     v.field("id", r.ID);
//     v.field("remark", r.Remark, json::omitempty);
//   }
//
// encode() writes them in that order (two-space indentation for files, compact
// for replies); decode() reads them back ignoring unknown members, keeping
// defaults for missing ones, matching member names exactly first and then
// without regard to case, and reporting type mismatches as errors. Objects
// assembled on the fly use Obj, whose members come out sorted by key.
// Less-than, greater-than and ampersand are never escaped; invalid UTF-8 is
// replaced by U+FFFD, both when reading and when writing.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cstring.h"
#include "base/error.h"

// Declares the member visitor of a record type (for reading and for writing).
#define VOSTREL_JSON_FIELDS(Type)                                   \
  template <class V, class S>                                       \
    requires std::same_as<std::remove_const_t<S>, Type>             \
  void visitFields(V& v, S& r)

namespace vostrel::json {

using Value = nlohmann::json;  // objects keep their members sorted by key

// How a member is written when its value is empty: always as it is, left
// out, or as null.
enum Omit { always = 0, omitempty = 1, nullempty = 2 };
// A member left out while it holds `value`: a default other than the empty
// value (say 60, where 0 means off).
template <class T>
struct OmitWhen {
  T value;
};

// Appends `s` as a quoted JSON string.
void appendQuoted(std::string& out, std::string_view s);

// A streaming writer. indent 0 writes compact JSON; 2 writes members on lines
// of their own, indented by two blanks a level, as the record files are.
class Writer {
 public:
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  // The string prefix + s, where `prefix` is printable ASCII that needs no
  // escaping.
  void string(std::string_view prefix, std::string_view s);
  void boolean(bool b);
  void integer(int64_t n);
  void number(double d);
  void null();
  // Inserts an already encoded value as it is.
  void raw(std::string_view encoded);

 private:
  void beforeValue();
  void newline(size_t depth);
  struct Level {
    bool empty = true;
  };
  std::string& out_;
  int indent_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

class Obj;

// What the templates below need from each other; not for use elsewhere.
namespace detail {

struct NameCollector {
  std::vector<std::string>* names;
  template <class X, class... O>
  void field(const char* name, X&, const O&...) {
    names->emplace_back(name);
  }
};

}  // namespace detail

// A type that describes its members with VOSTREL_JSON_FIELDS.
template <class T>
concept Record = requires(detail::NameCollector& c, T& t) { visitFields(c, t); };

// ---- writing ----------------------------------------------------------------

inline void write(Writer& w, const std::string& s) { w.string(s); }
inline void write(Writer& w, std::string_view s) { w.string(s); }
inline void write(Writer& w, const char* s) { w.string(s); }
inline void write(Writer& w, const CompactString& s) { w.string(s.view()); }
inline void write(Writer& w, bool b) { w.boolean(b); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void write(Writer& w, T n) {
  w.integer(static_cast<int64_t>(n));
}
inline void write(Writer& w, double d) { w.number(d); }
void write(Writer& w, const Value& v);
void write(Writer& w, const Obj& o);

template <Record T>
void write(Writer& w, const T& r);
template <class T>
void write(Writer& w, const std::vector<T>& list);
template <class T>
void write(Writer& w, const std::map<std::string, T, std::less<>>& m);
template <class T>
void write(Writer& w, const std::map<std::string, T>& m);
template <class T>
void write(Writer& w, const std::optional<T>& o);

// Whether a member marked omitempty is left out.
inline bool isEmpty(const std::string& s) { return s.empty(); }
inline bool isEmpty(const CompactString& s) { return s.empty(); }
inline bool isEmpty(bool b) { return !b; }
template <class T>
  requires(std::is_arithmetic_v<T>)
bool isEmpty(T n) {
  return n == 0;
}
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T, class C>
bool isEmpty(const std::map<std::string, T, C>& m) {
  return m.empty();
}
template <class T>
bool isEmpty(const std::optional<T>& o) {
  return !o.has_value();
}
inline bool isEmpty(const Value& v) { return v.is_null(); }
template <Record T>
bool isEmpty(const T&) {
  return false;  // a nested record is always written, even with omitempty
}

namespace detail {

struct FieldWriter {
  Writer& w;
  template <class X>
  void field(const char* name, const X& value, Omit omit = always) {
    if (omit != always && isEmpty(value)) {
      if (omit == omitempty) return;
      w.key(name);
      w.null();
      return;
    }
    w.key(name);
    write(w, value);
  }
  template <class X>
  void field(const char* name, const X& value, OmitWhen<X> omit) {
    if (value == omit.value) return;
    w.key(name);
    write(w, value);
  }
};

}  // namespace detail

template <Record T>
void write(Writer& w, const T& r) {
  w.beginObject();
  detail::FieldWriter fw{w};
  visitFields(fw, r);
  w.endObject();
}

template <class T>
void write(Writer& w, const std::vector<T>& list) {
  w.beginArray();
  for (const auto& x : list) write(w, x);
  w.endArray();
}

template <class T>
void write(Writer& w, const std::map<std::string, T, std::less<>>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) {
    w.key(k);
    write(w, v);
  }
  w.endObject();
}

template <class T>
void write(Writer& w, const std::map<std::string, T>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) {
    w.key(k);
    write(w, v);
  }
  w.endObject();
}

template <class T>
void write(Writer& w, const std::optional<T>& o) {
  if (o) {
    write(w, *o);
  } else {
    w.null();
  }
}

// Encodes any supported value: compact (indent 0) or with two-space indentation.
template <class T>
std::string encode(const T& value, int indent = 0) {
  std::string out;
  Writer w(out, indent);
  write(w, value);
  return out;
}

// An object assembled on the fly: members come out sorted by key (byte order).
class Obj {
 public:
  template <class T>
  Obj& set(std::string key, const T& value) {
    members_[std::move(key)] = encode(value);
    return *this;
  }
  // A member whose value is already encoded (compact) JSON.
  Obj& setRaw(std::string key, std::string encoded) {
    members_[std::move(key)] = std::move(encoded);
    return *this;
  }
  std::string str() const;

 private:
  std::map<std::string, std::string, std::less<>> members_;
};

// ---- reading ----------------------------------------------------------------

// The decoder's type-mismatch error, for readers of custom member types:
// "json: cannot unmarshal string into field port of type int32".
Error typeError(const Value& got, std::string_view field, std::string_view want);

Status read(const Value& j, std::string& out, std::string_view field);
Status read(const Value& j, CompactString& out, std::string_view field);
Status read(const Value& j, bool& out, std::string_view field);
Status read(const Value& j, double& out, std::string_view field);
Status read(const Value& j, Value& out, std::string_view field);
namespace detail {
Status readInteger(const Value& j, int64_t& out, int64_t lo, int64_t hi, std::string_view field,
                   std::string_view want);
}  // namespace detail

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Status read(const Value& j, T& out, std::string_view field) {
  if (j.is_null()) return {};
  int64_t v = 0;
  constexpr int64_t lo = static_cast<int64_t>(std::numeric_limits<T>::min());
  constexpr int64_t hi = std::numeric_limits<T>::max() > static_cast<uint64_t>(INT64_MAX)
                             ? INT64_MAX
                             : static_cast<int64_t>(std::numeric_limits<T>::max());
  auto st = detail::readInteger(j, v, lo, hi, field, sizeof(T) == 4 ? "int32" : "int64");
  if (!st) return st;
  out = static_cast<T>(v);
  return {};
}

template <Record T>
Status read(const Value& j, T& out, std::string_view field);
template <class T>
Status read(const Value& j, std::vector<T>& out, std::string_view field);
template <class T, class C>
Status read(const Value& j, std::map<std::string, T, C>& out, std::string_view field);
template <class T>
Status read(const Value& j, std::optional<T>& out, std::string_view field);

std::string lowerASCII(std::string_view s);

namespace detail {

// The member names of a record in declared order, and a lookup by lower-cased name.
struct FieldTable {
  std::vector<std::string> names;
  std::unordered_map<std::string, size_t> byLower;
};
FieldTable makeFieldTable(std::vector<std::string> names);

template <Record T>
const FieldTable& fieldTable() {
  static const FieldTable table = [] {
    std::vector<std::string> names;
    NameCollector c{&names};
    T probe{};
    visitFields(c, probe);
    return makeFieldTable(std::move(names));
  }();
  return table;
}

struct FieldReader {
  explicit FieldReader(const Value* const* h) : hits(h) {}
  const Value* const* hits;
  size_t next = 0;
  Status status{};
  template <class X, class... O>
  void field(const char* name, X& value, const O&...) {
    const Value* h = hits[next++];
    if (h != nullptr && status) status = read(*h, value, name);
  }
};

// Matches the members of `j` to the fields of a record: an exact name wins,
// else the first member whose name matches without regard to case.
void matchMembers(const Value& j, const FieldTable& table, std::vector<const Value*>& hits);

}  // namespace detail

template <Record T>
Status read(const Value& j, T& out, std::string_view field) {
  if (j.is_null()) return {};
  if (!j.is_object()) return std::unexpected(typeError(j, field, "object"));
  const detail::FieldTable& table = detail::fieldTable<T>();
  std::vector<const Value*> hits(table.names.size(), nullptr);
  detail::matchMembers(j, table, hits);
  detail::FieldReader r{hits.data()};
  visitFields(r, out);
  return r.status;
}

template <class T>
Status read(const Value& j, std::vector<T>& out, std::string_view field) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return std::unexpected(typeError(j, field, "array"));
  std::vector<T> list;
  list.reserve(j.size());
  for (const auto& e : j) {
    T item{};
    auto st = read(e, item, field);
    if (!st) return st;
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return {};
}

// Maps are merged key by key into what `out` already holds.
template <class T, class C>
Status read(const Value& j, std::map<std::string, T, C>& out, std::string_view field) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_object()) return std::unexpected(typeError(j, field, "object"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    T item{};
    auto st = read(it.value(), item, field);
    if (!st) return st;
    out[it.key()] = std::move(item);
  }
  return {};
}

// null clears an optional; anything else fills it (starting from the value it
// holds, or from a fresh one).
template <class T>
Status read(const Value& j, std::optional<T>& out, std::string_view field) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return read(j, *out, field);
}

// Parses JSON text. Invalid UTF-8 is replaced rather than refused; with
// `trailing` false, anything after the first value is an error, otherwise it is
// ignored (as a stream decoder reading one value does).
Result<Value> parse(std::string_view text, bool trailing = false);

// Parses `text` like parse(); when its value is an array, each element goes
// to `each` as soon as it is complete and is not kept, so that a large array
// never exists as one tree (the array then comes back empty). The first error
// of `each` ends the parse and is returned.
Result<Value> parseEach(std::string_view text, const std::function<Status(const Value&)>& each);

// The same from an open file read from where it stands, in blocks: the
// text is never held whole either. The file must be valid UTF-8 (see
// validUTF8 below); only a whole text can have invalid bytes replaced.
Result<Value> parseEach(std::FILE* f, const std::function<Status(const Value&)>& each);
// Whether the rest of the file is valid UTF-8 (read through in blocks).
bool validUTF8(std::FILE* f);

// Decodes a JSON array (or null, an empty one) of records element by element,
// handing each decoded record to `add`: the text's value tree is never built
// whole. Errors are decode()'s. `Source` is the text or an open file.
template <class T, class Source, class Add>
Status decodeEach(Source&& source, Add&& add) {
  std::function<Status(const Value&)> each = [&](const Value& e) -> Status {
    T item{};
    auto st = read(e, item, "");
    if (!st) return st;
    add(std::move(item));
    return {};
  };
  auto v = parseEach(std::forward<Source>(source), each);
  if (!v) return std::unexpected(v.error());
  if (v->is_array() || v->is_null()) return {};
  std::vector<T> none;
  return read(*v, none, "");  // the type error of a value that is no array
}

// Parses `text` and decodes it into `out` (which keeps what the text does not mention).
template <class T>
Status decode(std::string_view text, T& out, bool trailing = false) {
  auto v = parse(text, trailing);
  if (!v) return std::unexpected(v.error());
  return read(*v, out, "");
}

}  // namespace vostrel::json
