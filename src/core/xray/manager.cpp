#include "core/xray/manager.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/memory.h"
#include "config/config.h"
#include "core/xray/lists.h"

namespace vostrel::xray {

const ErrorKind kNotRunning{"代理未在运行"};
const ErrorKind kNotInstalled{"Xray 核心未安装，请先安装（或手动放置到数据目录 bin/ 下）"};
const ErrorKind kBusy{"代理运行中，请先停止再更新核心"};

namespace {

constexpr std::string_view kExitLine = "Xray 进程已退出";

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += " + ";
    out += n;
  }
  return out;
}

}  // namespace

// ---- install helpers -------------------------------------------------------------------

Result<std::string> assetFor(std::string_view os, std::string_view arch) {
  if (const engine::AssetRow* a = engine::findAsset("xray", os, arch)) return std::string(a->file);
  return Failf("暂不支持的自动安装平台: {}/{}（请手动放置 xray 二进制到 bin/ 目录）", os, arch);
}

Result<std::string> assetName() {
  const engine::Platform& p = engine::hostPlatform();
  if (const engine::AssetRow* a = engine::findAsset("xray", p)) return std::string(a->file);
  return assetFor(p.os, p.arch);
}

bool hasGeo(const std::string& dir) {
  if (dir.empty()) return false;
  return files::exists(files::join(dir, "geoip.dat")) || files::exists(files::join(dir, "geosite.dat"));
}

// ---- Manager ------------------------------------------------------------------------------

Manager::Manager(std::string dataDir, int32_t socksPort, int32_t httpPort, std::string mirror,
                 ManagerOptions opts)
    : dataDir_(std::move(dataDir)),
      binPath_(files::join(files::join(dataDir_, "bin"), "xray")),
      mirror_(std::move(mirror)),
      opts_(std::move(opts)),
      sup_(engine::Spec{.exitLine = std::string(kExitLine),
                        .notRunning = &kNotRunning,
                        .ringLines = engine::kRingLines,
                        .stopWait = engine::kStopWait,
                        .now = opts_.now}),
      version_({"version"}, [](std::string_view out) { return engine::nthField(out, 1); }, opts_.now),
      socksPort_(socksPort),
      httpPort_(httpPort) {}

Manager::~Manager() = default;

std::string Manager::configPath() const { return files::join(files::join(dataDir_, "run"), "config.json"); }

void Manager::SetSink(logsink::Sink* sink) { sup_.setSink(sink); }

void Manager::SetLiveSettings(const config::Config* settings) {
  MutexLock lk(sup_.mutex());
  live_ = settings;
}

void Manager::SetSocksSource(SocksSource source) {
  MutexLock lk(sup_.mutex());
  socks_ = std::move(source);
}

::vostrel::Status Manager::Start(BuildOptions o) {
  MutexLock lk(sup_.mutex());
  if (!files::exists(binPath_)) return Fail(kNotInstalled);
  if (o.Mode.empty()) o.Mode = "global";
  if (sup_.runningLocked()) sup_.stopAndWaitLocked();

  auto cfg = BuildConfig(o);
  if (!cfg) return std::unexpected(cfg.error());
  const std::string runDir = files::join(dataDir_, "run");
  if (auto st = files::mkdirAll(runDir, 0755); !st) return st;
  const std::string path = configPath();
  // Rewritten at every start, so it need not survive a crash: no fsync.
  if (auto st = files::atomicWrite(path, EncodeConfig(*cfg), 0600, /*durable=*/false); !st) return st;

  process::Options cmd;
  cmd.argv = {binPath_, "run", "-c", path};
  if (hasGeo(o.GeoDir)) cmd.env.push_back("XRAY_LOCATION_ASSET=" + o.GeoDir);

  std::vector<std::string> names{o.Primary.Name.str()};
  for (const auto& f : o.Failovers) names.push_back(f.Name.str());
  const std::string mode = o.Mode;
  const bool dns = o.DNS;
  const std::string nodeID = o.Primary.ID.str();
  const std::string nodeName = o.Primary.Name.str();
  const int32_t socks = o.SocksPort;
  const int32_t http = o.HTTPPort;

  const std::string startLine = fmt::format("已启动: {} 模式={} dns={}", joinNames(names), mode, dns);
  // A reload builds again from this start's list entries: kept compressed.
  auto kept = std::make_shared<const KeptLists>(KeptLists::takeFrom(o));
  auto st = sup_.launchLocked(cmd, [this, opts = std::move(o), kept = std::move(kept)]() mutable {
    BuildOptions again = opts;
    if (auto restored = kept->restoreInto(again); !restored) return restored;
    const config::Config* live = nullptr;
    SocksSource socks;
    {
      MutexLock lk2(sup_.mutex());
      live = live_;
      socks = socks_;
    }
    if (socks && !again.ShuntNode) again.SocksInstances = socks();
    if (live != nullptr) {
      ReaderLock rl(live->mutex());
      if (again.XrayExtra) again.XrayExtra = live->XrayExtra;
      if (again.DNSEnhanced) again.DNSEnhanced = live->DNSEnhanced;
    }
    return Start(std::move(again));
  }, startLine);
  if (!st) return Fail(Error::Wrap("启动 Xray 失败", st.error()));

  // Building the configuration went through every rule list once.
  memory::release();
  nodeID_ = nodeID;
  nodeName_ = nodeName;
  startNames_ = std::move(names);
  socksPort_ = socks;
  httpPort_ = http;
  return {};
}

