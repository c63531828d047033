// The cached version text of a core binary: asked once while the file stays
// the same, asked again once the file is replaced (an update renames a new
// one into place), whatever the time since.
#include "core/engine/version.h"

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/cores.h"
#include "support/temp_dir.h"

namespace vostrel::engine {
namespace {

// A binary that prints `version` and counts its runs in `dir`/runs.
std::string tool(const std::string& dir, const std::string& version) {
  return "#!/bin/sh\necho run >> '" + dir + "/runs'\necho \"tool version " + version + "\"\n";
}

TEST(VersionCache, ReadOnceThenAgainWhenTheBinaryIsReplaced) {
  testing::TempDir dir;
  const std::string bin = dir.path() + "/tool";
  const timefmt::TimePoint t0 = timefmt::systemNow();
  VersionCache cache({"version"}, [](std::string_view out) { return nthField(out, 2); }, [t0] { return t0; });
  auto runs = [&] {
    const std::string r = files::readFile(dir.path() + "/runs").value_or("");
    return static_cast<int>(std::count(r.begin(), r.end(), '\n'));
  };
  EXPECT_EQ(cache.get(bin), "");  // none installed
  testing::writeFileMode(bin, tool(dir.path(), "1.12.24"), 0755);
  EXPECT_EQ(cache.get(bin), "1.12.24");
  EXPECT_EQ(cache.get(bin), "1.12.24");
  EXPECT_EQ(runs(), 1);

  // Replaced as an update replaces it: a new file renamed over the old one.
  testing::writeFileMode(bin + ".new", tool(dir.path(), "1.13.2"), 0755);
  ASSERT_EQ(std::rename((bin + ".new").c_str(), bin.c_str()), 0);
  EXPECT_EQ(cache.get(bin), "1.13.2");
  EXPECT_EQ(cache.get(bin), "1.13.2");
  EXPECT_EQ(runs(), 2);
}

}  // namespace
}  // namespace vostrel::engine
