// libFuzzer target: a `tproxy` record as a request or the settings file might
// hold it. What validates must build a ruleset whose quoted interface names
// stay plain and whose address sets are sorted, disjoint and non-adjacent
// (the kernel refuses overlapping interval elements).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/net/intervals.h"
#include "tproxy/ruleset.h"
#include "config/tproxy.h"

namespace {

using namespace vostrel::tproxy;
using namespace vostrel::net;

// Every element of every set, in order, parsed back; aborts on disorder.
void checkSets(const std::string& text) {
  for (size_t at = text.find("elements = {\n"); at != std::string::npos; at = text.find("elements = {\n", at + 1)) {
    size_t line = at + 13;
    bool have = false;
    bool v6 = false;
    U128 last = 0;
    for (;;) {
      const size_t nl = text.find('\n', line);
      std::string_view e(text.data() + line, nl - line);
      line = nl + 1;
      while (!e.empty() && e.front() == '\t') e.remove_prefix(1);
      if (e == "}") break;
      if (!e.empty() && e.back() == ',') e.remove_suffix(1);
      if (e.size() == 17 && e[2] == ':' && e.find('.') == std::string_view::npos && e.find("::") == std::string_view::npos &&
          parseMAC(e)) {
        continue;  // a MAC set
      }
      Interval i;
      if (auto dash = e.find('-'); dash != std::string_view::npos) {
        auto a = parseBlock(e.substr(0, dash));
        auto b = parseBlock(e.substr(dash + 1));
        if (!a || !b || a->v6 != b->v6 || a->range.first > b->range.last) std::abort();
        i = {a->range.first, b->range.last};
        v6 = a->v6;
      } else {
        auto b = parseBlock(e);
        if (!b) std::abort();
        i = b->range;
        v6 = b->v6;
      }
      (void)v6;
      if (have && i.first <= last + 1) std::abort();
      last = i.last;
      have = true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = vostrel::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) return 0;
  Settings s;
  if (!decode(*j, s) || validate(s)) return 0;
  // The record's lists double as address input, so that one input reaches
  // both the client sets and the bypass sets.
  Inputs in;
  in.directIPs = s.BypassClients;
  in.china = s.OnlyClients;
  const std::string text = buildRuleset(s, in);
  for (const auto& i : s.Interfaces) {
    if (i.find('"') != std::string::npos || i.find('\n') != std::string::npos) std::abort();
  }
  checkSets(text);
  // Settings survive the file.
  Settings back;
  auto again = vostrel::json::parse(encode(s));
  if (!again || !decode(*again, back) || !(back == s)) std::abort();
  return 0;
}
