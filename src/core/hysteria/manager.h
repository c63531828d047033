// The Hysteria engine's manager: writes run/hysteria.yaml for one
// "hysteria2" node and runs `bin/hysteria client -c` on it under the shared
// supervision of core/engine. The ports and listen addresses are those of
// start-up, fixed for the life of the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "core/engine/core_engine.h"
#include "node/node.h"

namespace vostrel::hysteria {

extern const ErrorKind kNotRunning;    // "代理未在运行" (this engine's own)
extern const ErrorKind kNotInstalled;  // "Hysteria 核心未安装，请在组件管理中安装"

// The inputs of one start through the engine face.
struct Inputs final : engine::StartInputs {
  node::Node node;
  std::string_view engine() const override { return "hysteria"; }
};

// Locking: the supervisor's state lock guards the listen addresses (set
// once by start-up) as well as the common state in CoreEngine.
class Manager final : public engine::CoreEngine {
 public:
  Manager(std::string dataDir, int32_t socksPort, int32_t httpPort, engine::EngineOptions opts = {});

  ::vostrel::Status Start(node::Node n);
  ::vostrel::Status Start(const engine::StartInputs& in) override;

  void SetListen(std::string socksListen, std::string httpListen);

 private:
  const int32_t socksPort_;
  const int32_t httpPort_;
  std::string socksListen_ GUARDED_BY(mutex());
  std::string httpListen_ GUARDED_BY(mutex());
};

}  // namespace vostrel::hysteria
