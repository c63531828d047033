/*
 * Tests two layers. Proc is one child whose lines and exit are delivered by a reactor; it is
 * started, then watched, and its exit shows in two steps: waitExit returns once the child is
 * reaped, and finished turns true once the exit has been reported. Supervisor keeps one current
 * child behind a mutex and remembers apart from it whether a child is expected to run, so that
 * reload can start a dead one again. Its methods ending in Locked need that mutex held, and the
 * exit report takes it as well, so a test that holds it delays the report.
 */
#include "core/engine/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/proc.h"
#include "support/cores.h"
#include "support/daemon.h"

namespace vostrel::engine {
namespace {

using testing::processExists;
using testing::waitFor;
using namespace std::chrono_literals;

// Supervisors get a pointer to this kind in their options, so it has to outlive them; the tests
// then match errors by kind.
const ErrorKind kTestNotRunning{"代理未在运行"};

process::Options shell(const std::string& script) {
  process::Options o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

// Collects what a Proc reports.
struct Collected {
  // Guards lines, which the reactor's thread appends to while the test reads. exits is atomic for
  // the same reason.
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<int> exits{0};
  Proc::LineFn onLine() {
    // The callbacks keep a pointer to this object, so the tests declare it before the Proc, which
    // is then destroyed first.
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
  }
  Proc::ExitFn onExit() {
    return [this](const Proc&) { ++exits; };
  }
  // Returns a copy made under the lock, so the caller can go through it while lines still arrive.
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// Every Proc case runs twice: with pidfds, and with the sweep of kernels
// that have none.
class EngineProc : public ::testing::TestWithParam<bool> {
 protected:
  // A member of the fixture, so it outlives the Procs that are local to a test body.
  Reactor reactor{Reactor::Options{.pidfd = GetParam()}};

  Result<std::unique_ptr<Proc>> start(process::Options o, Proc::LineFn onLine, Proc::ExitFn onExit) {
    return Proc::start(std::move(o), Proc::Hooks{std::move(onLine), std::move(onExit), nullptr}, &reactor);
  }
  // gtest's ASSERT macros can't be used in a function that returns a value, so a failed start is
  // recorded and gives null, and callers assert on the pointer.
  std::unique_ptr<Proc> watched(const std::string& script, Collected& c) {
    auto p = start(shell(script), c.onLine(), c.onExit());
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    if (!p) return nullptr;
    EXPECT_TRUE((*p)->watch().has_value());
    return std::move(*p);
  }
};

INSTANTIATE_TEST_SUITE_P(Reaping, EngineProc, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Pidfd" : "Sweep"; });

TEST_P(EngineProc, ReadsLinesThenRaisesTheExitSignal) {
  Collected c;
  // The carriage return after "two" is dropped, and "three", which has no newline, is emitted when
  // the output ends.
  auto p = watched("echo one; printf 'two\\r\\nthree'; exit 7", c);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->waitExit(5s));
  // Needed besides waitExit: the child may be reaped before its last lines and its exit have been
  // reported.
  ASSERT_TRUE(waitFor([&] { return p->finished(); }));
  EXPECT_EQ(c.get(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(c.exits.load(), 1);
  ASSERT_TRUE(p->exitStatus().has_value());
  EXPECT_EQ(p->exitStatus()->code, 7);
  EXPECT_FALSE(processExists(p->pid()));  // reaped
}

TEST_P(EngineProc, KillEndsAChildThatIgnoresOtherSignals) {
  Collected c;
  auto p = watched("trap '' TERM INT HUP; echo up; while :; do sleep 0.05; done", c);
  ASSERT_TRUE(p);
  // "up" is printed after the trap is set, so seeing it proves that SIGTERM will be ignored.
  ASSERT_TRUE(waitFor([&] { return !c.get().empty(); }));
  ::kill(p->pid(), SIGTERM);
  EXPECT_FALSE(p->waitExit(200ms));
  p->kill();
  ASSERT_TRUE(p->waitExit(5s));
  EXPECT_EQ(p->exitStatus()->signal, SIGKILL);
  EXPECT_FALSE(processExists(p->pid()));
}

// A descendant that left the child's process group keeps the pipe open; the
// exit must still be noticed when the child itself ends.
TEST_P(EngineProc, ExitNoticedWhileAnEscapedDescendantHoldsThePipe) {
  Collected c;
  auto p = watched("setsid sh -c 'sleep 3' & echo forked; exit 0", c);
  ASSERT_TRUE(p);
  // The escaped sleep holds the pipe for 3 s, so a reader that waited for the end of the output
  // would miss this limit of 2 s.
  EXPECT_TRUE(p->waitExit(2s));
  EXPECT_TRUE(waitFor([&] { return c.exits.load() == 1; }, 2s));
}

TEST_P(EngineProc, OverLongLineIsCutAndTheRestDrained) {
  Collected c;
  // 300000 bytes without a newline; the first echo ends that line and the second writes the one
  // that must still come through whole.
  auto p = watched("head -c 300000 /dev/zero | tr '\\0' x; echo; echo after", c);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->waitExit(5s));
  ASSERT_TRUE(waitFor([&] { return p->finished(); }));
  auto lines = c.get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(kMaxLine, 'x'));
  EXPECT_EQ(lines[1], "after");
}

TEST_P(EngineProc, FloodingChildNeverBlocks) {
  std::atomic<size_t> count{0};
  std::string last;  // written by the reactor only, read after the report
  // About 28 MB of output, far beyond the pipe's buffer: the child ends only
  // if the reader keeps draining.
  auto p = start(shell("yes 'the quick brown fox jumps over the lazy dog, again and again' | "
                       "head -n 400000; echo done"),
                 [&](std::string_view l) {
                   ++count;
                   last = l;
                 },
                 nullptr);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE((*p)->watch().has_value());
  ASSERT_TRUE((*p)->waitExit(60s));
  // last has no lock of its own, so it is read only after finished says that the reactor is done
  // with this child.
  ASSERT_TRUE(waitFor([&] { return (*p)->finished(); }));
  // 400000 lines from head and the final "done".
  EXPECT_EQ(count.load(), 400001u);
  EXPECT_EQ(last, "done");
}

// One flooding child does not hold up the lines of another.
TEST_P(EngineProc, AFloodDoesNotStarveTheOthers) {
  std::atomic<size_t> floodLines{0};
  Collected quiet;
  // This child never ends by itself and is killed at the end of the test.
  auto started = start(shell("yes flood"), [&](std::string_view) { ++floodLines; }, nullptr);
  ASSERT_TRUE(started.has_value());
  auto f = std::move(*started);
  ASSERT_TRUE(f->watch().has_value());
  // The pause puts the second line in the middle of the flood, so the reactor has to come back to
  // this child while the other keeps writing.
  auto q = watched("echo one; sleep 0.2; echo two; while :; do sleep 0.05; done", quiet);
  ASSERT_TRUE(q);
  EXPECT_TRUE(waitFor([&] { return quiet.get().size() == 2; }, 5s));
  EXPECT_GT(floodLines.load(), 0u);
  f->kill();
  q->kill();
  ASSERT_TRUE(f->waitExit(5s));
  ASSERT_TRUE(q->waitExit(5s));
}

// The exit is reported under the owner's lock: while the owner holds it the
// report waits, and the other children are served meanwhile.
TEST_P(EngineProc, ExitWaitsForTheOwnersLockWithoutStallingOthers) {
  // Handed over as the third hook, the lock under which the exit is reported.
  Mutex owner;
  std::atomic<int> reports{0};
  Collected other;
  std::unique_ptr<Proc> p;
  {
    MutexLock lk(owner);
    auto started = Proc::start(shell("exit 0"),
                               Proc::Hooks{nullptr, [&](const Proc&) { ++reports; }, &owner},
                               &reactor);
    ASSERT_TRUE(started.has_value());
    p = std::move(*started);
    ASSERT_TRUE(p->watch().has_value());
    ASSERT_TRUE(p->waitExit(5s));  // reaped while the lock is held
    // Served by the same reactor, so its lines and exit get through only if the report waiting for
    // the lock doesn't block the reactor.
    auto o = watched("echo still served", other);
    ASSERT_TRUE(o);
    EXPECT_TRUE(waitFor([&] { return other.exits.load() == 1; }, 5s));
    EXPECT_FALSE(p->finished());
    EXPECT_EQ(reports.load(), 0);
  }
  // The lock was released at the end of the block above, and the held-back report can now run,
  // exactly once.
  EXPECT_TRUE(waitFor([&] { return p->finished(); }, 5s));
  EXPECT_EQ(reports.load(), 1);
}

TEST_P(EngineProc, SpawnFailureIsReported) {
  Collected c;
  process::Options o;
  o.argv = {"/nonexistent/core"};
  // A program that can't be executed fails the start itself, with its path in the message, and not
  // as a child that exits at once.
  auto p = start(o, c.onLine(), c.onExit());
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().message().find("/nonexistent/core"), std::string::npos);
}

// ---- Supervisor ---------------------------------------------------------------------------

SupervisorOptions options(std::chrono::milliseconds stopWait = kStopWait) {
  SupervisorOptions s;
  s.exitLine = "测试进程已退出";
  s.notRunning = &kTestNotRunning;
  s.stopWait = stopWait;
  return s;
}

// Compares the whole text after the 20 characters of stamp and blank, not a part of it.
bool hasLine(const Supervisor& s, std::string_view text) {
  for (const auto& l : s.logs(0)) {
    if (l.size() > 20 && l.substr(20) == text) return true;
  }
  return false;
}

int countLines(const Supervisor& s, std::string_view text) {
  int n = 0;
  for (const auto& l : s.logs(0)) n += l.size() > 20 && l.substr(20) == text;
  return n;
}

// Ends a running child first, under the same lock. The relaunch function is handed to the
// supervisor, and reload calls it later.
Status launch(Supervisor& s, const std::string& script, std::function<Status()> relaunch = nullptr) {
  MutexLock lk(s.mutex());
  if (s.runningLocked()) s.stopAndWaitLocked();
  return s.launchLocked(shell(script), std::move(relaunch), "已启动", ReadyPort{});
}

TEST(EngineSupervisor, StopAndNotRunning) {
  Supervisor s(options());
  EXPECT_FALSE(s.expected());
  // With no child the stop fails with the kind given in the options.
  auto st = s.stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kTestNotRunning));

