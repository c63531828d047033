// The ShadowsocksR engine's manager: writes run/ssr.json for one "ssr" node
// and runs `bin/ssr-local -c <file> -u` on it (a local SOCKS5 listener with
// UDP relay, no HTTP listener) under the shared supervision of core/engine.
// The ports and the listen address are those of start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "core/engine/core_engine.h"
#include "node/node.h"

namespace vostrel::ssr {

extern const ErrorKind kNotRunning;    // "代理未在运行" (this engine's own)
extern const ErrorKind kNotInstalled;  // "ShadowsocksR 核心未安装，请在组件管理中安装"

// The inputs of one start through the engine face.
struct Inputs final : engine::StartInputs {
  node::Node node;
  std::string_view engine() const override { return "ssr"; }
};

// Locking: the supervisor's state lock guards the listen address (set once
// by start-up) as well as the common state in CoreEngine.
class Manager final : public engine::CoreEngine {
 public:
  // `httpPort` is only reported: nothing listens on it for this engine.
  Manager(std::string dataDir, int32_t socksPort, int32_t httpPort, engine::EngineOptions opts = {});

  ::vostrel::Status Start(node::Node n);
  ::vostrel::Status Start(const engine::StartInputs& in) override;

  void SetListen(std::string listen);

 private:
  const int32_t socksPort_;
  const int32_t httpPort_;
  std::string listen_ GUARDED_BY(mutex());
};

}  // namespace vostrel::ssr
