#include "routing/rules.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <charconv>

#include "base/files.h"

namespace vostrel::routing {

const ErrorKind ErrInvalid{"规则参数无效"};
const ErrorKind ErrNotFound{"规则不存在"};

namespace {

bool validIP(std::string_view s) {
  std::string z(s);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, z.c_str(), buf) == 1 || ::inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

// An address, or an address with a prefix length that fits its family.
bool validIPOrCIDR(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return validIP(s);
  std::string addr(s.substr(0, slash));
  std::string_view bits = s.substr(slash + 1);
  int n = -1;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  if (bits.empty() || ec != std::errc() || p != bits.data() + bits.size()) return false;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) return n >= 0 && n <= 32;
  if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) return n >= 0 && n <= 128;
  return false;
}

bool validHostName(std::string_view s) {
  static const RE2 multi(
      R"(^(?i)([a-z0-9]([a-z0-9-]*[a-z0-9])?)(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*\.(xn--[a-z0-9-]{2,59}|[a-z]{2,24})$)");
  static const RE2 single(R"(^(?i)xn--[a-z0-9-]{2,59}$)");
  re2::StringPiece sp(s.data(), s.size());
  return RE2::FullMatch(sp, multi) || RE2::FullMatch(sp, single);
}

}  // namespace

bool validEntry(std::string_view kind, std::string_view entry) {
  if (kind == "ip") return validIPOrCIDR(entry);
  if (kind == "domain") {
    for (std::string_view prefix : {"domain:", "full:", "regexp:", "geosite:"}) {
      if (entry.starts_with(prefix)) return true;
    }
    return validHostName(entry);
  }
  return false;
}

Status Rule::Validate() const {
  if (Kind != "domain" && Kind != "ip") return Fail(ErrInvalid);
  if (Action != "proxy" && Action != "direct" && Action != "block") return Fail(ErrInvalid);
  if (Entries.empty()) return Fail(ErrInvalid);
  for (const auto& e : Entries) {
    if (!validEntry(Kind, e)) return Fail(ErrInvalid);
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
