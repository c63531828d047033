#include "base/http/router.h"

#include <deque>
#include <map>
#include <utility>

namespace vostrel::http {

namespace {

// One level of the route tree. Children are tried fixed first, then the
// parameter children in the order they were registered.
struct Param;

struct Node {
  struct Endpoint {
    Handler handler;
    Middleware gate;  // per-route gate of a route outside any group
  };
  std::map<std::string, Node, std::less<>> fixed;
  // A named struct rather than std::pair: clang cannot instantiate a pair of
  // the type it is still defining.
  std::vector<Param> params;
  std::map<std::string, Endpoint, std::less<>> methods;
};

struct Param {
  std::string name;
  Node subtree;
};

// "/a/{id}/b" -> {"a", "{id}", "b"}; "/" and "" -> {}. A trailing slash gives
// a final empty segment, so "/a/" is a different path from "/a".
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return out;
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isParam(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

Node& insert(Node& root, std::string_view pattern) {
  Node* n = &root;
  for (std::string_view seg : splitPath(pattern)) {
    if (isParam(seg)) {
      std::string_view name = seg.substr(1, seg.size() - 2);
      Node* next = nullptr;
      for (auto& p : n->params) {
        if (p.name == name) next = &p.subtree;
      }
      if (next == nullptr) next = &n->params.emplace_back(Param{std::string(name), Node{}}).subtree;
      n = next;
    } else {
      auto it = n->fixed.find(seg);
      if (it == n->fixed.end()) it = n->fixed.emplace(std::string(seg), Node{}).first;
      n = &it->second;
    }
  }
  return *n;
}

struct Match {
  const Node::Endpoint* endpoint = nullptr;
  bool pathMatched = false;  // some route has this path, perhaps not with this method
  std::vector<std::pair<std::string_view, std::string_view>> params;
};

const Node::Endpoint* findMethod(const Node& n, std::string_view method) {
  auto it = n.methods.find(method);
  if (it != n.methods.end()) return &it->second;
  // HEAD is answered by the GET route when there is no route of its own; the
  // server drops the body.
  if (method == "HEAD") {
    it = n.methods.find("GET");
    if (it != n.methods.end()) return &it->second;
  }
  return nullptr;
}

// Depth-first in priority order; stops at the first route that has the method.
// A parameter never matches an empty segment.
bool lookup(const Node& n, const std::vector<std::string_view>& segs, size_t i, std::string_view method, Match& m) {
  if (i == segs.size()) {
    if (n.methods.empty()) return false;
    m.pathMatched = true;
    m.endpoint = findMethod(n, method);
    return m.endpoint != nullptr;
  }
  auto it = n.fixed.find(segs[i]);
  if (it != n.fixed.end() && lookup(it->second, segs, i + 1, method, m)) return true;
  if (segs[i].empty()) return false;
  for (const Param& p : n.params) {
    m.params.emplace_back(p.name, segs[i]);
    if (lookup(p.subtree, segs, i + 1, method, m)) return true;
    m.params.pop_back();
  }
  return false;
}

}  // namespace

struct Router::Impl {
  struct GroupEntry {
    std::string prefix;  // "/api/nodes": no trailing slash
    Middleware gate;
    Node root;
  };

  std::vector<Middleware> pipeline;
  Node root;
  std::deque<GroupEntry> groups;  // deque: Group handles keep indexes, entries never move
  Handler notFound;

  // The group that owns `path`: the longest prefix equal to the path or
  // followed by a slash.
  const GroupEntry* groupFor(std::string_view path) const {
    const GroupEntry* best = nullptr;
    for (const GroupEntry& g : groups) {
      if (!path.starts_with(g.prefix)) continue;
      if (path.size() != g.prefix.size() && path[g.prefix.size()] != '/') continue;
      if (best == nullptr || g.prefix.size() > best->prefix.size()) best = &g;
    }
    return best;
  }

  void answerNotFound(Request& req, Response& res) const {
    if (notFound) {
      notFound(req, res);
    } else {
      res.status = 404;
      res.headers.set("Content-Type", "text/plain; charset=utf-8");
      res.body = "404 page not found";
    }
  }

  // Matches `rel` in `tree` and runs the route (behind its own gate if any),
  // or answers 405 or not found.
  void route(const Node& tree, std::string_view rel, Request& req, Response& res) const {
    Match m;
    auto segs = splitPath(rel);
    if (lookup(tree, segs, 0, req.method, m)) {
      for (auto& [k, v] : m.params) req.params.insert_or_assign(std::string(k), std::string(v));
      const Node::Endpoint& e = *m.endpoint;
      if (e.gate) {
        e.gate(req, res, e.handler);
      } else {
        e.handler(req, res);
      }
      return;
    }
    if (m.pathMatched) {
      res.status = 405;
      res.body.clear();
      res.sharedBody.reset();
      return;
    }
    answerNotFound(req, res);
  }

  void dispatch(Request& req, Response& res) const {
    if (const GroupEntry* g = groupFor(req.path)) {
      std::string_view rel = std::string_view(req.path).substr(g->prefix.size());
      if (rel.empty()) rel = "/";  // the root answers with and without the slash
      if (!g->gate) {
        route(g->root, rel, req, res);
        return;
      }
      // Captures one pointer so the std::function needs no allocation.
      struct Ctx {
        const Impl* self;
        const GroupEntry* group;
        std::string_view rel;
      } ctx{this, g, rel};
      Handler inner = [c = &ctx](Request& rq, Response& rs) { c->self->route(c->group->root, c->rel, rq, rs); };
      g->gate(req, res, inner);
      return;
    }
    route(root, req.path, req, res);
  }

  void runPipeline(size_t i, Request& req, Response& res) const {
    if (i == pipeline.size()) {
      dispatch(req, res);
      return;
    }
    Handler next = [this, i](Request& rq, Response& rs) { runPipeline(i + 1, rq, rs); };
    pipeline[i](req, res, next);
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::use(Middleware m) { impl_->pipeline.push_back(std::move(m)); }

void Router::handle(std::string_view method, std::string_view pattern, Handler h, Middleware gate) {
  Node& n = insert(impl_->root, pattern);
  n.methods.insert_or_assign(std::string(method), Node::Endpoint{std::move(h), std::move(gate)});
}

void Router::Group::handle(std::string_view method, std::string_view pattern, Handler h) {
  Node& n = insert(router_->impl_->groups[index_].root, pattern);
  n.methods.insert_or_assign(std::string(method), Node::Endpoint{std::move(h), nullptr});
}

Router::Group Router::group(std::string_view prefix, Middleware gate) {
  std::string p(prefix);
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  if (p == "/") p.clear();  // a group at the root owns every path
  impl_->groups.push_back(Impl::GroupEntry{std::move(p), std::move(gate), Node{}});
  return Group(this, impl_->groups.size() - 1);
}

void Router::setNotFound(Handler h) { impl_->notFound = std::move(h); }

void Router::serve(Request& req, Response& res) const { impl_->runPipeline(0, req, res); }

}  // namespace vostrel::http
