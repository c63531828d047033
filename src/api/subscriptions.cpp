/*
 * Imports nodes from subscription addresses and records which node ids each subscription brought
 * in. importSub fetches, parses and stores the nodes; create and refreshSubscription build on it
 * and write the record afterwards, so a record names only nodes that were stored before it.
 * Deletion runs the other way: the record goes first, then those of its nodes that nodeInUse finds
 * no reference to. The split-routing and SOCKS stores serve only that reference check and may be
 * absent.
 */
#include "api/subscriptions.h"

#include <utility>
#include <vector>

#include "api/envelope.h"
#include "api/nodes.h"
#include "api/router.h"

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
};
VOSTREL_JSON_FIELDS(CreateRequest) {
  v.field("name", r.name);
  v.field("url", r.url);
  v.field("refresh_hours", r.refresh_hours);
}

// Reads a create or edit body; false when it was answered with an error.
bool readRequest(http::Request& req, http::Response& res, CreateRequest& in) {
  // The size flag comes first, so an oversized body is never decoded. A body without url decodes
  // with the field empty and is caught by the last test, so all three cases get the same message.
  if (req.bodyTooLarge || !json::decode(req.body, in, /*trailing=*/true) || in.url.empty()) {
    writeError(res, 400, kCreateBadRequest);
    // Besides getting the 400, a client that sent too much has its connection closed instead of
    // reused.
    if (req.bodyTooLarge) res.close = true;
    return false;
  }
  // Both ends are allowed. Zero is also what a body without the field gives, through the default
  // in the struct.
  if (in.refresh_hours < 0 || in.refresh_hours > subscribe::kMaxRefreshHours) {
    writeFailure(res, Error(subscribe::kBadRefreshHours));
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
  Subscriptions(subscribe::Store& subs, node::Store& nodes, const shunt::Store* shunt, const socks::Store* socks)
      : subs_(subs), nodes_(nodes), shunt_(shunt), socks_(socks) {}

  void list(http::Request&, http::Response& res) {
    writeJSON(res, 200, json::Obj().set("ok", true).set("subscriptions", subs_.List()));
  }

  void create(http::Request& req, http::Response& res) {
    CreateRequest in;
    if (!readRequest(req, res, in)) return;
    // Whatever went wrong with the fetch, the request named it: 400.
    auto imp = importSub(in.url, in.name, nodes_);
    if (!imp) return writeFailure(res, imp.error(), 400);
    // importSub does not know the interval, so it is filled in here, before the record is stored.
    imp->sub.RefreshHours = in.refresh_hours;
    auto stored = subs_.Add(std::move(imp->sub));
    if (!stored) return writeFailure(res, stored.error());
    json::Obj o;
    o.set("added", imp->added).set("failed", imp->failed);
    withReasons(o, imp->reasons).set("ok", true).set("subscription", *stored);
    writeJSON(res, 201, o);
  }

  void refresh(http::Request& req, http::Response& res) {
    auto old = subs_.Get(req.param("id"));
    if (!old) return writeFailure(res, old.error());
    auto r = refreshSubscription(subs_, nodes_, shunt_, socks_, *old);
    if (!r) {
      // The source failed, not the request; a failed write (also of a record
      // deleted meanwhile) is the server's.
      return writeError(res, Is(r.error(), kRefreshFailed) ? 502 : 500, r.error().message());
    }
    json::Obj o;
    o.set("added", r->added).set("failed", r->failed);
    withReasons(o, r->reasons).set("kept_in_use", r->keptInUse).set("ok", true).set("subscription", r->sub);
    writeJSON(res, 200, o);
  }

  // Name, address and refresh interval; the nodes stay until the next refresh.
  void edit(http::Request& req, http::Response& res) {
    auto old = subs_.Get(req.param("id"));
    if (!old) return writeFailure(res, old.error());
    CreateRequest in;
    if (!readRequest(req, res, in)) return;
    // Only three fields of the stored record are replaced, so its id and node list survive the
    // edit. An empty name is derived again from the new address, not kept from the old record.
    old->Name = in.name.empty() ? subNameFromURL(in.url) : in.name;
    old->URL = in.url;
    old->RefreshHours = in.refresh_hours;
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
  // An error from the fetch or the parse returns before the node store is touched, so a refresh
  // that fails here still has its old nodes.
  auto body = subscribe::Fetch(url, timeout);
  if (!body) return std::unexpected(body.error());
  auto parsed = subscribe::ParseSubscription(*body);
  if (!parsed) return std::unexpected(parsed.error());
  // A source with no usable entry is an error and not an empty import; otherwise a refresh would
  // go on to delete the old nodes and put nothing in their place.
  if (parsed->nodes.empty()) return Fail(kNoValidNode);

  SubImport out;
  out.failed = parsed->failed;
  out.reasons = std::move(parsed->reasons);
  // Taken before the nodes are moved away, since the vector's size can't be relied on afterwards.
  size_t total = parsed->nodes.size();
  // One write for the whole subscription; should it fail, every node counts as failed.
  auto stored = nodes.AddMany(std::move(parsed->nodes));
  if (!stored) {
    out.failed += int(total);
  } else {
    // Each result stands for one node, and failures add to those of the parser: with 2 entries
    // unparsed, 3 parsed and 1 of these refused, failed is 3 and added is 2. Only stored ids reach
    // the record.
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

Result<SubRefresh> refreshSubscription(subscribe::Store& subs, node::Store& nodes, const shunt::Store* shunt,
                                       const socks::Store* socks, const subscribe::Sub& old,
                                       std::chrono::milliseconds timeout) {
  // The import comes before any deletion, so for a while old and new nodes are stored side by
  // side.
  auto imp = importSub(old.URL, old.Name, nodes, timeout);
  // Wraps the cause under one kind, so callers need not know whether the fetch or the parse
  // failed; the cause's message is kept.
  if (!imp) return Fail(Error::WrapKind(kRefreshFailed, imp.error().message()));
  // One by one, so that an old node referring to another old node no longer
  // holds it once it is gone itself.
  SubRefresh out;
  for (const std::string& id : old.NodeIDs) {
    // A node kept here drops off the record, which takes the new ids only, so a later refresh or
    // delete of this subscription no longer considers it.
    if (!nodeInUse(nodes, shunt, socks, id).empty()) {
      ++out.keptInUse;
      continue;
    }
    (void)nodes.Delete(id);  // already gone (deleted by hand) is fine
  }
  // The imported record has no id and no interval. Taking over the id makes the update replace the
  // existing record, and taking over the interval keeps the user's setting, which the source does
  // not supply.
  imp->sub.ID = old.ID;
  imp->sub.RefreshHours = old.RefreshHours;
  auto stored = subs.Update(std::move(imp->sub));
  // Passed on without kRefreshFailed, which is how the endpoint comes to answer 500 here.
  if (!stored) return Fail(stored.error());
  out.sub = std::move(*stored);
  out.added = imp->added;
  out.failed = imp->failed;
  out.reasons = std::move(imp->reasons);
  return out;
}

Routes subscriptionRoutes(const Deps& deps) {
  // Only this store is tested: the node store must be present along with it, while the other two
  // go in as pointers that may be null.
  if (deps.subscriptions == nullptr) return {};
  return bind(std::make_shared<Subscriptions>(*deps.subscriptions, *deps.nodes, deps.shunt, deps.socks),
              {
                  {"GET", "/", &Subscriptions::list},
                  {"POST", "/", &Subscriptions::create},
                  {"POST", "/{id}/refresh", &Subscriptions::refresh},
                  {"PUT", "/{id}", &Subscriptions::edit},
                  {"DELETE", "/{id}", &Subscriptions::remove},
              });
}

}  // namespace vostrel::api
