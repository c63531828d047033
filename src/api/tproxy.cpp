#include "api/tproxy.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/envelope.h"
#include "api/ports.h"
#include "api/router.h"
#include "config/config.h"
#include "tproxy/kernel.h"

namespace vostrel::api {

namespace {

constexpr std::string_view kHint = "变更在下次启动代理时生效";

class TProxy {
 public:
  TProxy(config::Config& cfg, PortHolders ports, const tproxy::Interception* interception)
      : cfg_(cfg), ports_(std::move(ports)), interception_(interception) {}

  void get(http::Request&, http::Response& res) {
    tproxy::Settings s;
    {
      ReaderLock rl(cfg_.mutex());
      s = config::TProxyOf(cfg_);
    }
    writeJSON(res, 200, json::Obj().set("ok", true).setRaw("tproxy", tproxy::encode(s, 0)));
  }

  // A partial change: members the body leaves out keep their values.
  void put(http::Request& req, http::Response& res) {
    tproxy::Settings s;
    {
      ReaderLock rl(cfg_.mutex());
      s = config::TProxyOf(cfg_);
    }
    json::Value body;
    if (req.bodyTooLarge || !json::decode(req.body, body, /*trailing=*/true) || !body.is_object() ||
        !tproxy::decode(body, s)) {
      return writeError(res, 400, kBadRequest);
    }
    if (auto broken = tproxy::validate(s)) return writeError(res, 400, *broken);
    // The transparent inbound and, with the DNS hijack, the DNS inbound
    // right above it.
    std::vector<int32_t> wanted{s.Port};
    if (s.DNSHijack) {
      if (s.Port >= 65535) return writeError(res, 400, "透明代理端口（port）无效");
      wanted.push_back(s.Port + 1);
    }
    if (int32_t clash = infraPortConflict(wanted, ports_, kMainPorts | kServerPorts | kSocksPorts)) {
      return writeError(res, 400,
                        fmt::format("透明代理端口 {} 已被占用（主引擎 SOCKS/HTTP、Socks 实例或服务端实例）", clash));
    }
    auto st = config::Change(cfg_, [&](config::Config& cfg) REQUIRES(cfg.mutex()) { config::SetTProxy(cfg, s); });
    if (!st) return writeFailure(res, st.error());
    writeJSON(res, 200,
              json::Obj().set("ok", true).setRaw("tproxy", tproxy::encode(s, 0)).set("hint", kHint));
  }

  void status(http::Request&, http::Response& res) {
    bool enabled = false;
    {
      ReaderLock rl(cfg_.mutex());
      enabled = config::TProxyOf(cfg_).Enabled;
    }
    tproxy::Interception::State st;
    if (interception_ != nullptr) st = interception_->state();
    writeJSON(res, 200,
              json::Obj().set("ok", true).set("enabled", enabled).setRaw("status", tproxy::Interception::encode(st)));
  }

 private:
  config::Config& cfg_;
  const PortHolders ports_;
  const tproxy::Interception* interception_;
};

}  // namespace

Routes tproxyRoutes(const Deps& deps) {
  if (deps.config == nullptr) return {};
  PortHolders ports{.config = deps.config, .servers = deps.servers, .socks = deps.socksPorts};
  return bind(std::make_shared<TProxy>(*deps.config, std::move(ports), deps.tproxy),
              {
                  {"GET", "/api/tproxy", &TProxy::get},
                  {"PUT", "/api/tproxy", &TProxy::put},
                  {"GET", "/api/tproxy/status", &TProxy::status},
              });
}

}  // namespace vostrel::api
