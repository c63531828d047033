// The one face of every engine manager that runs the proxy (Xray, sing-box,
// Hysteria and ShadowsocksR), and the list of them
// that the watchdog, the scheduled restart and proxy control take, so that a
// new engine is one more entry in the list rather than one more branch in
// every operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"

namespace vostrel::engine {

// The health check of a fail-over start (Xray), while it runs.
struct HealthReport {
  std::string ActiveNodeID;
  std::string LastCheckAt;  // empty before the first check
  bool LastOK = false;
  int32_t Failures = 0;  // of the active node, in a row
};
VOSTREL_JSON_FIELDS(HealthReport) {
  v.field("active_node_id", r.ActiveNodeID);
  v.field("last_check_at", r.LastCheckAt, json::omitempty);
  v.field("last_ok", r.LastOK);
  v.field("failures", r.Failures);
}

// What an engine reports about itself; the API serialises it as it is. Every
// engine fills the common members; Xray alone adds core_installed and
// version (absent in the other engines' forms), and an engine without a node
// list (ShadowsocksR) leaves `Nodes` empty, which omits it.
struct EngineStatus {
  std::optional<bool> CoreInstalled;
  std::string Version;
  bool Running = false;
  std::string Engine;
  std::string NodeID;
  std::string NodeName;
  std::vector<std::string> Nodes;
  int32_t PID = 0;
  int64_t RSSKiB = 0;  // the running core's resident memory (VmRSS)
  std::string StartedAt;
  int32_t SocksPort = 0;
  int32_t HTTPPort = 0;
  std::optional<HealthReport> Health;  // set by proxy control
};
VOSTREL_JSON_FIELDS(EngineStatus) {
  using json::omitempty;
  v.field("core_installed", r.CoreInstalled, omitempty);
  v.field("version", r.Version, omitempty);
  v.field("running", r.Running);
  v.field("engine", r.Engine);
  v.field("node_id", r.NodeID, omitempty);
  v.field("node_name", r.NodeName, omitempty);
  v.field("nodes", r.Nodes, omitempty);
  v.field("pid", r.PID, omitempty);
  v.field("rss_kib", r.RSSKiB, omitempty);
  v.field("started_at", r.StartedAt, omitempty);
  v.field("socks_port", r.SocksPort);
  v.field("http_port", r.HTTPPort);
  v.field("health", r.Health, json::omitempty);
}

// The status in the Xray form, as proxy control answers a stop: the common
// members copied, core_installed false, no version, and a node list that
// holds at least the node's name.
EngineStatus xrayForm(EngineStatus s);

// Where the running core serves its traffic counters: Xray's metrics
// listener or sing-box's clash API on 127.0.0.1:port. The secret never goes
// into a status or a log; `start` changes with every start of the core
// (reloads included: a new process counts from zero).
struct StatsEndpoint {
  enum class Kind { none, xrayMetrics, clashAPI };
  Kind kind = Kind::none;
  uint16_t port = 0;
  std::string secret;
  uint64_t start = 0;
};

// The inputs of one start. Each engine defines its own (the Xray engine's
// carry its BuildOptions, sing-box's the node, its members, the ports and the
// log level); proxy control builds them for the engine it chose and hands
// them over through the face.
struct StartInputs {
  virtual ~StartInputs() = default;
  // The name of the engine these inputs are for.
  virtual std::string_view engine() const = 0;
};

// Inputs handed to an engine they are not for.
extern const ErrorKind kWrongInputs;

class Engine {
 public:
  virtual ~Engine() = default;

  // "xray", "hysteria", "singbox", "ssr".
  virtual std::string_view Name() const = 0;
  // Writes the configuration from `in` and starts the core, stopping a
  // running one first. kWrongInputs when `in` is for another engine.
  virtual vostrel::Status Start(const StartInputs& in) = 0;
  // Success when a core was running; otherwise clears the expected flag and
  // fails with NotRunning().
  virtual vostrel::Status Stop() = 0;
  // Starts again from the last start's inputs when running or expected to
  // run; otherwise NotRunning().
  virtual vostrel::Status Reload() = 0;
  // Started and not stopped since: a core that died on its own is still expected.
  virtual bool Expected() const = 0;
  // Whether the core runs; cheaper than Status().Running.
  virtual bool Running() const = 0;
  virtual EngineStatus Status() = 0;
  // The last n lines of the engine's log, oldest first (all when n < 1).
  virtual std::vector<std::string> Logs(int n) const = 0;
  // This engine's own "代理未在运行", told apart from the others' by identity.
  virtual const ErrorKind& NotRunning() const = 0;
  // The running core's counters; Kind::none when it serves none or none runs.
  virtual StatsEndpoint Stats() const { return {}; }
};

// The engines in their fixed order: the first is the default engine (Xray),
// the order is that of the watchdog, the scheduled restart and the stop.
class Engines {
 public:
  Engines() = default;
  explicit Engines(std::vector<Engine*> list) : list_(std::move(list)) {}
  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;

  // The proxy-control lock. Every start, reload and stop of the proxy (the
  // API, the watchdog, the scheduled restart, a reload after a rule update)
  // holds it from its first check to its last step, so that two of them
  // never interleave: a vless start and a tuic start sent together end with
  // one engine running, not with Xray and sing-box both holding the proxy
  // ports. Taken before any engine's own lock, never under one.
  Mutex& control() const RETURN_CAPABILITY(control_) { return control_; }

  const std::vector<Engine*>& all() const { return list_; }
  // nullptr for an unknown name.
  Engine* find(std::string_view name) const;
  // The engine whose status and logs answer for the proxy: the first running
  // one after the default, else the default. nullptr when the list is empty.
  Engine* current() const;
  // Stops every engine but `keep`; results are ignored.
  void stopOthers(std::string_view keep) const REQUIRES(control_);
  // Stops every engine in order; the first error that is not the engine's
  // own not-running error is returned (after all were stopped).
  vostrel::Status stopAll() const REQUIRES(control_);

 private:
  std::vector<Engine*> list_;
  mutable Mutex control_;
};

}  // namespace vostrel::engine
