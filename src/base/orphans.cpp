/*
 * Kills processes picked by their environment in /proc, and forks a guard process that runs a
 * callback once its parent is gone. The guard learns of that end from a pipe on which nothing is
 * ever sent: end of file is the whole message.
 */
#include "base/orphans.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace vostrel::orphans {

namespace {

// The environment of `pid` as "NAME=value\0..." (empty when unreadable),
// capped so that a huge environment costs no more than 1 MiB.
std::string environOf(const char* pid) {
  std::string path = std::string("/proc/") + pid + "/environ";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  while (out.size() < (1u << 20)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Splits at the NUL bytes: "A=1\0B=2\0" is tested as "A=1", then "B=2". A last entry without its
// NUL is tested too.
bool holds(const std::string& env, const std::function<bool(std::string_view)>& match) {
  std::string_view rest(env);
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    if (match(entry)) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

int endMatching(const std::function<bool(std::string_view)>& match) {
  const pid_t self = ::getpid();
  int killed = 0;
  // The bound ends the search even if matching processes keep appearing.
  for (int pass = 0; pass < 10; ++pass) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return killed;
    int found = 0;
    while (dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      // Only names that are entirely a positive number are processes. The caller is skipped
      // because its own environment may match.
      if (end == e->d_name || *end != '\0' || pid <= 0 || pid > INT_MAX || pid == self) continue;
      if (!holds(environOf(e->d_name), match)) continue;
      if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++found;
    }
    ::closedir(proc);
    killed += found;
    if (found == 0) break;
  }
  return killed;
}

Status startGuard(std::function<void()> atEnd) {
  int fds[2];
  // Close-on-exec matters here: a program started later would otherwise hold the write end and
  // delay the guard's end of file until it exited too.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", "", errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(ErrnoError("fork", "", err));
  }
  if (pid > 0) {
    // The write end stays open, unused, until this process is gone.
    ::close(fds[0]);
    return {};
  }
  // The guard. Nothing of the service but the pipe and standard streams.
  ::close(fds[1]);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, "vostrel-guard");
#ifdef SYS_close_range
  // Closes everything around the pipe: with the read end at 5, first 3 and 4, then 6 upwards. At 3
  // there is nothing below to close.
  if (fds[0] > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(fds[0] - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(fds[0] + 1), ~0u, 0u);
#endif
  char c;
  for (;;) {
    ssize_t n = ::read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  // Runs in the forked copy, with the memory as it was at the fork. Leaving by _exit skips exit
  // handlers and buffered output inherited from the service.
  atEnd();
  ::_exit(0);
}

}  // namespace vostrel::orphans
