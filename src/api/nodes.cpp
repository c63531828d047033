#include "api/nodes.h"

#include <chrono>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "api/envelope.h"
#include "api/nodelist.h"
#include "api/router.h"
#include "api/sharelink.h"
#include "base/files.h"
#include "base/net/probe.h"
#include "base/strings.h"
#include "base/sync.h"
#include "shunt/shunt.h"
#include "socks/socks.h"
#include "core/xray/manager.h"
#include "core/xray/realdelay.h"
#include "config/config.h"
#include "subscribe/links.h"

namespace vostrel::api {

namespace {

// Applies to both modes: handed to the TCP probe directly and to the real test through its
// options.
constexpr auto kDelayTimeout = std::chrono::seconds(3);

struct DelayRequest {
  std::vector<std::string> ids;
  std::string mode;  // "tcp" (also when empty) or "real"
};
VOSTREL_JSON_FIELDS(DelayRequest) {
  v.field("ids", r.ids);
  v.field("mode", r.mode);
}

constexpr std::string_view kModeTCP = "tcp";
constexpr std::string_view kModeReal = "real";
// The kInvalid fault is what makes writeFailure answer 400 for these two kinds instead of its
// default 500.
const ErrorKind kBadMode{"无效的测速模式", Fault::kInvalid};
const ErrorKind kRealUnavailable{"真实延迟测试不可用", Fault::kInvalid};

struct IDsRequest {
  std::vector<std::string> ids;
};
VOSTREL_JSON_FIELDS(IDsRequest) { v.field("ids", r.ids); }

// Every reference that blocks a deletion, by the id it names, with the text
// nodeInUse gives for it (the first one it would find). References from a
// node that is itself going away do not count, so that a group and its
// members can go together.
std::unordered_map<std::string, std::string> referencesOf(const std::vector<node::Store::Ptr>& all,
                                                          const shunt::Store* shunt, const socks::Store* socks,
                                                          const std::unordered_set<std::string_view>& doomed) {
  std::unordered_map<std::string, std::string> refs;
  auto note = [&](std::string_view id, auto&& text) {
    if (doomed.contains(id) && !refs.contains(std::string(id))) refs.emplace(std::string(id), text());
  };
  if (socks != nullptr) {
    for (const auto& in : socks->List()) {
      note(in->NodeID, [&] { return "Socks 实例 " + in->Name; });
      note(in->CurrentNodeID, [&] { return "Socks 实例当前出口 " + in->Name; });
      for (const auto& b : in->BackupIDs) note(b, [&] { return "Socks 实例备用节点 " + in->Name; });
    }
  }
  for (const auto& n : all) {
    if (doomed.contains(std::string_view(n->ID))) continue;
    note(n->PreproxyNode, [&] { return "链式节点前置 " + n->Name.str(); });
    for (const auto& member : n->BalancingNodes) note(member, [&] { return "负载均衡成员 " + n->Name.str(); });
  }
  if (shunt != nullptr) {
    for (const auto& sn : shunt->ListNodes()) {
      note(sn->DefaultNode, [&] { return "分流总节点默认出口 " + sn->Name; });
      for (const auto& [rule, assign] : sn->Assignments) {
        note(assign.Node, [&] { return "分流总节点出口分配 " + sn->Name; });
      }
    }
  }
  return refs;
}

struct ImportRequest {
  std::string text;
};
VOSTREL_JSON_FIELDS(ImportRequest) { v.field("text", r.text); }

std::string unnamedName(const node::Node& n) { return fmt::format("{}:{}", n.Address, n.Port); }

// What makes two nodes the same: every member but the id and the creation
// time, which the store gives each record anew.
std::string identity(node::Node n) {
  n.ID = "";
  n.CreatedAt = "";
  return json::encode(n);
}

class Nodes {
 public:
  Nodes(node::Store& nodes, const subscribe::Store* subs, const shunt::Store* shunt, const socks::Store* socks,
        xray::Manager* xray, config::Config* cfg)
      : nodes_(nodes), subs_(subs), shunt_(shunt), socks_(socks), xray_(xray), cfg_(cfg) {}

  void list(http::Request& req, http::Response& res) {
    auto query = parseNodeQuery(req);
    if (!query) return writeFailure(res, query.error());
    res.status = 200;
    res.headers.set("Content-Type", "application/json; charset=utf-8");
    if (!*query) {
      res.sharedBody = list_.get(nodes_);
      return;
    }
    res.body = encodeNodePage(selectNodes(nodes_.List(), **query, subs_));
  }

