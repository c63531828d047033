#include "base/yaml.h"

#include <algorithm>

#include "base/json.h"

namespace vostrel {

namespace {

void hexEscape(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += "\\x";
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 0xF]);
}

bool plainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '/' || c == ':' || c == '-';
}

// host:port with exactly one colon, a dot before it and digits after it: no
// YAML type but the string matches that shape (sexagesimal numbers have no
// dot before their first colon, dates and times no single colon).
bool hostPortShape(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  if (host.find('.') == std::string_view::npos || port.empty()) return false;
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string yamlStr(std::string_view in) {
  std::string s(in);
  json::sanitizeUTF8(s);
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const auto next = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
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
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      hexEscape(out, c);
    } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {  // C1 controls, NEL among them
      if (next(1) == 0x85) {
        out += "\\N";
      } else {
        hexEscape(out, next(1));
      }
      i += 1;
    } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      out += next(2) == 0xA8 ? "\\L" : "\\P";
      i += 2;
    } else if (c == 0xEF && next(1) == 0xBB && next(2) == 0xBF) {
      out += "\\uFEFF";
      i += 2;
    } else if (c == 0xEF && next(1) == 0xBF && (next(2) == 0xBE || next(2) == 0xBF)) {
      out += next(2) == 0xBE ? "\\uFFFE" : "\\uFFFF";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string yamlScalar(std::string_view s) {
  const bool plain = !s.empty() && s.front() != '-' && s.front() != ':' && s.back() != ':' && std::all_of(s.begin(), s.end(), plainChar) &&
                     (s.find('/') != std::string_view::npos || hostPortShape(s));
  return plain ? std::string(s) : yamlStr(s);
}

}  // namespace vostrel
