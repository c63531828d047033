#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/sync.h"

extern char** environ;

namespace vostrel::process {

namespace {

using Steady = std::chrono::steady_clock;

// Everything the child needs, built before the fork so that the child runs
// only async-signal-safe code.
struct Prepared {
  std::string path;
  std::vector<std::string> argvStore;
  std::vector<std::string> envStore;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string dir;
  Output output = Output::Pipe;
  int maxFd = 1024;  // used only when close_range is missing
};

// What the child reports through the error pipe when it cannot exec.
enum Stage : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3 };
struct ChildFailure {
  int stage;
  int err;
};

struct Forked {
  pid_t pid = -1;
  int errRead = -1;
  int outRead = -1;
  int err = 0;  // errno of a failed pipe/fork
};

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// ---- the child side: async-signal-safe calls only ----------------------------

[[noreturn]] void childFail(int errFd, int stage, int err) {
  ChildFailure f{stage, err};
  ssize_t n;
  do {
    n = ::write(errFd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Moves `fd` to a number >= 3 (keeping it close-on-exec) so that setting up
// descriptors 0 to 2 cannot clobber it.
int lift(int fd, int errFd) {
  if (fd >= 3) return fd;
  int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (n < 0) childFail(errFd, kStageSetup, errno);
  return n;
}

void closeFrom(int lo, int hi, int maxFd) {
  if (lo > hi) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(lo), static_cast<unsigned>(hi), 0u) == 0) return;
#endif
  int top = std::min(hi, maxFd - 1);
  for (int fd = lo; fd <= top; ++fd) ::close(fd);
}

[[noreturn]] void childMain(const Prepared& p, pid_t parent, int errW, int outW) {
  // Errors before the error pipe is lifted can only be reported by status 127.
  if (errW < 3) {
    int n = ::fcntl(errW, F_DUPFD_CLOEXEC, 3);
    if (n < 0) ::_exit(127);
    errW = n;
  }
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(errW, kStageSetup, errno);
  // The service may have died between fork and prctl; then nobody would kill us.
  if (::getppid() != parent) ::_exit(127);

  // Default dispositions, then an empty mask (the spawner thread blocks all).
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (outW >= 0) outW = lift(outW, errW);
  int devNull = ::open("/dev/null", O_RDWR);
  if (devNull < 0) childFail(errW, kStageSetup, errno);
  devNull = lift(devNull, errW);
  int outTarget = outW >= 0 ? outW : devNull;
  int errTarget = outTarget;
  if (p.output == Output::StdoutPipe) {
    // The service's standard error is inherited as it is. A descriptor 2 that
    // is close-on-exec is not a standard error but something that took the
    // free number (a socket, say): never hand that on.
    int fl = ::fcntl(2, F_GETFD);
    errTarget = (fl < 0 || (fl & FD_CLOEXEC) != 0) ? devNull : 2;
  }
  if (::dup2(devNull, 0) < 0 || ::dup2(outTarget, 1) < 0 || (errTarget != 2 && ::dup2(errTarget, 2) < 0)) {
    childFail(errW, kStageSetup, errno);
  }
  if (!p.dir.empty() && ::chdir(p.dir.c_str()) != 0) childFail(errW, kStageChdir, errno);

  // Nothing but 0-2 and the error pipe (close-on-exec) survives.
  closeFrom(3, errW - 1, p.maxFd);
  closeFrom(errW + 1, INT32_MAX, p.maxFd);

  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  childFail(errW, kStageExec, errno);
}

// ---- the spawner thread --------------------------------------------------------

Forked forkChild(const Prepared& p) {
  Forked f;
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    f.err = errno;
    return f;
  }
  int outPipe[2] = {-1, -1};
  if (p.output != Output::Null && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    f.err = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return f;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) childMain(p, parent, errPipe[1], outPipe[1]);
  int forkErr = errno;
  ::close(errPipe[1]);
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  if (pid < 0) {
    ::close(errPipe[0]);
    if (outPipe[0] >= 0) ::close(outPipe[0]);
    f.err = forkErr;
    return f;
  }
  // Also set the group from this side, so that a kill right after spawn()
  // reaches the group even if the child has not run yet. Fails harmlessly
  // once the child has exec'd (it has then set the group itself).
  ::setpgid(pid, pid);
  f.pid = pid;
  f.errRead = errPipe[0];
  f.outRead = outPipe[0];
  return f;
}

// One long-lived thread does every fork (see the header for why). Its state is
// never destroyed, so that it stays valid while the process exits.
class Spawner {
 public:
  Spawner() : owner_(::getpid()) {}

