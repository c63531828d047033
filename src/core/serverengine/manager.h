// The processes of the server instances (their records are in server/): any number at once, keyed by
// instance id, over the service's keyed set of children (one reactor thread
// reads and reaps them all, so an instance costs no thread of its own).
//
// A start writes the core's file (builders.h) into the instance directory,
// server/<id> in the data directory, and runs bin/<core binary> on it. The
// id names that directory, so an id that is not 16 lower-case hexadecimal
// digits is refused before any path is built from it, and the directory is
// opened without following a link.
//
// Nothing is revived: an instance that ends stays stopped until it is started
// again. Each id keeps a log of its last 500 lines (and at most
// engine::kSetRingBytes), in memory, across restarts and after its record is
// deleted.
//
// Locking: the set's state lock is held for a whole Start, the file write
// included, and released only while a stop waits for the reaping and while
// the start waits for the core to come up; the log
// lock comes after it (see engine/procset.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/engine/procset.h"
#include "server/store.h"

namespace vostrel::serverengine {

inline constexpr size_t kLogLines = 500;

using server::Instance;

class Manager {
 public:
  // `opts` lets tests and benchmarks shorten the stop wait or bring their own
  // clock or reactor; its exit line and log bounds are set here.
  explicit Manager(std::string dataDir, engine::ProcSetOptions opts = {});

  // Starts (or restarts) the instance as given; the caller checks `enabled`.
  // The start is done once its port listens (TCP accepts on this machine;
  // UDP bound for the QUIC servers), or at the bound of the wait
  // (core/engine/ready.h); a core that exits before that (a missing
  // certificate, a port in use) fails it with "核心启动失败: " and its last lines.
  vostrel::Status Start(const Instance& in);
  // Never fails; an instance that does not run is left alone.
  vostrel::Status Stop(std::string_view id);
  void StopAll();
  bool Status(std::string_view id) const;
  // The last n lines of the id's log (all for n <= 0); none for an unknown id.
  std::vector<std::string> Logs(std::string_view id, int n) const;

  // bin/<file> of the core's program ("sing-box" for "singbox", …; the core's
  // own name for a core outside the table).
  std::string binPath(std::string_view core) const;
  // server/<id>, or an error for an id that is not one the store gives.
  Result<std::string> instanceDir(std::string_view id) const;
  // The pid of the id's running core, 0 when none runs.
  pid_t pid(std::string_view id) const;

 private:
  const std::string dataDir_;
  const std::string serverDir_;
  engine::ProcSet procs_;
};

}  // namespace vostrel::serverengine
