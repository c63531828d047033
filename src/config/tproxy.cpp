/*
 * Validates the transparent proxy record and converts it to and from JSON. validate() walks the
 * fields in a fixed order and stops at the first broken one, testing ports and MAC addresses with
 * the same parsers that callers use for the parsed form. decode() does not call validate(), so a
 * decoded record may still hold wrong values.
 */
#include "config/tproxy.h"

#include <charconv>

#include <fmt/format.h>

#include "base/net/intervals.h"

namespace vostrel::tproxy {

namespace {

std::optional<int> parsePort(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow sets ec, and a leftover character, as in "80x", leaves end short of the text's end;
  // "-1" parses and fails the range test.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 1 || v > 65535) return std::nullopt;
  return v;
}

bool validClient(std::string_view s) { return net::parseBlock(s).has_value() || parseMAC(s).has_value(); }

// Tables 0 (unspec) and 253-255 (default, main, local) belong to the system.
bool validTable(int64_t t) { return t >= 1 && t <= 0xffffffffLL && (t < 253 || t > 255); }
bool validMark(int64_t m) { return m >= 1 && m <= 0xffffffffLL; }

}  // namespace

bool isDefault(const Settings& s) { return s == Settings{}; }

std::optional<PortRange> parsePortRange(std::string_view s) {
  // In "1000-2000" dash is 4; with no dash, substr takes the whole text and the range is one port.
  // "1-2-3" fails, as "2-3" is no port.
  auto dash = s.find('-');
  auto a = parsePort(s.substr(0, dash));
  if (!a) return std::nullopt;
  if (dash == std::string_view::npos) return PortRange{uint16_t(*a), uint16_t(*a)};
  auto b = parsePort(s.substr(dash + 1));
  if (!b || *b < *a) return std::nullopt;
  return PortRange{uint16_t(*a), uint16_t(*b)};
}

std::optional<std::string> parseMAC(std::string_view s) {
  // Six digit pairs and five separators; this must come before s[2] is read.
  if (s.size() != 17) return std::nullopt;
  std::string out;
  const char sep = s[2];
  if (sep != ':' && sep != '-') return std::nullopt;
  for (size_t i = 0; i < 17; ++i) {
    const char c = s[i];
    // Indexes 2, 5, 8, 11 and 14 hold the separators, which must all equal the first.
    if (i % 3 == 2) {
      if (c != sep) return std::nullopt;
      out += ':';
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      out += c;
    } else if (c >= 'A' && c <= 'F') {
      out += char(c - 'A' + 'a');
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool validInterface(std::string_view s) {
  if (s.empty() || s.size() > 15 || s == "*") return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '@' || c == ':' || c == '+' || c == '-';
    // A '*' passes in the last place alone: "eth*" is accepted, "e*h" is not.
    if (!plain && !(c == '*' && i + 1 == s.size())) return false;
  }
  return true;
}

std::optional<std::string> validate(const Settings& s) {
  if (s.Port < 1 || s.Port > 65535) return "透明代理端口（port）无效";
  for (const auto& i : s.Interfaces) {
    if (!validInterface(i) || i == "lo") return fmt::format("透明代理接口（interfaces）无效：{}", i);
  }
  if (s.IPv6 != "proxy" && s.IPv6 != "direct" && s.IPv6 != "block") {
    return "透明代理 IPv6 模式（ipv6）无效（proxy/direct/block）";
  }
  for (const auto& p : s.Ports) {
    if (!parsePortRange(p)) return fmt::format("透明代理端口列表（ports）无效：{}", p);
  }
  for (const auto& c : s.BypassClients) {
    if (!validClient(c)) return fmt::format("透明代理绕过的客户端（bypass_clients）无效：{}", c);
  }
  for (const auto& c : s.OnlyClients) {
    if (!validClient(c)) return fmt::format("透明代理仅代理的客户端（only_clients）无效：{}", c);
  }
  if (!validMark(s.Mark)) return "透明代理标记（mark）无效（1-0xffffffff）";
  if (!validMark(s.CoreMark)) return "核心标记（core_mark）无效（1-0xffffffff）";
  // With equal marks the core's own sockets could not be told from intercepted packets.
  if (s.Mark == s.CoreMark) return "透明代理标记（mark）与核心标记（core_mark）不能相同";
  if (!validTable(s.Table)) return "透明代理路由表（table）无效（1-4294967295，253-255 除外）";
  return std::nullopt;
}

Status decode(const json::Value& j, Settings& out) { return json::read(j, out, "tproxy"); }

std::string encode(const Settings& s, int indent) { return json::encode(s, indent); }

}  // namespace vostrel::tproxy
