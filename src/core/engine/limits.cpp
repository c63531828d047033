/*
 * Bounds core memory in two ways: an environment entry prepared before a spawn, and OOM scores
 * written to /proc for a process that already exists. The limit is held as a callback behind one
 * mutex and asked on each addCoreLimits() call that needs it, so a changed setting reaches the
 * next core started, not those running. Work on /proc is best effort: a failure comes back as
 * false or nullopt.
 */
#include "core/engine/limits.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/log.h"
#include "base/sync.h"

namespace vostrel::engine {

namespace {

Mutex limitMu;
std::function<int32_t()> limitFn GUARDED_BY(limitMu);

// The number after `key` on its line of a /proc file ("MemTotal:  2032 kB").
std::optional<uint64_t> procNumber(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    std::string_view rest(line);
    rest.remove_prefix(key.size());
    size_t b = rest.find_first_of("0123456789");
    if (b == std::string_view::npos) return std::nullopt;
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(rest.data() + b, rest.data() + rest.size(), n);
    if (ec != std::errc()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

bool writeScore(const std::string& path, int score) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = std::to_string(score);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close() may overwrite errno, and lowerServiceOOMScore() still reports it after this returns.
  int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

}  // namespace

void SetCoreMemoryLimit(std::function<int32_t()> mib) {
  MutexLock lk(limitMu);
  limitFn = std::move(mib);
}

bool isGoCore(std::string_view program) {
  // Only the last path component counts, and it must match exactly: "/opt/bin/xray" is a Go core,
  // "xray.new" is not.
  if (size_t slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  return program == "xray" || program == "sing-box" || program == "hysteria";
}

void addCoreLimits(std::string_view program, std::vector<std::string>& env) {
  if (!isGoCore(program)) return;
  for (const auto& e : env) {
    // An entry already present wins, whatever its value.
    if (e.starts_with("GOMEMLIMIT=")) return;
  }
  std::function<int32_t()> fn;
  {
    // The callback is copied under the lock but called after its release, so it may take other
    // locks or call SetCoreMemoryLimit() without deadlocking.
    MutexLock lk(limitMu);
    fn = limitFn;
  }
  const int32_t mib = fn ? fn() : 0;
  // Negative answers also mean no limit; 512 becomes "GOMEMLIMIT=512MiB".
  if (mib <= 0) return;
  env.push_back(fmt::format("GOMEMLIMIT={}MiB", mib));
}

void raiseOOMScore(pid_t pid) { (void)writeScore(fmt::format("/proc/{}/oom_score_adj", pid), kCoreOOMScoreAdj); }

void lowerServiceOOMScore() {
  if (writeScore("/proc/self/oom_score_adj", kServiceOOMScoreAdj)) return;
  log::printf("无法调低本服务的 OOM 分数（需要 CAP_SYS_RESOURCE）: {}，保持不变", std::strerror(errno));
}

std::optional<int64_t> residentKiB(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // statm, not status: the status answers every request for the dashboard,
  // and the kernel writes all of /proc/PID/status for each read of it.
  // Its second number is the resident pages, as VmRSS counts them.
  int fd = ::open(fmt::format("/proc/{}/statm", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // Skips the first number, the total size. With 4 KiB pages, "1234 560 300" gives 560 pages, so
  // 2240 KiB.
  text.remove_prefix(space + 1);
  uint64_t pages = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pages);
  if (ec != std::errc()) return std::nullopt;
  static const long pageKiB = ::sysconf(_SC_PAGESIZE) / 1024;
  return static_cast<int64_t>(pages) * pageKiB;
}

}  // namespace vostrel::engine
