#include "api/subscriptions.h"

#include <utility>
#include <vector>

#include "api/envelope.h"
#include "api/nodes.h"
#include "api/router.h"
#include "base/net/address.h"
#include "config/config.h"
#include "core/engine/engine.h"

namespace vostrel::api {

const ErrorKind kNoValidNode{"未解析到有效节点"};
// The refresh handler tests for this kind to tell a failing source (502) from a failing store
// (500).
const ErrorKind kRefreshFailed{"拉取订阅失败（旧节点已保留）"};

namespace {

constexpr std::string_view kCreateBadRequest = "请求格式错误（需要 url 字段）";

// The body of create and of edit.
struct CreateRequest {
  std::string name;
  std::string url;
  int32_t refresh_hours = 0;
  std::string user_agent;
  std::string include;
  std::string exclude;
  std::string via;
};
VOSTREL_JSON_FIELDS(CreateRequest) {
  v.field("name", r.name);
  v.field("url", r.url);
  v.field("refresh_hours", r.refresh_hours);
  v.field("user_agent", r.user_agent);
  v.field("include", r.include);
  v.field("exclude", r.exclude);
  v.field("via", r.via);
}

// The request's options on a record; an error when one is refused.
Status applyOptions(const CreateRequest& in, subscribe::Sub& s) {
  s.RefreshHours = in.refresh_hours;
  s.UserAgent = in.user_agent;
  s.Include = in.include;
  s.Exclude = in.exclude;
  s.Via = in.via;
  return subscribe::normalizeOptions(s);
}

// Reads a create or edit body; false when it was answered with an error.
bool readRequest(http::Request& req, http::Response& res, CreateRequest& in) {
  if (req.bodyTooLarge || !json::decode(req.body, in, /*trailing=*/true) || in.url.empty()) {
    writeError(res, 400, kCreateBadRequest);
    if (req.bodyTooLarge) res.close = true;
    return false;
  }
  if (in.refresh_hours < 0 || in.refresh_hours > subscribe::kMaxRefreshHours) {
    writeFailure(res, Error(subscribe::kBadRefreshHours));
    return false;
  }
  // A user agent goes into a header line as it is.
  if (in.user_agent.find_first_of("\r\n") != std::string::npos || in.user_agent.size() > 512) {
    writeError(res, 400, "User-Agent 无效");
    return false;
  }
  subscribe::Sub probe;
  if (auto st = applyOptions(in, probe); !st) {
    writeFailure(res, st.error());
    return false;
  }
  return true;
}

// The reasons of failed entries, only when there are some.
json::Obj& withReasons(json::Obj& o, const std::vector<std::string>& reasons) {
  // Without reasons the key is absent, not an empty list. The object passed in is returned, so
  // callers can go on chaining.
  if (!reasons.empty()) o.set("failures", reasons);
  return o;
}

class Subscriptions {
 public:
  Subscriptions(subscribe::Store& subs, node::Store& nodes, const shunt::Store* shunt, const socks::Store* socks,
                ProxyLocator proxy)
      : subs_(subs), nodes_(nodes), shunt_(shunt), socks_(socks), proxy_(std::move(proxy)) {}

  void list(http::Request&, http::Response& res) {
    writeJSON(res, 200, json::Obj().set("ok", true).set("subscriptions", subs_.List()));
  }

  void create(http::Request& req, http::Response& res) {
    CreateRequest in;
    if (!readRequest(req, res, in)) return;
    subscribe::Sub want;
    want.Name = in.name;
    want.URL = in.url;
    (void)applyOptions(in, want);  // checked by readRequest
    // Whatever went wrong with the fetch, the request named it: 400.
    auto imp = importSub(want, nodes_, kSubscriptionFetchTimeout, proxy_);
    if (!imp) return writeFailure(res, imp.error(), 400);
    auto stored = subs_.Add(std::move(imp->sub));
    if (!stored) return writeFailure(res, stored.error());
    json::Obj o;
    o.set("added", imp->added).set("failed", imp->failed);
    if (imp->filtered > 0) o.set("filtered", imp->filtered);
    withReasons(o, imp->reasons).set("ok", true).set("subscription", *stored);
    writeJSON(res, 201, o);
  }

  void refresh(http::Request& req, http::Response& res) {
    auto old = subs_.Get(req.param("id"));
    if (!old) return writeFailure(res, old.error());
    auto r = refreshSubscription(subs_, nodes_, shunt_, socks_, *old, kSubscriptionFetchTimeout, proxy_);
    if (!r) {
      // The source failed, not the request; a failed write (also of a record
      // deleted meanwhile) is the server's.
      return writeError(res, Is(r.error(), kRefreshFailed) ? 502 : 500, r.error().message());
    }
    json::Obj o;
    o.set("added", r->added).set("failed", r->failed);
    if (r->filtered > 0) o.set("filtered", r->filtered);
    withReasons(o, r->reasons).set("kept_in_use", r->keptInUse).set("ok", true).set("subscription", r->sub);
    writeJSON(res, 200, o);
  }

  // Name, address, refresh interval and fetch options; the nodes stay until
  // the next refresh (the filters apply from then on).
  void edit(http::Request& req, http::Response& res) {
    auto old = subs_.Get(req.param("id"));
    if (!old) return writeFailure(res, old.error());
    CreateRequest in;
    if (!readRequest(req, res, in)) return;
    old->Name = in.name.empty() ? subNameFromURL(in.url) : in.name;
    old->URL = in.url;
    (void)applyOptions(in, *old);  // checked by readRequest
    auto stored = subs_.Update(std::move(*old));
    if (!stored) return writeFailure(res, stored.error());
    writeJSON(res, 200, json::Obj().set("ok", true).set("subscription", *stored));
  }

