// A keyed set of supervised children: instance id → child, for the engines
// that run many processes at once (one sing-box per SOCKS instance, one core
// per server instance).
//
// Each id has its own log ring (bounded in lines and bytes), which outlives
// its child: it is kept across restarts of the instance and after it stops.
// A child that ends stays ended: there is no expected-running flag and no
// revival; the owner starts it again when it wants to. The children are read
// and reaped by the shared reactor (core/engine/proc.h), so twenty instances
// cost no thread of their own.
//
// Locking: the state lock (lock()) guards the records and is the owner's
// lock too, like the Supervisor's; an owner writes its configuration under
// it. logMu_ guards the table of rings and is taken after the state lock,
// never before it; each ring has its own lock, taken last.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
#include "core/engine/supervisor.h"

namespace vostrel::logsink {
class Sink;
}

namespace vostrel::engine {

// 500 lines of a few hundred bytes stay far below this; it bounds an
// instance that prints long lines (500 × 256 KiB would be 125 MiB).
inline constexpr size_t kSetRingBytes = 1024 * 1024;

struct ProcSetOptions {
  std::string name;      // what the ids are, in log and diary lines ("Socks 实例")
  std::string exitLine;  // appended to the id's log when its child ends
  // Lines kept per id; 0 keeps none (the lines then go to the sink only).
  size_t ringLines = 500;
  size_t ringBytes = kSetRingBytes;
  std::chrono::milliseconds stopWait = kStopWait;
  std::chrono::milliseconds readyWait = kReadyWait;  // the bound of a launch's wait for the core
  timefmt::NowFn now = timefmt::systemNow;
  // With a sink set, every line of an id also goes to it, behind this prefix
  // ("[socks-inst-0123abcd] "); none when absent.
  std::function<std::string(std::string_view id)> sinkPrefix;
  Reactor* reactor = nullptr;  // the service's shared one when absent
};

class ProcSet {
 public:
  explicit ProcSet(ProcSetOptions opts);
  // Kills every child and waits until their exits are reported.
  ~ProcSet();
  ProcSet(const ProcSet&) = delete;
  ProcSet& operator=(const ProcSet&) = delete;

  // ---- operations -----------------------------------------------------------------

  // Stops the child of `id` when it runs (SIGKILL, then a bounded wait for
  // the reaping); nothing otherwise. Never fails.
  void stop(std::string_view id);
  // Stops every child: all are killed first, then waited for together.
  void stopAll();
  bool running(std::string_view id) const;
  // The last n lines of the id's log, oldest first (all when n < 1); none for an unknown id.
  std::vector<std::string> logs(std::string_view id, int n) const;
  void appendLog(std::string_view id, std::string_view line);
  void SetSink(logsink::Sink* sink) { sink_ = sink; }
  // Ids with a running child, in order.
  std::vector<std::string> runningIds() const;

  // ---- building blocks for the owner's Start -----------------------------------------

  Mutex& mutex() const RETURN_CAPABILITY(mu_) { return mu_; }
  bool runningLocked(std::string_view id) const REQUIRES(mu_);
  pid_t pidLocked(std::string_view id) const REQUIRES(mu_);
  // Kills the child of `id` when it runs and marks it not running, then
  // lets go of the lock while it waits (at most ProcSetOptions::stopWait) for the reaping.
  void stopAndWaitLocked(std::string_view id) REQUIRES(mu_);
  // Spawns `cmd` as the child of `id` (stop a running one first), `startLine`
  // (when not empty) in the id's log ahead of the child's first line, and
  // waits (the lock let go meanwhile, at most ProcSetOptions::readyWait)
  // until `ready` shows the core up or it exits (core/engine/ready.h). Ready,
  // or still starting at the bound (a log line): it runs. Exited: a
  // kCoreExited error with its last lines and a diary line. A spawn failure
  // is returned unchanged and changes nothing. A stop or another launch of
  // the id during the wait takes over: the launch then reports success.
  Status launchLocked(std::string_view id, const process::Options& cmd, std::string_view startLine,
                      const ReadyPort& ready) REQUIRES(mu_);

  // Children whose exit has not been reported yet.
  size_t liveChildren() const;

 private:
  struct Entry {
    std::shared_ptr<Proc> current;  // until its exit clears it
    bool running = false;
    uint64_t turns = 0;  // launches and stops so far: tells a launch it was overtaken
  };
  // The id's ring, created on first use; nullptr when no ring is kept.
  LogRing* ringFor(std::string_view id) EXCLUDES(logMu_);
  void appendTo(LogRing* ring, std::string_view id, std::string_view line);
  void onExitLocked(const std::string& id, const Proc& p) REQUIRES(mu_);
  void pruneLocked() REQUIRES(mu_);

  const ProcSetOptions opts_;
  std::atomic<logsink::Sink*> sink_{nullptr};

  mutable Mutex mu_ ACQUIRED_BEFORE(logMu_);
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Proc>> procs_ GUARDED_BY(mu_);  // children not yet pruned

  // A ring, once made, lives as long as the set.
  mutable Mutex logMu_;
  std::map<std::string, std::unique_ptr<LogRing>, std::less<>> rings_ GUARDED_BY(logMu_);
};

}  // namespace vostrel::engine
