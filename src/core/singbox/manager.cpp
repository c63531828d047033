#include "core/singbox/manager.h"

#include <fmt/format.h>

#include <optional>

#include "config/config.h"
#include "core/singbox/clashapi.h"
#include "core/singbox/config.h"
#include "core/singbox/lists.h"
#include "base/net/ports.h"

namespace vostrel::singbox {

const ErrorKind kNotRunning{"代理未在运行"};
const ErrorKind kNotInstalled{"sing-box 核心未安装，请在组件管理中安装"};

namespace {
constexpr std::string_view kCheck[] = {"check", "-c"};
constexpr engine::CoreTraits kTraits{.name = "singbox",
                                   .binary = "sing-box",
                                   .configFile = "singbox.json",
                                   .notInstalled = &kNotInstalled,
                                   .notRunning = &kNotRunning,
                                   .startFailed = "启动 sing-box 失败",
                                   .exitLine = "sing-box 进程已退出",
                                   .listsNodes = true,
                                   .check = kCheck};
}  // namespace

Manager::Manager(std::string dataDir, int32_t socksPort, int32_t httpPort, engine::EngineOptions opts)
    : CoreEngine(kTraits, dataDir, socksPort, httpPort, std::move(opts)),
      dataDir_(dataDir),
      version_({"version"}, [](std::string_view out) { return engine::nthField(out, 2); }) {}

void Manager::SetDNS(bool on, const config::Config* settings) {
  MutexLock lk(mutex());
  dnsOn_ = on;
  settings_ = settings;
}

void Manager::SetListen(std::string socksListen, std::string httpListen) {
  MutexLock lk(mutex());
  socksListen_ = std::move(socksListen);
  httpListen_ = std::move(httpListen);
}

::vostrel::Status Manager::Start(Inputs in) {
  // dns_enhanced is shared with the settings: copied under their read lock
  // before the engine's lock is taken, so the two are never nested.
  const config::Config* settings = nullptr;
  std::string socksListen;
  {
    MutexLock lk(mutex());
    settings = settings_;
    socksListen = socksListen_;
  }
  std::optional<config::DNSEnhanced> dns;
  std::string mode;
  if (settings != nullptr) {
    ReaderLock rl(settings->mutex());
    dns = settings->DNSEnhanced;
    mode = settings->RoutingMode;
  }
  const CoreVersion version = ParseVersion(version_.get(binPath()));

  // The traffic counters: the clash API on a loopback port with a secret of
  // this start only (written to the 0600 file, never logged or shown).
  auto secret = newClashSecret();
  if (!secret) return Fail(Error::Wrap("流量统计密钥", secret.error()));
  auto port = net::freeLoopbackPorts(1);
  if (!port) return Fail(Error::Wrap("流量统计端口", port.error()));
  const int clashPort = port->front();

  const node::Node& n = in.node;
  Launch l;
  l.stats.kind = engine::StatsEndpoint::Kind::clashAPI;
  l.stats.port = static_cast<uint16_t>(clashPort);
  l.stats.secret = *secret;
  l.nodeID = n.ID.str();
  l.nodeName = n.Name.str();
  l.socksPort = in.socksPort;
  l.httpPort = in.httpPort;
  l.socksListen = std::move(socksListen);
  l.build = [&]() REQUIRES(mutex()) -> Result<std::string> {
    const DNSLists lists = dnsOn_ ? ReadDNSLists(dataDir_, mode) : DNSLists{};
    auto cfg = BuildConfig(n, in.socksPort, in.httpPort, in.logLevel, in.members, dnsOn_, dns ? &*dns : nullptr,
                           socksListen_, httpListen_, version, &lists);
    if (!cfg) return std::unexpected(cfg.error());
    if (in.tproxy) ApplyTransparent(*cfg, *in.tproxy);
    std::string text = EncodeConfig(*cfg);
    json::Value extra = json::Value::object();
    addClashAPI(extra, clashPort, *secret);
    engine::appendMembers(text, extra);
    return text;
  };
  l.args = {"run", "-c", configPath()};
  l.startLine = fmt::format("已启动(sing-box/{}): {} ({}:{})", n.Protocol.view(), n.Name.view(), n.Address.view(),
                            n.Port);
  l.relaunch = [this, in]() { return Start(in); };
  return launch(std::move(l));
}

::vostrel::Status Manager::Start(const engine::StartInputs& in) {
  auto p = engine::inputsFor<Inputs>(in, Name());
  if (!p) return std::unexpected(p.error());
  return Start(**p);
}

}  // namespace vostrel::singbox
