#include "api/traffic.h"

#include "api/envelope.h"
#include "api/router.h"
#include "base/json.h"
#include "core/engine/traffic.h"
#include "core/xray/explain.h"

namespace vostrel::api {

namespace {

struct RouteTestBody {
  std::string target;
  int32_t port = 0;
  std::string network;
};
VOSTREL_JSON_FIELDS(RouteTestBody) {
  v.field("target", r.target);
  v.field("port", r.port);
  v.field("network", r.network);
}

struct Traffic {
  engine::TrafficCollector* collector;
  xray::RouteExplainer* explainer;
  std::function<Result<RouteConfig>()> routeConfig;

  // Every read keeps the collector at its fast pace for a while.
  void stats(http::Request&, http::Response& res) {
    engine::TrafficCollector::View v;
    if (collector == nullptr) {
      v.reason = std::string(engine::kNoTrafficStats);
    } else {
      collector->watch();
      v = collector->view();
    }
    json::Obj o;
    o.set("ok", true);
    o.setRaw("stats", v.stats);
    if (v.stats == "null") o.set("reason", v.reason);
    writeJSON(res, 200, o);
  }

  void connections(http::Request&, http::Response& res) {
    engine::TrafficCollector::Connections c;
    if (collector == nullptr) {
      c.reason = std::string(engine::kNoTrafficStats);
    } else {
      c = collector->connections();
    }
    json::Obj o;
    o.set("ok", true);
    o.setRaw("connections", c.list);
    if (!c.reason.empty()) o.set("reason", c.reason);
    writeJSON(res, 200, o);
  }

  void routeTest(http::Request& req, http::Response& res) {
    RouteTestBody body;
    if (!decodeBody(req, res, body)) return;
    if (explainer == nullptr || !routeConfig) {
      writeError(res, 503, "路由测试不可用");
      return;
    }
    auto cfg = routeConfig();
    if (!cfg) {
      writeFailure(res, cfg.error(), 409);
      return;
    }
    auto a = explainer->Explain(xray::RouteQuery{body.target, body.port, body.network}, cfg->stamp, cfg->load);
    if (!a) {
      writeFailure(res, a.error(), 400);
      return;
    }
    if (auto n = cfg->nodeNames.find(a->outbound); n != cfg->nodeNames.end()) a->nodeName = n->second;
    std::string out;
    json::Writer w(out, 0);
    w.beginObject();
    xray::writeRouteAnswer(w, *a);
    w.key("ok");
    w.boolean(true);
    w.endObject();
    // Members sorted by key: "ok" goes between "node_name" and "outbound".
    auto parsed = json::parse(out);
    writeJSONText(res, 200, parsed ? parsed->dump() : out);
  }
};

}  // namespace

Routes trafficRoutes(const Deps& deps) {
  auto self = std::make_shared<Traffic>(Traffic{deps.traffic, deps.explainer, deps.routeConfig});
  return bind(self, {
                        {"GET", "/api/traffic", &Traffic::stats},
                        {"GET", "/api/traffic/connections", &Traffic::connections},
                        {"POST", "/api/route/test", &Traffic::routeTest},
                    });
}

}  // namespace vostrel::api
