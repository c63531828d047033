#include "core/xray/shunt.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"

namespace vostrel::xray {

namespace {


// Expects a trimmed line. Only a leading '#' makes a comment, so "a.com # x" is kept whole.
bool skipped(std::string_view trimmed) { return trimmed.empty() || trimmed.front() == '#'; }

// The rule's lines without blanks and comments, each trimmed.
Strings cleanLines(const std::vector<std::string>& lines) {
  std::vector<std::string_view> out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    std::string_view t = strings::trimUnicodeSpace(l);
    if (!skipped(t)) out.push_back(t);
  }
  return Strings(out);
}

// Any other name passes through unchanged and is taken as a tag already.
std::string inboundTag(const std::string& inbound) {
  if (inbound == "http") return "http-in";
  if (inbound == "socks") return "socks-in";
  return inbound;
}

// Turns exit references into outbound tags; one call of BuildShuntRouting.
class Exits {
 public:
  // Keeps a view and references, so the arguments must outlive this object.
  Exits(std::string_view defaultTag, const ResolveShuntNodeFn& resolve, std::vector<ShuntOutbound>& outs)
      : defaultTag_(defaultTag), resolve_(resolve), outs_(outs) {}

  Result<std::string> tagOf(const std::string& ref) {
    if (ref.empty() || ref == shunt::kDefault) return std::string(defaultTag_);
    if (ref == shunt::kDirect) return std::string("direct");
    if (ref == shunt::kBlackhole) return std::string("block");
    // A second use of the same reference gets the first one's tag and adds no outbound: with A, B,
    // A the tags are shunt-0, shunt-1, shunt-0.
    if (auto it = tags_.find(ref); it != tags_.end()) return it->second;
    // The counter moves on even when the lookup fails.
    std::string tag = fmt::format("shunt-{}", next_++);
    // An empty resolver counts as node not found. The tag is passed in because it must be known
    // before the node is resolved.
    Result<node::Node> n = resolve_ ? resolve_(ref, tag) : Result<node::Node>(Fail(node::kNotFound));
    if (!n) return Fail(std::move(n.error()));
    tags_.emplace(ref, tag);
    outs_.push_back(ShuntOutbound{tag, std::move(*n)});
    return tag;
  }

 private:
  std::string_view defaultTag_;
  const ResolveShuntNodeFn& resolve_;
  std::vector<ShuntOutbound>& outs_;
  std::unordered_map<std::string, std::string> tags_;
  int next_ = 0;
};

}  // namespace

Result<BuildShuntResult> BuildShuntRouting(const shunt::ShuntNode& node, const std::vector<shunt::RulePtr>& rules,
                                           std::string_view defaultTag, const ResolveShuntNodeFn& resolve) {
  BuildShuntResult res;
  Exits exits(defaultTag, resolve, res.Outbounds);
  auto defaultExit = exits.tagOf(node.DefaultNode);
  if (!defaultExit) return Fail(Error::Wrap("默认出口", std::move(defaultExit.error())));

  res.Rules.reserve(rules.size() * 2 + 2);
  for (const auto& rp : rules) {
    const shunt::ShuntRule& r = *rp;
    std::string ref(shunt::kDefault);
    if (auto a = node.Assignments.find(r.ID); a != node.Assignments.end()) {
      if (a->second.Node.empty()) continue;  // not used by this split node
      ref = a->second.Node;
    }
    auto tag = exits.tagOf(ref);
    if (!tag) return Fail(Error::Wrap("规则 " + shunt::quoted(r.Remarks), std::move(tag.error())));

    Rule base;
    base.OutboundTag = std::move(*tag);
    if (r.Network != "tcp,udp") base.Network = r.Network;
    base.Protocol = r.Protocol;
    base.InboundTag.reserve(r.Inbound.size());
    for (const auto& in : r.Inbound) base.InboundTag.push_back(inboundTag(in));
    base.Port = shunt::corePorts(r.Port);
    base.Source = r.Source;
    // A rule outside any group is known by its remark.
    base.RuleTag = "shunt:" + (r.Group.empty() ? r.Remarks : r.Group);

    Strings domains = cleanLines(r.Domains);
    Strings ips = cleanLines(r.IPs);
    const bool hasDomains = !domains.empty();
    const bool hasIPs = !ips.empty();
    // A rule with domains and addresses gives two Xray rules, domains first,
    // with the same other conditions.
    if (hasDomains) {
      Rule d = base;
      d.Domain = domains;
      res.Rules.push_back(std::move(d));
      res.DNSRules.push_back(DNSDomainRule{std::move(domains), base.OutboundTag});
    }
    if (hasIPs) {
      Rule i = base;
      i.IP = std::move(ips);
      res.Rules.push_back(std::move(i));
    }
    if (!hasDomains && !hasIPs && (!r.Protocol.empty() || !r.Port.empty() || !r.Source.empty())) {
      res.Rules.push_back(std::move(base));
    }
  }

  Rule lan;
  lan.OutboundTag = "direct";
  lan.IP = Strings{"geoip:private"};
  res.Rules.push_back(std::move(lan));

  // The catch-all takes every port under IPIfNonMatch, every network otherwise.
  Rule all;
  all.OutboundTag = std::move(*defaultExit);
  if (node.DomainStrategy == "IPIfNonMatch") {
    all.Port = "1-65535";
  } else {
    all.Network = "tcp,udp";
  }
  res.Rules.push_back(std::move(all));
  return res;
}

}  // namespace vostrel::xray
