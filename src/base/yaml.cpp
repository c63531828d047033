#include "base/yaml.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/json.h"
#include "base/strings.h"

namespace vostrel::yaml {

namespace {

// Expects one complete, valid sequence of one to four bytes. U+2028 is E2 80 A8: 2 << 12, 0 << 6
// and 0x28 together give 0x2028.
uint32_t codePoint(std::string_view seq) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

bool plainChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == ':' ||
         c == '-' || c == '_' || c == '/';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// host:port with one colon, a dot in the host and digits after the colon. The
// dot keeps YAML 1.1's base-60 numbers ("1:30") out.
bool hostPortShape(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  const std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  return host.find('.') != std::string_view::npos && !port.empty() && std::all_of(port.begin(), port.end(), isDigit);
}

}  // namespace

std::string quoted(std::string_view in) {
  std::string valid(in);
  strings::sanitizeUTF8(valid);
  std::string out;
  out.reserve(valid.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < valid.size();) {
    const size_t len = strings::utf8SeqLen(valid, i);  // valid: never 0
    const std::string_view seq(valid.data() + i, len);
    i += len;
    const uint32_t cp = codePoint(seq);
    switch (cp) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0x85:
        out += "\\N";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      default:
        break;
    }
    // YAML keeps only printable characters as they are.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += fmt::format("\\x{:02x}", cp);
    } else if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += seq;
    }
  }
  out.push_back('"');
  return out;
}

std::string plainOrQuoted(std::string_view s) {
  // The empty check comes first because front() and back() need a character. "true" and "1080"
  // hold neither "/" nor a port and are quoted; "/etc/a.pem" stays bare. Blanks and "#" fail
  // plainChar, so a bare value cannot contain ": " or start a comment.
  const bool plain = !s.empty() && s.front() != '-' && s.front() != ':' && s.front() != '.' && s.back() != ':' &&
                     std::all_of(s.begin(), s.end(), plainChar) &&
                     (s.find('/') != std::string_view::npos || hostPortShape(s));
  return plain ? std::string(s) : quoted(s);
}

}  // namespace vostrel::yaml
