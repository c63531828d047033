#include "shunt/shunt.h"

#include <algorithm>
#include <unordered_map>

#include "base/files.h"
#include "base/ids.h"
#include "base/net/address.h"
#include "base/strings.h"
#include "base/time.h"

namespace vostrel::shunt {

// A duplicate remark counts as bad input, whereas a rule still in use is a conflict with stored
// data, so their Fault values differ.
const ErrorKind kNotFound{"不存在", Fault::kNotFound};
const ErrorKind kDuplicate{"备注已存在", Fault::kInvalid};
const ErrorKind kInvalid{"参数无效", Fault::kInvalid};
const ErrorKind kInUse{"仍被分流节点引用", Fault::kConflict};

namespace {

using strings::equalFold;


// "参数无效: <detail>", keeping the kind for the endpoints' mapping.
std::unexpected<Error> invalid(std::string_view detail) { return Fail(Error::WrapKind(kInvalid, detail)); }

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// Expects trimmed text: a leading space would hide the '#'. Blank lines count as comments.
bool isComment(std::string_view trimmed) { return trimmed.empty() || trimmed.front() == '#'; }

// A "geoip:" line that names a country or a set ("geoip:" alone names none).
bool geoIPLine(std::string_view v) { return v.starts_with("geoip:") && v.size() > 6; }

// One piece of a port list: a port, or a range "lo-hi" (also written "lo:hi").
bool validPortPiece(std::string_view piece) {
  size_t cut = piece.find_first_of("-:");
  if (cut == std::string_view::npos) return net::parsePort(piece).has_value();
  auto lo = net::parsePort(piece.substr(0, cut));
  auto hi = net::parsePort(piece.substr(cut + 1));
  return lo && hi && *hi >= *lo;
}

// Whether any line is a real condition (neither blank nor a comment).
bool hasCondition(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return !isComment(strings::trimUnicodeSpace(l)); });
}

// Remarks are compared trimmed and by equalFold over the rules of all groups. An update passes its
// own id as exceptID so that a rule may keep its remark.
bool remarksTaken(const std::vector<RulePtr>& rules, std::string_view remarks, std::string_view exceptID) {
  std::string_view want = strings::trimUnicodeSpace(remarks);
  return std::any_of(rules.begin(), rules.end(), [&](const RulePtr& r) {
    return r->ID != exceptID && equalFold(strings::trimUnicodeSpace(r->Remarks), want);
  });
}

template <class P>
auto findID(std::vector<P>& list, std::string_view id) {
  return std::find_if(list.begin(), list.end(), [&](const P& p) { return p->ID == id; });
}
template <class P>
auto findID(const std::vector<P>& list, std::string_view id) {
  return std::find_if(list.begin(), list.end(), [&](const P& p) { return p->ID == id; });
}

// The form Load decodes into: plain values that are then moved into shared const objects.
// writeLocked emits the same two keys by hand, so a renamed or added member must change in both
// places.
struct File {
  std::vector<ShuntRule> rules;
  std::vector<ShuntNode> nodes;
};
VOSTREL_JSON_FIELDS(File) {
  v.field("rules", r.rules);
  v.field("nodes", r.nodes);
}

}  // namespace

// Escapes quotes and control characters, so a name stays readable as one unit inside an error
// message.
std::string quoted(std::string_view s) {
  std::string out;
  json::appendQuoted(out, s);
  return out;
}

// These references name no stored node, so validateNode accepts them without asking exists.
bool isReserved(std::string_view ref) { return ref == kDefault || ref == kDirect || ref == kBlackhole; }

// Unlike remarks, group names are not trimmed: "a" and "a " are two groups.
bool sameGroup(std::string_view a, std::string_view b) { return equalFold(a, b); }

bool validDomainLine(std::string_view line) {
  std::string_view v = strings::trimUnicodeSpace(line);
  if (isComment(v)) return true;
  if (v.starts_with("geosite:")) return v.size() > 8;
  if (v.starts_with("regexp:")) return strings::validRegexp(v.substr(7));
  if (v.starts_with("domain:") || v.starts_with("full:")) {
    if (v.starts_with("domain:")) v.remove_prefix(7);
    if (v.starts_with("full:")) v.remove_prefix(5);
    return net::validDottedHostName(v);
  }
  return net::validHostName(v);
}

bool validIPLine(std::string_view line) {
  std::string_view v = strings::trimUnicodeSpace(line);
  return isComment(v) || geoIPLine(v) || net::isAddressOrCIDR(v);
}

bool validSourceLine(std::string_view line) {
  std::string_view v = strings::trimUnicodeSpace(line);
  return geoIPLine(v) || net::isAddressOrCIDR(v);
}

