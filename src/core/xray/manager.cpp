#include "core/xray/manager.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "base/memory.h"
#include "config/config.h"
#include "core/xray/lists.h"
#include "core/xray/metrics.h"
#include "core/xray/realdelay.h"

namespace vostrel::xray {

const ErrorKind kNotRunning{"代理未在运行"};
const ErrorKind kNotInstalled{"Xray 核心未安装，请先安装（或手动放置到数据目录 bin/ 下）"};
const ErrorKind kBusy{"代理运行中，请先停止再更新核心"};

namespace {

constexpr std::string_view kExitLine = "Xray 进程已退出";

// Two names "A" and "B" give "A + B"; an empty list gives an empty string.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += " + ";
    out += n;
  }
  return out;
}

// The members Primary, Failovers… with member `a` moved to the front and the
// others in their order (and its health port with it); sendBack undoes it.
void bringFront(BuildOptions& o, size_t a) {
  if (a == 0 || a > o.Failovers.size()) return;
  auto& f = o.Failovers;
  std::rotate(f.begin(), f.begin() + static_cast<ptrdiff_t>(a - 1), f.begin() + static_cast<ptrdiff_t>(a));
  std::swap(o.Primary, f.front());
  auto& p = o.HealthPorts;
  if (p.size() > a) std::rotate(p.begin(), p.begin() + static_cast<ptrdiff_t>(a), p.begin() + static_cast<ptrdiff_t>(a + 1));
}

void sendBack(BuildOptions& o, size_t a) {
  if (a == 0 || a > o.Failovers.size()) return;
  auto& f = o.Failovers;
  std::swap(o.Primary, f.front());
  std::rotate(f.begin(), f.begin() + 1, f.begin() + static_cast<ptrdiff_t>(a));
  auto& p = o.HealthPorts;
  if (p.size() > a) std::rotate(p.begin(), p.begin() + 1, p.begin() + static_cast<ptrdiff_t>(a + 1));
}

// The file's text with the traffic counters (stats, the system policy's
// counters, the metrics listener). Only the small members go through a JSON
// tree: the rest, rule lists included, is written once as it is.
std::string encodeWithMetrics(Config& cfg, int port) {
  json::Value extra = json::Value::object();
  if (cfg.Policy) {
    std::string policy;
    json::Writer w(policy);
    json::write(w, *cfg.Policy);
    if (auto v = json::parse(policy)) extra["policy"] = std::move(*v);
    cfg.Policy.reset();
  }
  addMetrics(extra, port);
  std::string text = EncodeConfig(cfg);
  engine::appendMembers(text, extra);
  return text;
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
  // Xray then looks nowhere else: with one file only, the other one's
  // categories (geosite:cn is always named) would fail the load.
  return files::exists(files::join(dir, "geoip.dat")) && files::exists(files::join(dir, "geosite.dat"));
}

// ---- Manager ------------------------------------------------------------------------------

namespace {
// Loads the file as a start would (geo files included) and exits.
constexpr std::string_view kCheck[] = {"run", "-test", "-c"};
constexpr engine::CoreTraits kTraits{.name = "xray",
                                   .binary = "xray",
                                   .configFile = "config.json",
                                   .notInstalled = &kNotInstalled,
                                   .notRunning = &kNotRunning,
                                   .startFailed = "启动 Xray 失败",
                                   .exitLine = kExitLine,
                                   .listsNodes = true,
                                   .check = kCheck};
}  // namespace

Manager::Manager(std::string dataDir, int32_t socksPort, int32_t httpPort, std::string mirror,
                 ManagerOptions opts)
    : CoreEngine(kTraits, dataDir, socksPort, httpPort,
                 engine::EngineOptions{.now = opts.now, .readyWait = opts.readyWait, .checkWait = opts.checkWait}),
      mirror_(std::move(mirror)),
      opts_(std::move(opts)),
      version_({"version"}, [](std::string_view out) { return engine::nthField(out, 1); }, opts_.now) {}

Manager::~Manager() = default;

void Manager::SetLiveSettings(const config::Config* settings) {
  MutexLock lk(mutex());
  live_ = settings;
}

void Manager::SetSocksSource(SocksSource source) {
  MutexLock lk(mutex());
  socks_ = std::move(source);
}

::vostrel::Status Manager::Start(BuildOptions o) {
  o.HealthPorts.clear();
  std::vector<HealthMember> members;
  if (o.HealthChecks && !o.Failovers.empty() && !o.Primary.IsBalancing() && !o.ShuntNode) {
    // Chosen once per start, so that a reload keeps every node's port.
    auto ports = freeLoopbackPorts(o.Failovers.size() + 1);
    if (!ports) return Fail(Error::Wrap("健康检查端口", ports.error()));
    o.HealthPorts.assign(ports->begin(), ports->end());
    members.push_back({o.Primary.ID.str(), o.Primary.Name.str(), o.HealthPorts[0]});
    for (size_t i = 0; i < o.Failovers.size(); ++i) {
      members.push_back({o.Failovers[i].ID.str(), o.Failovers[i].Name.str(), o.HealthPorts[i + 1]});
    }
  }
  {
    MutexLock lk(mutex());
    health_ = std::move(members);
    active_ = 0;
    ++startSerial_;
  }
  return startOrdered(std::move(o), 0);
}

