// Percent-escaping in both directions and the strict URI reader of share
// links. The escapers and the reader agree with each other: whatever an
// escaper writes for a component, unescape() of that component gives back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vostrel::uri {

// ---- writing

// A query key or value: letters, digits and "-._~" as they are, a blank as
// "+", every other byte as %XX.
std::string escapeQuery(std::string_view s);
// A path segment (also used for a link's name after "#"): besides the
// unreserved characters, "$&+:=@" stay as they are.
std::string escapePathSegment(std::string_view s);
// A user name or password in the user-info: sub-delimiters stay, while "@",
// ":", "/", "?", "#", "%", blanks and non-ASCII bytes are escaped, since
// written bare they would cut the URI in the wrong place.
std::string escapeUserInfo(std::string_view s);
// Bytes outside ASCII as %XX, everything else as it is (a request target
// typed with non-ASCII text, sent the way browsers send it).
std::string escapeNonASCII(std::string_view s);

// ---- reading

// Lenient decoding for request paths and queries: %XX becomes its byte, a "%"
// without two hexadecimal digits stays as it is, and "+" becomes a blank when
// `plusAsSpace`.
std::string percentDecode(std::string_view s, bool plusAsSpace);

// Where a text sits in a URI, for strict decoding.
enum class Component { Host, UserInfo, Path, Fragment, Query };

// Strict decoding: a malformed escape is an error ("invalid URL escape "%zz"").
// In a host only escapes of non-ASCII bytes (and "%25" before a zone) are
// allowed and only host characters may stand bare; in a query "+" is a blank.
Result<std::string> unescape(std::string_view s, Component where);

// A URI of the form "scheme://[user-info@]host[:port][/path][?query][#fragment]"
// as share links use it, read by RFC 3986's generic syntax.
struct Parsed {
  bool hasUser = false;
  std::string user;      // the user name of the user-info, decoded
  bool hasPassword = false;
  std::string password;  // the text after the user-info's first ":", decoded
  std::string hostname;  // decoded, without brackets
  std::string port;      // digits, possibly empty
  std::string rawQuery;  // not decoded
  std::string fragment;  // decoded
};

// Reads `text`; `schemeLen` is the length of the "scheme://" prefix, which
// the caller has already recognised. Errors name what is wrong in English
// ("invalid port ":x" after host", "invalid userinfo"…).
Result<Parsed> parse(std::string_view text, size_t schemeLen);

// The decoded pairs of a query, keeping the first value of each key. Pairs
// that do not decode, or that hold a ";", are skipped.
class Query {
 public:
  explicit Query(std::string_view rawQuery);
  // The value of `key`, or "" when absent.
  std::string get(std::string_view key) const;

 private:
  const std::string* find(std::string_view key) const;
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace vostrel::uri