  void remove(http::Request& req, http::Response& res) {
    // The record's removal hands back the node ids it listed, which are the only nodes considered
    // below.
    auto ids = subs_.Delete(req.param("id"));
    if (!ids) return writeFailure(res, ids.error());
    int removed = 0;
    for (const std::string& id : *ids) {
      if (!nodeInUse(nodes_, shunt_, socks_, id).empty()) continue;
      // Counts real deletions only: of five ids with one in use and one already gone,
      // removed_nodes is 3.
      if (nodes_.Delete(id)) ++removed;
    }
    writeJSON(res, 200, json::Obj().set("ok", true).set("removed_nodes", removed));
  }

 private:
  subscribe::Store& subs_;
  node::Store& nodes_;
  const shunt::Store* shunt_;  // its references keep nodes too, when present
  const socks::Store* socks_;  // likewise
  ProxyLocator proxy_;         // may be empty: no proxy to fetch through
};

}  // namespace

std::string subNameFromURL(std::string_view url) {
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  }
  return std::string(url.substr(0, url.find('/')));
}

ProxyLocator runningProxy(const engine::Engines& engines, const config::Config& cfg) {
  return [&engines, &cfg]() -> std::string {
    engine::Engine* e = engines.current();
    if (e == nullptr) return {};
    engine::EngineStatus st = e->Status();
    if (!st.Running || st.SocksPort <= 0) return {};
    std::string listen;
    {
      ReaderLock lk(cfg.mutex());
      listen = cfg.SocksListen;
    }
    // A port open on every address is reached on loopback.
    if (listen.empty() || listen == "0.0.0.0") listen = "127.0.0.1";
    if (listen == "::") listen = "::1";
    return net::joinHostPort(listen, st.SocksPort);
  };
}

Result<SubImport> importSub(const std::string& url, const std::string& name, node::Store& nodes,
                            std::chrono::milliseconds timeout) {
  subscribe::Sub want;
  want.URL = url;
  want.Name = name;
  return importSub(want, nodes, timeout);
}

Result<SubImport> importSub(const subscribe::Sub& want, node::Store& nodes, std::chrono::milliseconds timeout,
                            const ProxyLocator& proxy) {
  subscribe::FetchOptions fo;
  fo.timeout = timeout;
  fo.userAgent = want.UserAgent;
  fo.via = want.Via;
  if (!want.Via.empty() && proxy) fo.socksProxy = proxy();
  auto fetched = subscribe::FetchSub(want.URL, fo);
  if (!fetched) return std::unexpected(fetched.error());
  auto parsed = subscribe::ParseSubscription(fetched->body);
  if (!parsed) return std::unexpected(parsed.error());
  SubImport out;
  out.filtered = int(subscribe::applyFilters(want, parsed->nodes));
  if (parsed->nodes.empty()) return Fail(kNoValidNode);

  out.sub = want;
  out.sub.ID.clear();
  out.sub.NodeIDs.clear();
  out.sub.Userinfo = fetched->userinfo;
  out.failed = parsed->failed;
  out.reasons = std::move(parsed->reasons);
  size_t total = parsed->nodes.size();
  // One write for the whole subscription; should it fail, every node counts as failed.
  auto stored = nodes.AddMany(std::move(parsed->nodes));
  if (!stored) {
    out.failed += int(total);
  } else {
    for (auto& r : *stored) {
      if (!r) {
        ++out.failed;
        continue;
      }
      out.sub.NodeIDs.push_back(r->ID.str());
      ++out.added;
    }
  }
  if (out.sub.Name.empty()) out.sub.Name = subNameFromURL(want.URL);
  return out;
}

Result<SubRefresh> refreshSubscription(subscribe::Store& subs, node::Store& nodes, const shunt::Store* shunt,
                                       const socks::Store* socks, const subscribe::Sub& old,
                                       std::chrono::milliseconds timeout, const ProxyLocator& proxy) {
  auto imp = importSub(old, nodes, timeout, proxy);
  if (!imp) return Fail(Error::WrapKind(kRefreshFailed, imp.error().message()));
  // One by one, so that an old node referring to another old node no longer
  // holds it once it is gone itself.
  SubRefresh out;
  for (const std::string& id : old.NodeIDs) {
    if (!nodeInUse(nodes, shunt, socks, id).empty()) {
      ++out.keptInUse;
      continue;
    }
    (void)nodes.Delete(id);  // already gone (deleted by hand) is fine
  }
  imp->sub.ID = old.ID;
  // A provider that stopped sending its quota leaves the last one shown.
  if (!imp->sub.Userinfo) imp->sub.Userinfo = old.Userinfo;
  auto stored = subs.Update(std::move(imp->sub));
  if (!stored) return Fail(stored.error());
  out.sub = std::move(*stored);
  out.added = imp->added;
  out.failed = imp->failed;
  out.filtered = imp->filtered;
  out.reasons = std::move(imp->reasons);
  return out;
}

Routes subscriptionRoutes(const Deps& deps) {
  if (deps.subscriptions == nullptr) return {};
  ProxyLocator proxy;
  if (deps.engines != nullptr && deps.config != nullptr) proxy = runningProxy(*deps.engines, *deps.config);
  return bind(std::make_shared<Subscriptions>(*deps.subscriptions, *deps.nodes, deps.shunt, deps.socks, std::move(proxy)),
              {
                  {"GET", "/", &Subscriptions::list},
                  {"POST", "/", &Subscriptions::create},
                  {"POST", "/{id}/refresh", &Subscriptions::refresh},
                  {"PUT", "/{id}", &Subscriptions::edit},
                  {"DELETE", "/{id}", &Subscriptions::remove},
              });
}

}  // namespace vostrel::api
