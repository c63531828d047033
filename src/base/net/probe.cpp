/*
 * Times TCP connects to a batch of targets from the calling thread, with non-blocking sockets on
 * one epoll instance and one deadline for lookups and dialing together. Literals go straight to
 * the ready queue, while names wait for the resolver, whose wake descriptor sits in the same epoll
 * set. The loop dials from the queue as far as the descriptor budget allows, then lets epoll
 * events finish a probe or send it back for its next address. What is left at the end is reported
 * as a timeout, and results keep the order of the targets.
 */
#include "base/net/probe.h"

#include <dirent.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "base/strings.h"

namespace vostrel::net {

namespace {

using Clock = SteadyClock;

// Descriptors left for the rest of the process (the HTTP server's
// connections, log files, child pipes) while a batch holds its sockets.
constexpr long kReservedFDs = 128;

std::string errnoText(int e) { return strings::lowerInitial(std::error_code(e, std::generic_category()).message()); }

// Counts directory entries, so ".", ".." and the descriptor opendir itself holds are included: the
// result is three too high, which only makes the budget smaller.
long openFDs() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 64;  // a guess that leaves room
  long n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// How many sockets a batch may hold open at once.
size_t socketBudget() {
  rlimit rl{};
  long limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    limit = rl.rlim_cur == RLIM_INFINITY ? (1L << 20) : long(std::min<rlim_t>(rl.rlim_cur, 1L << 20));
  }
  // With a limit of 1024 and 40 counted, 1024 - 40 - 128 gives 856 sockets. The floor of 16 is
  // applied while the value is still signed; a negative difference cast to size_t would become a
  // huge budget.
  return size_t(std::max(limit - openFDs() - kReservedFDs, 16L));
}

// Rounds toward zero, so 1.9 ms gives 1 and a connect faster than a millisecond gives 0, which is
// still a success.
int64_t wholeMillis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The addresses of an IP literal, or nullopt for anything else (a name).
std::optional<std::vector<Address>> literal(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Keeps getaddrinfo from asking any name service: a host name fails at once instead of blocking
  // the batch.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::vector<Address> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_in6)) continue;
    Address a;
    std::memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

// Literals start at Ready, names at Lookup. A probe goes from Dialing back to Ready when its
// connect fails and another address remains.
enum class Stage { Lookup, Ready, Dialing, Done };

struct Probe {
  Stage stage = Stage::Done;
  int port = 0;
  int lookup = -1;  // index into the batch's Lookups for a host name
  std::vector<Address> addrs;  // with the target's port
  size_t next = 0;             // the address being (or next to be) dialed
  Clock::duration lookupTook{};
  std::optional<Clock::time_point> dialStart;
  int fd = -1;
  std::string lastError;
};

// Epoll events carry a probe's index as their tag; all ones cannot be such an index, so it marks
// the resolver's descriptor.
constexpr uint64_t kWakeTag = ~uint64_t(0);

class Batch {
 public:
  Batch(std::span<const ProbeTarget> targets, std::chrono::milliseconds timeout, Resolver& resolver)
      : targets_(targets),
        resolver_(resolver),
        deadline_(Clock::now() + timeout),
        probes_(targets.size()),
        out_(targets.size()) {}

  // giveUp() also runs after a loop that broke off early, so each slot holds a result before the
  // copy below.
  std::vector<Result<int64_t>> run() {
    prepare();
    if (remaining_ > 0) loop();
    giveUp();
    std::vector<Result<int64_t>> out;
    out.reserve(out_.size());
    for (auto& r : out_) out.push_back(r ? std::move(*r) : Fail(std::string("未执行")));
    return out;
  }

  ~Batch() {
    for (Probe& p : probes_) {
      if (p.fd >= 0) ::close(p.fd);
    }
    if (epoll_ >= 0) ::close(epoll_);
  }

 private:
  // Must run once per probe: remaining_ is unsigned and ends the loop at zero, so a second call
  // would stop it early or wrap the counter.
  void finish(size_t i, Result<int64_t> r) {
    probes_[i].stage = Stage::Done;
    out_[i] = std::move(r);
    --remaining_;
  }

  std::string targetText(size_t i) const { return joinHostPort(targets_[i].host, probes_[i].port); }

  // Sorts the targets into literals (ready to dial), names (to look up) and
  // unusable ones, and hands the names to the resolver.
  void prepare() {
    remaining_ = targets_.size();
    std::unordered_map<std::string, size_t> byHost;
    std::vector<std::string> hosts;
    for (size_t i = 0; i < targets_.size(); ++i) {
      const ProbeTarget& t = targets_[i];
      Probe& p = probes_[i];
      // Set ahead of the range check because targetText() reads it for the error message.
      p.port = t.port;
      // setPort() narrows to 16 bits, so without this check port 65537 would be dialed as port 1.
      if (t.port < 1 || t.port > 65535) {
        finish(i, Fail(fmt::format("dial tcp {}: invalid port", targetText(i))));
        continue;
      }
      // An empty host means this machine, as for any dialer.
      std::string host = t.host.empty() ? std::string("127.0.0.1") : t.host;
      if (auto addrs = literal(host)) {
        p.addrs = std::move(*addrs);
        for (Address& a : p.addrs) a.setPort(t.port);
        p.stage = Stage::Ready;
        ready_.push_back(i);
        continue;
      }
      // Each distinct name is looked up once. Targets a:1, b:2, a:3 give hosts {a, b} and waiting_
      // {{0, 2}, {1}}; both lists share the lookup index.
      auto [it, fresh] = byHost.try_emplace(host, hosts.size());
      if (fresh) {
        hosts.push_back(host);
        waiting_.emplace_back();
      }
      p.lookup = int(it->second);
      p.stage = Stage::Lookup;
      waiting_[it->second].push_back(i);
    }

    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      std::string why = fmt::format("epoll: {}", errnoText(errno));
      // Literals stay in ready_, but remaining_ drops to 0 here, so run() skips the loop and never
      // dials them.
      for (size_t i = 0; i < probes_.size(); ++i) {
        if (probes_[i].stage != Stage::Done) finish(i, Fail(fmt::format("dial tcp: {}", why)));
      }
      return;
    }
    if (hosts.empty()) return;

    lookups_ = resolver_.start(std::move(hosts), deadline_);
    int wake = lookups_->notifyFD();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (wake < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake, &ev) != 0) {
      std::string why = errnoText(errno);
      for (size_t i = 0; i < probes_.size(); ++i) {
        if (probes_[i].stage == Stage::Lookup) {
          finish(i, Fail(fmt::format("dial tcp: lookup {}: {}", lookups_->host(size_t(probes_[i].lookup)), why)));
        }
      }
      // Only after the messages above, which take the names from it since hosts was moved away. No
      // probe is left in Lookup, so nothing uses the pointer later.
      lookups_.reset();
    }
  }

