/*
 * Checks routing rules before they reach the record store, and opens that store. Add and Update
 * run Rule::Validate, which puts each entry through validEntry, and hand the rule to records_ only
 * when it passes, so a refused rule leaves the stored list as it was.
 */
#include "routing/rules.h"

#include "base/files.h"
#include "base/net/address.h"

namespace vostrel::routing {

const ErrorKind kInvalid{"规则参数无效", Fault::kInvalid};
const ErrorKind kNotFound{"规则不存在", Fault::kNotFound};

bool validEntry(std::string_view kind, std::string_view entry) {
  if (kind == "ip") return net::isAddressOrCIDR(entry);
  if (kind == "domain") {
    // The prefix settles a prefixed entry; a bare name such as "example.com" matches none and goes
    // on to the host name check.
    for (std::string_view prefix : {"domain:", "full:", "regexp:", "geosite:"}) {
      if (entry.starts_with(prefix)) return true;
    }
    return net::validHostName(entry);
  }
  return false;
}

Status Rule::Validate() const {
  if (Kind != "domain" && Kind != "ip") return Fail(kInvalid);
  if (Action != "proxy" && Action != "direct" && Action != "block") return Fail(kInvalid);
  if (Entries.empty()) return Fail(kInvalid);
  for (const auto& e : Entries) {
    if (!validEntry(Kind, e)) return Fail(kInvalid);
  }
  return {};
}

Result<Rule> Store::Add(Rule r) {
  if (auto st = r.Validate(); !st) return std::unexpected(st.error());
  return records_.add(std::move(r));
}

Result<Rule> Store::Update(std::string_view id, Rule r) {
  if (auto st = r.Validate(); !st) return std::unexpected(st.error());
  return records_.update(id, std::move(r));
}

Status Store::Delete(std::string_view id) {
  // The removed record is dropped; callers get success or the store's error.
  auto removed = records_.remove(id);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir) {
  auto s = std::make_unique<Store>(files::join(dataDir, "routing_rules.json"));
  if (auto st = s->Load(); !st) return std::unexpected(st.error());
  return s;
}

}  // namespace vostrel::routing
