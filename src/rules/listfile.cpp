/*
 * Turns a list file's text into its entries in one pass, working on views of the loaded text and
 * copying just the entries it keeps.
 */
#include "rules/listfile.h"

#include "base/files.h"
#include "base/strings.h"

namespace vostrel::rules {
namespace {

constexpr size_t kMaxListLine = 1 << 20;

}  // namespace

std::vector<std::string> LoadListFile(const std::string& path) {
  std::vector<std::string> out;
  auto text = files::readFile(path);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // With no line feed left, nl is npos and substr takes the whole rest, so an unterminated last
    // line still counts.
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxListLine) break;  // an over-long line ends the reading
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    std::string_view s = strings::trimASCIISpace(line);
    if (s.empty() || s.front() == '#') continue;
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
      s = strings::trimASCIISpace(s.substr(0, hash));
      if (s.empty()) continue;
    }
    out.emplace_back(s);
  }
  return out;
}

}  // namespace vostrel::rules
