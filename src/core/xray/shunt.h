// Xray routing of a split node: each rule of its group becomes routing rules
// towards the exit the node assigns it, every distinct proxy node among the
// exits becomes one extra outbound, and the rules' domains are listed for DNS.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/xray/config_builder.h"
#include "node/node.h"
#include "shunt/shunt.h"

namespace vostrel::xray {

// One extra outbound: the node of a split-routing exit under its tag.
struct ShuntOutbound {
  std::string Tag;  // "shunt-0", "shunt-1", … in order of first use
  node::Node Node;
};

// The domains of one rule with its outbound tag, for the DNS servers.
struct DNSDomainRule {
  Strings Domains;
  std::string Tag;
};

struct BuildShuntResult {
  std::vector<Rule> Rules;  // in the order Xray must try them
  std::vector<ShuntOutbound> Outbounds;
  std::vector<DNSDomainRule> DNSRules;
};

// The routing of split node `node` over `rules` (its group's, in the order to
// try them); "_default" and rules without an assignment go to `defaultTag`.
// Errors: "默认出口: <cause>" and "规则 \"<remarks>\": <cause>", the
// resolver's error kept as the cause. Lines are shared with the rules, not
// copied, when they need no cleaning.
Result<BuildShuntResult> BuildShuntRouting(const shunt::ShuntNode& node, const std::vector<shunt::RulePtr>& rules,
                                           std::string_view defaultTag, const ResolveShuntNodeFn& resolve);

}  // namespace vostrel::xray