  ASSERT_TRUE(launch(s, "echo hello; while :; do sleep 0.05; done").has_value());
  EXPECT_TRUE(s.expected());
  pid_t pid;
  {
    MutexLock lk(s.mutex());
    EXPECT_TRUE(s.runningLocked());
    pid = s.pidLocked();
  }
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitFor([&] { return hasLine(s, "hello"); }));
  // The start line comes before the child's first line.
  EXPECT_EQ(s.logs(0).front().substr(20), "已启动");

  ASSERT_TRUE(s.stop().has_value());
  EXPECT_FALSE(s.expected());
  EXPECT_FALSE(processExists(pid));  // killed and reaped within the stop
  ASSERT_TRUE(waitFor([&] { return hasLine(s, "测试进程已退出"); }));
  auto again = s.stop();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "代理未在运行");
}

TEST(EngineSupervisor, OutsideKillLeavesItExpectedAndReloadStartsAgain) {
  Supervisor s(options());
  std::atomic<int> relaunched{0};
  // Goes through launch, which takes the supervisor's mutex itself, and passes no relaunch
  // function for the second child.
  std::function<Status()> relaunch = [&]() -> Status {
    ++relaunched;
    return launch(s, "while :; do sleep 0.05; done");
  };
  ASSERT_TRUE(launch(s, "while :; do sleep 0.05; done", relaunch).has_value());
  pid_t pid = 0;
  {
    MutexLock lk(s.mutex());
    pid = s.pidLocked();
  }
  ::kill(pid, SIGKILL);
  // The lock is taken afresh for each poll and released in between, since the exit report needs it
  // to clear the running state.
  ASSERT_TRUE(waitFor([&] {
    MutexLock lk(s.mutex());
    return !s.runningLocked();
  }));
  // Expected records that a start was asked for and no stop has followed; a child's death alone
  // doesn't change it.
  EXPECT_TRUE(s.expected());
  EXPECT_TRUE(waitFor([&] { return hasLine(s, "测试进程已退出"); }));
  {
    MutexLock lk(s.mutex());
    EXPECT_EQ(s.pidLocked(), 0);
  }

  ASSERT_TRUE(s.reload().has_value());
  EXPECT_EQ(relaunched.load(), 1);
  {
    MutexLock lk(s.mutex());
    EXPECT_TRUE(s.runningLocked());
    EXPECT_NE(s.pidLocked(), pid);
  }
  ASSERT_TRUE(s.stop().has_value());
  // After a stop nothing is expected, so reload refuses instead of starting a child.
  auto st = s.reload();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kTestNotRunning));
}

