// Request and reply values shared by the HTTP server, the router and the handlers.
// Kept free of Boost so that every handler file compiles quickly.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace vostrel::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  // The first value of `name`, or an empty text.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
  void set(std::string name, std::string value);  // replaces every field of that name
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

using strings::equalFold;

struct Request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // percent-decoded path, without the query
  std::string rawQuery;  // after '?', not decoded
  Headers headers;
  std::string body;
  bool bodyTooLarge = false;  // the body passed the server's cap and was not read
  std::string remoteAddr;     // "ip:port" of the peer (or of the real client behind a proxy)
  bool tls = false;
  std::string requestID;
  std::map<std::string, std::string, std::less<>> params;  // route parameters
  std::any session;  // set by the authentication gate

  std::string_view param(std::string_view name) const;
  // The first value of a query parameter, decoded; empty when absent.
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
  std::optional<std::string> cookie(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool close = false;  // close the connection after this reply
  // A file streamed as the body instead of `body` (for large downloads); empty for none.
  std::string bodyFile;
  // A body shared with other replies, sent instead of `body` when set: a large
  // reply that stays the same is then neither copied nor held once per connection.
  std::shared_ptr<const std::string> sharedBody;
};

using Handler = std::function<void(Request&, Response&)>;
// A step of the pipeline: does its work and calls `next` (or answers itself).
using Middleware = std::function<void(Request&, Response&, const Handler& next)>;

// The standard reason phrase of a status code ("OK", "Not Found"…); empty when unknown.
std::string_view reasonPhrase(int status);

// "Set-Cookie" value.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string expires;  // HTTP date text, or empty
  int maxAge = 0;       // < 0 writes "Max-Age=0"; 0 leaves it out; > 0 writes it
  bool httpOnly = false;
  bool secure = false;
  std::string sameSite;  // "Lax", "Strict", "None" or empty
  std::string str() const;
};

// Text of an HTTP date (RFC 7231, GMT) from Unix seconds.
std::string httpDate(long long unixSeconds);

}  // namespace vostrel::http
