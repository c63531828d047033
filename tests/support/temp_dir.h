// A fresh temporary directory for a test, removed with everything in it.
#pragma once

#include <string>

namespace vostrel::testing {

class TempDir {
 public:
  // Under the system's temporary directory, by its canonical path.
  TempDir();
  // Removes the directory, first giving back write bits a test took away.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vostrel::testing
