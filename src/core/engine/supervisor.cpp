#include "core/engine/supervisor.h"

#include <algorithm>
#include <utility>

namespace vostrel::engine {

namespace {
const ErrorKind kDefaultNotRunning{"代理未在运行"};
}

Supervisor::Supervisor(Spec spec)
    : spec_([&] {
        if (!spec.now) spec.now = timefmt::systemNow;
        if (spec.notRunning == nullptr) spec.notRunning = &kDefaultNotRunning;
        return std::move(spec);
      }()),
      ring_(spec_.ringLines, kRingBytes, spec_.now) {}

Supervisor::~Supervisor() {
  std::vector<std::shared_ptr<Proc>> procs;
  {
    std::lock_guard lk(mu_);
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
  std::erase_if(procs_, [this](const std::shared_ptr<Proc>& p) { return p != current_ && p->finished(); });
}

void Supervisor::onExitLocked(const Proc& p) {
  // Only the exit of the current child changes the state: a child replaced by
  // a newer start must never mark the new one as stopped.
  if (current_.get() != &p) return;
  current_ = nullptr;
  running_ = false;
  ring_.append(spec_.exitLine);
}

void Supervisor::stopAndWaitLocked(std::unique_lock<std::mutex>& lk) {
  expected_ = false;
  std::shared_ptr<Proc> p = current_;  // kept alive while the lock is released
  if (p != nullptr) p->kill();
  running_ = false;
  if (p == nullptr || p->exited()) return;
  lk.unlock();
  (void)p->waitExit(spec_.stopWait);
  lk.lock();
}

Status Supervisor::launchLocked(const process::Options& cmd, std::function<Status()> relaunch,
                                std::string_view startLine) {
  pruneLocked();
  auto started = Proc::start(cmd,
                             Proc::Hooks{.onLine = [this](std::string_view line) { ring_.append(line); },
                                         .onExit = [this](const Proc& p) { onExitLocked(p); },
                                         .exitLock = &mu_},
                             spec_.reactor);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<Proc> p(std::move(*started));
  if (!startLine.empty()) ring_.append(startLine);
  if (auto st = p->watch(); !st) return st;  // p's destructor kills and reaps the child
  current_ = p;
  procs_.push_back(std::move(p));
  running_ = true;
  expected_ = true;
  startedAt_ = spec_.now();
  relaunch_ = std::move(relaunch);
  return {};
}

size_t Supervisor::liveChildren() const {
  auto lk = lock();
  return static_cast<size_t>(std::count_if(procs_.begin(), procs_.end(), [](const auto& p) { return !p->finished(); }));
}

Status Supervisor::stop() {
  auto lk = lock();
  if (running_) {
    stopAndWaitLocked(lk);
    return {};
  }
  expected_ = false;
  return Fail(*spec_.notRunning);
}

Status Supervisor::reload() {
  std::function<Status()> relaunch;
  {
    auto lk = lock();
    if (!relaunch_ || !(running_ || expected_)) return Fail(*spec_.notRunning);
    relaunch = relaunch_;
  }
  return relaunch();
}

bool Supervisor::expected() const {
  auto lk = lock();
  return expected_;
}

bool Supervisor::running() const {
  auto lk = lock();
  return running_;
}

}  // namespace vostrel::engine
