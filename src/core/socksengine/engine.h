// The per-instance SOCKS engine: one sing-box process for each SOCKS instance
// whose core is "singbox", keyed by instance id, over the service's keyed set
// of children (one reactor thread reads and reaps them all, so an instance
// costs no thread of its own).
//
// A start writes run/socks-inst/<id>/config.json and runs bin/sing-box on it.
// The id names that directory, so an id that is not one the store gives is
// refused before any path is built from it. Nothing is revived: an instance
// whose process ends stays stopped until the next proxy start or probe
// switch. Output lines go only to the shared log sink, tagged with the
// instance ("[socks-inst-0123abcd] "); there is no ring of its own.
//
// Locking: the set's state lock is held for a whole Start, the file write
// included, and released only while a stop waits for the reaping and while
// the start waits for the core to come up.
#pragma once

#include <chrono>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/engine/core_engine.h"
#include "core/engine/procset.h"
#include "core/engine/version.h"
#include "core/singbox/config.h"
#include "node/node.h"
#include "socks/socks.h"

namespace vostrel::logsink {
class Sink;
}

namespace vostrel::socksengine {

// The sing-box configuration of one instance on `node`: its ports as
// inbounds, the node as the outbound "proxy", everything routed to it.
// Objects come out with their keys in alphabetical order. The outbound is
// the sing-box engine's own (core/singbox) for the release `version`; a
// release older than 1.12 is refused as there.
Result<json::Value> BuildConfig(const socks::Instance& in, const node::Node& node,
                                const singbox::CoreVersion& version = {});

// Several nodes in one sing-box file, each behind a SOCKS inbound of its own
// (the real latency test's temporary sing-box): node i's outbound "rd-i"
// (and its shadow-tls outbound, or its WireGuard endpoint) behind the SOCKS
// inbound "rd-i" on 127.0.0.1:ports[i], routed by that inbound alone. A
// node that sing-box cannot carry gets its reason in `refused` (same order,
// empty where it is carried) and no inbound, so that it never fails the
// others; a release older than 1.12 refuses every node. `mark` non-zero:
// routing_mark on every outbound and endpoint (transparent mode's
// core_mark, so that the test's own traffic is never intercepted).
struct NodesConfig {
  json::Value config;
  std::vector<std::string> refused;
  size_t carried = 0;
};
NodesConfig BuildNodesConfig(std::span<const node::Node* const> nodes, std::span<const int> ports,
                             const singbox::CoreVersion& version = {}, int64_t mark = 0);

class Engine {
 public:
  // `opts` lets tests shorten the stop wait or bring their own reactor; the
  // exit line, the sink prefix and the (absent) ring are set here.
  // `checkWait` bounds the core's check of a reload's file.
  explicit Engine(std::string dataDir, engine::ProcSetOptions opts = {},
                  std::chrono::milliseconds checkWait = engine::kCheckWait);

  void SetSink(logsink::Sink* sink) { procs_.SetSink(sink); }

  // Starts the instance on `node` (the node the caller chose for it),
  // replacing a running process. The start is done once the instance's first
  // port accepts (or at the bound of the wait, core/engine/ready.h); when
  // sing-box exits before that, it fails with "核心启动失败: " and sing-box's
  // last lines.
  vostrel::Status Start(std::string_view id, const socks::Instance& in, const node::Node& node);
  vostrel::Status Restart(std::string_view id, const socks::Instance& in, const node::Node& node) {
    return Start(id, in, node);
  }
  // Starts a running instance again as it was last started (its record and
  // node), on the binary now in place and in that release's format: after
  // an update of sing-box. The new file is checked by the core first
  // (`sing-box check -c`, on a 0600 ".check" file beside it): a refusal
  // (kCoreRefused, with the core's words) leaves the running process as it
  // is. An instance whose process has exited since its start is started
  // again (an update that failed puts it back so); one never started or
  // stopped by Stop is refused.
  vostrel::Status Reload(std::string_view id);
  // The instances whose process runs, with the file each runs on.
  struct RunningInstance {
    std::string id;
    std::string configPath;
  };
  std::vector<RunningInstance> RunningInstances() const;
  // Stops one instance's process (nothing when it does not run): a deleted
  // instance must not keep serving its ports and accounts.
  void Stop(std::string_view id);
  void StopAll();
  bool Running(std::string_view id) const { return procs_.running(id); }

  std::string binPath() const { return binPath_; }
  // run/socks-inst/<id>, or an error for an id that is not one the store gives.
  Result<std::string> instanceDir(std::string_view id) const;
  pid_t pid(std::string_view id) const;

 private:
  // The start itself, under the set's lock; with `check`, the new file is
  // the core's to accept before the running process is stopped.
  vostrel::Status startLocked(std::string_view id, const std::string& dir, const socks::Instance& in,
                              const node::Node& node, bool check) REQUIRES(procs_.mutex());

  const std::string binPath_;
  const std::string instDir_;
  const std::chrono::milliseconds checkWait_;
  engine::ProcSet procs_;
  engine::VersionCache version_;  // the installed release decides the format
  // What each instance was last started with, for a reload.
  struct Last {
    socks::Instance in;
    node::Node node;
  };
  std::map<std::string, Last, std::less<>> last_ GUARDED_BY(procs_.mutex());
};

}  // namespace vostrel::socksengine
