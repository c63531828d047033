#include "core/engine/proc.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/engine/limits.h"

namespace vostrel::engine {

namespace {

using Steady = std::chrono::steady_clock;

// epoll data: the Proc's address, with the low bit telling its pidfd from its
// pipe (a Proc is at least pointer-aligned). Zero is the wake-up eventfd.
constexpr uintptr_t kPidfdBit = 1;

uint64_t tagOf(Proc* p, bool pidfd) { return reinterpret_cast<uintptr_t>(p) | (pidfd ? kPidfdBit : 0); }

// How long the quick sweep runs after a pipe reached its end without a pidfd:
// the child closes its output a moment before it can be reaped.
constexpr std::chrono::milliseconds kQuickSweep{100};

constexpr int kMaxEvents = 32;

}  // namespace

// ---- Proc --------------------------------------------------------------------------------

Result<std::unique_ptr<Proc>> Proc::start(process::Options opts, Hooks hooks, Reactor* reactor) {
  opts.output = process::Output::Pipe;
  if (!opts.argv.empty()) addCoreLimits(opts.argv.front(), opts.env);
  auto child = process::spawn(opts);
  if (!child) return std::unexpected(child.error());
  // Before its first allocation of note: the core is what the kernel ends
  // under memory pressure, not the service.
  raiseOOMScore(child->pid());
  std::unique_ptr<Proc> p(new Proc);
  p->pid_ = child->pid();
  p->hooks_ = std::move(hooks);
  p->reactor_ = reactor != nullptr ? reactor : &Reactor::shared();
  {
    MutexLock lk(p->mu_);  // nobody else knows p yet
    p->child_ = std::move(*child);
  }
  return p;
}

Status Proc::watch() {
  if (watched_) return {};
  if (auto st = reactor_->add(this); !st) return st;
  watched_ = true;
  return {};
}

Proc::~Proc() {
  kill();
  if (!watched_) return;  // child_'s destructor reaps it
  MutexLock lk(mu_);
  while (!finished_) lk.wait(cv_);
}

void Proc::kill() {
  MutexLock lk(mu_);
  if (!exited_) child_.kill();
}

bool Proc::waitExit(std::chrono::milliseconds timeout) const {
  const auto until = Steady::now() + timeout;
  MutexLock lk(mu_);
  while (!exited_) {
    if (lk.waitUntil(cv_, until) == std::cv_status::timeout) return exited_;
  }
  return true;
}

bool Proc::exited() const {
  MutexLock lk(mu_);
  return exited_;
}

std::optional<process::ExitStatus> Proc::exitStatus() const {
  MutexLock lk(mu_);
  if (!exited_) return std::nullopt;
  return status_;
}

bool Proc::finished() const {
  MutexLock lk(mu_);
  return finished_;
}

// ---- Reactor -------------------------------------------------------------------------------

Reactor& Reactor::shared() {
  static auto* r = new Reactor(Options{});  // leaked on purpose: its thread runs until the process ends
  return *r;
}

Reactor::Reactor(Options opts) : opts_(opts) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ >= 0 && wakefd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) {
      ::close(wakefd_);
      wakefd_ = -1;
    }
  }
}

Reactor::~Reactor() {
  std::thread t;
  {
    MutexLock lk(mu_);
    stopping_ = true;
    t = std::move(thread_);
  }
  if (wakefd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakefd_, &one, sizeof one);
  }
  if (t.joinable()) t.join();
  if (wakefd_ >= 0) ::close(wakefd_);
  if (epfd_ >= 0) ::close(epfd_);
}

Status Reactor::add(Proc* p) {
  MutexLock lk(mu_);
  if (epfd_ < 0 || wakefd_ < 0) return Fail("start output reader: no epoll instance");
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      return Fail(fmt::format("start output reader: {}", e.what()));
    }
  }
  incoming_.push_back(p);
  ++count_;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakefd_, &one, sizeof one);
  return {};
}

