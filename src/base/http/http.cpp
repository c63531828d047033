/*
 * Implements the lookups and text building behind the HTTP value types. Header access scans one
 * ordered list of fields, while query parameters and cookies are parsed anew from the raw request
 * text at each call, so a change to the request shows at once. Header and route parameter lookups
 * return views into the object they were called on, which become invalid when the field they point
 * at is changed or removed. The remaining functions turn status codes, cookies and times into text
 * for a reply.
 */
#include "base/http/http.h"

#include <ctime>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/uri.h"

namespace vostrel::http {

namespace {

// Calls `fn(key, value)` with the raw (still encoded) parts of each query pair
// until it returns true.
template <class Fn>
void eachQueryPair(std::string_view q, Fn&& fn) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // The rest is cut off before the pair is examined, so the `continue` for an empty pair still
    // moves on: "a=1&&b" yields ("a", "1") and then ("b", "").
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first '=' splits, so "a=b=c" gives the key "a" and the value "b=c".
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (fn(key, value)) return;
  }
}

}  // namespace

std::string_view Headers::get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalFold(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalFold(f.name, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (equalFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

void Headers::set(std::string name, std::string value) {
  // Must come before the push: it needs `name` before the move empties it, and run afterwards it
  // would delete the new field too. The replaced field therefore ends up last in the order.
  remove(name);
  fields_.push_back(Field{std::move(name), std::move(value)});
}

void Headers::add(std::string name, std::string value) { fields_.push_back(Field{std::move(name), std::move(value)}); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.name, name); });
}

// An absent parameter and one with an empty value look the same to the caller.
std::string_view Request::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

std::string Request::query(std::string_view name) const {
  std::string out;
  eachQueryPair(rawQuery, [&](std::string_view k, std::string_view v) {
    // The name is decoded before it is compared, so a key sent in percent-encoded form still
    // matches. Returning true stops the walk, which makes the first match win.
    if (uri::percentDecode(k, true) != name) return false;
    out = uri::percentDecode(v, true);
    return true;
  });
  return out;
}

bool Request::hasQuery(std::string_view name) const {
  bool found = false;
  eachQueryPair(rawQuery, [&](std::string_view k, std::string_view) {
    found = uri::percentDecode(k, true) == name;
    return found;
  });
  return found;
}

// Searches every Cookie line in order and returns the first match. Unlike header names, cookie
// names compare case-sensitively, and the value is not percent-decoded. A cookie that is present
// but empty gives an empty string, not nullopt.
std::optional<std::string> Request::cookie(std::string_view name) const {
  for (std::string_view line : headers.all("Cookie")) {
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = strings::trimBlanks(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (strings::trimBlanks(part.substr(0, eq)) != name) continue;
      std::string_view value = strings::trimBlanks(part.substr(eq + 1));
      // Strips the quotes that Cookie::str() puts around some values. The size check keeps a lone
      // quote character, which is both front and back, from counting as a quoted pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

std::string Cookie::str() const {
  std::string out = name;
  out += '=';
  // Values with blanks or commas must be quoted to survive the header syntax.
  if (value.find_first_of(" ,") != std::string::npos) {
    out += '"';
    out += value;
    out += '"';
  } else {
    out += value;
  }
  if (!path.empty()) out += "; Path=" + path;
  if (!expires.empty()) out += "; Expires=" + expires;
  // A negative age is written as zero, which tells the browser to drop the cookie at once; zero
  // itself writes no attribute, leaving the lifetime to Expires or the session.
  if (maxAge > 0) {
    out += fmt::format("; Max-Age={}", maxAge);
  } else if (maxAge < 0) {
    out += "; Max-Age=0";
  }
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  if (!sameSite.empty()) out += "; SameSite=" + sameSite;
  return out;
}

std::string httpDate(long long unixSeconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The day and month names come from fixed tables because the format demands English whatever the
  // locale. For 0 seconds, tm_wday is 4 and tm_year is 70, giving "Thu, 01 Jan 1970 00:00:00 GMT".
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace vostrel::http
