// The Xray engine's manager: installs the Xray binary from the official
// releases, writes run/config.json and runs `bin/xray run -c` on it through
// the one start path of core/engine (CoreEngine), and reports status.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/engine/core_engine.h"
#include "core/engine/engine.h"
#include "core/engine/installer.h"
#include "core/engine/version.h"
#include "core/xray/config_builder.h"

namespace vostrel::config {
class Config;
}
namespace vostrel::logsink {
class Sink;
}

namespace vostrel::xray {

extern const ErrorKind kNotRunning;    // "代理未在运行" (this engine's own)
extern const ErrorKind kNotInstalled;  // the missing-binary message
extern const ErrorKind kBusy;          // "代理运行中，请先停止再更新核心"

// The release download location to which the asset name is appended.
inline constexpr std::string_view kReleaseBase = "https://github.com/XTLS/Xray-core/releases/latest/download/";

// The inputs of one start through the engine face.
struct Inputs final : engine::StartInputs {
  BuildOptions options;
  std::string_view engine() const override { return "xray"; }
};

// A node of a fail-over start that the health check watches, with the
// loopback port of its own inbound.
struct HealthMember {
  std::string id;
  std::string name;
  int32_t port = 0;
};
struct HealthView {
  std::vector<HealthMember> members;  // in the start's order: the first is the chosen main node
  size_t active = 0;                  // the member that is the exit now
  uint64_t start = 0;                 // a new value with every start (not with a reload)
};

// Replaceable parts, for tests.
struct ManagerOptions {
  timefmt::NowFn now = timefmt::systemNow;
  std::chrono::milliseconds downloadTimeout = engine::kDownloadTimeout;
  std::chrono::milliseconds readyWait = engine::kReadyWait;
  std::optional<engine::Platform> platform;  // the install's platform; unset: this machine's
  std::chrono::milliseconds checkWait = engine::kCheckWait;
};

// Locking: the engine's state lock (mutex()) guards the fields below as well
// as the child; its log lock is taken after it. installMu_ serialises
// installs and is taken before the state lock, which Install holds only for
// its two running checks. The version cache has its own lock, never taken
// under the state lock.
class Manager final : public engine::CoreEngine {
 public:
  Manager(std::string dataDir, int32_t socksPort, int32_t httpPort, std::string mirror,
          ManagerOptions opts = {});
  ~Manager() override;

  // ---- the engine face ------------------------------------------------------------------
  ::vostrel::Status Start(BuildOptions options);
  ::vostrel::Status Start(const engine::StartInputs& in) override;
  // Stop, Reload (the last start's options again; the settings parts of the
  // options, xray_extra and dns_enhanced, are read afresh from the live
  // settings when SetLiveSettings was called), Running, Expected and Logs
  // are CoreEngine's.
  // The common status plus core_installed and version.
  engine::EngineStatus Status() override;

  std::string Version();
  // Downloads the release for this platform and installs it into bin/. The
  // download is abandoned when `stop` is requested or after 600 s.
  ::vostrel::Status Install(std::stop_token stop = {});

  // The settings whose xray_extra and dns_enhanced a reload reads afresh.
  void SetLiveSettings(const config::Config* settings);
  // Where a reload of an ordinary (not split-routing) start takes the SOCKS
  // instances afresh, so that an instance switched to a backup node since
  // the start is served on it. Set once by start-up.
  using SocksSource = std::function<std::vector<SocksInbound>()>;
  void SetSocksSource(SocksSource source);

  std::string mirror() const { return mirror_; }

  // The members of the running start when it is a fail-over start with
  // health inbounds (BuildOptions::HealthChecks); nothing otherwise.
  std::optional<HealthView> Health() const;
  // Makes member `member` (of Health()'s list) the exit: a reload with that
  // node first and the others after it in their order. Every later reload
  // keeps it; a new start begins with the first node again. The caller holds
  // the proxy-control lock.
  ::vostrel::Status SwitchMain(size_t member);

  // The node behind each outbound tag of the configuration last written
  // (Config::NodeNames), for the routing explainer.
  std::map<std::string, std::string, std::less<>> OutboundNodeNames() const EXCLUDES(namesMu_);

 private:
  // A start of `o` (members in the start's order) with the member active_
  // as the main node. `metricsPort`: the counters' loopback port of this
  // start (0: pick one when the release serves counters).
  ::vostrel::Status startOrdered(BuildOptions o, int metricsPort);

  const std::string mirror_;
  const ManagerOptions opts_;

  engine::VersionCache version_;
  Mutex installMu_ ACQUIRED_BEFORE(mutex());

  const config::Config* live_ GUARDED_BY(mutex()) = nullptr;
  SocksSource socks_ GUARDED_BY(mutex());
  std::vector<HealthMember> health_ GUARDED_BY(mutex());
  size_t active_ GUARDED_BY(mutex()) = 0;
  uint64_t startSerial_ GUARDED_BY(mutex()) = 0;
  // A leaf lock: the build that fills the names may run under the state lock.
  mutable Mutex namesMu_;
  std::map<std::string, std::string, std::less<>> names_ GUARDED_BY(namesMu_);
};

// The release asset for an operating system and architecture (names as in
// "linux"/"amd64"), or the unsupported-platform error.
Result<std::string> assetFor(std::string_view os, std::string_view arch);
// The asset for the platform this program was built for.
Result<std::string> assetName();
// True when `dir` holds both geoip.dat and geosite.dat.
bool hasGeo(const std::string& dir);

}  // namespace vostrel::xray
