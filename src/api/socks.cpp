#include "api/socks.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "api/envelope.h"
#include "api/ports.h"
#include "api/router.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "core/engine/engine.h"
#include "core/engine/ready.h"
#include "core/socksengine/engine.h"
#include "core/xray/manager.h"
#include "core/xray/release.h"
#include "node/node.h"
#include "socks/socks.h"

namespace vostrel::api {

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(3);

// Any value other than "singbox", an empty one included, counts as served by Xray.
bool servedBySingbox(const socks::Instance& in) { return in.Core == "singbox"; }

class Socks {
 public:
  Socks(socks::Store& store, node::Store& nodes, socksengine::Engine* engine, xray::Manager* xray,
        const engine::Engines* engines, PortHolders ports)
      : store_(store), nodes_(nodes), engine_(engine), xray_(xray), engines_(engines), ports_(std::move(ports)) {}

  void list(http::Request&, http::Response& res) {
    writeJSON(res, 200, json::Obj().set("ok", true).set("instances", store_.List()));
  }

  void create(http::Request& req, http::Response& res) {
    socks::Instance in;
    if (!decodeBody(req, res, in)) return;
    // Checked before the store is called, so a clash leaves nothing written; the 400 answer has
    // been sent by the time this returns true.
    if (refusePortClash(res, in)) return;
    auto added = store_.Add(std::move(in), nodeExists());
    if (!added) return writeFailure(res, added.error());
    reply(res, 201, *added);
  }

  void update(http::Request& req, http::Response& res) {
    socks::Instance in;
    if (!decodeBody(req, res, in)) return;
    if (refusePortClash(res, in)) return;
    auto updated = store_.Update(req.param("id"), std::move(in), nodeExists());
    if (!updated) return writeFailure(res, updated.error());
    reply(res, 200, *updated);
  }

  void remove(http::Request& req, http::Response& res) {
    // The record goes first: if that fails, the process keeps running and still matches its
    // record. The stop is then asked for whatever core the instance had, as the record is no
    // longer there to tell.
    if (auto st = store_.Delete(req.param("id")); !st) return writeFailure(res, st.error());
    if (engine_ != nullptr) engine_->Stop(req.param("id"));
    writeJSON(res, 200, json::Obj().set("ok", true));
  }

  void probe(http::Request&, http::Response& res) {
    auto results = store_.ProbeAll(nodes_, kProbeTimeout);
    bool xraySwitched = false;
    for (const socks::ProbeResult& r : results) {
      if (!r.Switched || r.Current.empty()) continue;
      auto in = store_.Get(r.InstanceID);
      if (!in) continue;
      auto n = nodes_.Get(r.Current);
      // The main core's next build places an instance it may serve (one
      // that moved to a node it refuses leaves it for sing-box).
      if (!servedBySingbox(*in)) xraySwitched = xraySwitched || in->Enabled;
      if (engine_ == nullptr || !n) continue;
      const xray::CoreVersion xv = xray_ != nullptr ? xray::ParseCoreVersion(xray_->Version()) : xray::CoreVersion{};
      const SocksServing s = socksServing(*in, *n, xv, files::exists(engine_->binPath()));
      if (s.by != SocksServer::kSingbox) {
        engine_->Stop(in->ID);
        if (s.by == SocksServer::kNone) log::printf("Socks 实例 {} 未启动: {}", in->Name, s.reason);
        continue;
      }
      // Failures show in the sink; the probe's answer stands either way.
      if (engine_->Running(in->ID)) {
        (void)engine_->Restart(in->ID, *in, *n);
      } else {
        (void)engine_->Start(in->ID, *in, *n);
      }
    }
    // The running main core serves the switched instances from its next
    // build: reloaded now, so that traffic moves to the backup at once.
    if (xraySwitched && xray_ != nullptr && engines_ != nullptr) {
      MutexLock control(engines_->control());
      if (xray_->Running()) {
        if (auto st = xray_->Reload(); !st) {
          log::printf("Socks 实例切换后重载 Xray 失败: {}", engine::oneLine(st.error().message()));
        }
      }
    }
    writeJSON(res, 200, json::Obj().set("ok", true).set("results", results));
  }

 private:
  socks::NodeExists nodeExists() const {
    // Captures the node store itself and not this handler, so the function stays usable as long as
    // the store lives.
    return [&nodes = nodes_](std::string_view id) { return nodes.Get(id).has_value(); };
  }

