#include "core/engine/core_engine.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "core/engine/limits.h"
#include "diary/diary.h"

namespace vostrel::engine {

CoreEngine::CoreEngine(CoreTraits traits, const std::string& dataDir, int32_t socksPort, int32_t httpPort,
                       EngineOptions opts)
    : traits_(traits),
      binPath_(files::join(files::join(dataDir, "bin"), traits.binary)),
      runDir_(files::join(dataDir, "run")),
      configPath_(files::join(runDir_, traits.configFile)),
      checkWait_(opts.checkWait),
      sup_(SupervisorOptions{.name = std::string(traits.name),
                             .exitLine = std::string(traits.exitLine),
                             .notRunning = traits.notRunning,
                             .ringLines = kRingLines,
                             .stopWait = kStopWait,
                             .readyWait = opts.readyWait,
                             .now = std::move(opts.now)}),
      socksPort_(socksPort),
      httpPort_(httpPort) {}

::vostrel::Status CoreEngine::launch(Launch l) {
  {
    MutexLock lk(sup_.mutex());
    // Runs once, at the latest when this scope ends (refusal aside).
    struct Others {
      std::function<void()> stop;
      void run() {
        if (auto f = std::exchange(stop, {})) f();
      }
      ~Others() { run(); }
    } others{std::exchange(stopOthers_, {})};
    if (!files::exists(binPath_)) return Fail(*traits_.notInstalled);
    // A core that runs, or died and is expected back, or another engine's
    // that holds the proxy, is replaced only by a file the core itself
    // accepts; a first start needs no check (the readiness wait reports the
    // core's words).
    const bool checked =
        !traits_.check.empty() && (sup_.runningLocked() || sup_.expectedLocked() || others.stop != nullptr);
    Result<std::string> text;
    ::vostrel::Status checkedOK;
    if (checked) {
      text = l.build();
      if (text) checkedOK = preflightLocked(*text, l.env);
      // Only the core's refusal spares the running core; any other failure
      // (a node the build refuses, a binary that cannot run) fails as a
      // start does, with the old core stopped.
      if (!checkedOK && Is(checkedOK.error(), kCoreRefused)) {
        others.stop = nullptr;
        return checkedOK;
      }
    }
    others.run();
    if (sup_.runningLocked()) sup_.stopAndWaitLocked();

    if (!checked) text = l.build();
    if (!text) return std::unexpected(text.error());
    if (!checkedOK) return checkedOK;
    if (auto st = files::mkdirAll(runDir_, 0755); !st) return st;
    // Rewritten at every start, so it need not survive a crash: no fsync.
    if (auto st = files::atomicWrite(configPath_, *text, 0600, /*durable=*/false); !st) return st;

    process::Options cmd;
    cmd.argv.reserve(l.args.size() + 1);
    cmd.argv.push_back(binPath_);
    for (auto& a : l.args) cmd.argv.push_back(std::move(a));
    cmd.env = std::move(l.env);
    // Set before the wait, which lets go of the lock: a status asked for
    // meanwhile shows the node being started.
    nodeID_ = std::move(l.nodeID);
    nodeName_ = std::move(l.nodeName);
    nodes_ = std::move(l.nodes);
    socksPort_ = l.socksPort;
    httpPort_ = l.httpPort;
    stats_ = std::move(l.stats);
    stats_.start = ++launches_;
    const ReadyPort ready{.host = l.socksListen, .port = l.socksPort, .udp = false};
    auto st = sup_.launchLocked(cmd, std::move(l.relaunch), l.startLine, ready);
    if (!st) {
      if (Is(st.error(), kCoreExited)) return st;  // the core's own words, as they are
      return Fail(Error::Wrap(std::string(traits_.startFailed), st.error()));
    }
  }
  if (l.afterStart) l.afterStart();
  return {};
}

void CoreEngine::ReplaceOthers(std::function<void()> stopOthers) {
  MutexLock lk(sup_.mutex());
  stopOthers_ = std::move(stopOthers);
}

bool CoreEngine::DropReplaceOthers() {
  MutexLock lk(sup_.mutex());
  return std::exchange(stopOthers_, {}) != nullptr;
}

::vostrel::Status CoreEngine::preflightLocked(const std::string& text, const std::vector<std::string>& env) {
  if (auto st = files::mkdirAll(runDir_, 0755); !st) return st;
  const std::string candidate = configPath_ + ".check";
  if (auto st = files::atomicWrite(candidate, text, 0600, /*durable=*/false); !st) return st;
  process::Options cmd;
  cmd.argv.reserve(traits_.check.size() + 2);
  cmd.argv.push_back(binPath_);
  for (std::string_view a : traits_.check) cmd.argv.emplace_back(a);
  cmd.argv.push_back(candidate);
  cmd.env = env;
  addCoreLimits(binPath_, cmd.env);  // the check loads the whole file as the start will
  // Held under the state lock: every start and stop waits for the proxy-control
  // lock anyway, and a status asked for meanwhile waits at most the bound.
  auto r = process::runWithTimeout(cmd, checkWait_);
  std::error_code ec;
  std::filesystem::remove(candidate, ec);
  if (!r) return Fail(Error::Wrap(std::string(traits_.startFailed), r.error()));
  if (!r->killed && r->status.success()) return {};

  Error err = coreRefused(r->output, *r, checkWait_);
  const std::string line = fmt::format("{} {}", traits_.name, oneLine(err.message()));
  log::line(line);
  diary::DiaryEvent(diary::kState, line);
  sup_.appendLog(oneLine(err.message()));
  // A core that died is not started on a file it refused, nor tried again.
  if (!sup_.runningLocked()) sup_.forgetLocked();
  return Fail(std::move(err));
}

StatsEndpoint CoreEngine::Stats() const {
  MutexLock lk(sup_.mutex());
  if (!sup_.runningLocked()) return {};
  return stats_;
}

void appendMembers(std::string& text, const json::Value& members) {
  if (!members.is_object() || members.empty()) return;
  size_t end = text.rfind('}');
  if (end == std::string::npos) return;
  // Right after the last member (before the line feed that closes it).
  size_t at = end;
  while (at > 0 && (text[at - 1] == '\n' || text[at - 1] == ' ')) --at;
  const bool first = at > 0 && text[at - 1] == '{';
  std::string add;
  for (const auto& [k, v] : members.items()) {
    if (!first || !add.empty()) add += ',';
    add += "\n  ";
    add += json::Value(k).dump();
    add += ": ";
    add += v.dump();
  }
  text.insert(at, add);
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
    if (traits_.listsNodes) s.Nodes = nodes_.empty() ? std::vector<std::string>{nodeName_} : nodes_;
    s.PID = static_cast<int32_t>(sup_.pidLocked());
    s.RSSKiB = residentKiB(s.PID).value_or(0);
    s.StartedAt = timefmt::rfc3339(sup_.startedAtLocked());
  }
  return s;
}

}  // namespace vostrel::engine
