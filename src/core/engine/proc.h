// One supervised child process of an engine (Proc), and the one thread that
// reads and reaps every such child of the service (Reactor).
//
// A child has standard output and standard error on one pipe, no other
// inherited descriptor, a process group of its own, and dies with the
// service (PR_SET_PDEATHSIG, set by the spawn thread of base/process). It is
// a core: its OOM score is raised and a Go core gets GOMEMLIMIT
// (core/engine/limits.h).
//
// Why one thread for all: a router may run the main core, twenty SOCKS
// instances and a few server instances at once, and a reader thread per child
// would cost a stack and a scheduler entry each. The reactor waits (epoll) on
// every child's pipe and pidfd, cuts the output into lines, notices each exit,
// reaps the child, raises its exit signal and reports the exit. A readable
// pipe gets one read of kReadBuffer bytes per round, so a flooding child
// cannot starve the others; one read buffer serves them all.
//
// Kernels before 5.3 have no pidfd_open. There the reactor looks for ended
// children with waitid(WNOHANG | WNOWAIT): right after a pipe reaches its
// end, and every kSweepInterval while such children run (which also catches a
// child whose escaped descendant keeps the pipe open).
//
// The reactor never blocks on an owner's lock: the exit is reported with the
// owner's lock (Hooks::exitLock) taken by try_lock, and while that lock is
// busy the report is retried every kRetryInterval with the other children
// served meanwhile. Line callbacks run without any lock of this module and
// must not block for long (they append to a ring and hand lines to the sink).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/sync.h"
#include "core/engine/output.h"

namespace vostrel::engine {

inline constexpr std::chrono::milliseconds kSweepInterval{200};
inline constexpr std::chrono::milliseconds kRetryInterval{5};
// After a child has gone, what it wrote is still in the pipe; a descendant
// that escaped the kill may keep writing, so the drain is bounded.
inline constexpr size_t kDrainLimit = 1 << 20;

class Reactor;

class Proc {
 public:
  using LineFn = std::function<void(std::string_view line)>;
  // Runs on the reactor thread once the child has been reaped and the exit
  // signal raised, with Hooks::exitLock held when one is given.
  using ExitFn = std::function<void(const Proc& p)>;

  struct Hooks {
    LineFn onLine;
    ExitFn onExit;
    Mutex* exitLock = nullptr;  // the owner's lock, held while onExit runs
  };

  // Spawns the child. The output pipe is always used (opts.output is
  // ignored); nothing reads it until watch() hands it to the reactor, so the
  // owner can record the child (and log its start) before its first line.
  static Result<std::unique_ptr<Proc>> start(process::Options opts, Hooks hooks, Reactor* reactor = nullptr);
  static Result<std::unique_ptr<Proc>> start(process::Options opts, LineFn onLine, ExitFn onExit) {
    return start(std::move(opts), Hooks{std::move(onLine), std::move(onExit), nullptr});
  }
  // Hands the child to the reactor; call once. Without it the destructor
  // still kills and reaps the child.
  Status watch();

  // Kills a child that is still running and waits until its exit has been
  // reported. The owner must not hold its exitLock while destroying a Proc
  // that has not finished, nor destroy one on the reactor thread.
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL to the child's process group; does nothing once it is reaped.
  void kill();
  // The one-shot exit signal: true once the child has been reaped, waiting at
  // most `timeout` for it.
  bool waitExit(std::chrono::milliseconds timeout) const;
  bool exited() const;
  std::optional<process::ExitStatus> exitStatus() const;
  // True once the exit has been reported (ExitFn returned); destroying the
  // object then never waits.
  bool finished() const;

 private:
  friend class Reactor;
  Proc() = default;

  pid_t pid_ = -1;
  Hooks hooks_;
  Reactor* reactor_ = nullptr;
  bool watched_ = false;

  // Touched only by the reactor thread once watched.
  int out_ = -1;       // the output pipe, non-blocking; -1 once at its end
  int pidfd_ = -1;     // -1 when swept instead
  bool gone_ = false;  // the child has ended and awaits reaping
  bool reaped_ = false;
  LineSplitter splitter_;

  // mu_ guards child_ so that a kill never races with the reaping, and a
  // reaped pid is never signalled.
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  process::Child child_ GUARDED_BY(mu_);
  bool exited_ GUARDED_BY(mu_) = false;
  process::ExitStatus status_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
};

struct ReactorOptions {
  // Use the children's pidfds when the kernel gives them; false forces the
  // sweep of older kernels.
  bool pidfd = true;
};

class Reactor {
 public:
  using Options = ReactorOptions;

  // The reactor of the service: its thread starts with the first watched
  // child and lives as long as the process.
  static Reactor& shared();

  explicit Reactor(Options opts = {});
  // Ends the thread once every watched child has been reported; their owners
  // must have destroyed or waited for them first.
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Children handed over and not yet reported.
  size_t watching() const { return count_.load(); }
  bool onThread() const { return std::this_thread::get_id() == threadId_.load(); }

 private:
  friend class Proc;
  Status add(Proc* p);
  void loop();
  void readOnce(Proc* p);
  void endOutput(Proc* p);
  void drainAndReap(Proc* p);
  bool report(Proc* p);
  void sweep();
  int timeoutMillis() const;

  const Options opts_;
  int epfd_ = -1;
  int wakefd_ = -1;  // eventfd: children handed over, or the end

  Mutex mu_;
  std::vector<Proc*> incoming_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::atomic<std::thread::id> threadId_{};
  std::atomic<size_t> count_{0};

  // Owned by the reactor thread.
  std::vector<char> buf_;
  std::vector<Proc*> all_;  // handed over, not yet reported
  std::chrono::steady_clock::time_point quickSweepUntil_{};
};

}  // namespace vostrel::engine
