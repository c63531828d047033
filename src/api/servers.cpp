#include "api/servers.h"

#include <fmt/format.h>

#include "api/envelope.h"
#include "base/json.h"
#include "server/manager.h"
#include "server/store.h"

namespace vostrel::api {

namespace {

constexpr int kLogTail = 200;

void writeServerError(http::Response& res, const Error& e) {
  int status = 500;
  if (Is(e, server::kNotFound)) {
    status = 404;
  } else if (Is(e, server::kInvalid)) {
    status = 400;
  }
  writeError(res, status, e.message());
}

// A port held by the main engine or a SOCKS instance: answered with 400.
bool refusePortClash(http::Response& res, const server::Instance& in, const PortHolders& ports) {
  const int32_t wanted[] = {in.Port};
  int32_t clash = infraPortConflict(wanted, ports, kMainPorts | kSocksPorts);
  if (clash == 0) return false;
  writeError(res, 400, fmt::format("端口 {} 与本地基础设施端口冲突（主引擎 SOCKS/HTTP 或 Socks 实例）", clash));
  return true;
}

}  // namespace

void registerServerRoutes(http::Router::Group& g, server::Store& servers, server::Manager& manager,
                          PortHolders ports) {
  g.handle("GET", "", [&servers](http::Request&, http::Response& res) {
    writeJSON(res, 200, json::Obj().set("ok", true).set("servers", servers.List()));
  });
  g.handle("POST", "", [&servers, ports](http::Request& req, http::Response& res) {
    server::Instance in;
    if (!decodeBody(req, res, in)) return;
    if (refusePortClash(res, in, ports)) return;
    auto added = servers.Add(std::move(in));
    if (!added) return writeServerError(res, added.error());
    writeJSON(res, 201, json::Obj().set("ok", true).set("server", *added));
  });
  g.handle("PUT", "/{id}", [&servers, ports](http::Request& req, http::Response& res) {
    server::Instance in;
    if (!decodeBody(req, res, in)) return;
    if (refusePortClash(res, in, ports)) return;
    auto updated = servers.Update(req.param("id"), std::move(in));
    if (!updated) return writeServerError(res, updated.error());
    writeJSON(res, 200, json::Obj().set("ok", true).set("server", *updated));
  });
  g.handle("DELETE", "/{id}", [&servers, &manager](http::Request& req, http::Response& res) {
    (void)manager.Stop(req.param("id"));
    if (auto st = servers.Delete(req.param("id")); !st) return writeServerError(res, st.error());
    writeJSON(res, 200, json::Obj().set("ok", true));
  });
  g.handle("POST", "/{id}/start", [&servers, &manager](http::Request& req, http::Response& res) {
    auto in = servers.Get(req.param("id"));
    if (!in) return writeServerError(res, in.error());
    if (!in->Enabled) return writeError(res, 400, "服务未启用");
    if (auto st = manager.Start(*in); !st) return writeError(res, 500, st.error().message());
    writeJSON(res, 200, json::Obj().set("ok", true).set("running", true));
  });
  g.handle("POST", "/{id}/stop", [&manager](http::Request& req, http::Response& res) {
    if (auto st = manager.Stop(req.param("id")); !st) return writeError(res, 500, st.error().message());
    writeJSON(res, 200, json::Obj().set("ok", true).set("running", false));
  });
  g.handle("GET", "/{id}/status", [&manager](http::Request& req, http::Response& res) {
    writeJSON(res, 200, json::Obj().set("ok", true).set("running", manager.Status(req.param("id"))));
  });
  g.handle("GET", "/{id}/logs", [&manager](http::Request& req, http::Response& res) {
    writeJSON(res, 200, json::Obj().set("ok", true).set("lines", manager.Logs(req.param("id"), kLogTail)));
  });
}

}  // namespace vostrel::api
