#include "supervise/orphans.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/log.h"
#include "base/orphans.h"
#include "base/process.h"

namespace vostrel::supervise {

namespace {

// "VOSTREL_OWNER=<dir>#" followed by digits only: a mark of some run on `dir`.
bool markOf(std::string_view entry, std::string_view prefix) {
  if (!entry.starts_with(prefix) || entry.size() == prefix.size()) return false;
  for (char c : entry.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

int guardChildren(const std::string& dataDir) {
  // The same directory named two ways must give one mark.
  char real[PATH_MAX];
  std::string dir = ::realpath(dataDir.c_str(), real) != nullptr ? std::string(real) : dataDir;
  std::string prefix = "VOSTREL_OWNER=" + dir + "#";
  std::string mine = prefix + std::to_string(::getpid());

  int leftovers = orphans::endMatching([&prefix](std::string_view e) { return markOf(e, prefix); });
  if (leftovers > 0) log::printf("已结束上次运行遗留的 {} 个子进程", leftovers);

  process::markChildren(mine);
  auto guard = orphans::startGuard([mine] { (void)orphans::endMatching([&mine](std::string_view e) { return e == mine; }); });
  if (!guard) log::printf("子进程守护启动失败: {}", guard.error().message());
  return leftovers;
}

}  // namespace vostrel::supervise