bool validPort(std::string_view text) {
  std::string_view t = strings::trimUnicodeSpace(text);
  if (t.empty()) return false;
  // Takes one piece per round: "80, 443,1000-2000" is read as 80, 443 and 1000-2000. A trailing
  // comma leaves an empty last piece, which is refused.
  while (true) {
    size_t comma = t.find(',');
    std::string_view piece = strings::trimUnicodeSpace(t.substr(0, comma));
    if (piece.empty() || !validPortPiece(piece)) return false;
    if (comma == std::string_view::npos) return true;
    t.remove_prefix(comma + 1);
  }
}

std::string corePorts(std::string_view text) {
  std::string out;
  std::string_view t = strings::trimUnicodeSpace(text);
  while (!t.empty()) {
    size_t comma = t.find(',');
    std::string_view piece = strings::trimUnicodeSpace(t.substr(0, comma));
    if (!out.empty()) out += ',';
    size_t cut = piece.find(':');
    if (cut == std::string_view::npos) {
      out += piece;
    } else {
      out += piece.substr(0, cut);
      out += '-';
      out += piece.substr(cut + 1);
    }
    if (comma == std::string_view::npos) break;
    t.remove_prefix(comma + 1);
  }
  return out;
}

Status validateRule(const ShuntRule& r) {
  if (strings::trimUnicodeSpace(r.Remarks).empty()) return invalid("备注不能为空");
  if (!oneOf(r.Network, {"tcp,udp", "tcp", "udp"})) return invalid("network 无效");
  for (const auto& p : r.Protocol) {
    if (!oneOf(p, {"http", "tls", "quic", "bittorrent"})) return invalid("protocol " + p + " 无效");
  }
  for (const auto& in : r.Inbound) {
    if (!oneOf(in, {"socks", "http"})) return invalid("inbound " + in + " 无效");
  }
  for (const auto& s : r.Source) {
    if (!validSourceLine(s)) return invalid("source " + s + " 无效");
  }
  if (!r.Port.empty() && !validPort(r.Port)) return invalid("port " + r.Port + " 无效");
  for (const auto& d : r.Domains) {
    if (!validDomainLine(d)) return invalid("域名 " + d + " 无效");
  }
  for (const auto& ip : r.IPs) {
    if (!validIPLine(ip)) return invalid("IP " + ip + " 无效");
  }
  // An inbound or a network alone would match all traffic of that entry.
  if (!hasCondition(r.Domains) && !hasCondition(r.IPs) && r.Protocol.empty() && r.Source.empty() && r.Port.empty()) {
    return invalid("至少需要域名/IP/协议条件之一");
  }
  return {};
}

// Takes the node by mutable reference because it fills in an empty strategy and default node;
// callers must store the node after this call to keep those values. The assignments are checked
// against the rules passed in.
Status validateNode(ShuntNode& n, const std::vector<RulePtr>& rules, const ExistsFn& exists) {
  if (strings::trimUnicodeSpace(n.Name).empty()) return invalid("名称不能为空");
  if (n.DomainStrategy.empty()) n.DomainStrategy = "IPOnDemand";
  if (!oneOf(n.DomainStrategy, {"AsIs", "IPOnDemand", "IPIfNonMatch"})) return invalid("domain_strategy 无效");
  if (!oneOf(n.DomainMatcher, {"", "hybrid", "linear"})) return invalid("domain_matcher 无效");
  if (n.DefaultNode.empty()) n.DefaultNode = std::string(kDirect);
  if (!isReserved(n.DefaultNode) && !exists(n.DefaultNode)) return invalid("default_node 引用的节点不存在");

  // The keys are views into the rules' own ids, which outlive the map because the caller holds the
  // list.
  std::unordered_map<std::string_view, const ShuntRule*> byID;
  byID.reserve(rules.size());
  for (const auto& r : rules) byID.emplace(r->ID, r.get());
  for (const auto& [ruleID, assign] : n.Assignments) {
    auto it = byID.find(ruleID);
    // An unknown rule and one from another group give the same error. A rule that later moves away
    // is handled by UpdateRule, which drops the assignment.
    if (it == byID.end() || !sameGroup(it->second->Group, n.Group)) {
      return invalid("分配引用了不属于分组 " + shunt::quoted(n.Group) + " 的规则 " + ruleID);
    }
    // An empty target is allowed and is not looked up.
    if (!assign.Node.empty() && !isReserved(assign.Node) && !exists(assign.Node)) {
      return invalid("规则 " + ruleID + " 引用的节点不存在");
    }
  }
  return {};
}

// Sorts its own copy of the list. The sort is stable, so rules with equal Order keep their stored
// sequence.
std::vector<RulePtr> byOrder(std::vector<RulePtr> rules) {
  std::stable_sort(rules.begin(), rules.end(), [](const RulePtr& a, const RulePtr& b) { return a->Order < b->Order; });
  return rules;
}