  void create(http::Request& req, http::Response& res) {
    node::Node n;
    if (!decodeBody(req, res, n)) return;
    auto stored = nodes_.Add(std::move(n));
    if (!stored) return writeFailure(res, stored.error());
    writeJSON(res, 201, json::Obj().set("node", *stored).set("ok", true));
  }

  void update(http::Request& req, http::Response& res) {
    node::Node n;
    if (!decodeBody(req, res, n)) return;
    auto stored = nodes_.Update(req.param("id"), std::move(n));
    if (!stored) return writeFailure(res, stored.error());
    writeJSON(res, 200, json::Obj().set("node", *stored).set("ok", true));
  }

  void remove(http::Request& req, http::Response& res) {
    std::string_view id = req.param("id");
    // The check runs before the deletion, so a node that is still referenced gets a 409 naming the
    // holder and the store is left untouched.
    if (std::string ref = nodeInUse(nodes_, shunt_, socks_, id); !ref.empty()) return writeFailure(res, inUseError(ref));
    auto removed = nodes_.Delete(id);
    if (!removed) return writeFailure(res, removed.error());
    writeJSON(res, 200, json::Obj().set("node", **removed).set("ok", true));
  }

  // Deletes the listed nodes in one store write. A node that something still
  // refers to is kept and reported like a single deletion's refusal; unknown
  // ids are reported as such.
  void removeMany(http::Request& req, http::Response& res) {
    IDsRequest in;
    if (!decodeBody(req, res, in)) return;
    std::unordered_set<std::string_view> doomed(in.ids.begin(), in.ids.end());
    auto all = nodes_.List();
    auto refs = referencesOf(all, shunt_, socks_, doomed);

    std::vector<std::string> errors;
    std::unordered_set<std::string_view> present;
    for (const auto& n : all) {
      if (!doomed.contains(std::string_view(n->ID))) continue;
      present.insert(n->ID);
      if (auto it = refs.find(n->ID.str()); it != refs.end()) {
        errors.push_back(fmt::format("{}: {}", n->Name, inUseError(it->second).message()));
      }
    }
    std::unordered_set<std::string_view> reported;
    for (const std::string& id : in.ids) {
      if (!present.contains(id) && reported.insert(id).second) {
        errors.push_back(fmt::format("{}: {}", id, node::kNotFound.text));
      }
    }
    auto removed = nodes_.DeleteIf([&](const node::Node& n) {
      return doomed.contains(std::string_view(n.ID)) && !refs.contains(n.ID.str());
    });
    if (!removed) return writeFailure(res, removed.error());
    writeJSON(res, 200,
              json::Obj().set("deleted", static_cast<int64_t>(removed->size())).set("errors", errors).set("ok", true));
  }

  void delay(http::Request& req, http::Response& res) {
    // A body that does not decode means "every node", like an empty list.
    DelayRequest dr;
    // Assigning a fresh request drops whatever a failed decode may have filled in, so a half-read
    // id list is never used.
    if (req.bodyTooLarge || !json::decode(req.body, dr, /*trailing=*/true)) dr = {};
    if (dr.mode.empty()) dr.mode = kModeTCP;
    if (dr.mode != kModeTCP && dr.mode != kModeReal) return writeFailure(res, Error(kBadMode));

    // byID and found hold raw pointers to these nodes, so `all` has to stay alive until the
    // measurement is over.
    auto all = nodes_.List();
    if (dr.ids.empty()) {
      dr.ids.reserve(all.size());
      for (const auto& n : all) dr.ids.push_back(n->ID.str());
    }
    std::unordered_map<std::string_view, const node::Node*> byID;
    byID.reserve(all.size());
    for (const auto& n : all) byID.try_emplace(n->ID, n.get());

    // Results are keyed by id, so an id named twice is probed once.
    std::unordered_map<std::string_view, size_t> slot;
    std::vector<std::string_view> order;
    std::vector<net::ProbeTarget> targets;
    std::vector<const node::Node*> found;
    for (const std::string& id : dr.ids) {
      // The keys of slot and order are views into dr.ids, which must not change from here on. For
      // ids a, b, a the third insertion fails and order stays a, b.
      if (!slot.try_emplace(id, order.size()).second) continue;
      order.push_back(id);
      auto it = byID.find(id);
      // An unknown id keeps its place as nullptr but adds no target. With ids a, x, b and x
      // unknown, found has three entries and targets two.
      found.push_back(it == byID.end() ? nullptr : it->second);
      if (it != byID.end()) targets.push_back(net::ProbeTarget{it->second->Address.str(), it->second->Port});
    }

    std::vector<Result<int64_t>> measured;
    if (dr.mode == kModeReal) {
      auto real = realDelay(found);
      // An error here means the run as a whole could not be done; failures of single nodes are
      // inside the vector.
      if (!real) return writeFailure(res, real.error());
      measured = std::move(*real);
    } else {
      measured = net::probeTCP(targets, kDelayTimeout);
    }
    json::Obj results;
    // `next` walks measured, which has no entries for unknown ids, while k walks order. For a, x,
    // b with x unknown, a takes measured[0], x takes nothing and b takes measured[1]; advancing on
    // x would give b the wrong result.
    size_t next = 0;
    for (size_t k = 0; k < order.size(); ++k) {
      json::Obj one;
      if (found[k] == nullptr) {
        // A missing node is reported in its own entry, and the request as a whole still answers
        // 200.
        one.set("error", node::kNotFound.text);
      } else if (next >= measured.size()) {
        one.set("error", "未执行");
      } else if (const auto& r = measured[next++]; r) {
        one.set("delay_ms", *r);
      } else {
        one.set("error", r.error().message());
      }
      results.setRaw(std::string(order[k]), one.str());
    }
    writeJSON(res, 200, json::Obj().set("mode", dr.mode).setRaw("results", results.str()).set("ok", true));
  }