void Reactor::loop() {
  threadId_ = std::this_thread::get_id();
  // Signals go to the other threads.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  buf_.resize(kReadBuffer);

  epoll_event evs[kMaxEvents];
  for (;;) {
    int n = ::epoll_wait(epfd_, evs, kMaxEvents, timeoutMillis());
    if (n < 0) n = 0;  // EINTR; anything else cannot happen with a valid set

    {
      MutexLock lk(mu_);
      for (Proc* p : incoming_) {
        MutexLock plk(p->mu_);
        p->out_ = p->child_.outputFd();
        ::fcntl(p->out_, F_SETFL, ::fcntl(p->out_, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tagOf(p, false);
        if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, p->out_, &ev) != 0) {
          // Unreadable: close it, so that the child is not left blocked on a full pipe.
          p->child_.closeOutput();
          p->out_ = -1;
        }
        int pidfd = opts_.pidfd ? p->child_.exitFd() : -1;
        if (pidfd >= 0) {
          ev.events = EPOLLIN;
          ev.data.u64 = tagOf(p, true);
          if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, pidfd, &ev) != 0) pidfd = -1;
        }
        p->pidfd_ = pidfd;
        all_.push_back(p);
      }
      incoming_.clear();
      if (stopping_ && all_.empty()) return;
    }

    for (int i = 0; i < n; ++i) {
      uint64_t tag = evs[i].data.u64;
      if (tag == 0) {
        uint64_t v;
        while (::read(wakefd_, &v, sizeof v) > 0) {
        }
        continue;
      }
      Proc* p = reinterpret_cast<Proc*>(static_cast<uintptr_t>(tag) & ~kPidfdBit);
      if ((tag & kPidfdBit) != 0) {
        p->gone_ = true;
      } else if (p->out_ >= 0) {
        readOnce(p);
      }
    }
    sweep();

    for (auto it = all_.begin(); it != all_.end();) {
      Proc* p = *it;
      if (p->gone_ && !p->reaped_) drainAndReap(p);
      // Once reported, the owner may destroy p at any moment: not touched again.
      if (p->reaped_ && report(p)) {
        it = all_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Reactor::readOnce(Proc* p) {
  ssize_t k = ::read(p->out_, buf_.data(), buf_.size());
  if (k > 0) {
    p->splitter_.feed(std::string_view(buf_.data(), static_cast<size_t>(k)), [p](std::string_view line) {
      if (p->hooks_.onLine) p->hooks_.onLine(line);
    });
    return;
  }
  if (k < 0 && (errno == EINTR || errno == EAGAIN)) return;
  endOutput(p);  // end of output: every writer has gone
}

void Reactor::endOutput(Proc* p) {
  p->splitter_.finish([p](std::string_view line) {
    if (p->hooks_.onLine) p->hooks_.onLine(line);
  });
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, p->out_, nullptr);
  {
    MutexLock lk(p->mu_);
    p->child_.closeOutput();
  }
  p->out_ = -1;
  if (p->pidfd_ < 0 && !p->gone_) quickSweepUntil_ = Steady::now() + kQuickSweep;
}

void Reactor::drainAndReap(Proc* p) {
  if (p->out_ >= 0) {
    size_t drained = 0;
    while (drained < kDrainLimit) {
      ssize_t k = ::read(p->out_, buf_.data(), buf_.size());
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      drained += static_cast<size_t>(k);
      p->splitter_.feed(std::string_view(buf_.data(), static_cast<size_t>(k)), [p](std::string_view line) {
        if (p->hooks_.onLine) p->hooks_.onLine(line);
      });
    }
    endOutput(p);
  }
  if (p->pidfd_ >= 0) {
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, p->pidfd_, nullptr);  // closed by the reaping below
    p->pidfd_ = -1;
  }
  {
    MutexLock lk(p->mu_);
    p->status_ = p->child_.wait();  // it has ended: does not block
    p->exited_ = true;
    p->cv_.notify_all();
  }
  p->reaped_ = true;
}

bool Reactor::report(Proc* p) {
  if (Mutex* owner = p->hooks_.exitLock) {
    if (!owner->tryLock()) return false;  // retried shortly; the others are served meanwhile
    if (p->hooks_.onExit) p->hooks_.onExit(*p);
    owner->unlock();
  } else if (p->hooks_.onExit) {
    p->hooks_.onExit(*p);
  }
  --count_;
  MutexLock lk(p->mu_);
  p->finished_ = true;
  p->cv_.notify_all();
  return true;
}

void Reactor::sweep() {
  for (Proc* p : all_) {
    if (p->pidfd_ >= 0 || p->gone_) continue;
    // Looks without reaping: the reaping happens under the Proc's lock, so
    // that a concurrent kill never reaches a reused pid.
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(p->pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((r == 0 && info.si_pid == p->pid_) || (r < 0 && errno == ECHILD)) p->gone_ = true;
  }
}

int Reactor::timeoutMillis() const {
  bool swept = false;
  for (const Proc* p : all_) {
    if (p->reaped_) return static_cast<int>(kRetryInterval.count());  // an exit waits for its owner's lock
    if (p->pidfd_ < 0 && !p->gone_) swept = true;
  }
  if (!swept) return -1;
  if (Steady::now() < quickSweepUntil_) return static_cast<int>(kRetryInterval.count());
  return static_cast<int>(kSweepInterval.count());
}

}  // namespace vostrel::engine