// ---- the store ------------------------------------------------------------------------------

template <class F>
auto Store::mutate(F&& fn) -> decltype(fn(std::declval<State&>())) {
  MutexLock lk(mu_);
  State copy = state_;
  auto res = fn(copy);
  if (!res) return res;
  if (auto st = writeLocked(copy); !st) return std::unexpected(st.error());
  state_ = std::move(copy);
  ++version_;
  return res;
}

Status Store::writeLocked(const State& s) const {
  std::string out;
  // An estimate that saves reallocations: 10 rules and 2 nodes reserve 4096 + 5120 + 1024 = 10240
  // bytes. Longer output still fits, as the string grows.
  out.reserve(4096 + s.rules.size() * 512 + s.nodes.size() * 512);
  json::Writer w(out, 2);
  w.beginObject();
  w.key("rules");
  w.beginArray();
  for (const auto& r : s.rules) json::write(w, *r);
  w.endArray();
  w.key("nodes");
  w.beginArray();
  for (const auto& n : s.nodes) json::write(w, *n);
  w.endArray();
  w.endObject();
  return files::atomicWrite(path_, out, 0600);
}

uint64_t Store::Version() const {
  MutexLock lk(mu_);
  return version_;
}

Status Store::Load() {
  auto text = files::readFile(path_);
  if (!text) {
    if (Is(text.error(), files::kNotExist)) return {};
    return std::unexpected(text.error());
  }
  File f;
  if (auto st = json::decode(*text, f); !st) return st;
  State s;
  s.rules.reserve(f.rules.size());
  for (auto& r : f.rules) s.rules.push_back(std::make_shared<const ShuntRule>(std::move(r)));
  s.nodes.reserve(f.nodes.size());
  for (auto& n : f.nodes) s.nodes.push_back(std::make_shared<const ShuntNode>(std::move(n)));
  MutexLock lk(mu_);
  state_ = std::move(s);
  ++version_;
  return {};
}

std::vector<RulePtr> Store::ListRules() const {
  MutexLock lk(mu_);
  return state_.rules;
}

// Returns the rules in stored sequence; byOrder is the step that arranges them by Order.
std::vector<RulePtr> Store::ListRulesByGroup(std::string_view group) const {
  MutexLock lk(mu_);
  std::vector<RulePtr> out;
  for (const auto& r : state_.rules) {
    if (sameGroup(r->Group, group)) out.push_back(r);
  }
  return out;
}

std::vector<std::string> Store::Groups() const {
  MutexLock lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : state_.rules) {
    if (r->Group.empty()) continue;
    // The first spelling met represents the group: "Media" followed by "media" gives "Media"
    // alone.
    bool seen = std::any_of(out.begin(), out.end(), [&](const std::string& g) { return sameGroup(g, r->Group); });
    if (!seen) out.push_back(r->Group);
  }
  return out;
}

Result<ShuntRule> Store::AddRule(ShuntRule rule) {
  if (auto st = validateRule(rule); !st) return std::unexpected(st.error());
  return mutate([&](State& s) -> Result<ShuntRule> {
    // Checked under the lock, so two simultaneous additions cannot both take the same remark. The
    // empty exception id is there because the new rule has none yet.
    if (remarksTaken(s.rules, rule.Remarks, {})) return Fail(kDuplicate);
    rule.ID = ids::newID();
    // Orders read from the file may be anything; the next one stays in range.
    int64_t next = 0;
    for (const auto& r : s.rules) {
      // Orders 0, 1 and 5 in the group give 6, and a group without rules starts at 0. The sum is
      // made in 64 bits, since adding 1 to INT32_MAX would overflow an int32_t.
      if (sameGroup(r->Group, rule.Group)) next = std::max<int64_t>(next, int64_t{r->Order} + 1);
    }
    rule.Order = static_cast<int32_t>(std::min<int64_t>(next, INT32_MAX));
    s.rules.push_back(std::make_shared<const ShuntRule>(rule));
    return rule;
  });
}

Result<ShuntRule> Store::UpdateRule(std::string_view id, ShuntRule rule) {
  if (auto st = validateRule(rule); !st) return std::unexpected(st.error());
  return mutate([&](State& s) -> Result<ShuntRule> {
    auto it = findID(s.rules, id);
    if (it == s.rules.end()) return Fail(kNotFound);
    if (remarksTaken(s.rules, rule.Remarks, id)) return Fail(kDuplicate);
    const ShuntRule& old = **it;
    // ID and Order come from the stored rule, whatever the caller sent; the order is changed
    // through ReorderRules. old refers into the stored object, so it is used before the pointer is
    // replaced below.
    rule.ID = old.ID;
    rule.Order = old.Order;
    // A rule that leaves its group leaves the split nodes of that group too.
    if (!sameGroup(old.Group, rule.Group)) {
      for (auto& n : s.nodes) {
        if (!n->Assignments.contains(id)) continue;
        // The node object is shared with lists already handed out, so a copy is edited and put in
        // its place. Nodes without this rule keep their object.
        auto changed = std::make_shared<ShuntNode>(*n);
        changed->Assignments.erase(changed->Assignments.find(id));
        n = std::move(changed);
      }
    }
    *it = std::make_shared<const ShuntRule>(rule);
    return rule;
  });
}