  // The real latency test of the found nodes (nullptr entries are left out
  // of the run; their slots are filled by the caller).
  Result<std::vector<Result<int64_t>>> realDelay(const std::vector<const node::Node*>& found) {
    if (xray_ == nullptr || cfg_ == nullptr) return Fail(kRealUnavailable);
    if (!files::exists(xray_->binPath())) return Fail(xray::kNotInstalled);
    std::vector<const node::Node*> run;
    for (const node::Node* n : found) {
      if (n != nullptr) run.push_back(n);
    }
    xray::LatencyOptions opts;
    opts.binary = xray_->binPath();
    // The installed release decides the form and which nodes it refuses.
    opts.core = xray::ParseCoreVersion(xray_->Version());
    opts.workDir = files::join(cfg_->GetDataDir(), "run");
    opts.timeout = kDelayTimeout;
    {
      ReaderLock lk(cfg_->mutex());
      opts.url = cfg_->LatencyTestURL;
    }
    return xray::measureRealDelay(run, opts);
  }

  void share(http::Request& req, http::Response& res) {
    auto n = nodes_.Get(req.param("id"));
    if (!n) return writeFailure(res, n.error());
    auto url = BuildShareURL(*n);
    // A node that cannot be written as a link gets 400 unless its error carries a fault with
    // another status.
    if (!url) return writeFailure(res, url.error(), 400);
    writeJSON(res, 200, json::Obj().set("name", n->Name).set("ok", true).set("url", *url));
  }

