// The user's custom routing rules: an ordered list of domain or address sets,
// each sent to the proxy, straight out or nowhere, kept in routing_rules.json.
// The order of the store is the order in which they reach the core.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/store.h"

namespace vostrel::routing {

extern const ErrorKind kInvalid;   // "规则参数无效"
extern const ErrorKind kNotFound;  // "规则不存在"

struct Rule {
  std::string ID;
  std::string Comment;
  std::string Kind;    // "domain" or "ip"
  std::string Action;  // "proxy", "direct" or "block"
  std::vector<std::string> Entries;
  std::string CreatedAt;

  // One error for every fault; the message never says which part failed.
  Status Validate() const;
};
VOSTREL_JSON_FIELDS(Rule) {
  v.field("id", r.ID);
  v.field("comment", r.Comment, json::omitempty);
  v.field("kind", r.Kind);
  v.field("action", r.Action);
  v.field("entries", r.Entries);
  v.field("created_at", r.CreatedAt);
}

// Whether `entry`, exactly as given (no trimming), is valid for `kind`.
bool validEntry(std::string_view kind, std::string_view entry);

// Locking: every operation holds the store's one mutex for its whole run,
// the file write included; validation runs before it is taken.
class Store {
 public:
  using Ptr = std::shared_ptr<const Rule>;

  explicit Store(std::string path) : records_(std::move(path), kNotFound) {}
  Status Load() { return records_.load(); }

  // The stored rules in order; callers treat them as read-only.
  std::vector<Ptr> List() const { return records_.list(); }
  // Grows with every change of the records (a load included).
  uint64_t Version() const { return records_.version(); }
  Result<Rule> Add(Rule r);
  Result<Rule> Update(std::string_view id, Rule r);
  Status Delete(std::string_view id);

 private:
  RecordStore<Rule> records_;
};

// Opens routing_rules.json in the data directory (missing → empty store).
Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir);

}  // namespace vostrel::routing
