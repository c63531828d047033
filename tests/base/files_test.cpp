#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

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

// Signals that interrupt the writer (a handler without SA_RESTART) make
// write() return early or fail with EINTR: every byte still arrives, in order.
TEST(Files, WriteAllSurvivesInterruptsAndShortWrites) {
  struct sigaction sa {}, old {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  std::atomic<bool> done{false};
  Status st;
  std::thread writer([&] {
    st = writeAll(fds[1], data, "pipe");
    done = true;
    ::close(fds[1]);
  });
  std::string got;
  char buf[3000];
  for (;;) {
    if (!done) ::pthread_kill(writer.native_handle(), SIGUSR1);
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";

  // A failed write names the file.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full >= 0) {
    auto bad = writeAll(full, "x", "/dev/full");
    ::close(full);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message().find("write /dev/full: "), std::string::npos) << bad.error().message();
  }
}

}  // namespace
}  // namespace vostrel::files
