/*
 * Checks how child processes are started, read, timed out, killed and reaped, using real programs
 * such as sh and sleep. Most tests fill an Options and pass it to runWithTimeout, which returns
 * output and exit status together, or to spawn, which returns a Child to wait on or kill.
 * Processes that are not direct children of the test cannot be waited for, so their end is watched
 * through /proc.
 */
#include "base/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace vostrel::process {
namespace {

using testing::TempDir;
using testing::waitUntil;

using namespace std::chrono_literals;

// A process that no longer runs: gone, or a zombie waiting for its new parent.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // The directory under /proc vanishes once the process has been reaped.
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program name stands in parentheses and may itself hold a ')' or spaces, so the last one is
  // taken. The state letter follows after one space: in "12 (sleep) Z 1" the ')' is at index 9 and
  // the Z at 11.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(Process, CombinedOutputEnvironmentDirectoryAndStdin) {
  TempDir dir;
  ::setenv("VOSTREL_PROC_KEEP", "kept", 1);
  ::setenv("VOSTREL_PROC_REPLACED", "old", 1);
  Options o;
  o.argv = {"sh", "-c",
            "echo out; echo err >&2; echo \"$VOSTREL_PROC_KEEP $VOSTREL_PROC_REPLACED $EXTRA\"; pwd; cat; "
            "echo end"};
  // These entries are laid over the inherited environment: the kept variable stays, the replaced
  // one changes, and EXTRA reaches the shell with its space intact.
  o.env = {"VOSTREL_PROC_REPLACED=new", "EXTRA=x y"};
  o.dir = dir.path();
  auto r = runWithTimeout(o, 10s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->killed);
  EXPECT_TRUE(r->status.success());
  // cat sees /dev/null and ends at once.
  EXPECT_EQ(r->output, "out\nerr\nkept new x y\n" + dir.path() + "\nend\n");
}

// Standard error stays out of what is read: a tool's complaint is never taken
// for its result.
TEST(Process, StandardOutputAlone) {
  Options o;
  o.argv = {"sh", "-c", "echo out; echo 'err.example.test' >&2; echo more"};
  // The default, used in the test above, merges standard error into the output.
  o.output = Output::StdoutPipe;
  auto r = runWithTimeout(o, 10s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->output, "out\nmore\n");
}

TEST(Process, ExitStatuses) {
  struct Case {
    const char* script;
    bool exited;
    int code;
    int signal;
  } cases[] = {
      {"exit 0", true, 0, 0},
      {"exit 3", true, 3, 0},
      {"kill -9 $$", false, 0, SIGKILL},
      {"kill -TERM $$", false, 0, SIGTERM},  // dispositions are reset in the child
  };
  for (const auto& c : cases) {
    auto r = runWithTimeout({"sh", "-c", c.script}, 10s);
    ASSERT_TRUE(r) << c.script;
    EXPECT_FALSE(r->killed) << c.script;
    // A death by signal is reported apart from an exit: exited is false, code stays 0 and signal
    // holds the number, not the 128+n form a shell would give.
    EXPECT_EQ(r->status.exited, c.exited) << c.script;
    EXPECT_EQ(r->status.code, c.code) << c.script;
    EXPECT_EQ(r->status.signal, c.signal) << c.script;
  }
}

TEST(Process, StartFailuresAreErrors) {
  TempDir dir;
  std::string notExec = dir.path() + "/plain";
  std::string badFormat = dir.path() + "/garbage";
  // A file created through ofstream gets no execute bit, which is what makes exec refuse it below.
  std::ofstream(notExec) << "echo hi\n";
  // The literal is split because E is a hex digit and would join the escape. The file is made
  // executable next, so its failure comes from the contents and not from the mode.
  std::ofstream(badFormat) << "\x7f" "ELF garbage";
  ::chmod(badFormat.c_str(), 0755);

  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    std::string want;
  } cases[] = {
      {{"vostrel-no-such-program"}, "", "executable file not found"},
      // A file that is there but may not be run says so.
      {{notExec}, "", "exec " + notExec + ": Permission denied"},
      {{dir.path() + "/absent"}, "", "exec " + dir.path() + "/absent: No such file or directory"},
      {{badFormat}, "", "exec " + badFormat + ": Exec format error"},
      {{"true"}, dir.path() + "/missing", "chdir " + dir.path() + "/missing"},
      {{}, "", "no program"},
  };
  for (const auto& c : cases) {
    Options o;
    o.argv = c.argv;
    o.dir = c.dir;
    auto child = spawn(o);
    ASSERT_FALSE(child) << c.want;
    // The text is searched for and not compared whole, so the message may say more around it.
    EXPECT_NE(child.error().message().find(c.want), std::string::npos) << child.error().message();
  }
}

