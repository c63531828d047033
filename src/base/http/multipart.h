// Reading one file field of a multipart/form-data body held in memory.
#pragma once

#include <optional>
#include <string_view>

#include "base/http/http.h"

namespace vostrel::http {

// The content of the form field `name` (the first part whose
// Content-Disposition names it), as a view into req.body; nothing when the
// body is not multipart/form-data, is malformed, or has no such field.
std::optional<std::string_view> formField(const Request& req, std::string_view name);

}  // namespace vostrel::http
