#include "core/engine/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/engine/output.h"

namespace vostrel::engine {

namespace {

// After the child has gone, what it wrote is still in the pipe; a descendant
// that escaped the kill may keep writing, so the drain is bounded.
constexpr size_t kDrainLimit = 1 << 20;

}  // namespace

Result<std::unique_ptr<Proc>> Proc::start(process::Options opts, LineFn onLine, ExitFn onExit) {
  opts.output = process::Output::Pipe;
  auto child = process::spawn(opts);
  if (!child) return std::unexpected(child.error());
  std::unique_ptr<Proc> p(new Proc);
  p->pid_ = child->pid();
  p->onLine_ = std::move(onLine);
  p->onExit_ = std::move(onExit);
  p->child_ = std::move(*child);
  return p;
}

Status Proc::watch() {
  try {
    reader_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return Fail(fmt::format("start output reader: {}", e.what()));
  }
  return {};
}

Proc::~Proc() {
  kill();
  if (!reader_.joinable()) return;  // never watched: child_'s destructor reaps it
  if (reader_.get_id() == std::this_thread::get_id()) {
    reader_.detach();
  } else {
    reader_.join();
  }
}

void Proc::kill() {
  std::lock_guard lk(mu_);
  if (!exited_) child_.kill();
}

bool Proc::waitExit(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return exitCv_.wait_for(lk, timeout, [this] { return exited_; });
}

bool Proc::exited() const {
  std::lock_guard lk(mu_);
  return exited_;
}

std::optional<process::ExitStatus> Proc::exitStatus() const {
  std::lock_guard lk(mu_);
  if (!exited_) return std::nullopt;
  return status_;
}

bool Proc::finished() const {
  std::lock_guard lk(mu_);
  return finished_;
}

// The reader task. Only this thread reads the pipe and reaps the child, so
// the descriptors it uses cannot change under it.
void Proc::run() {
  const int out = child_.outputFd();
  const int exitFd = child_.exitFd();  // -1 on kernels without pidfd
  LineSplitter splitter;
  const LineSplitter::Emit emit = [this](std::string_view line) { onLine_(line); };
  std::vector<char> buf(kReadBuffer);

  bool childGone = false;
  for (;;) {
    pollfd fds[2] = {{out, POLLIN, 0}, {exitFd, POLLIN, 0}};
    nfds_t n = exitFd >= 0 ? 2 : 1;
    int r = ::poll(fds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 2 && (fds[1].revents & POLLIN) != 0) {
      childGone = true;
      break;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t k = ::read(out, buf.data(), buf.size());
      if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (k <= 0) break;  // end of output: every writer has gone
      splitter.feed(std::string_view(buf.data(), static_cast<size_t>(k)), emit);
    }
  }
  if (childGone) {
    ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
    size_t drained = 0;
    while (drained < kDrainLimit) {
      ssize_t k = ::read(out, buf.data(), buf.size());
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      drained += static_cast<size_t>(k);
      splitter.feed(std::string_view(buf.data(), static_cast<size_t>(k)), emit);
    }
  }
  splitter.finish(emit);
  child_.closeOutput();

  // Wait for the end without reaping, so that a concurrent kill() (under mu_)
  // can never hit a pid that was reaped and reused meanwhile.
  if (exitFd >= 0) {
    pollfd pf{exitFd, POLLIN, 0};
    while (::poll(&pf, 1, -1) < 0 && errno == EINTR) {
    }
  } else {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  {
    std::lock_guard lk(mu_);
    status_ = child_.wait();
    exited_ = true;
  }
  exitCv_.notify_all();
  if (onExit_) onExit_(*this);
  std::lock_guard lk(mu_);
  finished_ = true;
}

}  // namespace vostrel::engine