  // Opens the socket and starts the connect; tries the next address of the
  // target when one fails at once. False when no descriptor was free.
  bool dial(size_t i) {
    Probe& p = probes_[i];
    while (p.next < p.addrs.size()) {
      const Address& a = p.addrs[p.next];
      int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        int e = errno;
        // Out of descriptors or memory: p.next stays put so that the same address can be retried
        // later. Other errors, such as an unsupported address family, concern this address alone
        // and move on to the next.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return false;
        p.lastError = fmt::format("dial tcp {}: socket: {}", a.text(), errnoText(e));
        ++p.next;
        continue;
      }
      // Set once per target, so time lost on a refused first address counts toward the delay
      // measured on the second.
      if (!p.dialStart) p.dialStart = Clock::now();
      if (::connect(fd, a.data(), a.len) == 0) {
        ::close(fd);
        finish(i, wholeMillis(Clock::now() - *p.dialStart + p.lookupTook));
        return true;
      }
      int e = errno;
      if (e == EINPROGRESS) {
        epoll_event ev{};
        // Writability signals the end of a non-blocking connect; epoll reports errors and hang-ups
        // unasked, so failed connects arrive as well.
        ev.events = EPOLLOUT;
        ev.data.u64 = i;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0) {
          p.fd = fd;
          p.stage = Stage::Dialing;
          ++inflight_;
          return true;
        }
        e = errno;
      }
      ::close(fd);
      p.lastError = fmt::format("dial tcp {}: connect: {}", a.text(), errnoText(e));
      ++p.next;
    }
    finish(i, Fail(p.lastError.empty() ? fmt::format("dial tcp {}: no address", targetText(i)) : p.lastError));
    return true;
  }

  void startReady() {
    while (!ready_.empty() && inflight_ < budget_) {
      size_t i = ready_.front();
      if (dial(i)) {
        ready_.pop_front();
        continue;
      }
      if (inflight_ == 0) {
        // Nothing of ours will free a descriptor: report instead of waiting.
        ready_.pop_front();
        finish(i, Fail(fmt::format("dial tcp {}: socket: {}", probes_[i].addrs[probes_[i].next].text(),
                                   errnoText(EMFILE))));
        continue;
      }
      // If sockets run out with 300 in flight, the budget becomes 300 for the rest of the batch,
      // and dialing resumes once connected() brings the count to 299. It cannot become 0, as that
      // case is handled above.
      budget_ = inflight_;  // the rest wait until a probe closes its socket
      break;
    }
  }

  void takeLookups() {
    for (size_t j : lookups_->takeFinished()) {
      const LookupResult& l = lookups_->result(j);
      for (size_t i : waiting_[j]) {
        Probe& p = probes_[i];
        if (!l.error.empty() || l.addrs.empty()) {
          finish(i, Fail(fmt::format("dial tcp: lookup {}: {}", lookups_->host(j),
                                     l.error.empty() ? "no suitable address found" : l.error)));
          continue;
        }
        // A copy for each probe, since several targets may share one lookup but need different
        // ports.
        p.addrs = l.addrs;
        for (Address& a : p.addrs) a.setPort(p.port);
        p.lookupTook = l.took;
        p.stage = Stage::Ready;
        ready_.push_back(i);
      }
    }
  }

  void connected(size_t i) {
    Probe& p = probes_[i];
    int err = 0;
    socklen_t len = sizeof err;
    // The event alone does not tell success from failure; SO_ERROR holds the outcome of the
    // connect.
    if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    ::close(p.fd);  // also leaves the epoll set
    auto closed = Clock::now();
    p.fd = -1;
    --inflight_;
    if (err == 0) {
      finish(i, wholeMillis(closed - *p.dialStart + p.lookupTook));
      return;
    }
    p.lastError = fmt::format("dial tcp {}: connect: {}", p.addrs[p.next].text(), errnoText(err));
    ++p.next;
    if (p.next < p.addrs.size()) {
      p.stage = Stage::Ready;
      // At the front, so a target already under way tries its next address before new targets are
      // started.
      ready_.push_front(i);
    } else {
      finish(i, Fail(p.lastError));
    }
  }

  void loop() {
    budget_ = socketBudget();
    std::vector<epoll_event> events(std::min<size_t>(targets_.size() + 1, 512));
    while (remaining_ > 0) {
      startReady();
      // startReady() can finish the last probes itself; waiting then would sleep until the
      // deadline with nothing to wake it.
      if (remaining_ == 0) break;
      auto now = Clock::now();
      if (now >= deadline_) break;
      // Rounded up: with 0.4 ms left, a timeout of 0 would make the loop spin until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      int k = ::epoll_wait(epoll_, events.data(), int(events.size()), int(std::min<int64_t>(left, 1 << 30)));
      if (k < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Nothing is dialed while these events are handled, so a descriptor number closed here
      // cannot be reused by a new probe before the next wait.
      for (int e = 0; e < k; ++e) {
        uint64_t tag = events[size_t(e)].data.u64;
        if (tag == kWakeTag) {
          takeLookups();
        } else {
          connected(size_t(tag));
        }
      }
    }
  }

  // Whatever has not finished by the deadline timed out.
  void giveUp() {
    for (size_t i = 0; i < probes_.size(); ++i) {
      Probe& p = probes_[i];
      switch (p.stage) {
        case Stage::Done:
          break;
        case Stage::Lookup:
          finish(i, Fail(fmt::format("dial tcp: lookup {}: i/o timeout", lookups_->host(size_t(p.lookup)))));
          break;
        case Stage::Ready:
        case Stage::Dialing:
          if (p.fd >= 0) {
            ::close(p.fd);
            p.fd = -1;
          }
          // The address fallback covers a probe without any address; otherwise the message names
          // the one being dialed or next in turn.
          finish(i, Fail(fmt::format("dial tcp {}: i/o timeout",
                                     p.next < p.addrs.size() ? p.addrs[p.next].text() : targetText(i))));
          break;
      }
    }
  }

  // Not owned: the caller's targets must outlive the batch.
  std::span<const ProbeTarget> targets_;
  Resolver& resolver_;
  const Clock::time_point deadline_;
  std::vector<Probe> probes_;
  // By target index; empty until finish() stores a result.
  std::vector<std::optional<Result<int64_t>>> out_;
  std::vector<std::vector<size_t>> waiting_;  // lookup index -> probes waiting for it
  std::deque<size_t> ready_;                  // probes with an address to dial
  std::shared_ptr<Lookups> lookups_;
  int epoll_ = -1;
  size_t remaining_ = 0;
  size_t inflight_ = 0;
  size_t budget_ = 0;
};

}  // namespace

// Checked at every call (two system calls), not once: something may have
// lowered the limit since.
void raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rlimit want = rl;
  want.rlim_cur = rl.rlim_max;
  // A refused raise leaves the old limit in place, so a more modest value is tried, but only where
  // it would be an increase.
  if (::setrlimit(RLIMIT_NOFILE, &want) != 0 && rl.rlim_cur < 65536) {
    want.rlim_cur = 65536;  // a hard limit of "unlimited" is above what the kernel grants
    (void)::setrlimit(RLIMIT_NOFILE, &want);
  }
}

std::vector<Result<int64_t>> probeTCP(std::span<const ProbeTarget> targets, std::chrono::milliseconds timeout,
                                      Resolver& resolver) {
  // Comes first because the batch derives its socket budget from the limit in force when its loop
  // starts.
  raiseFileLimit();
  Batch batch(targets, timeout, resolver);
  return batch.run();
}

Result<int64_t> tcpDelay(std::string_view host, int port, std::chrono::milliseconds timeout) {
  const ProbeTarget one{std::string(host), port};
  auto r = probeTCP(std::span(&one, 1), timeout);
  // One target yields exactly one result, so front() is valid even after a failure or timeout.
  return std::move(r.front());
}

}  // namespace vostrel::net
