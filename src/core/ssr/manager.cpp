#include "core/ssr/manager.h"

#include <fmt/format.h>

#include "core/ssr/config.h"

namespace vostrel::ssr {

const ErrorKind kNotRunning{"代理未在运行"};
const ErrorKind kNotInstalled{"ShadowsocksR 核心未安装，请在组件管理中安装"};

namespace {
// No check of its own (CoreTraits::check): the readiness wait tells a refused file.
constexpr engine::CoreTraits kTraits{.name = "ssr",
                                   .binary = "ssr-local",
                                   .configFile = "ssr.json",
                                   .notInstalled = &kNotInstalled,
                                   .notRunning = &kNotRunning,
                                   .startFailed = "启动 SSR 失败",
                                   .exitLine = "SSR 进程已退出",
                                   .listsNodes = false};
}  // namespace

Manager::Manager(std::string dataDir, int32_t socksPort, int32_t httpPort, engine::EngineOptions opts)
    : CoreEngine(kTraits, dataDir, socksPort, httpPort, std::move(opts)), socksPort_(socksPort), httpPort_(httpPort) {}

void Manager::SetListen(std::string listen) {
  MutexLock lk(mutex());
  listen_ = std::move(listen);
}

::vostrel::Status Manager::Start(node::Node n) {
  Launch l;
  l.nodeID = n.ID.str();
  l.nodeName = n.Name.str();
  l.socksPort = socksPort_;
  l.httpPort = httpPort_;
  {
    MutexLock lk(mutex());
    l.socksListen = listen_;
  }
  l.build = [&]() REQUIRES(mutex()) -> Result<std::string> { return EncodeConfig(BuildConfig(n, socksPort_, listen_)); };
  l.args = {"-c", configPath(), "-u"};
  l.startLine = fmt::format("已启动(ssr): {} ({}:{})", n.Name.view(), n.Address.view(), n.Port);
  l.relaunch = [this, n]() { return Start(n); };
  return launch(std::move(l));
}

::vostrel::Status Manager::Start(const engine::StartInputs& in) {
  auto p = engine::inputsFor<Inputs>(in, Name());
  if (!p) return std::unexpected(p.error());
  return Start((*p)->node);
}

}  // namespace vostrel::ssr
