// The sing-box engine's manager: writes run/singbox.json for one node (or a
// latency-test group and its members) and runs `bin/sing-box run -c` on it
// under the shared supervision of core/engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/engine/core_engine.h"
#include "core/engine/version.h"
#include "node/node.h"
#include "config/tproxy.h"

namespace vostrel::config {
class Config;
}

namespace vostrel::singbox {

extern const ErrorKind kNotRunning;    // "代理未在运行" (this engine's own)
extern const ErrorKind kNotInstalled;  // "sing-box 核心未安装，请在组件管理中安装"

// The inputs of one start through the engine face.
struct Inputs final : engine::StartInputs {
  node::Node node;
  std::vector<node::Node> members;  // the resolved members of a latency-test group
  int32_t socksPort = 0;
  int32_t httpPort = 0;
  std::string logLevel;
  std::optional<tproxy::Settings> tproxy;  // transparent mode on
  std::string_view engine() const override { return "singbox"; }
};

// Locking: the supervisor's state lock guards the DNS switch, the settings
// pointer and the listen addresses (set once by start-up), as well as the
// common state in CoreEngine. The settings' own read lock is taken only
// while no engine lock is held.
class Manager final : public engine::CoreEngine {
 public:
  Manager(std::string dataDir, int32_t socksPort, int32_t httpPort, engine::EngineOptions opts = {});

  ::vostrel::Status Start(Inputs in);
  ::vostrel::Status Start(const engine::StartInputs& in) override;

  // The DNS switch (fixed for the life of the process) and the settings whose
  // dns_enhanced record every start reads afresh; absent: the defaults.
  void SetDNS(bool on, const config::Config* settings);
  void SetListen(std::string socksListen, std::string httpListen);
  // The installed release's version text ("" when it tells none).
  std::string Version() { return version_.get(binPath()); }

 private:
  bool dnsOn_ GUARDED_BY(mutex()) = false;
  const config::Config* settings_ GUARDED_BY(mutex()) = nullptr;
  std::string socksListen_ GUARDED_BY(mutex());
  std::string httpListen_ GUARDED_BY(mutex());
  const std::string dataDir_;
  engine::VersionCache version_;  // the installed release decides the format
};

}  // namespace vostrel::singbox
