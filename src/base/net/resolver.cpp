/*
 * Runs blocking name lookups on detached worker threads and passes each answer to the batches
 * waiting for it. start() queues one entry per distinct name and adds callers to an entry that
 * byHost_ already holds; work() takes entries, looks the name up without holding the lock, and
 * gives each waiter a copy through Lookups::finish(), which wakes wait() and the event descriptor.
 * The resolver's mutex guards the queue, the map and the thread counts, while each batch guards
 * its own slots. Waiters refer to batches weakly, so a caller gives up simply by releasing its
 * batch.
 */
#include "base/net/resolver.h"

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/strings.h"

namespace vostrel::net {

namespace {

using namespace std::chrono_literals;

// Raising a cancel flag notifies no condition variable, so wait() has to wake at this interval to
// look at it.
constexpr auto kWaitStep = 100ms;
// Beyond this many queued names, abandoned ones are swept out at once rather
// than when a thread reaches them (all threads may sit in a hanging lookup).
constexpr size_t kSweepAbove = 256;

std::string gaiText(int rc, int err) {
  if (rc == EAI_NONAME) return "no such host";
#ifdef EAI_NODATA
  if (rc == EAI_NODATA) return "no such host";
#endif
  if (rc == EAI_SYSTEM) return strings::lowerInitial(std::error_code(err, std::generic_category()).message());
  return strings::lowerInitial(::gai_strerror(rc));
}

void notify(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

LookupResult systemLookup(const std::string& host) {
  LookupResult r;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // Saved at once, since later calls may overwrite errno; gaiText() uses it only for EAI_SYSTEM.
  int err = errno;
  if (rc != 0) {
    r.error = gaiText(rc, err);
    return r;
  }
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_in6)) continue;
    Address a;
    std::memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    r.addrs.push_back(a);
  }
  ::freeaddrinfo(res);
  return r;
}

// ---- Lookups

Lookups::Lookups(std::vector<std::string> hosts) {
  slots_.resize(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) slots_[i].host = std::move(hosts[i]);
}

Lookups::~Lookups() {
  if (fd_ >= 0) ::close(fd_);
}

int Lookups::notifyFD() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) {
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Lookups that finished before the descriptor existed signalled nobody, so it must start out
    // readable or an epoll loop would miss them.
    if (fd_ >= 0 && !finished_.empty()) notify(fd_);
  }
  return fd_;
}

std::vector<size_t> Lookups::takeFinished() {
  std::vector<size_t> out;
  std::lock_guard lk(mu_);
  // Draining the counter and taking the list happen under the lock finish() uses, so a lookup is
  // either in this list or makes the descriptor readable again.
  if (fd_ >= 0) {
    uint64_t n;
    (void)!::read(fd_, &n, sizeof n);
  }
  out.swap(finished_);
  return out;
}

bool Lookups::wait(size_t i, SteadyClock::time_point until, const std::atomic<bool>* cancel) {
  std::unique_lock lk(mu_);
  // A finished lookup counts even when `until` has passed, because `done` is tested first. With
  // 250 ms left and no answer, the sleeps are about 100, 100 and 50 ms.
  while (!slots_[i].done) {
    if (cancel != nullptr && cancel->load()) return false;
    auto now = SteadyClock::now();
    if (now >= until) return false;
    cv_.wait_for(lk, std::min<SteadyClock::duration>(until - now, kWaitStep));
  }
  return true;
}

void Lookups::finish(size_t i, LookupResult r) {
  std::lock_guard lk(mu_);
  slots_[i].result = std::move(r);
  slots_[i].done = true;
  finished_.push_back(i);
  if (fd_ >= 0) notify(fd_);
  cv_.notify_all();
}

// ---- Resolver

Resolver::Resolver() : Resolver(Options{}) {}

Resolver::Resolver(Options opts) : opts_([&] {
  if (!opts.lookup) opts.lookup = systemLookup;
  // With a limit of zero start() would never create a thread and the queue would never be served.
  if (opts.maxThreads == 0) opts.maxThreads = 1;
  return std::move(opts);
}()) {}

// The threads are detached and use this object's members, so they are counted out here instead of
// joined. Entries still queued are not looked up.
Resolver::~Resolver() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  gone_.wait(lk, [&] { return threads_ == 0; });
}

Resolver& Resolver::shared() {
  static Resolver* r = new Resolver();
  return *r;
}