  bool refusePortClash(http::Response& res, const socks::Instance& in) {
    std::vector<int32_t> wanted;
    wanted.reserve(in.Ports.size());
    for (const auto& p : in.Ports) wanted.push_back(p.Port);
    int32_t clash = infraPortConflict(wanted, ports_, kMainPorts | kServerPorts | kTProxyPorts);
    if (clash == 0) return false;
    writeError(res, 400, fmt::format("端口 {} 与本地基础设施端口冲突（主引擎 SOCKS/HTTP 或服务端实例）", clash));
    return true;
  }

  static void reply(http::Response& res, int status, const socks::Instance& in) {
    json::Obj o;
    o.set("ok", true).set("instance", in);
    // A warning does not block the write: the instance is already stored, and the key appears only
    // when there is text to show.
    if (std::string warning = in.InsecureWarning(); !warning.empty()) o.set("warning", warning);
    writeJSON(res, status, o);
  }

  socks::Store& store_;
  node::Store& nodes_;
  socksengine::Engine* engine_;  // may be absent: then nothing is restarted
  xray::Manager* xray_;          // may be absent: then nothing is reloaded
  const engine::Engines* engines_;  // whose proxy-control lock a reload holds; absent: no reload
  const PortHolders ports_;
};

}  // namespace

SocksServing socksServing(const socks::Instance& in, const node::Node& node, const xray::CoreVersion& xray,
                          bool singboxInstalled) {
  if (servedBySingbox(in)) return {SocksServer::kSingbox, {}};
  auto why = xray::refuses(node, xray);
  if (!why) return {SocksServer::kXray, {}};
  if (singboxInstalled) return {SocksServer::kSingbox, {}};
  return {SocksServer::kNone, *why + "（需要 sing-box，但未安装）"};
}

std::vector<xray::SocksInbound> xraySocksInbounds(const socks::Store& store, const node::Store& nodes,
                                                  const xray::CoreVersion& xray, bool singboxInstalled) {
  std::vector<xray::SocksInbound> out;
  for (const auto& in : store.List()) {
    if (!in->Enabled) continue;
    auto n = nodes.Get(in->effectiveNode());
    if (!n) continue;
    if (socksServing(*in, *n, xray, singboxInstalled).by != SocksServer::kXray) continue;
    out.push_back(xray::SocksInbound{in->tag(), std::move(*n), in->Ports});
  }
  return out;
}

std::function<std::vector<xray::SocksInbound>()> xraySocksSource(const socks::Store& store, const node::Store& nodes,
                                                                 xray::Manager& xray, const socksengine::Engine& engine) {
  return [&store, &nodes, &xray, &engine] {
    return xraySocksInbounds(store, nodes, xray::ParseCoreVersion(xray.Version()), files::exists(engine.binPath()));
  };
}

void startSocksInstances(const socks::Store& store, const node::Store& nodes, socksengine::Engine& engine,
                         const xray::CoreVersion& xray) {
  const bool singbox = files::exists(engine.binPath());
  for (const auto& in : store.List()) {
    if (!in->Enabled) continue;
    auto n = nodes.Get(in->effectiveNode());
    if (!n) continue;
    const SocksServing s = socksServing(*in, *n, xray, singbox);
    if (s.by == SocksServer::kNone) {
      log::printf("Socks 实例 {} 未启动: {}", in->Name, s.reason);
      continue;
    }
    if (s.by != SocksServer::kSingbox) {
      engine.Stop(in->ID);  // served by Xray now: no second process on its ports
      continue;
    }
    if (auto st = engine.Start(in->ID, *in, *n); !st) {
      log::printf("Socks 实例 {} 启动失败: {}", in->Name, engine::oneLine(st.error().message()));
    }
  }
}

Routes socksRoutes(const Deps& deps) {
  if (deps.socks == nullptr) return {};
  PortHolders ports{.config = deps.config, .servers = deps.servers, .socks = {}};
  return bind(std::make_shared<Socks>(*deps.socks, *deps.nodes, deps.socksEngine, deps.xray, deps.engines, std::move(ports)),
              {
                  {"GET", "/", &Socks::list},
                  {"POST", "/", &Socks::create},
                  {"POST", "/probe", &Socks::probe},
                  {"PUT", "/{id}", &Socks::update},
                  {"DELETE", "/{id}", &Socks::remove},
              });
}

}  // namespace vostrel::api
