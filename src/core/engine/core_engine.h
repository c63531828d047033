// What the engines that run the proxy (Xray, sing-box, Hysteria,
// ShadowsocksR) share beyond the supervision: the binary in bin/, the
// configuration file in run/, the node, node list and ports of the last
// start, the status in the common form, and the one order of a start:
//
//   binary missing → the engine's not-installed error, nothing touched;
//   when the core has a check of its own (CoreTraits::check) and a core runs
//   or is expected back (a reload, a revival by the watchdog, a scheduled
//   restart, a start over a running one) or another engine holds the proxy
//   (ReplaceOthers; that engine is stopped once the check passed, or after
//   any failure but a refusal): the configuration is built and
//   written beside the live file (".check", 0600, removed after) and the
//   core checks it — refused, or not answering within kCheckWait, fails with
//   "核心拒绝新配置: " and the core's last lines (logged, in the diary and in
//   the engine's log), the running core untouched; a core that died is then
//   no longer expected, so the watchdog does not try the refused file again;
//   any other failure of these steps is returned after the stop below;
//   a running core is stopped (and no longer expected);
//   the configuration is built (unless checked above) — a failure is
//   returned, nothing written;
//   run/ is created, the file written (0600) and the core spawned with the
//   start's environment;
//   the start waits until the core is ready (its SOCKS port accepts) or has
//   exited, at most EngineOptions::readyWait (core/engine/ready.h): a core
//   that exited fails the start with "核心启动失败: " and its last lines;
//   after a start that came up, the start's afterStart hook runs.
//
// So a start that fails at any step leaves no new core running and the old
// one stopped — unless the core refused the new file, which leaves the old
// one as it was. An engine adds only its specifics: the CoreTraits (names,
// messages), its builder and its Start, which hands launch() the
// configuration to write and the closure that a reload runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/engine/engine.h"
#include "core/engine/ready.h"
#include "core/engine/supervisor.h"

namespace vostrel::logsink {
class Sink;
}

namespace vostrel::engine {

struct CoreTraits {
  std::string_view name;        // the engine's name: "xray", "singbox", "hysteria", "ssr"
  std::string_view binary;      // the core's file in bin/
  std::string_view configFile;  // the generated file in run/
  const ErrorKind* notInstalled = nullptr;
  const ErrorKind* notRunning = nullptr;
  std::string_view startFailed;  // the context of a failed spawn ("启动 sing-box 失败")
  std::string_view exitLine;     // appended when the core exits
  bool listsNodes = true;        // whether the status carries `nodes` (the start's node names)
  // The core's own check of a configuration file, the arguments before the
  // file's path ({"run", "-test", "-c"}); empty: the core has none, and the
  // readiness wait alone tells a refused file.
  std::span<const std::string_view> check;
};

// How long the core's check of a new configuration may take (a router's
// Xray loads its geo files for it).
inline constexpr std::chrono::milliseconds kCheckWait{20000};

// Replaceable parts, for tests.
struct EngineOptions {
  timefmt::NowFn now = timefmt::systemNow;
  std::chrono::milliseconds readyWait = kReadyWait;
  std::chrono::milliseconds checkWait = kCheckWait;
};

// The inputs for `Engine` out of the face's StartInputs, or kWrongInputs.
template <class In>
Result<const In*> inputsFor(const StartInputs& in, std::string_view engine) {
  if (in.engine() != engine) return Fail(Error::WrapKind(kWrongInputs, in.engine()));
  return static_cast<const In*>(&in);
}

class CoreEngine : public Engine {
 public:
  ~CoreEngine() override = default;
  CoreEngine(const CoreEngine&) = delete;
  CoreEngine& operator=(const CoreEngine&) = delete;

  std::string_view Name() const override { return traits_.name; }
  ::vostrel::Status Stop() override { return sup_.stop(); }
  ::vostrel::Status Reload() override { return sup_.reload(); }
  bool Expected() const override { return sup_.expected(); }
  bool Running() const override { return sup_.running(); }
  // running, engine, the two ports always; while running also the node's id
  // and name, `nodes` (when the engine lists them: the start's names, else
  // the node's), pid, resident memory and start time.
  EngineStatus Status() override;
  std::vector<std::string> Logs(int n) const override { return sup_.logs(n); }
  const ErrorKind& NotRunning() const override { return *traits_.notRunning; }
  // The counters of the last launch while its core runs.
  StatsEndpoint Stats() const override;

