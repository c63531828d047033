#include "api/delay.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

namespace vostrel::api {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors left for the rest of the process (the HTTP server's
// connections, log files, child pipes) while a run holds its sockets.
constexpr long kReservedFDs = 128;
constexpr size_t kMaxResolvers = 8;
constexpr auto kResolverIdle = std::chrono::seconds(30);

// One resolved address; sockaddr_in6 is large enough for both families.
struct Addr {
  sockaddr_in6 sa{};
  socklen_t len = 0;
  int family() const { return sa.sin6_family; }
};

std::string lowerFirst(std::string s) {
  // "Connection refused" -> "connection refused", but "I/O error" stays.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

std::string errnoText(int e) { return lowerFirst(std::error_code(e, std::generic_category()).message()); }

std::string gaiText(int rc, int err) {
  if (rc == EAI_NONAME) return "no such host";
#ifdef EAI_NODATA
  if (rc == EAI_NODATA) return "no such host";
#endif
  if (rc == EAI_SYSTEM) return errnoText(err);
  return lowerFirst(::gai_strerror(rc));
}

std::string addrText(const Addr& a, int port) {
  char host[NI_MAXHOST] = {0};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a.sa), a.len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) !=
      0) {
    return joinHostPort("?", port);
  }
  return joinHostPort(host, port);
}

// Copies the TCP addresses of a getaddrinfo answer, in its order, with `port`.
std::vector<Addr> collect(const addrinfo* list, int port) {
  std::vector<Addr> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_in6)) continue;
    Addr a;
    std::memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    if (ai->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&a.sa)->sin_port = htons(uint16_t(port));
    } else {
      a.sa.sin6_port = htons(uint16_t(port));
    }
    out.push_back(a);
  }
  return out;
}

// A host name looked up for one run. `host` is fixed before the lookup is
// handed to a resolver thread; the rest is written by that thread under
// Batch::mu and read by the run after it has seen the index in `finished`.
struct Lookup {
  std::string host;
  std::vector<Addr> addrs;  // port 0; the run sets each target's port
  std::string error;        // empty on success
  Clock::duration took{};
};

// What a run shares with the resolver threads. Threads keep it alive through
// a shared_ptr, so a run may return while some lookups are still going.
struct Batch {
  std::mutex mu;
  std::vector<Lookup> lookups;   // sized before the first submit, never resized
  std::vector<size_t> finished;  // guarded by mu: lookups done since the run last looked
  int wake = -1;                 // eventfd: a lookup has finished

  ~Batch() {
    if (wake >= 0) ::close(wake);
  }
};

// A small process-wide pool for blocking getaddrinfo calls: lookups cannot be
// cancelled, so the threads are shared by all runs and their number is fixed;
// a run simply stops waiting at its deadline. Threads leave after a while idle.
class ResolverPool {
 public:
  // Never destroyed: a thread may still sit in getaddrinfo when the process ends.
  static ResolverPool& instance() {
    static ResolverPool* pool = new ResolverPool();
    return *pool;
  }

  void submit(std::shared_ptr<Batch> batch, size_t index, Clock::time_point deadline) {
    std::lock_guard lk(mu_);
    jobs_.push_back(Job{std::move(batch), index, deadline});
    if (jobs_.size() > idle_ && threads_ < kMaxResolvers) {
      try {
        std::thread([this] { work(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        // No new thread: the job waits for a running one, or times out.
      }
    }
    cv_.notify_one();
  }

  size_t threads() const {
    std::lock_guard lk(mu_);
    return threads_;
  }

 private:
  struct Job {
    std::shared_ptr<Batch> batch;
    size_t index;
    Clock::time_point deadline;
  };

  void work() {
    std::unique_lock lk(mu_);
    while (true) {
      ++idle_;
      bool got = cv_.wait_for(lk, kResolverIdle, [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      resolve(job);
      lk.lock();
    }
  }

  static void resolve(Job& job) {
    if (Clock::now() >= job.deadline) return;  // the run has stopped waiting
    Batch& b = *job.batch;
    const std::string& host = b.lookups[job.index].host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    auto t0 = Clock::now();
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    int err = errno;
    auto took = Clock::now() - t0;
    std::vector<Addr> addrs;
    std::string error;
    if (rc != 0) {
      error = gaiText(rc, err);
    } else {
      addrs = collect(res, 0);
      ::freeaddrinfo(res);
      if (addrs.empty()) error = "no suitable address found";
    }
    {
      std::lock_guard lk(b.mu);
      Lookup& l = b.lookups[job.index];
      l.addrs = std::move(addrs);
      l.error = std::move(error);
      l.took = took;
      b.finished.push_back(job.index);
    }
    uint64_t one = 1;
    (void)!::write(b.wake, &one, sizeof one);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;  // guarded by mu_
  size_t threads_ = 0;    // guarded by mu_
  size_t idle_ = 0;       // guarded by mu_
};

// Raises the soft limit on open files to the hard limit, once per process, so
// that thousands of probes can be open together.
void raiseFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0 && rl.rlim_cur < 65536) {
      want.rlim_cur = 65536;  // a hard limit of "unlimited" is above what the kernel grants
      (void)::setrlimit(RLIMIT_NOFILE, &want);
    }
  });
}

long openFDs() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 64;  // a guess that leaves room
  long n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// How many sockets a run may hold open at once.
size_t socketBudget() {
  rlimit rl{};
  long limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    limit = rl.rlim_cur == RLIM_INFINITY ? (1L << 20) : long(std::min<rlim_t>(rl.rlim_cur, 1L << 20));
  }
  return size_t(std::max(limit - openFDs() - kReservedFDs, 16L));
}

int64_t wholeMillis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

enum class Stage { Lookup, Ready, Dialing, Done };

struct Probe {
  Stage stage = Stage::Done;
  int port = 0;
  int lookup = -1;  // index into Batch::lookups for a host name
  std::vector<Addr> addrs;
  size_t next = 0;  // the address being (or next to be) dialed
  Clock::duration lookupTook{};
  std::optional<Clock::time_point> dialStart;
  int fd = -1;
  std::string lastError;
};

constexpr uint64_t kWakeTag = ~uint64_t(0);

class Run {
 public:
  Run(const std::vector<DelayTarget>& targets, std::chrono::milliseconds timeout)
      : targets_(targets), deadline_(Clock::now() + timeout), probes_(targets.size()), out_(targets.size()) {}

