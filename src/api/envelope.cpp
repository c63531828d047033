/*
 * Builds JSON replies: writeJSON, writeError and writeFailure each pass their result down to
 * writeJSONText, which alone fills in status, content type and body.
 */
#include "api/envelope.h"

namespace vostrel::api {

void writeJSONText(http::Response& res, int status, std::string encoded) {
  res.status = status;
  res.headers.set("Content-Type", "application/json; charset=utf-8");
  encoded.push_back('\n');
  res.body = std::move(encoded);
}

void writeJSON(http::Response& res, int status, const json::Obj& value) {
  writeJSONText(res, status, value.str());
}

void writeError(http::Response& res, int status, std::string_view message) {
  json::Obj o;
  o.set("error", message).set("ok", false);
  writeJSON(res, status, o);
}

int statusFor(const Error& err, int otherwise) {
  switch (FaultOf(err)) {
    case Fault::kNotFound:
      return 404;
    case Fault::kInvalid:
      return 400;
    case Fault::kUnauthorized:
      return 401;
    case Fault::kConflict:
      return 409;
    case Fault::kBusy:
      return 429;
    // An error without a fault of its own leaves the switch and takes `otherwise`: 500 by default,
    // 400 when a caller such as the share handler passes that.
    case Fault::kOther:
      break;
  }
  return otherwise;
}

void writeFailure(http::Response& res, const Error& err, int otherwise) {
  writeError(res, statusFor(err, otherwise), err.message());
}

}  // namespace vostrel::api
