/*
 * Exercises a diary that appends one stamped, labelled entry per write to a log file and reads
 * entries back by line. Tests work on real files in a temporary folder, sometimes filling the log
 * behind the diary's back to set up a size or content. The last test also covers the process-wide
 * diary pointer that free-standing events go through.
 */
#include "diary/diary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/temp_dir.h"

namespace vostrel::diary {
namespace {

using testing::TempDir;

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

TEST(Diary, WritesStampedLinesAndCreatesTheFolder) {
  TempDir dir;
  std::string path = dir.path() + "/logs/diary.log";
  auto t = timefmt::Clock::now();
  // A frozen clock lets the expected stamp be computed outside the diary and compared byte for
  // byte.
  Diary d(path, [t] { return t; });
  d.Write(kOperation, "PUT /api/x → OK (3ms)");
  d.Write(kState, "two\nlines");
  std::string stamp = timefmt::dashStamp(t);
  EXPECT_EQ(files::readFile(path).value_or(""),
            stamp + " [操作] PUT /api/x → OK (3ms)\n" + stamp + " [状态] two\nlines\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Diary, ReadKeepsCompleteNonEmptyLines) {
  TempDir dir;
  std::string path = dir.path() + "/diary.log";
  Diary d(path);
  EXPECT_EQ(d.TryRead(0), std::nullopt);  // no file yet
  EXPECT_TRUE(d.Read(0).empty());

  // Blank and unfinished lines are dropped before n counts from the end: "a\nb\npartial" with n=1
  // gives "b". Zero or a negative n means no limit.
  struct Case {
    std::string content;
    int n;
    Lines want;
  } cases[] = {
      {"", 0, {}},
      {"a\nb\n\nc\n", 0, {"a", "b", "c"}},
      {"a\nb\n\nc\n", -3, {"a", "b", "c"}},
      {"a\nb\n\nc\n", 2, {"b", "c"}},
      {"a\nb\n\nc\n", 3, {"a", "b", "c"}},
      {"a\nb\n\nc\n", 9, {"a", "b", "c"}},
      {"a\nb\npartial", 0, {"a", "b"}},  // a last line without its line feed is left out
      {"a\nb\npartial", 1, {"b"}},
      {"\n\n", 0, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files::atomicWrite(path, c.content, 0600, false));
    auto got = d.TryRead(c.n);
    // An existing but empty file yields an empty list, whereas a missing one yields nullopt.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.content) << " n=" << c.n;
  }
}

TEST(Diary, RotatesPastTenMiBAndReadsOnlyTheNewFile) {
  TempDir dir;
  std::string path = dir.path() + "/logs/diary.log";
  Diary d(path);
  d.Write(kUpdate, "before");
  // Appending directly skips the diary's size check, so the file stays oversized until the next
  // Write.
  ASSERT_TRUE(files::appendFile(path, std::string(kRotateBytes, 'x') + "\n"));
  d.Write(kUpdate, "tips it over");
  // The path is gone because rotation follows the append; rotating first would have left a new
  // file here.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_GT(fs::file_size(path + ".1"), static_cast<uintmax_t>(kRotateBytes));
  EXPECT_EQ(d.TryRead(0), std::nullopt);
  d.Write(kUpdate, "after");
  auto lines = d.TryRead(0);
  ASSERT_TRUE(lines && lines->size() == 1);
  EXPECT_TRUE(lines->front().ends_with(" [更新] after"));
}

TEST(Diary, EmptyPathAndProcessDiary) {
  Diary none("");
  none.Write(kState, "nothing");
  EXPECT_EQ(none.TryRead(0), std::nullopt);

  TempDir dir;
  Diary d(dir.path() + "/diary.log");
  SetProcessDiary(nullptr);
  DiaryEvent(kState, "dropped");  // no diary registered: nothing happens
  SetProcessDiary(&d);
  DiaryEvent(kState, "代理已停止");
  // Unregister before d goes out of scope, since the registered pointer refers to this local.
  SetProcessDiary(nullptr);
  DiaryEvent(kState, "dropped too");
  auto lines = d.TryRead(0);
  ASSERT_TRUE(lines && lines->size() == 1);
  EXPECT_TRUE(lines->front().ends_with(" [状态] 代理已停止"));
}

}  // namespace
}  // namespace vostrel::diary
