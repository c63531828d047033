/*
 * Turns rule list files and custom rules into the entries a configuration build reads, and keeps
 * those entries compressed while a proxy runs. ApplyListFiles fills the options before a start,
 * and convertCustomRules makes the custom rules it stores there into routing rules. After a build,
 * KeptLists::takeFrom empties the list fields into compressed form; restoreInto has to run before
 * the same options can be built again. Both walk one field table, whose order ties each kept list
 * to its field.
 */
#include "core/xray/lists.h"

#include "base/deflate.h"
#include "base/files.h"
#include "base/net/address.h"
#include "base/strings.h"
#include "config/config.h"

namespace vostrel::xray {

namespace {


void append(std::vector<std::string>& to, std::vector<std::string> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// A host-and-address file pair: the host file's domain-like entries go to
// `domains`, its address-like entries and then the whole address file to `ips`.
void loadPair(const std::string& dir, const char* hostFile, const char* ipFile, Strings& domains, Strings& ips) {
  auto [d, a] = splitByKind(LoadListFile(files::join(dir, hostFile)));
  append(a, LoadListFile(files::join(dir, ipFile)));
  domains = Strings::domains(d);
  ips = std::move(a);
}

}  // namespace


bool isIPEntry(std::string_view e) { return net::isAddressOrCIDR(e); }

std::pair<std::vector<std::string>, std::vector<std::string>> splitByKind(std::vector<std::string> entries) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (auto& e : entries) {
    if (e.starts_with("geoip:") || isIPEntry(e)) {
      out.second.push_back(std::move(e));
    } else {
      out.first.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<Rule> convertCustomRules(const std::vector<routing::Rule>& rules) {
  std::vector<Rule> out;
  for (const auto& c : rules) {
    Rule r;
    r.OutboundTag = c.Action;
    if (c.Kind == "ip") {
      r.IP = c.Entries;
    } else if (c.Kind == "domain") {
      r.Domain = Strings::domains(c.Entries);
    } else {
      continue;
    }
    if (r.IP.empty() && r.Domain.empty()) continue;
    // With an empty comment and the ID "r1" the tag is "custom:r1".
    r.RuleTag = "custom:" + (c.Comment.empty() ? c.ID : c.Comment);
    out.push_back(std::move(r));
  }
  return out;
}

void ApplyListFiles(BuildOptions* o, const std::string& rulesDir, const std::string& geoDir,
                    const config::Config& settings, std::vector<routing::Rule> custom) {
  if (o == nullptr) return;
  o->Mode = settings.RoutingMode;
  o->DNS = settings.DNS;
  o->LogLevel = settings.LogLevel;
  o->XrayExtra = settings.XrayExtra;
  o->DNSEnhanced = settings.DNSEnhanced;
  o->Custom = std::move(custom);
  o->GeoDir = geoDir;

  // The LAN lists are read whatever the mode and the switches say.
  auto lan = LoadListFile(files::join(rulesDir, "lanlist_ipv4"));
  append(lan, LoadListFile(files::join(rulesDir, "lanlist_ipv6")));
  o->LanIPs = std::move(lan);

  const config::ListUsage& use = settings.ListUsage;
  // A switch that is off leaves its two fields as the caller passed them.
  if (use.UseBlock) loadPair(rulesDir, "block_host", "block_ip", o->BlockDomains, o->BlockIPs);
  if (use.UseProxy) loadPair(rulesDir, "proxy_host", "proxy_ip", o->ProxyDomains, o->ProxyIPs);
  if (use.UseDirect) loadPair(rulesDir, "direct_host", "direct_ip", o->DirectDomains, o->DirectIPs);

  const std::string& mode = settings.RoutingMode;
  // "gfwlist" loads one list, "bypass_mainland" that one and the chn lists too; in other modes
  // these fields stay untouched.
  if (mode == "bypass_mainland" || mode == "gfwlist") {
    o->GFWDomains = Strings::domains(LoadListFile(files::join(rulesDir, "gfwlist")));
  }
  if (mode == "bypass_mainland") {
    o->ChnDomains = Strings::domains(LoadListFile(files::join(rulesDir, "chnlist")));
    auto ips = LoadListFile(files::join(rulesDir, "chnroute"));
    append(ips, LoadListFile(files::join(rulesDir, "chnroute6")));
    o->ChnIPs = std::move(ips);
  }
}

namespace {

// Position i here is position i in lists_. A list field missing from this table would be neither
// emptied nor compressed.
constexpr Strings BuildOptions::*kListFields[] = {
    &BuildOptions::LanIPs,        &BuildOptions::BlockDomains,  &BuildOptions::BlockIPs, &BuildOptions::ProxyDomains,
    &BuildOptions::ProxyIPs,      &BuildOptions::DirectDomains, &BuildOptions::DirectIPs, &BuildOptions::GFWDomains,
    &BuildOptions::ChnDomains,    &BuildOptions::ChnIPs,
};

}  // namespace

KeptLists KeptLists::takeFrom(BuildOptions& o) {
  KeptLists kept;
  kept.lists_.reserve(std::size(kListFields));
  for (Strings BuildOptions::*field : kListFields) {
    Strings list = std::move(o.*field);
    // A moved-from object need not be empty, so the field is reset explicitly.
    o.*field = Strings();
    List l;
    // Both sizes are taken before the list can be moved away; restoreInto needs them to unpack.
    l.count = list.size();
    l.bytes = list.packed().size();
    if (l.count > 0) {
      if (auto z = deflate::compress(list.packed())) {
        l.deflated = std::move(*z);
      } else {
        l.plain = std::move(list);
      }
    }
    kept.lists_.push_back(std::move(l));
  }
  return kept;
}

size_t KeptLists::keptBytes() const {
  size_t n = 0;
  // A list holds its entries in one of the two forms, so the sum counts none twice.
  for (const List& l : lists_) n += l.deflated.capacity() + l.plain.packed().size();
  return n;
}

Status KeptLists::restoreInto(BuildOptions& o) const {
  for (size_t i = 0; i < lists_.size() && i < std::size(kListFields); ++i) {
    const List& l = lists_[i];
    // An empty list has an empty `plain` too, so this clears the field. Copying leaves the kept
    // lists intact for another restore.
    if (l.count == 0 || !l.plain.empty()) {
      o.*kListFields[i] = l.plain;
      continue;
    }
    auto bytes = deflate::decompress(l.deflated, l.bytes);
    // Fields before this one are already filled, so `o` is only partly restored on failure.
    if (!bytes) return Fail(Error::Wrap("规则列表", bytes.error()));
    o.*kListFields[i] = Strings::fromPacked(std::move(*bytes), l.count);
  }
  return {};
}

}  // namespace vostrel::xray