::vostrel::Status Manager::Start(const engine::StartInputs& in) {
  if (in.engine() != Name()) return Fail(Error::WrapKind(engine::kWrongInputs, in.engine()));
  return Start(static_cast<const Inputs&>(in).options);
}

::vostrel::Status Manager::Stop() { return sup_.stop(); }

::vostrel::Status Manager::Reload() { return sup_.reload(); }

bool Manager::Expected() const { return sup_.expected(); }

std::vector<std::string> Manager::Logs(int n) const { return sup_.logs(n); }

std::string Manager::Version() { return version_.get(binPath_); }

engine::EngineStatus Manager::Status() {
  MutexLock lk(sup_.mutex());
  engine::EngineStatus s;
  s.Engine = "xray";
  s.CoreInstalled = files::exists(binPath_);
  s.Version = Version();
  s.Running = sup_.runningLocked();
  s.SocksPort = socksPort_;
  s.HTTPPort = httpPort_;
  if (s.Running) {
    s.NodeID = nodeID_;
    s.NodeName = nodeName_;
    s.Nodes = startNames_;
    if (s.Nodes.empty() && !nodeName_.empty()) s.Nodes.push_back(nodeName_);
    s.PID = static_cast<int32_t>(sup_.pidLocked());
    s.StartedAt = timefmt::rfc3339(sup_.startedAtLocked());
  }
  return s;
}

::vostrel::Status Manager::Install(std::stop_token stop) {
  MutexLock install(installMu_);
  {
    MutexLock lk(sup_.mutex());
    if (sup_.runningLocked()) return Fail(kBusy);
  }
  // The component manager's rows: on MIPS the zip holds both float builds.
  const engine::Platform& platform = opts_.platform ? *opts_.platform : engine::hostPlatform();
  const engine::AssetRow* row = engine::findAsset("xray", platform);
  if (row == nullptr) return std::unexpected(assetFor(platform.os, platform.arch).error());
  const std::string asset(row->file);
  engine::Release r;
  r.url = config::ApplyMirror(std::string(kReleaseBase) + asset, mirror_);
  r.format = engine::archiveFormatOf(asset);
  r.member = row->member;
  r.drop = row->drop;
  r.binDir = files::dirName(binPath_);
  r.executable = "xray";
  r.allFiles = true;  // the release's geo files and licence come along
  r.downloadName = "xray-download.zip";
  // The release publishes a digest file beside every archive; a core that
  // does not match it is never put in place.
  r.digest = engine::DigestRule::Required;
  r.mirror = mirror_;
  r.timeout = opts_.downloadTimeout;
  auto staged = engine::fetchRelease(r, std::move(stop));
  if (!staged) return std::unexpected(staged.error());

  {
    MutexLock lk(sup_.mutex());
    // A start that slipped in during the download keeps its binary.
    if (sup_.runningLocked()) return Fail(kBusy);
    if (auto st = staged->commit("xray"); !st) return Fail(Error::Wrap("解压失败", st.error()));
  }
  version_.clear();
  std::string v = Version();
  if (!mirror_.empty()) {
    appendLog(fmt::format("核心已安装(经镜像 {}): {}", mirror_, v));
  } else {
    appendLog(fmt::format("核心已安装: {}", v));
  }
  return {};
}

}  // namespace vostrel::xray
