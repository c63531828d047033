/*
 * Converts between values and JSON text in both directions. For output, the write overloads drive
 * a Writer, which appends to a string owned by the caller and places commas and line breaks
 * itself; begin and end calls must pair up, and inside an object each value needs a key call
 * first. For input, the library's parser sends events to TreeBuilder, which builds a Value or
 * hands the elements of a top-level array to a callback. The read functions then convert a Value
 * to a typed member, with matchMembers pairing object members and record fields. Exceptions of the
 * library are turned into Error results.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>

#include "base/strings.h"

namespace vostrel::json {

namespace {

template <class Int>
void appendInteger(std::string& out, Int n) {
  // The longest 64-bit integer takes 20 characters, sign included. to_chars writes no terminator,
  // so the returned end pointer sets the length.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

std::string_view jsonTypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    // Signed, unsigned and floating-point numbers all end up here, so an error message calls -1
    // and 1.5 alike "number".
    default:
      return "number";
  }
}


// "json: " and the library's message without its "[json.exception.parse_error.101] " tag.
std::string parseMessage(const Value::exception& e) {
  std::string_view what = e.what();
  // Without the tag at the very start the message stays whole, even if "] " occurs further on.
  if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string_view::npos) {
    what.remove_prefix(p + 2);
  }
  return "json: " + std::string(what);
}

// Builds the value tree from the parser's events. Later duplicate keys win;
// a syntax error ends the parse with the library's message.
class TreeBuilder final : public nlohmann::json_sax<Value> {
 public:
  TreeBuilder() = default;
  // With `each`, the elements of a top-level array go to it one by one as
  // each is complete, and are not kept.
  explicit TreeBuilder(const std::function<Status(const Value&)>* each) : each_(each) {}

  // Moves the tree out, so call it once, after the parse has succeeded.
  Value take() { return std::move(root_); }
  const std::string& failure() const { return failure_; }
  const std::optional<Error>& elementError() const { return elementError_; }

  bool null() override { return put(nullptr); }
  bool boolean(bool b) override { return put(b); }
  bool number_integer(number_integer_t n) override { return put(n); }
  bool number_unsigned(number_unsigned_t n) override { return put(n); }
  bool number_float(number_float_t d, const string_t&) override { return put(d); }
  // Copied, not moved: the parser keeps reusing its buffer.
  bool string(string_t& s) override { return put(std::as_const(s)); }
  bool binary(binary_t& b) override { return put(Value::binary(std::move(b))); }
  bool start_object(std::size_t) override { return open(Value::value_t::object); }
  bool key(string_t& k) override {
    // Finds the member of an earlier equal key or creates a null one; place() then overwrites it,
    // which is how the later duplicate wins. Objects are maps whose nodes stay put, so the pointer
    // remains valid until the value arrives.
    slot_ = &(*stack_.back())[std::as_const(k)];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::value_t::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const Value::exception& e) override {
    failure_ = parseMessage(e);
    return false;
  }

 private:
  // Makes a value from `raw` where the parser is and returns where it went.
  template <class T>
  Value* place(T&& raw) {
    if (stack_.empty()) {
      root_ = Value(std::forward<T>(raw));
      return &root_;
    }
    Value& top = *stack_.back();
    // Growing the array may move its elements, but no pointer in stack_ is harmed: an array only
    // grows while it is the innermost open container, when its earlier elements are closed and off
    // the stack.
    if (top.is_array()) return &top.emplace_back(std::forward<T>(raw));
    *slot_ = Value(std::forward<T>(raw));
    return slot_;
  }
  template <class T>
  bool put(T&& raw) {
    place(std::forward<T>(raw));
    return handOver();
  }
  bool open(Value::value_t type) {
    // The empty container is put into its parent first and then filled in place through the
    // pointer. Within [{"a":[1]}] the stack holds root, object and inner array when 1 arrives.
    stack_.push_back(place(type));
    return true;
  }
  bool close() {
    // Popping comes first so that handOver sees the enclosing container as innermost. In [[1,2],3]
    // the closing inner bracket leaves one entry, and [1,2] is handed over as a whole; 1 and 2
    // themselves arrived at depth two and were kept.
    stack_.pop_back();
    return handOver();
  }
  // A finished element of the top-level array goes to `each` and is dropped.
  bool handOver() {
    if (each_ == nullptr || stack_.size() != 1 || stack_.front() != &root_ || !root_.is_array()) return true;
    auto& items = root_.get_ref<Value::array_t&>();
    // The callback gets a reference to an element that is destroyed right after it returns, so it
    // must copy whatever it wants to keep.
    Status st = (*each_)(items.back());
    items.pop_back();
    if (!st) {
      elementError_ = st.error();
      // Returning false makes the parser stop without a parse_error event; elementError_ is what
      // tells this end from a syntax error.
      return false;
    }
    return true;
  }

  // Not owned: the function must outlive the parse. Null means that the whole tree is kept.
  const std::function<Status(const Value&)>* each_ = nullptr;
  std::optional<Error> elementError_;
  // stack_ holds this member's address, so the builder must stay where it is during a parse.
  Value root_;
  std::vector<Value*> stack_;  // the open arrays and objects, innermost last
  Value* slot_ = nullptr;      // the member that the last key named
  std::string failure_;
};

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Copy the longest run that needs no escaping in one go.
    size_t start = i;
    while (i < n) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++i;
    }
    out.append(s.data() + start, i - start);
    if (i >= n) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = strings::utf8SeqLen(s, i);
      // No valid sequence starts here. Only one byte is skipped, since the next one may begin a
      // valid character.
      if (len == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 break JavaScript string literals; escape them.
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // The mask 0xFE lets both final bytes through, 0xA8 (U+2028) and 0xA9 (U+2029); here the
        // byte itself decides between them.
        out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.data() + i, len);
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

// ---- Writer -----------------------------------------------------------------

void Writer::newline(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

// Runs before each key and value. The comma and line break of a member are written before its key,
// so the value after a key only clears the flag. In {"a":1,"b":2} the key "a" marks the object as
// non-empty, 1 adds nothing in front, and the key "b" brings the comma.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (indent_ > 0) newline(stack_.size());
}

void Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back(Level{});
}

void Writer::endObject() {
  // Needs an open object, as back() on an empty stack is undefined. The level is popped before the
  // line break so that the brace lines up with the enclosing level; an empty object stays "{}" on
  // one line.
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ > 0 && !empty) newline(stack_.size());
  out_.push_back('}');
}

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back(Level{});
}

void Writer::endArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ > 0 && !empty) newline(stack_.size());
  out_.push_back(']');
}

void Writer::key(std::string_view k) {
  beforeValue();
  appendQuoted(out_, k);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  // Set last, because beforeValue above would otherwise take the key itself for the value and
  // leave out its comma.
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::string(std::string_view prefix, std::string_view s) {
  beforeValue();
  // Measured after beforeValue, so that it points at the opening quote and not at a comma or
  // indentation. The prefix goes in right behind that quote, unescaped.
  const size_t quote = out_.size();
  appendQuoted(out_, s);
  out_.insert(quote + 1, prefix);
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::integer(int64_t n) {
  beforeValue();
  appendInteger(out_, n);
}

void Writer::number(double d) {
  beforeValue();
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  // printf's conversions rather than std::to_chars for doubles: the latter
  // brings 140 KiB of tables into a router's executable, for a few numbers.
  char buf[32];
  int n;
  // Whole numbers below 1e15 print in full without an exponent: 1500000 stays "1500000", where the
  // shortest %g form would be "1.5e+06".
  if (d == std::floor(d) && std::fabs(d) < 1e15) {
    n = std::snprintf(buf, sizeof buf, "%.0f", d);
  } else {
    // The %g form with the fewest digits that still reads back as the same
    // number (17 always does).
    for (int digits = 1;; ++digits) {
      n = std::snprintf(buf, sizeof buf, "%.*g", digits, d);
      // For 0.25 one digit gives "0.2", which reads back differently, and two give "0.25", which
      // ends the loop.
      if (digits >= 17 || std::strtod(buf, nullptr) == d) break;
    }
  }
  out_.append(buf, static_cast<size_t>(n));
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::raw(std::string_view encoded) {
  // The text goes in unchecked and is not indented anew, so it must be exactly one complete JSON
  // value.
  beforeValue();
  out_ += encoded;
}

void write(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      w.null();
      break;
    case Value::value_t::boolean:
      w.boolean(v.get<bool>());
      break;
    case Value::value_t::number_integer:
      w.integer(v.get<int64_t>());
      break;
    case Value::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      // The parser stores non-negative integers as unsigned, so small ones such as 5 come through
      // here too. Only values above INT64_MAX, which Writer::integer cannot take, are formatted
      // separately and go in as raw text.
      if (u <= static_cast<uint64_t>(INT64_MAX)) {
        w.integer(static_cast<int64_t>(u));
      } else {
        std::string text;
        appendInteger(text, u);
        w.raw(text);
      }
      break;
    }
    case Value::value_t::number_float:
      w.number(v.get<double>());
      break;
    case Value::value_t::string:
      w.string(v.get_ref<const std::string&>());
      break;
    case Value::value_t::array:
      w.beginArray();
      for (const auto& e : v) write(w, e);
      w.endArray();
      break;
    case Value::value_t::object:
      w.beginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write(w, it.value());
      }
      w.endObject();
      break;
    // JSON has no form for binary data.
    case Value::value_t::binary:
      w.null();
      break;
  }
}

// An Obj holds members that are already encoded, so it stays on one line even within an indented
// document.
void write(Writer& w, const Obj& o) { w.raw(o.str()); }

std::string Obj::str() const {
  std::string out;
  // Two braces, and for each member two quotes, a colon and a comma. {"a":1} reserves 2 + 1 + 1 +
  // 4 = 8 for 7 characters; escapes in a key may need more, and the string then grows by itself.
  size_t total = 2;
  for (const auto& [k, v] : members_) total += k.size() + v.size() + 4;
  out.reserve(total);
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : members_) {
    if (!first) out.push_back(',');
    first = false;
    appendQuoted(out, k);
    out.push_back(':');
    out += v;
  }
  out.push_back('}');
  return out;
}

// ---- reading ----------------------------------------------------------------

Error typeError(const Value& got, std::string_view field, std::string_view want) {
  std::string msg = "json: cannot unmarshal ";
  msg += jsonTypeName(got);
  if (!field.empty()) {
    msg += " into field ";
    msg += field;
  }
  msg += " of type ";
  msg += want;
  return Error(std::move(msg));
}

Status read(const Value& j, std::string& out, std::string_view field) {
  // null leaves `out` as it was, so a member keeps its default. The other scalar overloads do the
  // same, and a type mismatch leaves `out` untouched as well.
  if (j.is_null()) return {};
  if (!j.is_string()) return std::unexpected(typeError(j, field, "string"));
  out = j.get_ref<const std::string&>();
  return {};
}

Status read(const Value& j, CompactString& out, std::string_view field) {
  if (j.is_null()) return {};
  if (!j.is_string()) return std::unexpected(typeError(j, field, "string"));
  out = j.get_ref<const std::string&>();
  return {};
}

Status read(const Value& j, bool& out, std::string_view field) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return std::unexpected(typeError(j, field, "bool"));
  out = j.get<bool>();
  return {};
}

Status read(const Value& j, double& out, std::string_view field) {
  if (j.is_null()) return {};
  // Integers are accepted too: 3 reads as 3.0.
  if (!j.is_number()) return std::unexpected(typeError(j, field, "float64"));
  out = j.get<double>();
  return {};
}

Status read(const Value& j, Value& out, std::string_view) {
  // Here null is a value like any other and replaces what `out` held.
  out = j;
  return {};
}

namespace detail {

Status readInteger(const Value& j, int64_t& out, int64_t lo, int64_t hi, std::string_view field,
                   std::string_view want) {
  // The library's is_number_integer is also true for unsigned values, hence the second test. This
  // branch is for signed storage, where `lo` matters: -1 is refused for an unsigned member, whose
  // `lo` is 0.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    int64_t v = j.get<int64_t>();
    if (v < lo || v > hi) return std::unexpected(typeError(j, field, want));
    out = v;
    return {};
  }
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    // Compared as unsigned, before the conversion: 18446744073709551615 would otherwise turn into
    // -1 and pass as small. A lower check is not needed, as the smallest value of an integer type
    // is at most 0.
    if (v > static_cast<uint64_t>(hi)) return std::unexpected(typeError(j, field, want));
    out = static_cast<int64_t>(v);
    return {};
  }
  // Floating-point values are refused even when whole, such as 1.0.
  return std::unexpected(typeError(j, field, want));
}

FieldTable makeFieldTable(std::vector<std::string> names) {
  FieldTable t;
  t.names = std::move(names);
  // The index is the position in declared order, which FieldReader counts through in the same
  // order. emplace keeps the first of two names that differ only in case.
  for (size_t i = 0; i < t.names.size(); ++i) t.byLower.emplace(strings::lowerASCII(t.names[i]), i);
  return t;
}

void matchMembers(const Value& j, const FieldTable& table, std::vector<const Value*>& hits) {
  // `hits` must come in with one null entry per field. The pointers stored there lead into `j`,
  // which has to outlive them. For a field "port", the object {"PORT":1,"Port":2,"port":3} is
  // walked in byte order: "PORT" takes the entry, "Port" finds it filled, and the exact "port"
  // replaces it, so 3 is read.
  std::vector<bool> exact(hits.size(), false);
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    auto f = table.byLower.find(strings::lowerASCII(k));
    if (f == table.byLower.end()) continue;
    size_t idx = f->second;
    bool isExact = table.names[idx] == k;
    if (exact[idx]) continue;
    if (isExact) {
      hits[idx] = &it.value();
      exact[idx] = true;
    } else if (hits[idx] == nullptr) {
      hits[idx] = &it.value();
    }
  }
}

}  // namespace detail

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z change; the bytes of non-ASCII characters stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

Result<Value> parseWith(std::string_view text, bool trailing, const std::function<Status(const Value&)>* each) {
  // Filled only when the text needs repair. It is declared outside the try block because `in` then
  // points into it during the whole parse.
  std::string owned;
  std::string_view in = text;
  if (!strings::validUTF8(text)) {
    owned.assign(text);
    strings::sanitizeUTF8(owned);
    in = owned;
  }
  try {
    TreeBuilder builder(each);
    bool ok = Value::sax_parse(in.begin(), in.end(), &builder, Value::input_format_t::json, /*strict=*/!trailing);
    // Checked before `ok`, which is false in this case too, while failure() is empty and would
    // yield only the general message.
    if (builder.elementError()) return std::unexpected(*builder.elementError());
    if (!ok) return std::unexpected(Error(builder.failure().empty() ? "json: invalid JSON" : builder.failure()));
    return builder.take();
  } catch (const Value::exception& e) {
    return std::unexpected(Error(parseMessage(e)));
  }
}

}  // namespace

