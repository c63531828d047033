#include "api/subscriptions.h"

#include <utility>
#include <vector>

#include "api/envelope.h"
#include "api/nodes.h"
#include "api/router.h"

namespace vostrel::api {

const ErrorKind kNoValidNode{"未解析到有效节点"};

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

class Subscriptions {
 public:
  Subscriptions(subscribe::Store& subs, node::Store& nodes, const shunt::Store* shunt, const socks::Store* socks)
      : subs_(subs), nodes_(nodes), shunt_(shunt), socks_(socks) {}

  void list(http::Request&, http::Response& res) {
    writeJSON(res, 200, json::Obj().set("ok", true).set("subscriptions", subs_.List()));
  }

  void create(http::Request& req, http::Response& res) {
    CreateRequest in;
    if (req.bodyTooLarge || !json::decode(req.body, in, /*trailing=*/true) || in.url.empty()) {
      writeError(res, 400, kCreateBadRequest);
      if (req.bodyTooLarge) res.close = true;
      return;
    }
    // Whatever went wrong with the fetch, the request named it: 400.
    auto imp = importSub(in.url, in.name, nodes_);
    if (!imp) return writeFailure(res, imp.error(), 400);
    auto stored = subs_.Add(std::move(imp->sub));
    if (!stored) return writeFailure(res, stored.error());
    writeJSON(res, 201,
              json::Obj().set("added", imp->added).set("failed", imp->failed).set("ok", true).set("subscription", *stored));
  }

  void refresh(http::Request& req, http::Response& res) {
    auto old = subs_.Get(req.param("id"));
    if (!old) return writeFailure(res, old.error());
    auto imp = importSub(old->URL, old->Name, nodes_);
    if (!imp) {
      // The source failed, not the request.
      writeError(res, 502, std::string(kRefreshFailed) + imp.error().message());
      return;
    }
    // One by one, so that an old node referring to another old node no longer
    // holds it once it is gone itself.
    int kept = 0;
    for (const std::string& id : old->NodeIDs) {
      if (!nodeInUse(nodes_, shunt_, socks_, id).empty()) {
        ++kept;
        continue;
      }
      (void)nodes_.Delete(id);  // already gone (deleted by hand) is fine
    }
    imp->sub.ID = old->ID;
    auto stored = subs_.Update(std::move(imp->sub));
    if (!stored) return writeError(res, 500, stored.error().message());  // also when deleted meanwhile
    writeJSON(res, 200,
              json::Obj()
                  .set("added", imp->added)
                  .set("failed", imp->failed)
                  .set("kept_in_use", kept)
                  .set("ok", true)
                  .set("subscription", *stored));
  }

  void remove(http::Request& req, http::Response& res) {
    auto ids = subs_.Delete(req.param("id"));
    if (!ids) return writeFailure(res, ids.error());
    int removed = 0;
    for (const std::string& id : *ids) {
      if (!nodeInUse(nodes_, shunt_, socks_, id).empty()) continue;
      if (nodes_.Delete(id)) ++removed;
    }
    writeJSON(res, 200, json::Obj().set("ok", true).set("removed_nodes", removed));
  }

 private:
  subscribe::Store& subs_;
  node::Store& nodes_;
  const shunt::Store* shunt_;  // its references keep nodes too, when present
  const socks::Store* socks_;  // likewise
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

Result<SubImport> importSub(const std::string& url, const std::string& name, node::Store& nodes,
                            std::chrono::milliseconds timeout) {
  auto body = subscribe::Fetch(url, timeout);
  if (!body) return std::unexpected(body.error());
  auto parsed = subscribe::ParseSubscription(*body);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->nodes.empty()) return Fail(kNoValidNode);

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

Routes subscriptionRoutes(const Deps& deps) {
  if (deps.subscriptions == nullptr) return {};
  return bind(std::make_shared<Subscriptions>(*deps.subscriptions, *deps.nodes, deps.shunt, deps.socks),
              {
                  {"GET", "/", &Subscriptions::list},
                  {"POST", "/", &Subscriptions::create},
                  {"POST", "/{id}/refresh", &Subscriptions::refresh},
                  {"DELETE", "/{id}", &Subscriptions::remove},
              });
}

}  // namespace vostrel::api
