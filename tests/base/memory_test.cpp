#include "base/memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/json.h"

namespace vostrel {
namespace {

long rssFileKiB() {
  std::ifstream f("/proc/self/status");
  std::string key;
  long value = 0;
  while (f >> key) {
    if (key == "RssFile:") {
      f >> value;
      return value;
    }
    f.ignore(1 << 16, '\n');
  }
  return -1;
}

// The executable's code pages leave the process and come back when used:
// the program goes on working after the release.
TEST(Memory, ReleaseUnmapsCodeThatComesBackOnUse) {
  // Touch a good part of the program first (every test already ran some).
  EXPECT_EQ(json::encode(json::Obj().set("a", 1.5).set("b", "x")), R"({"a":1.5,"b":"x"})");
  const long before = rssFileKiB();
  memory::release();
  const long after = rssFileKiB();
  EXPECT_GT(memory::releasedPages(), 0);
  EXPECT_LT(after, before);
  EXPECT_EQ(json::encode(json::Obj().set("a", 2.25)), R"({"a":2.25})");
  memory::release();  // again, with the pages just used
  EXPECT_EQ(json::encode(json::Obj().set("c", true)), R"({"c":true})");
}

}  // namespace
}  // namespace vostrel
