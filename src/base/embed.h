// A read-only tree of files embedded into the program at build time.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vostrel::embed {

struct RawFile {
  const char* name;
  const char* begin;
  const char* end;
  bool gzip;
};

struct File {
  std::string_view name;  // relative path with '/' separators, no leading '/'
  std::string_view data;  // the file's bytes, or one gzip stream of them when `gzip`
  bool gzip = false;
};

class Tree {
 public:
  Tree(const RawFile* raw, size_t count);
  // The file of that exact name, or nullptr.
  const File* find(std::string_view name) const;
  // True when some file lies below `name` + "/" (the root "" is a directory when non-empty).
  bool isDir(std::string_view name) const;
  // Direct entries of a directory: file names and sub-directory names (with a trailing '/').
  std::vector<std::string_view> list(std::string_view dir) const;
  const std::vector<File>& files() const { return files_; }
  bool empty() const { return files_.empty(); }

 private:
  std::vector<File> files_;  // sorted by name
};

// The web console's build output, gzip-compressed.
const Tree& console();

}  // namespace vostrel::embed
