// One supervised child process of an engine: the child (standard output and
// standard error on one pipe, no other inherited descriptor, killed with the
// service through PR_SET_PDEATHSIG) and the one task that reads its output
// line by line, reaps it and raises the exit signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/process.h"

namespace vostrel::engine {

class Proc {
 public:
  using LineFn = std::function<void(std::string_view line)>;
  // Runs on the reader task once the child has been reaped and the exit
  // signal raised; no lock of this object is held, so it may take the
  // owning engine's state lock.
  using ExitFn = std::function<void(const Proc& p)>;

  // Spawns the child. The output pipe is always used (opts.output is
  // ignored); nothing reads it until watch() starts the reader task, so the
  // owner can record the child (and log its start) before its first line.
  static Result<std::unique_ptr<Proc>> start(process::Options opts, LineFn onLine, ExitFn onExit);
  // Starts the reader task; call once. Without it the destructor still kills
  // and reaps the child.
  Status watch();

  // Kills a child that is still running and waits for the reader task. The
  // owner must not hold a lock that its ExitFn takes while destroying it.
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
  // True once the reader task has finished, ExitFn included; destroying the
  // object then never waits.
  bool finished() const;

 private:
  Proc() = default;
  void run();

  pid_t pid_ = -1;
  LineFn onLine_;
  ExitFn onExit_;

  // mu_ guards child_ (so that a kill never races with the reaping, and a
  // reaped pid is never signalled), exited_, status_ and finished_.
  mutable std::mutex mu_;
  mutable std::condition_variable exitCv_;
  process::Child child_;
  bool exited_ = false;
  process::ExitStatus status_;
  bool finished_ = false;

  std::thread reader_;  // joined by the destructor
};

}  // namespace vostrel::engine
