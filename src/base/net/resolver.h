// Host-name lookups on a small, bounded set of threads.
//
// getaddrinfo blocks and cannot be cancelled, so every caller that must not
// wait longer than its own deadline (the delay test, the SOCKS prober, the
// HTTP client) hands its lookups to a Resolver and stops waiting when it has
// to; the lookup then finishes on the resolver's thread and its answer is
// dropped. However many callers give up on a hanging name server, the
// resolver never runs more than `maxThreads` lookups at once: the rest queue,
// and a queued lookup whose every caller has given up is never started. A
// name already being looked up is not looked up twice; later callers share
// the answer. Threads leave after a while without work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/net/address.h"

namespace vostrel::net {

using SteadyClock = std::chrono::steady_clock;

struct LookupResult {
  std::vector<Address> addrs;  // in the system's order, port 0; may be empty on success
  std::string error;           // empty on success, else "no such host", "temporary failure in name resolution"…
  SteadyClock::duration took{};  // the lookup's time as this caller saw it (queueing not counted)
};

// A blocking lookup of one name.
using LookupFn = std::function<LookupResult(const std::string& host)>;
// getaddrinfo for TCP, both address families.
LookupResult systemLookup(const std::string& host);

class Resolver;

// The lookups of one caller. The resolver's threads fill in the answers; the
// caller learns of them through an event descriptor (for a poll or epoll
// loop) or by waiting. Results are written once and never change after.
class Lookups {
 public:
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;
  ~Lookups();

  size_t size() const { return slots_.size(); }
  const std::string& host(size_t i) const { return slots_[i].host; }

  // An event descriptor that is readable while takeFinished() has something
  // to give; created on the first call, -1 when that failed (errno says why).
  int notifyFD();
  // The indexes of the lookups finished since the last call.
  std::vector<size_t> takeFinished();
  // The answer of lookup `i`, once `i` came out of takeFinished() or wait().
  const LookupResult& result(size_t i) const { return slots_[i].result; }
  // Waits until lookup `i` is finished (true), `until` passes or `*cancel`
  // rises (false; looked at every 100 ms).
  bool wait(size_t i, SteadyClock::time_point until, const std::atomic<bool>* cancel = nullptr);

 private:
  friend class Resolver;
  struct Slot {
    std::string host;
    LookupResult result;  // written once under mu_, before `done`
    bool done = false;    // guarded by mu_
  };
  explicit Lookups(std::vector<std::string> hosts);
  void finish(size_t i, LookupResult r);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;       // sized at construction, never resized
  std::vector<size_t> finished_;  // guarded by mu_
  int fd_ = -1;                   // guarded by mu_
};

class Resolver {
 public:
  struct Options {
    size_t maxThreads = 8;
    std::chrono::milliseconds idle{30000};  // a thread without work for this long leaves
    LookupFn lookup;                        // empty: systemLookup
  };

  Resolver();
  explicit Resolver(Options opts);
  // Waits for the threads to leave: a lookup function that blocks must have
  // been released before.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The process-wide resolver; never destroyed, since at exit a thread may
  // still sit in getaddrinfo.
  static Resolver& shared();

  // Starts looking up every name. A lookup not yet begun by `deadline` is
  // dropped, as is one whose Lookups has been released.
  std::shared_ptr<Lookups> start(std::vector<std::string> hosts, SteadyClock::time_point deadline);
  // Looks up one name and waits for it; nullopt when `until` passed or
  // `*cancel` rose first.
  std::optional<LookupResult> lookup(const std::string& host, SteadyClock::time_point until,
                                     const std::atomic<bool>* cancel = nullptr);

  // Threads alive now (tests and benchmarks: the number stays small).
  size_t threads() const;

 private:
  struct Waiter {
    std::weak_ptr<Lookups> to;
    size_t index;
    SteadyClock::time_point since;
  };
  // One name queued or being looked up, with everyone waiting for it.
  struct Pending {
    std::string host;
    SteadyClock::time_point deadline;  // the latest of its waiters'
    SteadyClock::time_point began;     // when a thread took it
    std::vector<Waiter> waiters;
  };

  void work();
  bool abandonedLocked(const Pending& p, SteadyClock::time_point now) const;
  void dropLocked(const std::shared_ptr<Pending>& p);
  void sweepLocked(SteadyClock::time_point now);

  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;      // work arrived, or stopping
  std::condition_variable gone_;    // a thread left
  std::deque<std::shared_ptr<Pending>> queue_;                       // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<Pending>> byHost_;  // queued or running; guarded by mu_
  size_t threads_ = 0;                                               // guarded by mu_
  size_t idle_ = 0;                                                  // guarded by mu_
  bool stopping_ = false;                                            // guarded by mu_
};

}  // namespace vostrel::net