  pid_t owner() const { return owner_; }

  Status start() {
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error& e) {
      return Fail(fmt::format("start spawner thread: {}", e.what()));
    }
    return {};
  }

  Forked run(const Prepared& p) {
    Job job{&p, {}};
    auto fut = job.done.get_future();
    {
      MutexLock lk(mu_);
      jobs_.push_back(&job);
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  struct Job {
    const Prepared* prep;
    std::promise<Forked> done;
  };

  void loop() {
    // Signals go to the other threads; a child starts with all of them held
    // until its dispositions are reset.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      Job* job;
      {
        MutexLock lk(mu_);
        while (jobs_.empty()) lk.wait(cv_);
        job = jobs_.front();
        jobs_.pop_front();
      }
      job->done.set_value(forkChild(*job->prep));
    }
  }

  const pid_t owner_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_ GUARDED_BY(mu_);
};

Result<Spawner*> spawner() {
  static auto* mu = new Mutex;
  static Spawner* current = nullptr;  // leaked on purpose; read and set under *mu
  MutexLock lk(*mu);
  // A forked copy of the service has no spawner thread: start a new one there.
  if (current == nullptr || current->owner() != ::getpid()) {
    auto* s = new Spawner;
    auto st = s->start();
    if (!st) {
      delete s;
      return std::unexpected(st.error());
    }
    current = s;
  }
  return current;
}

struct ChildMark {
  Mutex mu;
  std::string entry GUARDED_BY(mu);
};

ChildMark& childMark() {
  static auto* m = new ChildMark;  // leaked on purpose: spawns may run while the process exits
  return *m;
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string envName(std::string_view entry) {
  auto eq = entry.find('=');
  return std::string(eq == std::string_view::npos ? entry : entry.substr(0, eq));
}

ExitStatus decodeStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
#else
  (void)pid;
#endif
  return -1;
}

// An eventfd that becomes readable when `stop` is requested; fd -1 when the
// token can never be requested.
class StopFd {
 public:
  explicit StopFd(std::stop_token stop) {
    if (!stop.stop_possible()) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) return;
    cb_.emplace(stop, Signal{fd_});
  }
  ~StopFd() {
    cb_.reset();  // waits for a running callback before the fd goes
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  struct Signal {
    int fd;
    void operator()() const noexcept {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  };
  int fd_ = -1;
  std::optional<std::stop_callback<Signal>> cb_;
};

int pollMillis(Steady::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

}  // namespace

// ---- lookPath and spawn ----------------------------------------------------------

std::optional<std::string> lookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      if (isExecutable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Result<Child> spawn(const Options& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Fail("exec: no program given");
  // A path is not searched: exec itself says why it cannot run the file.
  auto path = opts.argv[0].find('/') != std::string::npos ? std::optional(opts.argv[0]) : lookPath(opts.argv[0]);
  if (!path) return Failf("exec {}: executable file not found in PATH", opts.argv[0]);

  Prepared p;
  p.path = *path;
  p.argvStore = opts.argv;
  std::vector<std::string> adds = opts.env;
  {
    ChildMark& m = childMark();
    MutexLock lk(m.mu);
    if (!m.entry.empty()) adds.push_back(m.entry);
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name = envName(entry);
    bool replaced =
        std::any_of(adds.begin(), adds.end(), [&](const std::string& add) { return envName(add) == name; });
    if (!replaced) p.envStore.emplace_back(entry);
  }
  for (auto& add : adds) p.envStore.push_back(std::move(add));
  for (auto& a : p.argvStore) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.envStore) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.dir = opts.dir;
  p.output = opts.output;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    p.maxFd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  }

  auto sp = spawner();
  if (!sp) return std::unexpected(sp.error());
  Forked f = (*sp)->run(p);
  if (f.pid < 0) return std::unexpected(ErrnoError("fork/exec", p.path, f.err));

  Child c;
  c.pid_ = f.pid;
  c.out_ = f.outRead;

  // The error pipe closes on a successful exec; otherwise it carries the cause.
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(f.errRead, &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(f.errRead);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    c.wait();
    switch (failure.stage) {
      case kStageChdir:
        return std::unexpected(ErrnoError("chdir", p.dir, failure.err));
      case kStageExec:
        return std::unexpected(ErrnoError("exec", p.path, failure.err));
      default:
        return std::unexpected(ErrnoError("start", p.path, failure.err));
    }
  }
  c.pidfd_ = pidfdOpen(c.pid_);
  return c;
}

void markChildren(std::string entry) {
  ChildMark& m = childMark();
  MutexLock lk(m.mu);
  m.entry = std::move(entry);
}

// ---- Child -------------------------------------------------------------------------

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), pidfd_(o.pidfd_), out_(o.out_), reaped_(o.reaped_), status_(o.status_) {
  o.pid_ = -1;
  o.pidfd_ = -1;
  o.out_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    reset();
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    out_ = o.out_;
    reaped_ = o.reaped_;
    status_ = o.status_;
    o.pid_ = -1;
    o.pidfd_ = -1;
    o.out_ = -1;
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
  if (pid_ > 0 && !reaped_) {
    kill();
    wait();
  }
  closeFd(pidfd_);
  closeFd(out_);
  pid_ = -1;
  reaped_ = false;
}

