// Split routing: rules that describe classes of traffic, grouped by name, and
// split nodes that take one group and give each of its rules an exit. Both
// lists live in shunt.json; starting the proxy on a split node turns the node
// and its group's rules into Xray routing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"

namespace vostrel::shunt {

extern const ErrorKind kNotFound;   // "不存在"
extern const ErrorKind kDuplicate;  // "备注已存在"
extern const ErrorKind kInvalid;    // "参数无效"
extern const ErrorKind kInUse;      // "仍被分流节点引用"

// The reserved exits: the main proxy outbound, straight out, dropped.
inline constexpr std::string_view kDefault = "_default";
inline constexpr std::string_view kDirect = "_direct";
inline constexpr std::string_view kBlackhole = "_blackhole";
bool isReserved(std::string_view ref);

struct ShuntRule {
  std::string ID;
  std::string Remarks;
  std::string Group;  // "" is a group of its own
  std::string Network;  // "tcp,udp", "tcp" or "udp"
  std::vector<std::string> Protocol;
  std::vector<std::string> Inbound;
  std::vector<std::string> Source;
  std::string Port;
  std::vector<std::string> Domains;  // blank and "#" lines allowed
  std::vector<std::string> IPs;      // blank and "#" lines allowed
  int32_t Order = 0;                 // position within the group
};
VOSTREL_JSON_FIELDS(ShuntRule) {
  using json::omitempty;
  v.field("id", r.ID);
  v.field("remarks", r.Remarks);
  v.field("group", r.Group, omitempty);
  v.field("network", r.Network);
  v.field("protocol", r.Protocol, omitempty);
  v.field("inbound", r.Inbound, omitempty);
  v.field("source", r.Source, omitempty);
  v.field("port", r.Port, omitempty);
  v.field("domains", r.Domains, omitempty);
  v.field("ips", r.IPs, omitempty);
  v.field("order", r.Order);
}

struct ShuntAssign {
  std::string Node;  // a node id, a reserved exit, or "" (the rule is not used)
  bool Fakedns = false;
  std::string Preproxy;
};
VOSTREL_JSON_FIELDS(ShuntAssign) {
  v.field("node", r.Node);
  v.field("fakedns", r.Fakedns, json::omitempty);
  v.field("preproxy", r.Preproxy, json::omitempty);
}

struct ShuntNode {
  std::string ID;
  std::string Name;
  std::string Group;
  std::string DomainStrategy;  // "AsIs", "IPOnDemand" or "IPIfNonMatch"
  std::string DomainMatcher;   // "", "hybrid" or "linear"
  std::string DefaultNode;     // a node id or a reserved exit
  std::map<std::string, ShuntAssign, std::less<>> Assignments;  // rule id → exit
  std::string CreatedAt;
};
VOSTREL_JSON_FIELDS(ShuntNode) {
  v.field("id", r.ID);
  v.field("name", r.Name);
  v.field("group", r.Group);
  v.field("domain_strategy", r.DomainStrategy);
  v.field("domain_matcher", r.DomainMatcher, json::omitempty);
  v.field("default_node", r.DefaultNode);
  v.field("assignments", r.Assignments);
  v.field("created_at", r.CreatedAt);
}

using RulePtr = std::shared_ptr<const ShuntRule>;
using NodePtr = std::shared_ptr<const ShuntNode>;

// Line checks; each trims its input first.
bool validDomainLine(std::string_view line);
bool validIPLine(std::string_view line);
bool validSourceLine(std::string_view line);
// A list of ports and ranges: "443", "80,443", "1000-2000" (also written
// "1000:2000"), blanks around pieces allowed; no leading zeros.
bool validPort(std::string_view text);
// A valid port list in the form the cores read: pieces trimmed and joined by
// commas, ranges written "lo-hi".
std::string corePorts(std::string_view text);

// The first fault of a rule as "参数无效: <detail>" (kind kInvalid).
Status validateRule(const ShuntRule& rule);

// Whether a node id exists in the node store.
using ExistsFn = std::function<bool(std::string_view id)>;

// Checks a split node against the rules of the store and fills in the
// defaults of an empty domain strategy ("IPOnDemand") and an empty default
// exit ("_direct"). Errors as for rules.
Status validateNode(ShuntNode& node, const std::vector<RulePtr>& rules, const ExistsFn& exists);

// A text in double quotes with escapes, as messages name rules and nodes.
std::string quoted(std::string_view s);

// Group names are compared without regard to case.
bool sameGroup(std::string_view a, std::string_view b);

// `rules` sorted by their order (ties keep the given order): the order the
// console shows and the user arranged, and so the order of the routing rules.
std::vector<RulePtr> byOrder(std::vector<RulePtr> rules);

// Locking: one mutex guards both lists for the whole of every operation, the
// file write included. Rule validation runs before it is taken; node
// validation runs under it because it reads the rules (and calls `exists`,
// which takes the node store's lock: shunt store, then node store).
//
// Every change works on a copy of the two lists that becomes the state only
// after the file was written, so a failed write leaves memory as it was.
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // Reads shunt.json: missing or `null` gives an empty store; anything that
  // does not decode is an error. Records are not validated.
  Status Load();
  const std::string& Path() const { return path_; }
  // A number that grows with every change of the rules or split nodes (a
  // load included), so that something derived from them can be kept until it moves.
  uint64_t Version() const;

  // ---- rules -----------------------------------------------------------------------------
  // The stored rules in store order; callers treat them as read-only.
  std::vector<RulePtr> ListRules() const;
  std::vector<RulePtr> ListRulesByGroup(std::string_view group) const;
  // The distinct non-empty groups in order of first appearance, in the
  // spelling first met.
  std::vector<std::string> Groups() const;
  Result<ShuntRule> AddRule(ShuntRule rule);
  Result<ShuntRule> UpdateRule(std::string_view id, ShuntRule rule);
  Status DeleteRule(std::string_view id);
  // Gives every rule of `group` its position in `ids` as its order.
  Status ReorderRules(std::string_view group, const std::vector<std::string>& ids);

  // ---- split nodes -----------------------------------------------------------------------
  std::vector<NodePtr> ListNodes() const;
  Result<ShuntNode> GetNode(std::string_view id) const;
  Result<ShuntNode> AddNodeValidated(ShuntNode node, const ExistsFn& exists);
  Result<ShuntNode> UpdateNodeValidated(std::string_view id, ShuntNode node, const ExistsFn& exists);
  Status DeleteNode(std::string_view id);

 private:
  struct State {
    std::vector<RulePtr> rules;
    std::vector<NodePtr> nodes;
  };
  template <class F>
  auto mutate(F&& fn) -> decltype(fn(std::declval<State&>()));
  Status writeLocked(const State& s) const REQUIRES(mu_);

  const std::string path_;
  mutable Mutex mu_;
  State state_ GUARDED_BY(mu_);
  uint64_t version_ GUARDED_BY(mu_) = 0;
};

// Opens shunt.json in the data directory.
Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir);

}  // namespace vostrel::shunt
