// Child processes: spawn with one output pipe, kill, reap, run with a time-out.
//
// Every child gets standard input from /dev/null, standard output and standard
// error on one pipe (or /dev/null), no other inherited descriptor, a process
// group of its own, default signal dispositions and an empty signal mask, and
// PR_SET_PDEATHSIG(SIGKILL) so that it never outlives the service.
//
// The kernel delivers the parent-death signal when the *thread* that forked
// the child ends, not the process. Request threads come and go, so all forks
// happen on one long-lived spawner thread owned by this module; callers on any
// thread hand it their request and wait for the result.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace vostrel::process {

enum class Output {
  Pipe,  // standard output and standard error on one pipe, read through Child::outputFd()
  Null,  // both to /dev/null
  // Standard output alone on the pipe; standard error goes to the service's
  // own standard error (its log), so that a tool's complaints are never read
  // as its result.
  StdoutPipe,
};

struct Options {
  // argv[0] is looked up in PATH when it holds no '/'; a path is executed as
  // it is, so that a file that is there but not executable fails with the
  // kernel's own cause (permission denied) rather than "not found".
  std::vector<std::string> argv;
  std::vector<std::string> env;   // "NAME=value" entries added to (or replacing in) the current environment
  std::string dir;                // working directory; empty keeps the service's
  Output output = Output::Pipe;
};

struct ExitStatus {
  bool exited = false;  // ended through exit(); `code` holds the status
  int code = 0;
  int signal = 0;  // the terminating signal when !exited
  bool success() const { return exited && code == 0; }
};

// One child process. Move-only; the destructor kills (SIGKILL to its process
// group) and reaps a child that is still unreaped, so no child is ever left
// running or as a zombie by accident.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  // Read end of the output pipe (close-on-exec, blocking); -1 with Output::Null.
  // The caller may make it non-blocking.
  int outputFd() const { return out_; }
  // A descriptor that polls readable once the child has ended (a pidfd); -1 on
  // kernels without pidfd_open (then poll tryWait()) and after reaping.
  int exitFd() const { return pidfd_; }
  // Closes the read end early (the child then gets SIGPIPE/EPIPE on writing).
  void closeOutput();

  // SIGKILL to the child's process group (its descendants included). Does
  // nothing once the child has been reaped.
  void kill();
  // Blocks until the child ends and reaps it. Safe to call again: returns the
  // status already collected.
  ExitStatus wait();
  // Reaps the child if it has ended; does not block.
  std::optional<ExitStatus> tryWait();
  // Waits at most `timeout` (and no longer than `stop` stays unrequested) for
  // the child to end and reaps it; nullopt when it is still running.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout, std::stop_token stop = {});

 private:
  friend Result<Child> spawn(const Options& opts);
  void reset();
  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 on kernels without pidfd_open
  int out_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
};

// Starts a child. Fails when the program cannot be found or executed, or when
// the working directory cannot be entered (the error names the cause).
[[nodiscard]] Result<Child> spawn(const Options& opts);

struct RunResult {
  ExitStatus status;
  bool killed = false;  // the time-out passed (or `stop` fired) and the child was killed
  std::string output;   // combined output with Output::Pipe, at most kMaxCapture bytes
};

inline constexpr size_t kMaxCapture = 1 << 20;

// Runs a program to its end, killing its whole process group once `timeout`
// has passed or `stop` is requested. With Output::Pipe the combined output is
// collected (bytes beyond kMaxCapture are read and dropped).
[[nodiscard]] Result<RunResult> runWithTimeout(const Options& opts, std::chrono::milliseconds timeout,
                                               std::stop_token stop = {});
[[nodiscard]] Result<RunResult> runWithTimeout(const std::vector<std::string>& argv,
                                               std::chrono::milliseconds timeout,
                                               std::stop_token stop = {});

// Adds the environment entry `entry` ("NAME=value") to every child started
// from now on; their own descendants inherit it, which is how strays are found
// once the service is gone (base/orphans.h). Empty removes the mark.
void markChildren(std::string entry);

// The path that execution of `name` would use: `name` itself when it holds a
// '/', else the first executable regular file of that name in PATH.
std::optional<std::string> lookPath(const std::string& name);

}  // namespace vostrel::process
