// The supervision shared by every engine that runs one core process at a time
// (Xray, sing-box, Hysteria, ShadowsocksR): the state lock, the current child
// and its exit signal, the running and expected-running flags, the log ring
// with the sink, the bounded stop, and reload from the last start's inputs.
//
// An engine keeps a Supervisor (through CoreEngine, which holds the one start
// order) and writes only its specifics. A launch is done when the core is
// ready or has exited (core/engine/ready.h): only a core that came up, or is
// still starting when the bound runs out, is expected to run, so the
// watchdog never revives a configuration the core refused. The engine's own
// fields are guarded by the same state lock (mutex()), so an engine has exactly
// one state lock and one log lock, taken in that order.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/engine/output.h"
#include "core/engine/proc.h"
#include "core/engine/ready.h"

namespace vostrel::engine {

inline constexpr std::chrono::milliseconds kStopWait{5000};

struct SupervisorOptions {
  std::string name;                        // the engine's name in log and diary lines ("xray")
  std::string exitLine;                    // appended when the core exits ("Xray 进程已退出")
  const ErrorKind* notRunning = nullptr;   // this engine's own "代理未在运行"
  size_t ringLines = kRingLines;
  std::chrono::milliseconds stopWait = kStopWait;
  std::chrono::milliseconds readyWait = kReadyWait;  // the bound of a launch's wait for the core
  timefmt::NowFn now = timefmt::systemNow;
  Reactor* reactor = nullptr;  // the service's shared one when absent
};

class Supervisor {
 public:
  explicit Supervisor(SupervisorOptions opts);
  // Kills every child still running and waits until their exits are reported.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // ---- the engine's public operations ------------------------------------------

  // Stops the child: success when it was running; otherwise clears the
  // expected flag and fails with the engine's not-running error.
  Status stop();
  // Starts again from the last start's inputs when the engine runs or is
  // expected to run; otherwise the not-running error.
  Status reload();
  bool expected() const;
  bool running() const;
  std::vector<std::string> logs(int n) const { return ring_.last(n); }
  void appendLog(std::string_view line) { ring_.append(line); }
  void SetSink(logsink::Sink* sink) { ring_.SetSink(sink); }
  timefmt::TimePoint now() const { return opts_.now(); }

  // ---- building blocks for the engine's Start and Status ---------------------------

  // The engine's state lock.
  Mutex& mutex() const RETURN_CAPABILITY(mu_) { return mu_; }

  // The members below expect mutex() to be held by the caller.
  bool runningLocked() const REQUIRES(mu_) { return running_; }
  bool expectedLocked() const REQUIRES(mu_) { return expected_; }
  pid_t pidLocked() const REQUIRES(mu_) { return running_ && current_ != nullptr ? current_->pid() : 0; }
  timefmt::TimePoint startedAtLocked() const REQUIRES(mu_) { return startedAt_; }

  // Clears the expected flag, kills the child and marks it not running, then
  // lets go of the lock while it waits (at most SupervisorOptions::stopWait) for the child to be
  // reaped, and takes it again. The current child is cleared by its exit report.
  void stopAndWaitLocked() REQUIRES(mu_);
  // No longer expected to run (a core that died is not revived), the child
  // left as it is.
  void forgetLocked() REQUIRES(mu_) {
    expected_ = false;
    ++turns_;
  }

  // Spawns `cmd` as the engine's child, `startLine` in the log ahead of its
  // first line, and waits (the lock let go meanwhile, at most
  // SupervisorOptions::readyWait) until `ready` shows the core up or it
  // exits. Ready, or still starting at the bound (a log line): running and
  // expected, started now, `relaunch` kept as what reload() runs. Exited: a
  // kCoreExited error with its last lines, a diary line, not running and not
  // expected. A spawn failure is returned unchanged (the engine wraps it in
  // its start message) and changes nothing. A stop or another launch during
  // the wait takes over: the launch then reports success and leaves the state
  // to it.
  Status launchLocked(const process::Options& cmd, std::function<Status()> relaunch, std::string_view startLine,
                      const ReadyPort& ready) REQUIRES(mu_);

  // Children whose exit has not been reported yet (the current one and
  // killed ones still being reaped).
  size_t liveChildren() const;

  // ---- the transparent interception's hooks ----------------------------------------
  //
  // `exited` runs when the current child's exit is reported (crash, kill,
  // stop, a replaced child), `ready` when a launch came up (a start, a
  // reload, a watchdog revival); both with the state lock held, so neither
  // may call back into the engine. Set once by start-up.
  void setCoreHooks(std::function<void()> exited, std::function<void()> ready) {
    MutexLock lk(mu_);
    exitedHook_ = std::move(exited);
    readyHook_ = std::move(ready);
  }

 private:
  // Runs on the reactor thread with mu_ held.
  void onExitLocked(const Proc& p) REQUIRES(mu_);
  // Destroys the records of children whose exit has been reported.
  void pruneLocked() REQUIRES(mu_);

  const SupervisorOptions opts_;
  LogRing ring_;  // the log lock lives inside

  // An engine's own fields share mu_.
  mutable Mutex mu_;
  std::vector<std::shared_ptr<Proc>> procs_ GUARDED_BY(mu_);  // children not yet pruned
  std::shared_ptr<Proc> current_ GUARDED_BY(mu_);  // the child of the last start until its exit clears it
  bool running_ GUARDED_BY(mu_) = false;
  bool expected_ GUARDED_BY(mu_) = false;
  timefmt::TimePoint startedAt_ GUARDED_BY(mu_) = {};
  uint64_t turns_ GUARDED_BY(mu_) = 0;  // launches and stops so far: tells a launch it was overtaken
  std::function<Status()> relaunch_ GUARDED_BY(mu_);
  std::function<void()> exitedHook_ GUARDED_BY(mu_);
  std::function<void()> readyHook_ GUARDED_BY(mu_);
};

}  // namespace vostrel::engine
