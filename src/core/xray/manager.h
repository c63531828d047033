// The Xray engine's manager: installs the Xray binary from the official
// releases, writes run/config.json, runs `bin/xray run -c` on it under the
// shared supervision of core/engine, and reports status.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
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
#include "core/engine/engine.h"
#include "core/engine/installer.h"
#include "core/engine/supervisor.h"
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

// Replaceable parts, for tests.
struct ManagerOptions {
  timefmt::NowFn now = timefmt::systemNow;
  std::chrono::milliseconds downloadTimeout = engine::kDownloadTimeout;
  std::optional<engine::Platform> platform;  // the install's platform; unset: this machine's
};

// Locking: the supervisor's state lock (mu) guards the engine's own fields
// below as well as the child; its log lock is taken after it. installMu_
// serialises installs and is taken before mu, which Install holds only for
// its two running checks. The version cache has its own lock, taken inside mu
// by Status().
class Manager final : public engine::Engine {
 public:
  Manager(std::string dataDir, int32_t socksPort, int32_t httpPort, std::string mirror,
          ManagerOptions opts = {});
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- the engine face ------------------------------------------------------------------
  std::string_view Name() const override { return "xray"; }
  ::vostrel::Status Start(BuildOptions options);
  ::vostrel::Status Start(const engine::StartInputs& in) override;
  ::vostrel::Status Stop() override;
  // Starts again with the last start's options when running or expected to
  // run. The settings parts of the options (xray_extra, dns_enhanced) are
  // read afresh from the live settings when SetLiveSettings was called.
  ::vostrel::Status Reload() override;
  bool Expected() const override;
  bool Running() const override { return sup_.running(); }
  engine::EngineStatus Status() override;
  std::vector<std::string> Logs(int n) const override;
  const ErrorKind& NotRunning() const override { return kNotRunning; }

  std::string Version();
  // Downloads the release for this platform and installs it into bin/. The
  // download is abandoned when `stop` is requested or after 600 s.
  ::vostrel::Status Install(std::stop_token stop = {});

  void SetSink(logsink::Sink* sink);
  // The settings whose xray_extra and dns_enhanced a reload reads afresh.
  void SetLiveSettings(const config::Config* settings);
  // Where a reload of an ordinary (not split-routing) start takes the SOCKS
  // instances afresh, so that an instance switched to a backup node since
  // the start is served on it. Set once by start-up.
  using SocksSource = std::function<std::vector<SocksInbound>()>;
  void SetSocksSource(SocksSource source);

  // Children whose exit has not been reported yet (the current one and
  // killed ones still being reaped).
  size_t liveChildren() const { return sup_.liveChildren(); }

  const std::string& binPath() const { return binPath_; }
  std::string configPath() const;
  std::string mirror() const { return mirror_; }

 private:
  void appendLog(std::string_view line) { sup_.appendLog(line); }

  const std::string dataDir_;
  const std::string binPath_;
  const std::string mirror_;
  const ManagerOptions opts_;

  engine::Supervisor sup_;
  engine::VersionCache version_;
  Mutex installMu_ ACQUIRED_BEFORE(sup_.mutex());

  int32_t socksPort_ GUARDED_BY(sup_.mutex());
  int32_t httpPort_ GUARDED_BY(sup_.mutex());
  std::string nodeID_ GUARDED_BY(sup_.mutex());
  std::string nodeName_ GUARDED_BY(sup_.mutex());
  std::vector<std::string> startNames_ GUARDED_BY(sup_.mutex());  // main node, then each fail-over member
  const config::Config* live_ GUARDED_BY(sup_.mutex()) = nullptr;
  SocksSource socks_ GUARDED_BY(sup_.mutex());
};

// The release asset for an operating system and architecture (names as in
// "linux"/"amd64"), or the unsupported-platform error.
Result<std::string> assetFor(std::string_view os, std::string_view arch);
// The asset for the platform this program was built for.
Result<std::string> assetName();
// True when `dir` holds geoip.dat or geosite.dat.
bool hasGeo(const std::string& dir);

}  // namespace vostrel::xray
