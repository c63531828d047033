#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/daemon.h"

namespace vostrel::files {
namespace {

using vostrel::testing::TempDir;

// Names from outside input (archive entries, ids read from files) can never
// make the joined path leave the directory, whatever they hold.
TEST(JoinInside, RefusesEveryWayOut) {
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"xray", "/data/bin/xray"},
      {"rules/gfwlist", "/data/bin/rules/gfwlist"},
      {"...", "/data/bin/..."},  // an odd but ordinary name
      {"a..b", "/data/bin/a..b"},
      {".hidden", "/data/bin/.hidden"},
      {"", ""},
      {"/etc/passwd", ""},
      {"//etc/passwd", ""},
      {"..", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {"a/..", ""},
      {".", ""},
      {"./a", ""},
      {"a/./b", ""},
      {"a//b", ""},
      {"a/", ""},
      {std::string("a\0/../../x", 10), ""},
      {std::string("xray\0.tmp", 9), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto joined = joinInside("/data/bin", c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(joined.has_value()) << *joined;
      EXPECT_TRUE(joined.error().message().starts_with("invalid path: "));
    } else {
      ASSERT_TRUE(joined.has_value()) << joined.error().message();
      EXPECT_EQ(*joined, c.want);
    }
  }
  EXPECT_EQ(*joinInside("/data/bin/", "xray"), "/data/bin/xray");
  EXPECT_EQ(*joinInside("data", "xray"), "data/xray");
}

// The join is textual: it neither creates nor resolves anything. A symbolic
// link inside the directory is the owner's (a core binary linked from
// elsewhere, a rules folder on other storage) and is used as it stands; a
// name can still not climb out through it.
TEST(JoinInside, LeavesSymbolicLinksToTheOwner) {
  TempDir dir, outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir.path() + "/linked").c_str()), 0);
  auto through = joinInside(dir.path(), "linked/file");
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(*through, dir.path() + "/linked/file");
  EXPECT_FALSE(joinInside(dir.path(), "linked/../../escape").has_value());
  EXPECT_FALSE(joinInside(dir.path(), "linked/..").has_value());
}

TEST(Files, JoinAndDirName) {
  EXPECT_EQ(join("a", "b"), "a/b");
  EXPECT_EQ(join("a/", "/b"), "a/b");
  EXPECT_EQ(join("", "b"), "b");
  EXPECT_EQ(dirName("/a/b/"), "/a");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("a"), ".");
}

}  // namespace
}  // namespace vostrel::files