TEST(EngineSupervisor, DeadChildStopClearsExpected) {
  Supervisor s(options());
  // A relaunch that would succeed is given, so the failing reload at the end comes from the
  // cleared state and not from a missing function.
  ASSERT_TRUE(launch(s, "exit 1", [] { return Status{}; }).has_value());
  ASSERT_TRUE(waitFor([&] {
    MutexLock lk(s.mutex());
    return !s.runningLocked();
  }));
  EXPECT_TRUE(s.expected());
  // The stop reports that nothing ran, yet it still clears expected.
  auto st = s.stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kTestNotRunning));
  EXPECT_FALSE(s.expected());
  EXPECT_FALSE(s.reload().has_value());
}

// The exit of a replaced child must not clear the state of its successor,
// even when its reader reports the exit only after the new start.
TEST(EngineSupervisor, OldExitNeverClearsNewState) {
  Supervisor s(options(0ms));
  ASSERT_TRUE(launch(s, "while :; do sleep 0.05; done").has_value());
  pid_t oldPid, newPid;
  {
    MutexLock lk(s.mutex());
    oldPid = s.pidLocked();
    // Kill it while holding the state lock: its reader reaps it and then
    // waits for the lock to report the exit.
    ::kill(-oldPid, SIGKILL);
    // The old child is gone as a process, but its exit can't be reported while this thread holds
    // the lock, so the next start happens before that report.
    ASSERT_TRUE(waitFor([&] { return !processExists(oldPid); }));
    ASSERT_TRUE(s.launchLocked(shell("while :; do sleep 0.05; done"), nullptr, "", ReadyPort{}).has_value());
    newPid = s.pidLocked();
  }
  // The count falls to one when the late report of the old child has been handled; only then do
  // the checks below mean anything.
  ASSERT_TRUE(waitFor([&] { return s.liveChildren() == 1; }));
  {
    MutexLock lk(s.mutex());
    EXPECT_TRUE(s.runningLocked());
    EXPECT_EQ(s.pidLocked(), newPid);
  }
  // The exit of a replaced child is not logged. The stop below then brings exactly one exit line,
  // that of the second child.
  EXPECT_EQ(countLines(s, "测试进程已退出"), 0);
  ASSERT_TRUE(s.stop().has_value());
  EXPECT_TRUE(waitFor([&] { return countLines(s, "测试进程已退出") == 1; }));
}