TEST(Process, NoDescriptorLeaksIntoTheChild) {
  TempDir dir;
  std::string marker = dir.path() + "/leak-marker";
  int leaked = ::open(marker.c_str(), O_CREAT | O_RDWR, 0600);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  int p[2];
  // These ends are not close-on-exec either; if they were inherited, the count of pipes below
  // would come to 4 instead of 2.
  ASSERT_EQ(::pipe(p), 0);

  Options o;
  // ls -l prints the target of each link, so an inherited file shows up by name and a pipe as
  // "pipe:".
  o.argv = {"sh", "-c", "ls -l /proc/self/fd/"};
  auto r = runWithTimeout(o, 10s);
  ::close(leaked);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output.find("leak-marker"), std::string::npos) << r->output;
  // Only descriptors 1 and 2 are pipes (the output pipe).
  size_t pipes = 0;
  for (size_t at = r->output.find("pipe:"); at != std::string::npos; at = r->output.find("pipe:", at + 1)) ++pipes;
  EXPECT_EQ(pipes, 2u) << r->output;
}

TEST(Process, OwnGroupKillAndReap) {
  Options o;
  o.argv = {"sleep", "60"};
  o.output = Output::Null;
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(child->outputFd(), -1);
  // The child leads a group of its own, so a signal to that group reaches its descendants and not
  // the test.
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  // Both waits give an empty result while the child still runs.
  EXPECT_FALSE(child->tryWait());
  EXPECT_FALSE(child->waitFor(50ms));
  child->kill();
  ExitStatus st = child->wait();
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGKILL);
  // Reaped: no such child any more.
  EXPECT_EQ(::waitpid(child->pid(), nullptr, WNOHANG), -1);
}

TEST(Process, TimeOutKillsTheWholeGroup) {
  Options o;
  // The shell prints the pid of its background sleep and then waits, so the time-out strikes with
  // two processes in the group.
  o.argv = {"sh", "-c", "sleep 30 & echo $!; wait"};
  auto r = runWithTimeout(o, 300ms);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->status.signal, SIGKILL);
  pid_t grandchild = std::atoi(r->output.c_str());
  // atoi gives 0 when no pid was printed. There is no /proc/0, so processGone would report success
  // without having checked anything.
  ASSERT_GT(grandchild, 0) << r->output;
  EXPECT_TRUE(waitUntil([&] { return processGone(grandchild); }));
}

TEST(Process, StopTokenEndsTheRun) {
  std::stop_source src;
  // src is declared first and so outlives the thread, which joins when it goes out of scope.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);  // a trigger, not a synchronisation
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = runWithTimeout({"sleep", "30"}, 60s, src.get_token());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killed);
  // The sleep lasts 30s and the time-out is 60s, so an end within 10s can only come from the stop
  // request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, ChildSurvivesTheThreadThatSpawnedIt) {
  // The parent-death signal follows the forking thread; request threads end
  // all the time, so their children must not go with them.
  Result<Child> child = Fail("not started");
  // The join makes sure that the spawning thread has ended before the child is checked. child is
  // declared outside the thread so that it outlives it.
  std::thread([&] {
    Options o;
    o.argv = {"sleep", "60"};
    o.output = Output::Null;
    child = spawn(o);
  }).join();
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE(child->waitFor(300ms)) << "child died with its spawning thread";
}

TEST(Process, ChildDiesWithTheService) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    // A copy of the service that starts a child and then dies abruptly.
    ::close(p[0]);
    Options o;
    o.argv = {"sleep", "60"};
    o.output = Output::Null;
    auto c = spawn(o);
    // A failed spawn sends -1, which the parent turns into a test failure further down.
    pid_t pid = c ? c->pid() : -1;
    [[maybe_unused]] auto n = ::write(p[1], &pid, sizeof pid);
    ::_exit(0);  // no destructors: the child is not killed by us
  }
  ::close(p[1]);
  pid_t grandchild = -1;
  // The parent has closed its own write end, so if the service dies without writing, read returns
  // 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(p[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(p[0]);
  ::waitpid(service, nullptr, 0);
  ASSERT_GT(grandchild, 0);
  // The sleep was a child of the service, not of the test, so waitpid cannot be used on it here.
  EXPECT_TRUE(waitUntil([&] { return processGone(grandchild); }));
}

TEST(Process, LookPath) {
  EXPECT_EQ(lookPath("sh").value_or("").back(), 'h');
  EXPECT_FALSE(lookPath("vostrel-no-such-program"));
  // A name with a slash is not searched for in PATH: it comes back as given if it can be run, and
  // fails if it does not exist.
  EXPECT_EQ(lookPath("/bin/sh"), "/bin/sh");
  EXPECT_FALSE(lookPath("/nonexistent/sh"));
}

}  // namespace
}  // namespace vostrel::process
