/*
 * Runs shell scripts as children of a ProcSet, which keeps one child and one log per id, and
 * checks starting, stopping, logging and clean-up. The methods ending in Locked are called with
 * the set's mutex held, which the helpers launch and pidOf take care of; the others are called
 * without it. A child's output and exit arrive asynchronously, so the tests poll with waitFor
 * before they look at logs.
 */
#include "core/engine/procset.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/files.h"
#include "logsink/sink.h"
#include "support/cores.h"
#include "support/daemon.h"

namespace vostrel::engine {
namespace {

using testing::processExists;
using testing::TempDir;
using testing::waitFor;
using namespace std::chrono_literals;

process::Options shell(const std::string& script) {
  process::Options o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

// The shell stays alive as the child itself and sleeps in short steps, so a sleep that outlived it
// would end within 0.05 s.
const std::string kForever = "while :; do sleep 0.05; done";

// A count of 0 lines means no ring at all, so logs() stays empty and lines go to the sink only.
ProcSetOptions options(size_t lines = 500) {
  ProcSetOptions s;
  s.exitLine = "服务端进程已退出";
  s.ringLines = lines;
  return s;
}

// Stops whatever runs under the id before the new start. The stop is called for ids that never ran
// as well, so it has to accept those. An empty startLine adds nothing to the log.
Status launch(ProcSet& set, const std::string& id, const std::string& script, std::string_view startLine = "") {
  MutexLock lk(set.mutex());
  set.stopAndWaitLocked(id);
  return set.launchLocked(id, shell(script), startLine, ReadyPort{});
}

pid_t pidOf(ProcSet& set, const std::string& id) {
  MutexLock lk(set.mutex());
  return set.pidLocked(id);
}

// Cuts the 20 characters of stamp and blank. An entry with no text after them is exactly 20 long
// and comes back as its stamp.
std::vector<std::string> texts(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.size() > 20 ? l.substr(20) : l);
  return out;
}

// The text of the id's last line, "" when it has none.
std::string lastText(const ProcSet& set, const std::string& id) {
  auto lines = texts(set.logs(id, 1));
  return lines.empty() ? "" : lines[0];
}

// /proc/self/task has one entry for each thread of this process.
int threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(EngineProcSet, StartStopAndTheLogOfEachId) {
  ProcSet set(options());
  EXPECT_FALSE(set.running("a"));
  EXPECT_TRUE(set.logs("a", 0).empty());
  set.stop("a");  // never ran: nothing to do

  ASSERT_TRUE(launch(set, "a", "echo from a; " + kForever, "启动 a").has_value());
  ASSERT_TRUE(launch(set, "b", "echo from b; " + kForever).has_value());
  EXPECT_TRUE(set.running("a"));
  EXPECT_TRUE(set.running("b"));
  EXPECT_EQ(set.runningIds(), (std::vector<std::string>{"a", "b"}));
  // Two lines for "a", its start line and its echo, but one for "b", which was launched without a
  // start line.
  ASSERT_TRUE(waitFor([&] { return set.logs("a", 0).size() == 2 && set.logs("b", 0).size() == 1; }));
  EXPECT_EQ(texts(set.logs("a", 0)), (std::vector<std::string>{"启动 a", "from a"}));
  EXPECT_EQ(texts(set.logs("b", 0)), (std::vector<std::string>{"from b"}));

  pid_t a = pidOf(set, "a");
  set.stop("a");
  EXPECT_FALSE(set.running("a"));
  EXPECT_FALSE(processExists(a));  // killed and reaped within the stop
  EXPECT_TRUE(set.running("b"));
  // Polled, because the exit line may be logged only after stop has returned.
  ASSERT_TRUE(waitFor([&] { return lastText(set, "a") == "服务端进程已退出"; }));

  // A child that dies on its own stays dead: no revival.
  pid_t b = pidOf(set, "b");
  ::kill(b, SIGKILL);
  ASSERT_TRUE(waitFor([&] { return !set.running("b"); }));
  EXPECT_TRUE(waitFor([&] { return lastText(set, "b") == "服务端进程已退出"; }));
  // A pid of 0 stands for no running child.
  EXPECT_EQ(pidOf(set, "b"), 0);

  // The log of an id outlives its child and carries over to its next start.
  ASSERT_TRUE(launch(set, "a", "echo again; " + kForever).has_value());
  ASSERT_TRUE(waitFor([&] { return lastText(set, "a") == "again"; }));
  // The second launch gave no start line, so this one can only come from the first run.
  EXPECT_EQ(texts(set.logs("a", 0)).front(), "启动 a");
}

TEST(EngineProcSet, RestartKillsTheOldChildAndItsExitLeavesTheNewOneRunning) {
  ProcSet set(options());
  // The child ignores SIGTERM, so the restart can't rely on a polite end.
  ASSERT_TRUE(launch(set, "x", "trap '' TERM; " + kForever).has_value());
  pid_t first = pidOf(set, "x");
  ASSERT_TRUE(launch(set, "x", kForever).has_value());
  EXPECT_FALSE(processExists(first));
  // Waits until a single child is counted, so that the checks below see the state after the old
  // one has been dropped.
  ASSERT_TRUE(waitFor([&] { return set.liveChildren() == 1; }));
  EXPECT_TRUE(set.running("x"));
  EXPECT_NE(pidOf(set, "x"), first);
}

TEST(EngineProcSet, RingIsBoundedPerId) {
  ProcSet set(options(500));
  ASSERT_TRUE(launch(set, "s", "i=1; while [ $i -le 501 ]; do echo line $i; i=$((i+1)); done; " + kForever).has_value());
  ASSERT_TRUE(waitFor([&] { return lastText(set, "s") == "line 501"; }));
  auto lines = texts(set.logs("s", 0));
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "line 2");  // the 501st pushed out the first
  EXPECT_EQ(texts(set.logs("s", 3)), (std::vector<std::string>{"line 499", "line 500", "line 501"}));
}

TEST(EngineProcSet, LinesToTheSinkWithTheIdsPrefix) {
  TempDir dir;
  auto sink = logsink::Sink::New(true, dir.path(), "", "");
  ProcSetOptions s = options(0);  // no ring: the sink only
  // Only the first 8 characters of the id are used: "0123456789abcdef" gives
  // "[socks-inst-01234567] ".
  s.sinkPrefix = [](std::string_view id) { return "[socks-inst-" + std::string(id.substr(0, 8)) + "] "; };
  ProcSet set(s);
  set.SetSink(sink.get());
  ASSERT_TRUE(launch(set, "0123456789abcdef", "echo hello").has_value());
  // Nothing waits for the exit line separately, so it must have reached the sink by the time
  // running turns false.
  ASSERT_TRUE(waitFor([&] { return !set.running("0123456789abcdef"); }));
  EXPECT_TRUE(set.logs("0123456789abcdef", 0).empty());
  // The set outlives the sink here and holds a plain pointer to it, so it is detached before the
  // sink is destroyed.
  set.SetSink(nullptr);
  sink.reset();  // flushes and closes the file
  auto text = files::readFile(dir.path() + "/logs/proxy.log").value_or("");
  EXPECT_NE(text.find("[socks-inst-01234567] hello"), std::string::npos) << text;
  EXPECT_NE(text.find("[socks-inst-01234567] 服务端进程已退出"), std::string::npos) << text;
}

// Twenty instances, as on a router with twenty SOCKS ports, cost no thread
// of their own: one reactor reads and reaps them all.
TEST(EngineProcSet, TwentyChildrenAddNoThread) {
  ProcSet set(options());
  ASSERT_TRUE(launch(set, "warm-up", kForever).has_value());  // the spawn and reactor threads exist now
  const int before = threads();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(launch(set, "inst-" + std::to_string(i), "echo up; " + kForever).has_value());
  }
  // Every child must have been read from before the threads are counted, or the count could be
  // taken before the work has begun.
  ASSERT_TRUE(waitFor([&] {
    for (int i = 0; i < 20; ++i) {
      if (set.logs("inst-" + std::to_string(i), 0).empty()) return false;
    }
    return true;
  }));
  const int during = threads();
  std::cout << "threads with 1 child: " << before << ", with 21 children: " << during << "\n";
  EXPECT_EQ(during, before);

  // Collected before the stop, since afterwards the set gives 0 for each id.
  std::vector<pid_t> pids;
  for (int i = 0; i < 20; ++i) pids.push_back(pidOf(set, "inst-" + std::to_string(i)));
  set.stopAll();
  EXPECT_TRUE(set.runningIds().empty());
  for (pid_t p : pids) EXPECT_FALSE(processExists(p)) << p;
}

TEST(EngineProcSet, DestructionKillsEveryChild) {
  std::vector<pid_t> pids;
  {
    // The set lives only in this block, while the pids outlive it and can be looked up once the
    // destructor has run.
    ProcSet set(options());
    for (const char* id : {"a", "b", "c"}) {
      ASSERT_TRUE(launch(set, id, kForever).has_value());
      pids.push_back(pidOf(set, id));
    }
  }
  for (pid_t p : pids) EXPECT_FALSE(processExists(p)) << p;
}

}  // namespace
}  // namespace vostrel::engine
