#include "api/subscriptions.h"

#include <utility>
#include <vector>

#include "api/envelope.h"
#include "api/nodes.h"

namespace vostrel::api {

const ErrorKind errSubscription{"未解析到有效节点"};

namespace {

constexpr std::string_view kCreateBadRequest = "请求格式错误（需要 url 字段）";
constexpr std::string_view kRefreshFailed = "拉取订阅失败（旧节点已保留）: ";

struct CreateRequest {
  std::string name;
  std::string url;
};
VOSTREL_JSON_FIELDS(CreateRequest) {
  v.field("name", r.name);
  v.field("url", r.url);
}

void handleList(subscribe::Store& subs, http::Request&, http::Response& res) {
  writeJSON(res, 200, json::Obj().set("ok", true).set("subscriptions", subs.List()));
}

void handleCreate(subscribe::Store& subs, node::Store& nodes, http::Request& req, http::Response& res) {
  CreateRequest in;
  if (req.bodyTooLarge || !json::decode(req.body, in, /*trailing=*/true) || in.url.empty()) {
    writeError(res, 400, kCreateBadRequest);
    if (req.bodyTooLarge) res.close = true;
    return;
  }
  auto imp = importSub(in.url, in.name, nodes);
  if (!imp) {
    writeError(res, 400, imp.error().message());
    return;
  }
  auto stored = subs.Add(std::move(imp->sub));
  if (!stored) {
    writeError(res, 500, stored.error().message());
    return;
  }
  writeJSON(res, 201,
            json::Obj().set("added", imp->added).set("failed", imp->failed).set("ok", true).set("subscription", *stored));
}

void handleRefresh(subscribe::Store& subs, node::Store& nodes, const shunt::Store* shunt, http::Request& req,
                   http::Response& res) {
  auto old = subs.Get(req.param("id"));
  if (!old) {
    writeError(res, 404, old.error().message());
    return;
  }
  auto imp = importSub(old->URL, old->Name, nodes);
  if (!imp) {
    writeError(res, 502, std::string(kRefreshFailed) + imp.error().message());
    return;
  }
  // One by one, so that an old node referring to another old node no longer
  // holds it once it is gone itself.
  int kept = 0;
  for (const std::string& id : old->NodeIDs) {
    if (!nodeInUse(nodes, shunt, id).empty()) {
      ++kept;
      continue;
    }
    (void)nodes.Delete(id);  // already gone (deleted by hand) is fine
  }
  imp->sub.ID = old->ID;
  auto stored = subs.Update(std::move(imp->sub));
  if (!stored) {
    writeError(res, 500, stored.error().message());
    return;
  }
  writeJSON(res, 200,
            json::Obj()
                .set("added", imp->added)
                .set("failed", imp->failed)
                .set("kept_in_use", kept)
                .set("ok", true)
                .set("subscription", *stored));
}

void handleDelete(subscribe::Store& subs, node::Store& nodes, const shunt::Store* shunt, http::Request& req,
                  http::Response& res) {
  auto ids = subs.Delete(req.param("id"));
  if (!ids) {
    writeError(res, 404, ids.error().message());
    return;
  }
  int removed = 0;
  for (const std::string& id : *ids) {
    if (!nodeInUse(nodes, shunt, id).empty()) continue;
    if (nodes.Delete(id)) ++removed;
  }
  writeJSON(res, 200, json::Obj().set("ok", true).set("removed_nodes", removed));
}

}  // namespace

std::string subNameFromURL(std::string_view url) {
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  }
  return std::string(url.substr(0, url.find('/')));
}

Result<SubImport> importSub(const std::string& url, const std::string& name, node::Store& nodes,
                            std::chrono::milliseconds timeout) {
  auto body = subscribe::Fetch(url, timeout);
  if (!body) return std::unexpected(body.error());
  auto parsed = subscribe::ParseSubscription(*body);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->nodes.empty()) return Fail(errSubscription);

  SubImport out;
  out.failed = parsed->failed;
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
  out.sub.Name = name.empty() ? subNameFromURL(url) : name;
  out.sub.URL = url;
  return out;
}

void registerSubscriptionRoutes(http::Router::Group& g, subscribe::Store& subs, node::Store& nodes,
                                const shunt::Store* shunt) {
  subscribe::Store* s = &subs;
  node::Store* n = &nodes;
  g.handle("GET", "/", [s](http::Request& q, http::Response& r) { handleList(*s, q, r); });
  g.handle("POST", "/", [s, n](http::Request& q, http::Response& r) { handleCreate(*s, *n, q, r); });
  g.handle("POST", "/{id}/refresh", [s, n, shunt](http::Request& q, http::Response& r) {
    handleRefresh(*s, *n, shunt, q, r);
  });
  g.handle("DELETE", "/{id}", [s, n, shunt](http::Request& q, http::Response& r) { handleDelete(*s, *n, shunt, q, r); });
}

}  // namespace vostrel::api