void Child::closeOutput() { closeFd(out_); }

void Child::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case the group could not be set up
}

ExitStatus Child::wait() {
  if (pid_ <= 0 || reaped_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r == pid_) status_ = decodeStatus(st);
  closeFd(pidfd_);
  return status_;
}

std::optional<ExitStatus> Child::tryWait() {
  if (pid_ <= 0 || reaped_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  reaped_ = true;
  if (r == pid_) status_ = decodeStatus(st);
  closeFd(pidfd_);
  return status_;
}

std::optional<ExitStatus> Child::waitFor(std::chrono::milliseconds timeout, std::stop_token stop) {
  auto deadline = Steady::now() + timeout;
  StopFd stopFd(stop);
  for (;;) {
    if (auto st = tryWait()) return st;
    auto left = deadline - Steady::now();
    if (left <= Steady::duration::zero() || stop.stop_requested()) return std::nullopt;
    pollfd fds[2];
    nfds_t n = 0;
    if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    if (stopFd.fd() >= 0) fds[n++] = {stopFd.fd(), POLLIN, 0};
    // Without a pidfd (old kernels) the exit is noticed by polling waitpid.
    auto slice = pidfd_ >= 0 ? left : std::min<Steady::duration>(left, std::chrono::milliseconds(20));
    ::poll(fds, n, pollMillis(slice));
  }
}

// ---- runWithTimeout ------------------------------------------------------------------

Result<RunResult> runWithTimeout(const Options& opts, std::chrono::milliseconds timeout,
                                 std::stop_token stop) {
  auto child = spawn(opts);
  if (!child) return std::unexpected(child.error());
  RunResult rr;
  StopFd stopFd(stop);
  auto deadline = Steady::now() + timeout;
  char buf[16384];

  auto readOnce = [&](int fd) -> bool {  // false at end of file or error
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    size_t room = kMaxCapture - std::min(kMaxCapture, rr.output.size());
    rr.output.append(buf, std::min(room, static_cast<size_t>(n)));
    return true;
  };

  for (;;) {
    if (auto st = child->tryWait()) {
      rr.status = *st;
      break;
    }
    auto left = deadline - Steady::now();
    if (left <= Steady::duration::zero() || stop.stop_requested()) {
      child->kill();
      rr.status = child->wait();
      rr.killed = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int outIdx = -1;
    if (child->exitFd() >= 0) fds[n++] = {child->exitFd(), POLLIN, 0};
    if (child->outputFd() >= 0) {
      outIdx = static_cast<int>(n);
      fds[n++] = {child->outputFd(), POLLIN, 0};
    }
    if (stopFd.fd() >= 0) fds[n++] = {stopFd.fd(), POLLIN, 0};
    auto slice =
        child->exitFd() >= 0 ? left : std::min<Steady::duration>(left, std::chrono::milliseconds(20));
    int r = ::poll(fds, n, pollMillis(slice));
    if (r > 0 && outIdx >= 0 && (fds[outIdx].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (!readOnce(child->outputFd())) child->closeOutput();
    }
  }

  // What the child wrote just before it ended is still in the pipe. Whatever a
  // stray descendant keeps writing later is not waited for.
  if (int fd = child->outputFd(); fd >= 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (;;) {
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      size_t room = kMaxCapture - std::min(kMaxCapture, rr.output.size());
      rr.output.append(buf, std::min(room, static_cast<size_t>(k)));
    }
  }
  return rr;
}

Result<RunResult> runWithTimeout(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                 std::stop_token stop) {
  Options o;
  o.argv = argv;
  o.output = Output::Null;
  return runWithTimeout(o, timeout, stop);
}

}  // namespace vostrel::process
