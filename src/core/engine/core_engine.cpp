#include "core/engine/core_engine.h"

#include "base/files.h"

namespace vostrel::engine {

CoreEngine::CoreEngine(CoreTraits traits, const std::string& dataDir, int32_t socksPort, int32_t httpPort,
                       timefmt::NowFn now)
    : traits_(traits),
      binPath_(files::join(files::join(dataDir, "bin"), traits.binary)),
      runDir_(files::join(dataDir, "run")),
      configPath_(files::join(runDir_, traits.configFile)),
      sup_(SupervisorOptions{.exitLine = std::string(traits.exitLine),
                .notRunning = traits.notRunning,
                .ringLines = kRingLines,
                .stopWait = kStopWait,
                .now = std::move(now)}),
      socksPort_(socksPort),
      httpPort_(httpPort) {}

::vostrel::Status CoreEngine::launch(Launch l) {
  MutexLock lk(sup_.mutex());
  if (!files::exists(binPath_)) return Fail(*traits_.notInstalled);
  if (sup_.runningLocked()) sup_.stopAndWaitLocked();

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
  if (!st) return Fail(Error::Wrap(std::string(traits_.startFailed), st.error()));

  nodeID_ = std::move(l.nodeID);
  nodeName_ = std::move(l.nodeName);
  socksPort_ = l.socksPort;
  httpPort_ = l.httpPort;
  return {};
}

EngineStatus CoreEngine::Status() {
  MutexLock lk(sup_.mutex());
  EngineStatus s;
  s.Engine = std::string(traits_.name);
  s.Running = sup_.runningLocked();
  s.SocksPort = socksPort_;
  s.HTTPPort = httpPort_;
  if (s.Running) {
    s.NodeID = nodeID_;
    s.NodeName = nodeName_;
    if (traits_.listsNodes) s.Nodes = {nodeName_};
    s.PID = static_cast<int32_t>(sup_.pidLocked());
    s.StartedAt = timefmt::rfc3339(sup_.startedAtLocked());
  }
  return s;
}

}  // namespace vostrel::engine
