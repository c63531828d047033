#include "logsink/sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vostrel::logsink {
namespace {

using testing::TempDir;
using testing::waitUntil;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A missing file reads as empty, which lets a poll start before the command has created its
// output.
std::string slurp(const std::string& path) { return files::readFile(path).value_or(""); }

// A single quoted shell word.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quote, adds an escaped one and opens again: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

TEST(LogSink, PersistsStampedLinesWithModes) {
  TempDir dir;
  auto t = timefmt::Clock::now();
  Options o;
  o.now = [t] { return t; };
  auto sink = Sink::New(true, dir.path(), "", "", o);
  EXPECT_EQ(sink->path(), dir.file("logs/proxy.log"));
  sink->Write("first line");
  sink->Write("second <&> line");
  std::string stamp = timefmt::dashStamp(t);
  EXPECT_EQ(slurp(sink->path()), stamp + " first line\n" + stamp + " second <&> line\n");
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  struct stat st {};
  ASSERT_EQ(::stat(sink->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Deleted behind the sink's back: the next line recreates it.
  fs::remove(sink->path());
  sink->Write("third");
  EXPECT_EQ(slurp(sink->path()), stamp + " third\n");
}

TEST(LogSink, RotatesPastTenMiB) {
  TempDir dir;
  auto sink = Sink::New(true, dir.path(), "", "");
  fs::create_directories(dir.file("logs"));
  std::string big(kRotateBytes - 10, 'x');
  ASSERT_TRUE(files::appendFile(sink->path(), big));
  sink->Write("tips it over");  // file now past the limit: becomes proxy.log.1
  EXPECT_FALSE(fs::exists(sink->path()));
  EXPECT_EQ(fs::file_size(sink->path() + ".1"), big.size() + 20 + std::string("tips it over\n").size());
  sink->Write("fresh");
  EXPECT_TRUE(slurp(sink->path()).ends_with(" fresh\n"));
  EXPECT_EQ(fs::file_size(sink->path()), 20 + 6u);

  // A second rotation replaces the older generation.
  ASSERT_TRUE(files::appendFile(sink->path(), big));
  sink->Write("again");
  EXPECT_FALSE(fs::exists(sink->path()));
  std::string old = slurp(sink->path() + ".1");
  EXPECT_TRUE(old.ends_with(" again\n"));
  EXPECT_NE(old.find(" fresh\n"), std::string::npos);
  EXPECT_EQ(old.find("tips it over"), std::string::npos);
}

TEST(LogSink, PersistenceOffStillRunsEvents) {
  TempDir dir;
  std::string out = dir.file("event.out");
  auto sink = Sink::New(false, dir.path(), "ERR", "printf '%s\\n' \"$1\" >> " + quote(out));
  EXPECT_EQ(sink->path(), "");
  sink->Write("all fine");
  sink->Write("an ERR happened");
  EXPECT_EQ(sink->eventsStarted(), 1u);
  EXPECT_TRUE(waitUntil([&] { return slurp(out) == "an ERR happened\n"; })) << slurp(out);
  EXPECT_FALSE(fs::exists(dir.file("logs")));
}

TEST(LogSink, NoEventsWithoutUsableFilterOrCommand) {
  TempDir dir;
  struct Case {
    std::string filter;
    std::string cmd;
  } cases[] = {
      {"(unclosed", "touch x"},  // does not compile: no filter, no error
      {"", "touch x"},           // no filter
      {"line", ""},              // no command
  };
  for (const auto& c : cases) {
    auto sink = Sink::New(true, dir.path(), c.filter, c.cmd);
    sink->Write("line (unclosed");
    EXPECT_EQ(sink->eventsStarted(), 0u) << c.filter << " / " << c.cmd;
  }
  EXPECT_FALSE(Sink::New(false, "", "(unclosed", "x")->hasFilter());
  EXPECT_TRUE(Sink::New(false, "", "a+b", "x")->hasFilter());
  // Persistence needs a data directory.
  EXPECT_EQ(Sink::New(true, "", "", "")->path(), "");
}

TEST(LogSink, LineReachesTheCommandAsOneLiteralArgument) {
  TempDir dir;
  std::string out = dir.file("arg.out");
  std::string count = dir.file("argc.out");
  std::string mark = dir.file("MARK");
  // Quotes, separators, substitutions and globs that would run or expand if
  // the line were spliced into the command text.
  std::string line = "match \"; touch " + mark + "1; ' $(touch " + mark + "2) `touch " + mark +
                     "3` | touch " + mark + "4 && touch " + mark + "5 * $HOME \\";
  auto sink = Sink::New(false, dir.path(), "^match",
                        "printf '%s' \"$1\" > " + quote(out) + "; echo $# > " + quote(count));
  sink->Write(line);
  ASSERT_TRUE(waitUntil([&] { return sink->eventsRunning() == 0 && fs::exists(count); }));
  EXPECT_EQ(slurp(out), line);
  EXPECT_EQ(slurp(count), "1\n");
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(fs::exists(mark + std::to_string(i))) << i;
}

TEST(LogSink, SlowCommandIsKilledAtTheTimeOut) {
  TempDir dir;
  std::string pidFile = dir.file("pid");
  Options o;
  o.eventTimeout = 300ms;
  auto sink = Sink::New(false, dir.path(), "slow", "echo $$ > " + quote(pidFile) + "; exec sleep 60", o);
  sink->Write("slow line");
  ASSERT_TRUE(waitUntil([&] { return slurp(pidFile).size() > 1; }));
  pid_t pid = std::atoi(slurp(pidFile).c_str());
  ASSERT_GT(pid, 0);
  // Killed and reaped by the runner well before the minute is over.
  EXPECT_TRUE(waitUntil([&] { return sink->eventsRunning() == 0 && ::kill(pid, 0) != 0; }, 10s));
}

TEST(LogSink, ConcurrentRunsAreBoundedAndExtraLinesDropped) {
  TempDir dir;
  Options o;
  o.maxEventRuns = 2;
  o.eventTimeout = 60s;
  std::string started = dir.file("started");
  auto sink = Sink::New(false, dir.path(), "tick", "echo x >> " + quote(started) + "; exec sleep 60", o);
  for (int i = 0; i < 6; ++i) sink->Write("tick " + std::to_string(i));
  EXPECT_EQ(sink->eventsStarted(), 2u);
  EXPECT_EQ(sink->eventsDropped(), 4u);
  EXPECT_EQ(sink->eventsRunning(), 2u);
  ASSERT_TRUE(waitUntil([&] { return slurp(started) == "x\nx\n"; }));
  // Destroying the sink kills the running commands instead of waiting a minute.
  auto begin = std::chrono::steady_clock::now();
  sink.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

TEST(LogSink, FinishedRunsFreeTheirSlots) {
  TempDir dir;
  Options o;
  o.maxEventRuns = 1;
  std::string out = dir.file("out");
  auto sink = Sink::New(false, dir.path(), "go", "echo \"$1\" >> " + quote(out), o);
  for (int i = 0; i < 3; ++i) {
    sink->Write("go " + std::to_string(i));
    ASSERT_TRUE(waitUntil([&] { return sink->eventsRunning() == 0; }));
  }
  EXPECT_EQ(sink->eventsStarted(), 3u);
  EXPECT_EQ(sink->eventsDropped(), 0u);
  EXPECT_EQ(slurp(out), "go 0\ngo 1\ngo 2\n");
}

}  // namespace
}  // namespace vostrel::logsink