Status Store::DeleteRule(std::string_view id) {
  return mutate([&](State& s) -> Status {
    // Deletion is refused while a split node assigns the rule, in contrast to a change of group,
    // which removes the assignment. This test comes before the lookup, so an id still assigned
    // reports kInUse even if no such rule is stored.
    for (const auto& n : s.nodes) {
      if (n->Assignments.contains(id)) return Fail(Error::WrapKind(kInUse, "分流节点 " + shunt::quoted(n->Name)));
    }
    auto it = findID(s.rules, id);
    if (it == s.rules.end()) return Fail(kNotFound);
    s.rules.erase(it);
    return {};
  });
}

Status Store::ReorderRules(std::string_view group, const std::vector<std::string>& ids) {
  return mutate([&](State& s) -> Status {
    std::unordered_map<std::string_view, int32_t> pos;
    pos.reserve(ids.size());
    // The position in ids becomes the Order: b, a, c gives b 0, a 1 and c 2. An id listed twice
    // takes its later position, and ids from other groups use up a number without being changed.
    for (size_t i = 0; i < ids.size(); ++i) pos[ids[i]] = static_cast<int32_t>(i);
    // Requires the complete group before changing anything; otherwise a rule left out would keep
    // an old Order that collides with a new one. It also guarantees that the lookup in the next
    // loop finds an entry.
    for (const auto& r : s.rules) {
      if (sameGroup(r->Group, group) && !pos.contains(r->ID)) return invalid("缺少规则 " + r->ID);
    }
    for (auto& r : s.rules) {
      if (!sameGroup(r->Group, group)) continue;
      int32_t order = pos[r->ID];
      if (r->Order == order) continue;
      auto changed = std::make_shared<ShuntRule>(*r);
      changed->Order = order;
      r = std::move(changed);
    }
    return {};
  });
}

std::vector<NodePtr> Store::ListNodes() const {
  MutexLock lk(mu_);
  return state_.nodes;
}

Result<ShuntNode> Store::GetNode(std::string_view id) const {
  MutexLock lk(mu_);
  auto it = findID(state_.nodes, id);
  if (it == state_.nodes.end()) return Fail(kNotFound);
  // Returns a copy, so the caller may edit it without touching the stored node.
  return **it;
}

Result<ShuntNode> Store::AddNodeValidated(ShuntNode node, const ExistsFn& exists) {
  return mutate([&](State& s) -> Result<ShuntNode> {
    // Validated inside mutate, so the rules it is checked against are the ones it is saved with:
    // none can be deleted or change group in between. exists therefore runs while mu_ is held.
    if (auto st = validateNode(node, s.rules, exists); !st) return std::unexpected(st.error());
    node.ID = ids::newID();
    node.CreatedAt = timefmt::rfc3339(timefmt::Clock::now(), true);
    s.nodes.push_back(std::make_shared<const ShuntNode>(node));
    return node;
  });
}

Result<ShuntNode> Store::UpdateNodeValidated(std::string_view id, ShuntNode node, const ExistsFn& exists) {
  return mutate([&](State& s) -> Result<ShuntNode> {
    auto it = findID(s.nodes, id);
    if (it == s.nodes.end()) return Fail(kNotFound);
    if (auto st = validateNode(node, s.rules, exists); !st) return std::unexpected(st.error());
    // Identity and creation time stay with the stored node; the remaining fields are replaced as a
    // whole.
    node.ID = (*it)->ID;
    node.CreatedAt = (*it)->CreatedAt;
    *it = std::make_shared<const ShuntNode>(node);
    return node;
  });
}

Status Store::DeleteNode(std::string_view id) {
  return mutate([&](State& s) -> Status {
    auto it = findID(s.nodes, id);
    if (it == s.nodes.end()) return Fail(kNotFound);
    s.nodes.erase(it);
    return {};
  });
}

Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir) {
  auto s = std::make_unique<Store>(files::join(dataDir, "shunt.json"));
  // A store that fails to load is not returned, so a damaged file is not overwritten by a later
  // change to an empty state.
  if (auto st = s->Load(); !st) return std::unexpected(st.error());
  return s;
}

}  // namespace vostrel::shunt