  void SetSink(logsink::Sink* sink) { sup_.SetSink(sink); }
  // For the next start only, while another engine holds the proxy: that
  // start is checked as a replacement is, and `stopOthers` (which stops the
  // other engines) runs once the check has passed — or after any failure but
  // the core's refusal, so that a refused file leaves the other engine
  // running. Called under the proxy-control lock, right before Start.
  void ReplaceOthers(std::function<void()> stopOthers);
  // Drops a ReplaceOthers hook that no start took (a start that failed
  // before its launch); true when there was one.
  bool DropReplaceOthers();
  // Whether this engine's core has a check of its own.
  bool HasCheck() const { return !traits_.check.empty(); }
  // The transparent interception follows the core: see Supervisor::setCoreHooks.
  void SetCoreHooks(std::function<void()> exited, std::function<void()> ready) {
    sup_.setCoreHooks(std::move(exited), std::move(ready));
  }
  const std::string& binPath() const { return binPath_; }
  const std::string& configPath() const { return configPath_; }
  // Children whose exit has not been reported yet.
  size_t liveChildren() const { return sup_.liveChildren(); }

 protected:
  CoreEngine(CoreTraits traits, const std::string& dataDir, int32_t socksPort, int32_t httpPort,
             EngineOptions opts = {});

  struct Launch {
    std::string nodeID;
    std::string nodeName;
    std::vector<std::string> nodes;  // the status's node list (main node, fail-over members); empty: the node's name
    int32_t socksPort = 0;  // what the status reports from now on, and where readiness is looked for
    int32_t httpPort = 0;
    std::string socksListen;  // the SOCKS port's address (empty: every address)
    // The configuration text; runs under the state lock after a running
    // core has been stopped, so it may read the engine's own fields (say
    // REQUIRES(mutex()) on the lambda).
    std::function<Result<std::string>()> build;
    std::vector<std::string> args;  // after the binary
    std::vector<std::string> env;   // "NAME=value" added to the child's environment
    std::string startLine;
    std::function<::vostrel::Status()> relaunch;  // what a reload runs
    std::function<void()> afterStart;             // after a start that came up, without the state lock
    StatsEndpoint stats;                          // where this start's core serves its counters (start is set by launch)
  };
  ::vostrel::Status launch(Launch l);

  bool runningLocked() const REQUIRES(mutex()) { return sup_.runningLocked(); }
  // The core's check of `text` (CoreTraits::check), written to the candidate
  // file with the start's environment; a refusal is logged and returned.
  ::vostrel::Status preflightLocked(const std::string& text, const std::vector<std::string>& env)
      REQUIRES(mutex());
  void appendLog(std::string_view line) { sup_.appendLog(line); }

  // The state lock, for an engine's own fields (set once by start-up and read
  // by the builders under it).
  Mutex& mutex() const RETURN_CAPABILITY(sup_.mutex()) { return sup_.mutex(); }

 private:
  const CoreTraits traits_;
  const std::string binPath_;
  const std::string runDir_;
  const std::string configPath_;
  const std::chrono::milliseconds checkWait_;
  Supervisor sup_;

  int32_t socksPort_ GUARDED_BY(sup_.mutex());
  int32_t httpPort_ GUARDED_BY(sup_.mutex());
  std::string nodeID_ GUARDED_BY(sup_.mutex());
  std::string nodeName_ GUARDED_BY(sup_.mutex());
  std::vector<std::string> nodes_ GUARDED_BY(sup_.mutex());
  std::function<void()> stopOthers_ GUARDED_BY(sup_.mutex());
  StatsEndpoint stats_ GUARDED_BY(sup_.mutex());
  uint64_t launches_ GUARDED_BY(sup_.mutex()) = 0;
};

// Adds `members` (a JSON object) to the top-level object of an encoded
// configuration, so that a few members join a large file (whole rule lists)
// without parsing it again.
void appendMembers(std::string& text, const json::Value& members);

}  // namespace vostrel::engine
