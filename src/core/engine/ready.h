// When a start is done: the core is ready (its port accepts connections) or
// it has exited, whichever comes first, bounded. A core that exits within
// the bound makes the start fail with its own last lines; one still neither
// ready nor dead when the bound runs out counts as started (a slow router may
// need longer than any bound), and says so in the log.
//
// Ready means a TCP connection to the port is accepted on this machine
// (non-blocking, base/net) and the child itself holds a socket listening on
// it, as /proc/net and the child's descriptors show: the connection alone
// could be accepted by another program on that port while the core fails to
// bind it and exits. Where /proc cannot tell, the connection counts unless the
// port already answered before the spawn. The QUIC cores listen on UDP only:
// for them the bound socket alone tells.
//
// The wait is the child's exit signal (Proc::waitExit) between looks at the
// port, so an exit ends it at once; the port is looked at again after 1, 2,
// 4 … up to kReadyRetryMax milliseconds, since nothing tells when a listener
// appears.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/sync.h"
#include "core/engine/proc.h"

namespace vostrel::engine {

inline constexpr std::chrono::milliseconds kReadyWait{5000};
inline constexpr std::chrono::milliseconds kReadyRetryMax{25};

// The last lines a child printed since its spawn, for the message of a start
// that failed: at most kTailLines lines of at most kTailLineBytes bytes each
// (a few KiB whatever the child prints).
inline constexpr size_t kTailLines = 8;
inline constexpr size_t kTailLineBytes = 512;

class LineTail {
 public:
  void append(std::string_view line);
  std::vector<std::string> lines() const;

 private:
  mutable Mutex mu_;
  std::deque<std::string> lines_ GUARDED_BY(mu_);
};

// Where a started core shows that it has come up.
struct ReadyPort {
  // The address the core listens on. Empty, "0.0.0.0" and "::" mean every
  // address: the loopback one of that family is tried.
  std::string host;
  int port = 0;      // 0: nothing to watch, the start is done once spawned
  bool udp = false;  // a UDP-only listener (QUIC): bound, as /proc/net/udp{,6} show
};

enum class Came { Ready, Exited, Slow };

// Whether `pid` holds a socket listening on the port; nullopt when /proc
// cannot tell. True for port 0.
std::optional<bool> heldBy(pid_t pid, const ReadyPort& p);

class ReadyWatch {
 public:
  // Looks at the port before the spawn.
  explicit ReadyWatch(ReadyPort port);
  // Waits at most `bound` for `child` to be ready or to exit.
  Came await(const Proc& child, std::chrono::milliseconds bound) const;
  const ReadyPort& port() const { return port_; }

 private:
  bool up(const Proc& child) const;

  ReadyPort port_;
  bool provable_ = true;  // false when the port answered before the spawn
};

// "核心启动失败"; the message of a start whose core exited goes on with its
// last lines, one per line.
extern const ErrorKind kCoreExited;
Error coreExited(const std::vector<std::string>& lines, std::optional<process::ExitStatus> status);
// "核心拒绝新配置": the core's own check refused a new configuration (or
// did not answer in time); the message goes on with the check's last lines.
extern const ErrorKind kCoreRefused;
Error coreRefused(std::string_view output, const process::RunResult& r, std::chrono::milliseconds bound);
// The message on one line, for the log and the diary (which are read line by
// line): the core's lines joined by " | ".
std::string oneLine(std::string_view message);

// The log line of a start that counts as started without being ready.
std::string slowLine(std::string_view who, const ReadyWatch& w, std::chrono::milliseconds bound);

}  // namespace vostrel::engine
