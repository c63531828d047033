#include "api/servers.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/envelope.h"
#include "api/router.h"
#include "base/json.h"
#include "core/serverengine/manager.h"
#include "server/store.h"

namespace vostrel::api {

namespace {

constexpr int kLogTail = 200;

// A port held by the main engine or a SOCKS instance: answered with 400.
bool refusePortClash(http::Response& res, const server::Instance& in, const PortHolders& ports) {
  const int32_t wanted[] = {in.Port};
  int32_t clash = infraPortConflict(wanted, ports, kMainPorts | kSocksPorts | kTProxyPorts);
  if (clash == 0) return false;
  writeError(res, 400, fmt::format("端口 {} 与本地基础设施端口冲突（主引擎 SOCKS/HTTP 或 Socks 实例）", clash));
  return true;
}

// An instance as the console gets it: the record, then where its core
// really listens (Xray and the two Shadowsocks servers bind every address
// whatever `listen` says).
struct ServerReply {
  const server::Instance& in;
};
VOSTREL_JSON_FIELDS(ServerReply) {
  visitFields(v, r.in);
  v.field("listen_actual", r.in.boundAddress());
}

std::vector<ServerReply> replies(const std::vector<server::Store::Ptr>& list) {
  std::vector<ServerReply> out;
  out.reserve(list.size());
  for (const auto& in : list) out.push_back({*in});
  return out;
}

// A stored instance, with the warning when it is open to everyone.
void replyStored(http::Response& res, int status, const server::Instance& in) {
  json::Obj o;
  o.set("ok", true).set("server", ServerReply{in});
  if (std::string warning = in.InsecureWarning(); !warning.empty()) o.set("warning", warning);
  writeJSON(res, status, o);
}

class Servers {
 public:
  Servers(server::Store& servers, serverengine::Manager& manager, PortHolders ports)
      : servers_(servers), manager_(manager), ports_(std::move(ports)) {}

  void list(http::Request&, http::Response& res) {
    writeJSON(res, 200, json::Obj().set("ok", true).set("servers", replies(servers_.List())));
  }

  void create(http::Request& req, http::Response& res) {
    server::Instance in;
    if (!decodeBody(req, res, in)) return;
    if (refusePortClash(res, in, ports_)) return;
    auto added = servers_.Add(std::move(in));
    if (!added) return writeFailure(res, added.error());
    replyStored(res, 201, *added);
  }

  void update(http::Request& req, http::Response& res) {
    server::Instance in;
    if (!decodeBody(req, res, in)) return;
    if (refusePortClash(res, in, ports_)) return;
    auto updated = servers_.Update(req.param("id"), std::move(in));
    if (!updated) return writeFailure(res, updated.error());
    replyStored(res, 200, *updated);
  }

  void remove(http::Request& req, http::Response& res) {
    (void)manager_.Stop(req.param("id"));  // not running is fine: the record goes either way
    if (auto st = servers_.Delete(req.param("id")); !st) return writeFailure(res, st.error());
    writeJSON(res, 200, json::Obj().set("ok", true));
  }

  // Starts from the stored record; a request body is ignored. An unknown id gets the store's
  // error, a disabled instance 400.
  void start(http::Request& req, http::Response& res) {
    auto in = servers_.Get(req.param("id"));
    if (!in) return writeFailure(res, in.error());
    if (!in->Enabled) return writeError(res, 400, "服务未启用");
    // Whatever stops the core from starting is the service's failure.
    if (auto st = manager_.Start(*in); !st) return writeError(res, 500, st.error().message());
    writeJSON(res, 200, json::Obj().set("ok", true).set("running", true));
  }

  void stop(http::Request& req, http::Response& res) {
    if (auto st = manager_.Stop(req.param("id")); !st) return writeError(res, 500, st.error().message());
    writeJSON(res, 200, json::Obj().set("ok", true).set("running", false));
  }

  void status(http::Request& req, http::Response& res) {
    writeJSON(res, 200, json::Obj().set("ok", true).set("running", manager_.Status(req.param("id"))));
  }

  void logs(http::Request& req, http::Response& res) {
    writeJSON(res, 200, json::Obj().set("ok", true).set("lines", manager_.Logs(req.param("id"), kLogTail)));
  }

 private:
  server::Store& servers_;
  serverengine::Manager& manager_;
  // Kept for the life of the routes and consulted on each create and update.
  const PortHolders ports_;
};

}  // namespace

Routes serverRoutes(const Deps& deps) {
  // Both are needed: the handlers hold them as references and could not cope with a missing one.
  if (deps.servers == nullptr || deps.serverManager == nullptr) return {};
  PortHolders ports{.config = deps.config, .servers = deps.servers, .socks = deps.socksPorts};
  return bind(std::make_shared<Servers>(*deps.servers, *deps.serverManager, std::move(ports)),
              {
                  {"GET", "/", &Servers::list},
                  {"POST", "/", &Servers::create},
                  {"PUT", "/{id}", &Servers::update},
                  {"DELETE", "/{id}", &Servers::remove},
                  {"POST", "/{id}/start", &Servers::start},
                  {"POST", "/{id}/stop", &Servers::stop},
                  {"GET", "/{id}/status", &Servers::status},
                  {"GET", "/{id}/logs", &Servers::logs},
              });
}

}  // namespace vostrel::api
