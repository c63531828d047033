/*
 * Builds a name-sorted index over embedded byte ranges and answers lookups from it. Names and
 * contents are views into the raw data, which must outlive the tree. The lookups use binary
 * search, and listing relies on the same order to drop repeats.
 */
#include "base/embed.h"

#include <algorithm>
#include <string>

namespace vostrel::embed {

Tree::Tree(const RawFile* raw, size_t count) {
  files_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    files_.push_back(File{raw[i].name, std::string_view(raw[i].begin, static_cast<size_t>(raw[i].end - raw[i].begin)),
                          raw[i].gzip});
  }
  std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) { return a.name < b.name; });
}

const File* Tree::find(std::string_view name) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), name,
                             [](const File& f, std::string_view n) { return f.name < n; });
  if (it != files_.end() && it->name == name) return &*it;
  return nullptr;
}

bool Tree::isDir(std::string_view name) const {
  if (name.empty()) return !files_.empty();
  std::string prefix(name);
  prefix += '/';
  // With the slash added, the first name not below "css/" is the first file inside css, if there
  // is one; "css2/a" does not make css a directory.
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const File& f, std::string_view n) { return f.name < n; });
  return it != files_.end() && it->name.starts_with(prefix);
}

std::vector<std::string_view> Tree::list(std::string_view dir) const {
  std::string prefix(dir);
  if (!prefix.empty()) prefix += '/';
  std::vector<std::string_view> out;
  for (const File& f : files_) {
    if (!f.name.starts_with(prefix)) continue;
    std::string_view rest = f.name.substr(prefix.size());
    auto slash = rest.find('/');
    std::string_view entry = slash == std::string_view::npos ? rest : rest.substr(0, slash + 1);
    // Sorting puts files of one sub-directory side by side, so comparing with the last entry is
    // enough: "js/a" and "js/b" give a single "js/".
    if (out.empty() || out.back() != entry) out.push_back(entry);
  }
  return out;
}

}  // namespace vostrel::embed
