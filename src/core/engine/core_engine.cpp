/*
 * Starts one core and reports on it. launch() and Status() both take the supervisor's state lock
 * before they touch the node and port fields, so a status never mixes the node of one start with
 * the ports of another.
 */
#include "core/engine/core_engine.h"

#include "base/files.h"

namespace vostrel::engine {

// configPath_ is built from runDir_, so runDir_ must stay declared before it. The ports given here
// are what Status() reports until a launch succeeds.
CoreEngine::CoreEngine(CoreSpec spec, const std::string& dataDir, int32_t socksPort, int32_t httpPort,
                       timefmt::NowFn now)
    : spec_(spec),
      binPath_(files::join(files::join(dataDir, "bin"), spec.binary)),
      runDir_(files::join(dataDir, "run")),
      configPath_(files::join(runDir_, spec.configFile)),
      sup_(Spec{.exitLine = std::string(spec.exitLine),
                .notRunning = spec.notRunning,
                .ringLines = kRingLines,
                .stopWait = kStopWait,
                .now = std::move(now)}),
      socksPort_(socksPort),
      httpPort_(httpPort) {}

::vostrel::Status CoreEngine::launch(Launch l) {
  auto lk = sup_.lock();
  if (!files::exists(binPath_)) return Fail(*spec_.notInstalled);
  if (sup_.runningLocked()) sup_.stopAndWaitLocked(lk);

  auto text = l.build();
  if (!text) return std::unexpected(text.error());
  if (auto st = files::mkdirAll(runDir_, 0755); !st) return st;
  // Rewritten at every start, so it need not survive a crash: no fsync.
  if (auto st = files::atomicWrite(configPath_, *text, 0600, /*durable=*/false); !st) return st;

  process::Options cmd;
  cmd.argv.reserve(l.args.size() + 1);
  cmd.argv.push_back(binPath_);
  for (auto& a : l.args) cmd.argv.push_back(std::move(a));
  auto st = sup_.launchLocked(cmd, std::move(l.relaunch), l.startLine);
  if (!st) return Fail(Error::Wrap(std::string(spec_.startFailed), st.error()));

  // Reached only after a successful spawn: a failed start keeps the previous node and ports on
  // record.
  nodeID_ = std::move(l.nodeID);
  nodeName_ = std::move(l.nodeName);
  socksPort_ = l.socksPort;
  httpPort_ = l.httpPort;
  return {};
}

EngineStatus CoreEngine::Status() {
  auto lk = sup_.lock();
  EngineStatus s;
  s.Engine = std::string(spec_.name);
  s.Running = sup_.runningLocked();
  s.SocksPort = socksPort_;
  s.HTTPPort = httpPort_;
  // nodeID_ and nodeName_ outlive their core; without this test a stopped engine would still
  // report its last node.
  if (s.Running) {
    s.NodeID = nodeID_;
    s.NodeName = nodeName_;
    if (spec_.listsNodes) s.Nodes = {nodeName_};
    s.PID = static_cast<int32_t>(sup_.pidLocked());
    s.StartedAt = timefmt::rfc3339(sup_.startedAtLocked());
  }
  return s;
}

}  // namespace vostrel::engine