  std::vector<Result<int64_t>> go() {
    prepare();
    if (remaining_ > 0) loop();
    giveUp();
    std::vector<Result<int64_t>> out;
    out.reserve(out_.size());
    for (auto& r : out_) out.push_back(r ? std::move(*r) : Fail(std::string("未执行")));
    return out;
  }

  ~Run() {
    for (Probe& p : probes_) {
      if (p.fd >= 0) ::close(p.fd);
    }
    if (epoll_ >= 0) ::close(epoll_);
  }

 private:
  void finish(size_t i, Result<int64_t> r) {
    probes_[i].stage = Stage::Done;
    out_[i] = std::move(r);
    --remaining_;
  }

  // Sorts the targets into literals (ready to dial), names (to look up) and
  // unusable ones, and hands the names to the resolver pool.
  void prepare() {
    remaining_ = targets_.size();
    std::unordered_map<std::string, size_t> byHost;
    std::vector<Lookup> lookups;
    for (size_t i = 0; i < targets_.size(); ++i) {
      const DelayTarget& t = targets_[i];
      Probe& p = probes_[i];
      p.port = t.port;
      if (t.port < 1 || t.port > 65535) {
        finish(i, Fail(fmt::format("dial tcp {}: invalid port", joinHostPort(t.host, t.port))));
        continue;
      }
      // An empty host means this machine, as for any dialer.
      std::string host = t.host.empty() ? std::string("127.0.0.1") : t.host;
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICHOST;
      addrinfo* res = nullptr;
      if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
        p.addrs = collect(res, t.port);
        ::freeaddrinfo(res);
        p.stage = Stage::Ready;
        ready_.push_back(i);
        continue;
      }
      auto [it, fresh] = byHost.try_emplace(host, lookups.size());
      if (fresh) {
        lookups.push_back(Lookup{host, {}, {}, {}});
        waiting_.emplace_back();
      }
      p.lookup = int(it->second);
      p.stage = Stage::Lookup;
      waiting_[it->second].push_back(i);
    }

    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      std::string why = fmt::format("epoll: {}", errnoText(errno));
      for (size_t i = 0; i < probes_.size(); ++i) {
        if (probes_[i].stage != Stage::Done) finish(i, Fail(fmt::format("dial tcp: {}", why)));
      }
      return;
    }
    if (lookups.empty()) return;

