// Reply conventions of the JSON API: the envelope, error replies and body decoding.
#pragma once

#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/json.h"

namespace vostrel::api {

// Writes `value` as compact JSON with a final newline and the JSON content type.
void writeJSON(http::Response& res, int status, const json::Obj& value);
// The same for an already encoded JSON text (without the newline).
void writeJSONText(http::Response& res, int status, std::string encoded);
// {"error": message, "ok": false}
void writeError(http::Response& res, int status, std::string_view message);

// The status that answers `err`, from the fault of its kind (or of a kind in
// its chain of causes): not found 404, invalid 400, unauthorized 401, still
// referenced 409, locked out or busy 429; `otherwise` when it has none.
int statusFor(const Error& err, int otherwise = 500);
// writeError with that status and the error's whole message.
void writeFailure(http::Response& res, const Error& err, int otherwise = 500);

// The reply to an undecodable body.
inline constexpr std::string_view kBadRequest = "请求格式错误";

// Decodes one JSON value from the body into `target` (unknown members ignored,
// missing ones keep their values, bytes after the first value not read). On any
// failure (syntax, wrong member type, empty or over-long body) answers 400
// "请求格式错误" and returns false.
template <class T>
bool decodeBody(http::Request& req, http::Response& res, T& target) {
  if (req.bodyTooLarge || !json::decode(req.body, target, /*trailing=*/true)) {
    writeError(res, 400, kBadRequest);
    if (req.bodyTooLarge) res.close = true;
    return false;
  }
  return true;
}

}  // namespace vostrel::api