  void importLinks(http::Request& req, http::Response& res) {
    ImportRequest in;
    if (!decodeBody(req, res, in)) return;

    // A link whose node is identical to a stored one (or to one earlier in
    // the same text) is skipped, so that importing a text again adds nothing
    // twice. The check is not part of the store's write: two imports at the
    // same moment may still both store a node.
    std::unordered_set<std::string> known;
    for (const auto& n : nodes_.List()) known.insert(identity(*n));

    // Each line ends up with a parse error, as a duplicate, or with a place in
    // the batch that is stored in one write.
    struct Line {
      std::string_view text;
      std::string parseError;
      bool existing = false;
      size_t index = 0;  // into names and valid
    };
    std::vector<Line> lines;
    std::vector<node::Node> batch;
    std::vector<std::string> names;
    std::vector<Status> valid;  // what each node's own add would have said before writing
    std::string_view text = in.text;
    while (true) {
      size_t nl = text.find('\n');
      std::string_view line = strings::trimUnicodeSpace(text.substr(0, nl));
      if (!line.empty() && line.find("://") != std::string_view::npos) {
        auto parsed = subscribe::ParseLink(line);
        if (!parsed) {
          lines.push_back(Line{line, fmt::format("{}: {}", strings::utf8Prefix(line, 40), parsed.error().message())});
        } else {
          if (parsed->Name.empty()) parsed->Name = unnamedName(*parsed);
          Status st = node::validate(*parsed);
          // An invalid node is never stored: a copy of it later on is refused
          // again rather than called a duplicate.
          if (st && !known.insert(identity(*parsed)).second) {
            lines.push_back(Line{line, {}, true, names.size()});
            names.push_back(parsed->Name.str());
            valid.push_back(std::move(st));
          } else {
            lines.push_back(Line{line, {}, false, names.size()});
            names.push_back(parsed->Name.str());
            valid.push_back(std::move(st));
            batch.push_back(std::move(*parsed));
          }
        }
      }
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }

    // When the one write fails nothing of the import is kept, and every line
    // that would have been stored reports that failure as its own.
    auto stored = nodes_.AddMany(std::move(batch));

    int added = 0;
    int failed = 0;
    size_t next = 0;  // the next line's place in the stored batch
    std::vector<std::string> errors;
    std::vector<std::string> existing;
    std::vector<std::string> failedLines;
    for (const Line& l : lines) {
      if (!l.parseError.empty()) {
        errors.push_back(l.parseError);
        failedLines.emplace_back(l.text);
        ++failed;
        continue;
      }
      if (l.existing) {
        existing.push_back(names[l.index]);
        continue;
      }
      size_t at = next++;
      const Error* err = nullptr;
      if (!valid[l.index]) {
        err = &valid[l.index].error();
      } else if (!stored) {
        err = &stored.error();
      } else if (!(*stored)[at]) {
        err = &(*stored)[at].error();
      }
      if (err != nullptr) {
        errors.push_back(fmt::format("{}: {}", names[l.index], err->message()));
        failedLines.emplace_back(l.text);
        ++failed;
      } else {
        ++added;
      }
    }
    writeJSON(res, 200,
              json::Obj()
                  .set("added", added)
                  .set("errors", errors)
                  .set("existing", existing)
                  .set("failed", failed)
                  .set("failed_lines", failedLines)
                  .set("ok", true));
  }

 private:
  node::Store& nodes_;
  const subscribe::Store* subs_;  // for the subscription filter; may be absent
  const shunt::Store* shunt_;  // checked by deletions when present
  const socks::Store* socks_;  // likewise
  xray::Manager* xray_;        // with cfg_: the real latency test
  config::Config* cfg_;
  NodeListBody list_;
};

}  // namespace

// Returns a label for the first reference found, or an empty string when the node is free. A null
// store is skipped, so its references do not block a deletion.
std::string nodeInUse(const node::Store& nodes, const shunt::Store* shunt, const socks::Store* socks,
                      std::string_view id) {
  if (socks != nullptr) {
    for (const auto& in : socks->List()) {
      if (in->NodeID == id) return "Socks 实例 " + in->Name;
      if (in->CurrentNodeID == id) return "Socks 实例当前出口 " + in->Name;
      for (const auto& b : in->BackupIDs) {
        if (b == id) return "Socks 实例备用节点 " + in->Name;
      }
    }
  }

  for (const auto& n : nodes.List()) {
    if (n->ID == id) continue;  // a node may name itself; that never blocks its deletion
    if (n->PreproxyNode == id) return "链式节点前置 " + n->Name;
    for (const auto& member : n->BalancingNodes) {
      if (member == id) return "负载均衡成员 " + n->Name;
    }
  }

  if (shunt != nullptr) {
    for (const auto& s : shunt->ListNodes()) {
      if (s->DefaultNode == id) return "分流总节点默认出口 " + s->Name;
      // The rule is not part of the label; any assignment that points to the node is enough.
      for (const auto& [rule, assign] : s->Assignments) {
        if (assign.Node == id) return "分流总节点出口分配 " + s->Name;
      }
    }
  }
  return {};
}

// The kConflict fault becomes status 409 in statusFor.
const ErrorKind kNodeInUse{"节点被引用", Fault::kConflict};

Error inUseError(std::string_view ref) {
  return Error(kNodeInUse, fmt::format("节点被 {} 引用，请先解除引用再删除", ref));
}

Routes nodeRoutes(const Deps& deps) {
  return bind(std::make_shared<Nodes>(*deps.nodes, deps.subscriptions, deps.shunt, deps.socks, deps.xray, deps.config), {
                                                        {"GET", "/", &Nodes::list},
                                                        {"POST", "/", &Nodes::create},
                                                        {"POST", "/delay", &Nodes::delay},
                                                        {"POST", "/delete", &Nodes::removeMany},
                                                        {"POST", "/import-links", &Nodes::importLinks},
                                                        {"PUT", "/{id}", &Nodes::update},
                                                        {"DELETE", "/{id}", &Nodes::remove},
                                                        {"GET", "/{id}/share", &Nodes::share},
                                                    });
}

}  // namespace vostrel::api
