#include "core/hysteria/manager.h"

#include <fmt/format.h>

#include "core/hysteria/config.h"

namespace vostrel::hysteria {

const ErrorKind kNotRunning{"代理未在运行"};
const ErrorKind kNotInstalled{"Hysteria 核心未安装，请在组件管理中安装"};

namespace {
// No check of its own (CoreTraits::check): the readiness wait tells a refused file.
constexpr engine::CoreTraits kTraits{.name = "hysteria",
                                   .binary = "hysteria",
                                   .configFile = "hysteria.yaml",
                                   .notInstalled = &kNotInstalled,
                                   .notRunning = &kNotRunning,
                                   .startFailed = "启动 Hysteria 失败",
                                   .exitLine = "Hysteria 进程已退出",
                                   .listsNodes = true};
}  // namespace

Manager::Manager(std::string dataDir, int32_t socksPort, int32_t httpPort, engine::EngineOptions opts)
    : CoreEngine(kTraits, dataDir, socksPort, httpPort, std::move(opts)), socksPort_(socksPort), httpPort_(httpPort) {}

void Manager::SetListen(std::string socksListen, std::string httpListen) {
  MutexLock lk(mutex());
  socksListen_ = std::move(socksListen);
  httpListen_ = std::move(httpListen);
}

::vostrel::Status Manager::Start(node::Node n) {
  Launch l;
  l.nodeID = n.ID.str();
  l.nodeName = n.Name.str();
  l.socksPort = socksPort_;
  l.httpPort = httpPort_;
  {
    MutexLock lk(mutex());
    l.socksListen = socksListen_;
  }
  l.build = [&]() REQUIRES(mutex()) -> Result<std::string> { return BuildYAML(n, socksPort_, httpPort_, socksListen_, httpListen_); };
  l.args = {"client", "-c", configPath()};
  l.startLine = fmt::format("已启动(hysteria2): {} ({}:{})", n.Name.view(), n.Address.view(), n.Port);
  l.relaunch = [this, n]() { return Start(n); };
  return launch(std::move(l));
}

::vostrel::Status Manager::Start(const engine::StartInputs& in) {
  auto p = engine::inputsFor<Inputs>(in, Name());
  if (!p) return std::unexpected(p.error());
  return Start((*p)->node);
}

}  // namespace vostrel::hysteria