Result<Value> parse(std::string_view text, bool trailing) { return parseWith(text, trailing, nullptr); }

Result<Value> parseEach(std::string_view text, const std::function<Status(const Value&)>& each) {
  return parseWith(text, false, &each);
}

bool validUTF8(std::FILE* f) {
  char buf[65536];
  std::string carry;  // a sequence cut by the end of a block
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    // A short read means the end of the file or a read error; ferror tells them apart at the end.
    // A file that exactly fills the block takes one more round, which reads 0 bytes.
    bool end = n < sizeof buf;
    std::string data = std::move(carry);
    data.append(buf, n);
    carry.clear();
    for (size_t i = 0; i < data.size();) {
      if (static_cast<unsigned char>(data[i]) < 0x80) {
        ++i;
        continue;
      }
      size_t len = strings::utf8SeqLen(data, i);
      if (len == 0) {
        // A UTF-8 sequence has at most 4 bytes, so with 4 or more left the bytes are invalid and
        // not just cut off. If a block ends after E2 82, the two bytes are carried over and judged
        // together with the AC that starts the next block.
        if (end || data.size() - i >= 4) return false;
        carry = data.substr(i);
        break;
      }
      i += len;
    }
    if (end) return carry.empty() && !std::ferror(f);
  }
}

Result<Value> parseEach(std::FILE* f, const std::function<Status(const Value&)>& each) {
  try {
    TreeBuilder builder(&each);
    bool ok = Value::sax_parse(f, &builder, Value::input_format_t::json, /*strict=*/true);
    if (builder.elementError()) return std::unexpected(*builder.elementError());
    if (!ok) return std::unexpected(Error(builder.failure().empty() ? "json: invalid JSON" : builder.failure()));
    // After an array this is the emptied array, while an object or a scalar comes back whole;
    // decodeEach relies on that to report a value that is no array.
    return builder.take();
  } catch (const Value::exception& e) {
    return std::unexpected(Error(parseMessage(e)));
  }
}

}  // namespace vostrel::json