std::map<std::string, std::string, std::less<>> Manager::OutboundNodeNames() const {
  MutexLock lk(namesMu_);
  return names_;
}

std::optional<HealthView> Manager::Health() const {
  MutexLock lk(mutex());
  if (health_.empty() || !runningLocked()) return std::nullopt;
  return HealthView{health_, active_, startSerial_};
}

::vostrel::Status Manager::SwitchMain(size_t member) {
  {
    MutexLock lk(mutex());
    if (member >= health_.size()) return Failf("没有第 {} 个备用节点", member);
    active_ = member;
  }
  return Reload();
}

::vostrel::Status Manager::startOrdered(BuildOptions o, int metricsPort) {
  if (o.Mode.empty()) o.Mode = "global";
  // The installed release decides the form of the file (cached: one run a minute at most).
  o.Core = ParseCoreVersion(Version());
  // The traffic counters, where the release serves them over HTTP (older
  // ones and v2ray would ignore the listener). The port is chosen once per
  // start and kept by its reloads.
  if (!atLeast(o.Core, release::kMetricsListen)) {
    metricsPort = 0;
  } else if (metricsPort == 0) {
    auto port = freeLoopbackPorts(1);
    if (!port) return Fail(Error::Wrap("流量统计端口", port.error()));
    metricsPort = port->front();
  }
  size_t active = 0;
  {
    MutexLock lk(mutex());
    if (!o.HealthPorts.empty() && active_ <= o.Failovers.size()) active = active_;
  }
  Launch l;
  bringFront(o, active);
  l.nodeID = o.Primary.ID.str();
  l.nodeName = o.Primary.Name.str();
  l.nodes.push_back(o.Primary.Name.str());
  for (const auto& f : o.Failovers) l.nodes.push_back(f.Name.str());
  sendBack(o, active);
  l.socksPort = o.SocksPort;
  l.httpPort = o.HTTPPort;
  l.socksListen = o.SocksListen;
  l.args = {"run", "-c", configPath()};
  if (hasGeo(o.GeoDir)) l.env.push_back("XRAY_LOCATION_ASSET=" + o.GeoDir);
  l.startLine = fmt::format("已启动: {} 模式={} dns={}", joinNames(l.nodes), o.Mode, o.DNS);
  // The options stay with the relaunch, for a reload. Their list entries
  // are kept compressed once the build no longer needs them.
  struct Held {
    BuildOptions opts;
    KeptLists kept;
  };
  auto held = std::make_shared<Held>();
  held->opts = std::move(o);
  if (metricsPort != 0) {
    l.stats.kind = engine::StatsEndpoint::Kind::xrayMetrics;
    l.stats.port = static_cast<uint16_t>(metricsPort);
  }
  l.build = [this, held, active, metricsPort]() -> Result<std::string> {
    // Built with the active member first; held in the start's order.
    bringFront(held->opts, active);
    auto cfg = BuildConfig(held->opts);
    sendBack(held->opts, active);
    if (!cfg) return std::unexpected(cfg.error());
    {
      MutexLock lk(namesMu_);
      names_ = cfg->NodeNames;
    }
    std::string text = metricsPort != 0 ? encodeWithMetrics(*cfg, metricsPort) : EncodeConfig(*cfg);
    held->kept = KeptLists::takeFrom(held->opts);
    return text;
  };
  // Runs only after a start that came up, when `held` is no longer written.
  l.relaunch = [this, held, metricsPort]() -> ::vostrel::Status {
    BuildOptions again = held->opts;
    if (auto restored = held->kept.restoreInto(again); !restored) return restored;
    const config::Config* live = nullptr;
    SocksSource socks;
    {
      MutexLock lk(mutex());
      live = live_;
      socks = socks_;
    }
    if (socks && !again.ShuntNode) again.SocksInstances = socks();
    if (live != nullptr) {
      ReaderLock rl(live->mutex());
      if (again.XrayExtra) again.XrayExtra = live->XrayExtra;
      if (again.DNSEnhanced) again.DNSEnhanced = live->DNSEnhanced;
    }
    return startOrdered(std::move(again), metricsPort);
  };
  // Building the configuration went through every rule list once.
  l.afterStart = [] { memory::release(); };
  return launch(std::move(l));
}

::vostrel::Status Manager::Start(const engine::StartInputs& in) {
  auto p = engine::inputsFor<Inputs>(in, Name());
  if (!p) return std::unexpected(p.error());
  return Start((*p)->options);
}

std::string Manager::Version() { return version_.get(binPath()); }

engine::EngineStatus Manager::Status() {
  engine::EngineStatus s = CoreEngine::Status();
  s.CoreInstalled = files::exists(binPath());
  s.Version = Version();
  return s;
}

::vostrel::Status Manager::Install(std::stop_token stop) {
  MutexLock install(installMu_);
  {
    MutexLock lk(mutex());
    if (runningLocked()) return Fail(kBusy);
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
  r.binDir = files::dirName(binPath());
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
    MutexLock lk(mutex());
    // A start that slipped in during the download keeps its binary.
    if (runningLocked()) return Fail(kBusy);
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