    batch_ = std::make_shared<Batch>();
    batch_->lookups = std::move(lookups);
    batch_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (batch_->wake < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, batch_->wake, &ev) != 0) {
      std::string why = errnoText(errno);
      for (size_t i = 0; i < probes_.size(); ++i) {
        if (probes_[i].stage == Stage::Lookup) {
          finish(i, Fail(fmt::format("dial tcp: lookup {}: {}", batch_->lookups[size_t(probes_[i].lookup)].host, why)));
        }
      }
      batch_.reset();
      return;
    }
    auto& pool = ResolverPool::instance();
    for (size_t j = 0; j < batch_->lookups.size(); ++j) pool.submit(batch_, j, deadline_);
  }

  // Opens the socket and starts the connect; tries the next address of the
  // target when one fails at once. False when no descriptor was free.
  bool dial(size_t i) {
    Probe& p = probes_[i];
    while (p.next < p.addrs.size()) {
      const Addr& a = p.addrs[p.next];
      int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        int e = errno;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return false;
        p.lastError = fmt::format("dial tcp {}: socket: {}", addrText(a, p.port), errnoText(e));
        ++p.next;
        continue;
      }
      if (!p.dialStart) p.dialStart = Clock::now();
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) == 0) {
        ::close(fd);
        finish(i, wholeMillis(Clock::now() - *p.dialStart + p.lookupTook));
        return true;
      }
      int e = errno;
      if (e == EINPROGRESS) {
        epoll_event ev{};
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
      p.lastError = fmt::format("dial tcp {}: connect: {}", addrText(a, p.port), errnoText(e));
      ++p.next;
    }
    finish(i, Fail(p.lastError.empty() ? fmt::format("dial tcp {}: no address", joinHostPort(targets_[i].host, p.port))
                                       : p.lastError));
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
        finish(i, Fail(fmt::format("dial tcp {}: socket: {}", addrText(probes_[i].addrs[probes_[i].next], probes_[i].port),
                                   errnoText(EMFILE))));
        continue;
      }
      budget_ = inflight_;  // the rest wait until a probe closes its socket
      break;
    }
  }

  void takeLookups() {
    uint64_t n;
    (void)!::read(batch_->wake, &n, sizeof n);
    std::vector<size_t> done;
    {
      std::lock_guard lk(batch_->mu);
      done.swap(batch_->finished);
    }
    for (size_t j : done) {
      // Written before `finished` was filled, under the mutex taken above.
      const Lookup& l = batch_->lookups[j];
      for (size_t i : waiting_[j]) {
        Probe& p = probes_[i];
        if (!l.error.empty()) {
          finish(i, Fail(fmt::format("dial tcp: lookup {}: {}", l.host, l.error)));
          continue;
        }
        p.addrs = l.addrs;
        for (Addr& a : p.addrs) {
          if (a.family() == AF_INET) {
            reinterpret_cast<sockaddr_in*>(&a.sa)->sin_port = htons(uint16_t(p.port));
          } else {
            a.sa.sin6_port = htons(uint16_t(p.port));
          }
        }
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
    if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    ::close(p.fd);  // also leaves the epoll set
    auto closed = Clock::now();
    p.fd = -1;
    --inflight_;
    if (err == 0) {
      finish(i, wholeMillis(closed - *p.dialStart + p.lookupTook));
      return;
    }
    p.lastError = fmt::format("dial tcp {}: connect: {}", addrText(p.addrs[p.next], p.port), errnoText(err));
    ++p.next;
    if (p.next < p.addrs.size()) {
      p.stage = Stage::Ready;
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
      if (remaining_ == 0) break;
      auto now = Clock::now();
      if (now >= deadline_) break;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      int k = ::epoll_wait(epoll_, events.data(), int(events.size()), int(std::min<int64_t>(left, 1 << 30)));
      if (k < 0) {
        if (errno == EINTR) continue;
        break;
      }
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
          finish(i, Fail(fmt::format("dial tcp: lookup {}: i/o timeout", batch_->lookups[size_t(p.lookup)].host)));
          break;
        case Stage::Ready:
        case Stage::Dialing:
          if (p.fd >= 0) {
            ::close(p.fd);
            p.fd = -1;
          }
          finish(i, Fail(fmt::format("dial tcp {}: i/o timeout", p.next < p.addrs.size()
                                                                     ? addrText(p.addrs[p.next], p.port)
                                                                     : joinHostPort(targets_[i].host, p.port))));
          break;
      }
    }
  }

  const std::vector<DelayTarget>& targets_;
  const Clock::time_point deadline_;
  std::vector<Probe> probes_;
  std::vector<std::optional<Result<int64_t>>> out_;
  std::vector<std::vector<size_t>> waiting_;  // lookup index -> probes waiting for it
  std::deque<size_t> ready_;                  // probes with an address to dial
  std::shared_ptr<Batch> batch_;
  int epoll_ = -1;
  size_t remaining_ = 0;
  size_t inflight_ = 0;
  size_t budget_ = 0;
};

}  // namespace

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::vector<Result<int64_t>> probeTCP(const std::vector<DelayTarget>& targets, std::chrono::milliseconds timeout) {
  raiseFileLimit();
  Run run(targets, timeout);
  return run.go();
}

Result<int64_t> tcpDelay(std::string_view host, int port, std::chrono::milliseconds timeout) {
  auto r = probeTCP({DelayTarget{std::string(host), port}}, timeout);
  return std::move(r.front());
}

size_t resolverThreads() { return ResolverPool::instance().threads(); }

}  // namespace vostrel::api
