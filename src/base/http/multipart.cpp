/*
 * Finds one named field in a multipart body by walking from delimiter to delimiter, without
 * copying any content. The boundary comes from the Content-Type header, and the same parameter
 * parser then reads the name in each part's Content-Disposition line. The returned view stays
 * valid only while the request body is left unchanged, and an empty field gives an empty view
 * rather than nullopt.
 */
#include "base/http/multipart.h"

#include <string>

namespace vostrel::http {

namespace {

// The value of `param` in a header value such as `form-data; name="file"`
// (quoted or bare); nothing when absent.
std::optional<std::string> headerParam(std::string_view value, std::string_view param) {
  size_t pos = 0;
  while ((pos = value.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view rest = strings::trimBlanks(value.substr(pos));
    size_t eq = rest.find('=');
    // `rest` runs to the end of the header, not just to the next semicolon. In "x; b; c=1" the
    // first round sees the name "b; c", which does not match, and the next round finds "c".
    if (eq == std::string_view::npos) continue;
    if (!equalFold(strings::trimBlanks(rest.substr(0, eq)), param)) continue;
    std::string_view v = strings::trimBlanks(rest.substr(eq + 1));
    if (v.starts_with('"')) {
      std::string out;
      for (size_t i = 1; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
          out.push_back(v[++i]);
        } else if (v[i] == '"') {
          return out;
        } else {
          out.push_back(v[i]);
        }
      }
      return std::nullopt;  // unterminated
    }
    return std::string(v.substr(0, v.find(';')));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> formField(const Request& req, std::string_view name) {
  std::string_view type = req.headers.get("Content-Type");
  if (!equalFold(strings::trimBlanks(type.substr(0, type.find(';'))), "multipart/form-data")) return std::nullopt;
  auto boundary = headerParam(type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  const std::string delim = "--" + *boundary;
  const std::string next = "\r\n" + delim;

  std::string_view body = req.body;
  // The first delimiter may open the body without a line break before it; otherwise any text ahead
  // of it is skipped.
  size_t pos = body.starts_with(delim) ? 0 : body.find(next);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += body.starts_with(delim) ? delim.size() : next.size();
  for (;;) {
    // After a delimiter: "--" ends the body, otherwise a line break and the part.
    if (body.substr(pos).starts_with("--")) return std::nullopt;
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::nullopt;
    size_t headEnd = body.find("\r\n\r\n", eol);
    if (headEnd == std::string_view::npos) return std::nullopt;
    // The length keeps the line break that ends the last header line. For a part without headers,
    // headEnd equals eol, so the length is 0 and the loop below is skipped.
    std::string_view head = body.substr(eol + 2, headEnd + 2 - (eol + 2));
    size_t start = headEnd + 4;
    size_t end = body.find(next, start);
    if (end == std::string_view::npos) return std::nullopt;

    bool match = false;
    while (!head.empty()) {
      size_t nl = head.find("\r\n");
      std::string_view line = head.substr(0, nl);
      head = nl == std::string_view::npos ? std::string_view{} : head.substr(nl + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!equalFold(strings::trimBlanks(line.substr(0, colon)), "Content-Disposition")) continue;
      auto n = headerParam(line.substr(colon + 1), "name");
      match = n && *n == name;
    }
    if (match) return body.substr(start, end - start);
    // Lands just past the next delimiter, the position each round starts from.
    pos = end + next.size();
  }
}

}  // namespace vostrel::http
