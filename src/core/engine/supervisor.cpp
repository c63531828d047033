#include "core/engine/supervisor.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "diary/diary.h"

namespace vostrel::engine {

namespace {
const ErrorKind kDefaultNotRunning{"代理未在运行"};
}

Supervisor::Supervisor(SupervisorOptions opts)
    : opts_([&] {
        if (!opts.now) opts.now = timefmt::systemNow;
        if (opts.notRunning == nullptr) opts.notRunning = &kDefaultNotRunning;
        return std::move(opts);
      }()),
      ring_(opts_.ringLines, kRingBytes, opts_.now) {}

Supervisor::~Supervisor() {
  std::vector<std::shared_ptr<Proc>> procs;
  {
    MutexLock lk(mu_);
    procs = std::move(procs_);
    current_ = nullptr;
  }
  // Kill them all first so that they end together; each destructor then
  // waits for its exit report, which takes mu_ (not held here).
  for (auto& p : procs) p->kill();
  procs.clear();
}

void Supervisor::pruneLocked() {
  // A finished child has had its exit reported, so destroying the record
  // here, under mu_, never waits for the reactor, which may want mu_.
  const Proc* current = current_.get();
  std::erase_if(procs_, [current](const std::shared_ptr<Proc>& p) { return p.get() != current && p->finished(); });
}

void Supervisor::onExitLocked(const Proc& p) {
  // Only the exit of the current child changes the state: a child replaced by
  // a newer start must never mark the new one as stopped.
  if (current_.get() != &p) return;
  current_ = nullptr;
  running_ = false;
  ring_.append(opts_.exitLine);
  if (exitedHook_) exitedHook_();
}

void Supervisor::stopAndWaitLocked() {
  expected_ = false;
  ++turns_;
  std::shared_ptr<Proc> p = current_;  // kept alive while the lock is released
  if (p != nullptr) p->kill();
  running_ = false;
  if (p == nullptr || p->exited()) return;
  // The caller's guard still owns the lock when this returns.
  mu_.unlock();
  (void)p->waitExit(opts_.stopWait);  // false after the bounded wait: the exit report clears it later
  mu_.lock();
}

Status Supervisor::launchLocked(const process::Options& cmd, std::function<Status()> relaunch,
                                std::string_view startLine, const ReadyPort& ready) {
  pruneLocked();
  const ReadyWatch watch(ready);  // before the spawn: a port someone else holds proves nothing
  auto tail = std::make_shared<LineTail>();
  auto started = Proc::start(cmd,
                             Proc::Hooks{.onLine =
                                             [this, tail](std::string_view line) {
                                               ring_.append(line);
                                               tail->append(line);
                                             },
                                         .onExit = [this](const Proc& p) REQUIRES(mu_) { onExitLocked(p); },
                                         .exitLock = &mu_},
                             opts_.reactor);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<Proc> p(std::move(*started));
  if (!startLine.empty()) ring_.append(startLine);
  if (auto st = p->watch(); !st) return st;  // p's destructor kills and reaps the child
  current_ = p;
  procs_.push_back(p);
  running_ = true;
  expected_ = false;  // until it came up
  startedAt_ = opts_.now();
  const uint64_t turn = ++turns_;

  // The caller's guard still owns the lock when this returns.
  mu_.unlock();
  const Came came = watch.await(*p, opts_.readyWait);
  mu_.lock();
  if (turns_ != turn) return {};  // stopped or started again meanwhile

  if (came == Came::Exited) {
    // The exit report may not have come yet; it then finds another current
    // child (or none) and changes nothing.
    if (current_ == p) {
      current_ = nullptr;
      running_ = false;
      ring_.append(opts_.exitLine);
    }
    Error err = coreExited(tail->lines(), p->exitStatus());
    const std::string line = fmt::format("{} {}", opts_.name, oneLine(err.message()));
    log::line(line);
    diary::DiaryEvent(diary::kState, line);
    return Fail(std::move(err));
  }
  if (came == Came::Slow) log::line(slowLine(opts_.name, watch, opts_.readyWait));
  expected_ = true;
  relaunch_ = std::move(relaunch);
  if (readyHook_) readyHook_();
  return {};
}

size_t Supervisor::liveChildren() const {
  MutexLock lk(mu_);
  return static_cast<size_t>(std::count_if(procs_.begin(), procs_.end(), [](const auto& p) { return !p->finished(); }));
}

Status Supervisor::stop() {
  MutexLock lk(mu_);
  if (running_) {
    stopAndWaitLocked();
    return {};
  }
  expected_ = false;
  ++turns_;
  return Fail(*opts_.notRunning);
}

Status Supervisor::reload() {
  std::function<Status()> relaunch;
  {
    MutexLock lk(mu_);
    if (!relaunch_ || !(running_ || expected_)) return Fail(*opts_.notRunning);
    relaunch = relaunch_;
  }
  return relaunch();
}

bool Supervisor::expected() const {
  MutexLock lk(mu_);
  return expected_;
}

bool Supervisor::running() const {
  MutexLock lk(mu_);
  return running_;
}

}  // namespace vostrel::engine