size_t Resolver::threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

std::shared_ptr<Lookups> Resolver::start(std::vector<std::string> hosts, SteadyClock::time_point deadline) {
  std::shared_ptr<Lookups> batch(new Lookups(std::move(hosts)));
  auto now = SteadyClock::now();
  std::lock_guard lk(mu_);
  if (queue_.size() > kSweepAbove) sweepLocked(now);
  for (size_t i = 0; i < batch->size(); ++i) {
    // A name that occurs twice in one batch also shares one entry, with a waiter for each index.
    auto& p = byHost_[batch->host(i)];
    if (!p) {
      p = std::make_shared<Pending>();
      p->host = batch->host(i);
      p->deadline = deadline;
      queue_.push_back(p);
    } else {
      p->deadline = std::max(p->deadline, deadline);
    }
    p->waiters.push_back(Waiter{batch, i, now});
  }
  // A new thread first needs mu_, held here, so it cannot run before it is counted. With three
  // names queued, one idle thread and room under the limit, two threads start and idle_ becomes 3.
  while (queue_.size() > idle_ && threads_ < opts_.maxThreads) {
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      break;  // no new thread: the queue waits for a running one, or its callers give up
    }
    ++threads_;
    ++idle_;  // counted as idle until it has taken a job, so one job starts one thread
  }
  cv_.notify_all();
  return batch;
}

std::optional<LookupResult> Resolver::lookup(const std::string& host, SteadyClock::time_point until,
                                             const std::atomic<bool>* cancel) {
  auto batch = start({host}, until);
  // Returning without an answer releases the batch, so a name still queued for this caller alone
  // becomes abandoned.
  if (!batch->wait(0, until, cancel)) return std::nullopt;
  return batch->result(0);
}

bool Resolver::abandonedLocked(const Pending& p, SteadyClock::time_point now) const {
  if (now >= p.deadline) return true;
  return std::all_of(p.waiters.begin(), p.waiters.end(), [](const Waiter& w) { return w.to.expired(); });
}

void Resolver::dropLocked(const std::shared_ptr<Pending>& p) {
  auto it = byHost_.find(p->host);
  // Compares the entry itself, not just the name, so that a newer lookup of the same name would
  // stay in the map.
  if (it != byHost_.end() && it->second == p) byHost_.erase(it);
}

void Resolver::sweepLocked(SteadyClock::time_point now) {
  std::erase_if(queue_, [&](const std::shared_ptr<Pending>& p) {
    if (!abandonedLocked(*p, now)) return false;
    // The map must forget the entry too, or later callers would join a lookup that no thread will
    // ever take.
    dropLocked(p);
    return true;
  });
}

void Resolver::work() {
  std::unique_lock lk(mu_);
  bool counted = true;  // start() counted this thread as idle
  for (;;) {
    if (!counted) ++idle_;
    // False only when the idle time ran out with the queue still empty.
    bool got = cv_.wait_for(lk, opts_.idle, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    counted = false;
    if (stopping_ || !got) break;
    std::shared_ptr<Pending> p = std::move(queue_.front());
    queue_.pop_front();
    auto now = SteadyClock::now();
    // Waiters of a dropped entry get no finish() call; their own deadline ends their wait.
    if (abandonedLocked(*p, now)) {
      dropLocked(p);
      continue;
    }
    p->began = now;
    // While the lookup runs unlocked the entry stays in byHost_, so new callers can still join it.
    lk.unlock();
    LookupResult r = opts_.lookup(p->host);
    auto end = SteadyClock::now();
    lk.lock();
    // Callers that come from now on start a lookup of their own.
    dropLocked(p);
    std::vector<Waiter> waiters = std::move(p->waiters);
    lk.unlock();
    for (const Waiter& w : waiters) {
      if (auto to = w.to.lock()) {
        // Copied because `took` differs by waiter: for a lookup running from 0 to 100 ms, one who
        // joined at 30 gets 70, one who queued earlier gets 100.
        LookupResult mine = r;
        // A caller that joined after the answer came took no time at all.
        mine.took = std::max<SteadyClock::duration>(end - std::max(p->began, w.since), {});
        to->finish(w.index, std::move(mine));
      }
    }
    lk.lock();
  }
  // mu_ stays held through the notification, so the destructor cannot go on to destroy gone_
  // during the call.
  --threads_;
  gone_.notify_all();
}

}  // namespace vostrel::net