TEST(EngineSupervisor, StartWhileRunningKillsTheOldChild) {
  Supervisor s(options());
  // The child ignores SIGTERM, so the second launch has to end it by force.
  ASSERT_TRUE(launch(s, "trap '' TERM; while :; do sleep 0.05; done").has_value());
  pid_t first;
  {
    MutexLock lk(s.mutex());
    first = s.pidLocked();
  }
  ASSERT_TRUE(launch(s, "while :; do sleep 0.05; done").has_value());
  EXPECT_FALSE(processExists(first));
  // Held to the end of the test and declared after the supervisor, so it is released before the
  // supervisor is destroyed.
  MutexLock lk(s.mutex());
  EXPECT_TRUE(s.runningLocked());
  EXPECT_NE(s.pidLocked(), first);
  EXPECT_TRUE(s.expectedLocked());
}

TEST(EngineSupervisor, DestructionKillsTheChild) {
  pid_t pid;
  {
    Supervisor s(options());
    ASSERT_TRUE(launch(s, "while :; do sleep 0.05; done").has_value());
    // Also declared after the supervisor, so the mutex is free again when the destructor kills the
    // child.
    MutexLock lk(s.mutex());
    pid = s.pidLocked();
  }
  EXPECT_FALSE(processExists(pid));
}

}  // namespace
}  // namespace vostrel::engine
