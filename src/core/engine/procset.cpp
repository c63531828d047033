#include "core/engine/procset.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "diary/diary.h"
#include "logsink/sink.h"

namespace vostrel::engine {

ProcSet::ProcSet(ProcSetOptions opts)
    : opts_([&] {
        if (!opts.now) opts.now = timefmt::systemNow;
        return std::move(opts);
      }()) {}

ProcSet::~ProcSet() {
  std::vector<std::shared_ptr<Proc>> procs;
  {
    MutexLock lk(mu_);
    procs = std::move(procs_);
    entries_.clear();
  }
  // Killed together; each destructor then waits for its exit report, which
  // takes mu_ (not held here).
  for (auto& p : procs) p->kill();
  procs.clear();
}

LogRing* ProcSet::ringFor(std::string_view id) {
  if (opts_.ringLines == 0) return nullptr;
  MutexLock lk(logMu_);
  auto it = rings_.find(id);
  if (it == rings_.end()) {
    it = rings_.emplace(std::string(id), std::make_unique<LogRing>(opts_.ringLines, opts_.ringBytes, opts_.now)).first;
  }
  return it->second.get();
}

void ProcSet::appendTo(LogRing* ring, std::string_view id, std::string_view line) {
  if (logsink::Sink* sink = sink_.load(); sink != nullptr) {
    if (opts_.sinkPrefix) {
      std::string tagged = opts_.sinkPrefix(id);
      tagged += line;
      sink->Write(tagged);
    } else {
      sink->Write(line);
    }
  }
  if (ring != nullptr) ring->append(line);
}

void ProcSet::appendLog(std::string_view id, std::string_view line) { appendTo(ringFor(id), id, line); }

std::vector<std::string> ProcSet::logs(std::string_view id, int n) const {
  MutexLock lk(logMu_);
  auto it = rings_.find(id);
  if (it == rings_.end()) return {};
  return it->second->last(n);
}

// Only finished children may go: destroying another would wait for an exit report that needs mu_,
// which the caller holds.
void ProcSet::pruneLocked() {
  std::erase_if(procs_, [](const std::shared_ptr<Proc>& p) { return p->finished(); });
}

void ProcSet::onExitLocked(const std::string& id, const Proc& p) {
  auto it = entries_.find(id);
  // A child replaced by a newer start never marks the new one as stopped.
  if (it == entries_.end() || it->second.current.get() != &p) return;
  it->second.current = nullptr;
  it->second.running = false;
  appendLog(id, opts_.exitLine);
}

Status ProcSet::launchLocked(std::string_view id, const process::Options& cmd, std::string_view startLine,
                             const ReadyPort& ready) {
  pruneLocked();
  LogRing* ring = ringFor(id);
  std::string key(id);
  const ReadyWatch watch(ready);  // before the spawn: a port someone else holds proves nothing
  auto tail = std::make_shared<LineTail>();
  auto started = Proc::start(cmd,
                             Proc::Hooks{.onLine =
                                             [this, ring, key, tail](std::string_view line) {
                                               appendTo(ring, key, line);
                                               tail->append(line);
                                             },
                                         .onExit = [this, key](const Proc& p) REQUIRES(mu_) { onExitLocked(key, p); },
                                         .exitLock = &mu_},
                             opts_.reactor);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<Proc> p(std::move(*started));
  if (!startLine.empty()) appendTo(ring, id, startLine);
  if (auto st = p->watch(); !st) return st;  // p's destructor kills and reaps the child
  {
    Entry& e = entries_[key];
    e.current = p;
    e.running = true;
  }
  const uint64_t turn = ++entries_[key].turns;
  procs_.push_back(p);

  // The caller's guard still owns the lock when this returns.
  mu_.unlock();
  const Came came = watch.await(*p, opts_.readyWait);
  mu_.lock();
  Entry& e = entries_[key];  // the map may have changed meanwhile
  if (e.turns != turn) return {};  // stopped or started again meanwhile

  if (came == Came::Exited) {
    // The exit report may not have come yet; it then finds no current child
    // and changes nothing.
    if (e.current == p) {
      e.current = nullptr;
      e.running = false;
      appendTo(ring, key, opts_.exitLine);
    }
    Error err = coreExited(tail->lines(), p->exitStatus());
    const std::string line = fmt::format("{} {} {}", opts_.name, key, oneLine(err.message()));
    log::line(line);
    diary::DiaryEvent(diary::kState, line);
    return Fail(std::move(err));
  }
  if (came == Came::Slow) log::line(slowLine(fmt::format("{} {}", opts_.name, key), watch, opts_.readyWait));
  return {};
}

bool ProcSet::runningLocked(std::string_view id) const {
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.running;
}

pid_t ProcSet::pidLocked(std::string_view id) const {
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.running || it->second.current == nullptr) return 0;
  return it->second.current->pid();
}

void ProcSet::stopAndWaitLocked(std::string_view id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.running) return;
  std::shared_ptr<Proc> p = it->second.current;  // kept alive while the lock is released
  it->second.running = false;
  ++it->second.turns;
  if (p == nullptr) return;
  p->kill();
  if (p->exited()) return;
  // The caller's guard still owns the lock when this returns.
  mu_.unlock();
  (void)p->waitExit(opts_.stopWait);  // false after the bounded wait: the exit report clears it later
  mu_.lock();
}

void ProcSet::stop(std::string_view id) {
  MutexLock lk(mu_);
  stopAndWaitLocked(id);
}

void ProcSet::stopAll() {
  MutexLock lk(mu_);
  std::vector<std::shared_ptr<Proc>> killed;
  for (auto& [id, e] : entries_) {
    if (!e.running) continue;
    e.running = false;
    ++e.turns;
    if (e.current == nullptr) continue;
    e.current->kill();
    killed.push_back(e.current);
  }
  if (killed.empty()) return;
  lk.unlock();
  auto deadline = std::chrono::steady_clock::now() + opts_.stopWait;
  for (const auto& p : killed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)p->waitExit(std::max(left, std::chrono::milliseconds(0)));
  }
}

bool ProcSet::running(std::string_view id) const {
  MutexLock lk(mu_);
  return runningLocked(id);
}

std::vector<std::string> ProcSet::runningIds() const {
  MutexLock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, e] : entries_) {
    if (e.running) out.push_back(id);
  }
  return out;
}

size_t ProcSet::liveChildren() const {
  MutexLock lk(mu_);
  return static_cast<size_t>(
      std::count_if(procs_.begin(), procs_.end(), [](const auto& p) { return !p->finished(); }));
}

}  // namespace vostrel::engine
