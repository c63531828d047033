// The Xray engine's manager: installs the Xray binary from the official
// releases, writes run/config.json, runs `bin/xray run -c` on it under the
// shared supervision of core/engine, and reports status.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/time.h"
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

// What Status() reports; the API serialises it as it is.
struct Status {
  bool CoreInstalled = false;
  std::string Version;
  bool Running = false;
  std::string Engine = "xray";
  std::string NodeID;
  std::string NodeName;
  std::vector<std::string> Nodes;
  int32_t PID = 0;
  std::string StartedAt;
  int32_t SocksPort = 0;
  int32_t HTTPPort = 0;
};
VOSTREL_JSON_FIELDS(Status) {
  using json::omitempty;
  v.field("core_installed", r.CoreInstalled);
  v.field("version", r.Version, omitempty);
  v.field("running", r.Running);
  v.field("engine", r.Engine);
  v.field("node_id", r.NodeID, omitempty);
  v.field("node_name", r.NodeName, omitempty);
  v.field("nodes", r.Nodes, omitempty);
  v.field("pid", r.PID, omitempty);
  v.field("started_at", r.StartedAt, omitempty);
  v.field("socks_port", r.SocksPort);
  v.field("http_port", r.HTTPPort);
}

// The release download location to which the asset name is appended.
inline constexpr std::string_view kReleaseBase = "https://github.com/XTLS/Xray-core/releases/latest/download/";
inline constexpr std::chrono::seconds kDownloadTimeout{600};
inline constexpr uint64_t kMaxDigestFile = 64 * 1024;

// The SHA2-256 value of a release digest file ("SHA2-256= <hex>" lines), in
// lower case; nothing when there is none or it is malformed. The digest
// tool's own form "SHA2-256(file)= <hex>" is read as well.
std::optional<std::string> digestFromFile(std::string_view text);

// Replaceable parts, for tests.
struct ManagerOptions {
  timefmt::NowFn now = timefmt::systemNow;
  std::chrono::milliseconds downloadTimeout = kDownloadTimeout;
};

// Locking: the supervisor's state lock (mu) guards the engine's own fields
// below as well as the child; its log lock is taken after it. installMu_
// serialises installs and is taken before mu, which Install holds only for
// its two running checks. The version cache has its own lock, taken inside mu
// by Status().
class Manager {
 public:
  Manager(std::string dataDir, int32_t socksPort, int32_t httpPort, std::string mirror,
          ManagerOptions opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  ::vostrel::Status Start(BuildOptions options);
  ::vostrel::Status Stop();
  // Starts again with the last start's options when running or expected to
  // run. The settings parts of the options (xray_extra, dns_enhanced) are
  // read afresh from the live settings when SetLiveSettings was called.
  ::vostrel::Status Reload();
  xray::Status Status();
  std::vector<std::string> Logs(int n) const;
  bool Expected() const;
  std::string Version();
  // Downloads the release for this platform and installs it into bin/. The
  // download is abandoned when `stop` is requested or after 600 s.
  ::vostrel::Status Install(std::stop_token stop = {});

  void SetSink(logsink::Sink* sink);
  // The settings whose xray_extra and dns_enhanced a reload reads afresh.
  void SetLiveSettings(const config::Config* settings);

  // Children whose output reader has not finished (the current one and
  // killed ones still being reaped).
  size_t liveChildren() const { return sup_.liveChildren(); }

  const std::string& binPath() const { return binPath_; }
  std::string configPath() const;
  std::string mirror() const { return mirror_; }

 private:
  void appendLog(std::string_view line) { sup_.appendLog(line); }
  // A download of `url` under the mirror's redirect policy.
  http::ClientRequest downloadRequest(const std::string& url, const std::atomic<bool>* cancel) const;
  // Compares the archive with the SHA2-256 line of the digest file published
  // beside it (url + ".dgst").
  ::vostrel::Status checkDigest(const std::string& archive, const std::string& url,
                                const std::atomic<bool>* cancel) const;

  const std::string dataDir_;
  const std::string binPath_;
  const std::string mirror_;
  const ManagerOptions opts_;

  engine::Supervisor sup_;
  engine::VersionCache version_;
  std::mutex installMu_;

  // Guarded by the supervisor's state lock.
  int32_t socksPort_;
  int32_t httpPort_;
  std::string nodeID_;
  std::string nodeName_;
  std::vector<std::string> startNames_;  // main node, then each fail-over member
  const config::Config* live_ = nullptr;
};

// The release asset for an operating system and architecture (names as in
// "linux"/"amd64"), or the unsupported-platform error.
Result<std::string> assetFor(std::string_view os, std::string_view arch);
// The asset for the platform this program was built for.
Result<std::string> assetName();
// True when `dir` holds geoip.dat or geosite.dat.
bool hasGeo(const std::string& dir);
// Files extracted next to their final names, waiting to be renamed into
// place. Whatever was not committed is removed on destruction.
class Staged {
 public:
  Staged() = default;
  Staged(Staged&& o) noexcept : files_(std::move(o.files_)) {}
  Staged& operator=(Staged&&) = delete;
  Staged(const Staged&) = delete;
  ~Staged();
  // Makes `executable` mode 0755 and renames every file into place.
  ::vostrel::Status commit(std::string_view executable);
  struct File {
    std::string temp;
    std::string final;
  };
  std::vector<File> files_;
};

// Extracts every regular file of the zip archive under its base name (paths
// inside the archive are dropped) into `dir`, each to a temporary file beside
// its final name. Nothing is replaced yet: a corrupt archive leaves every
// existing file as it was. Fails when no file named `required` is found.
Result<Staged> unzip(const std::string& archive, const std::string& dir, std::string_view required = "xray");

}  // namespace vostrel::xray
