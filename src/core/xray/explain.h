// The routing explainer: where the core would send a destination, and why,
// worked out from a built Xray configuration the way the core routes — the
// DNS server that would resolve the name (servers whose domains match first,
// then the fall-back servers), the addresses, the first routing rule that
// matches (rules in order; under IPIfNonMatch a second pass over the
// addresses; IPOnDemand resolves at the first address rule), and its exit.
//
// Domain entries follow the core's forms: "domain:" (the name or a
// sub-domain), "full:", "regexp:" (RE2, unanchored), "keyword:", a plain
// substring, "geosite:code[@attr]" (read from geosite.dat one entry at a
// time); address entries are CIDR blocks, bare addresses and "geoip:code"
// ("geoip:!code" reversed). Only rules that apply to the main SOCKS inbound
// are tried (no source address, no sniffed protocol is known).
//
// The compiled form of the last configuration is kept until its stamp changes,
// and the geo entries read for it stay with it, so that a query after the
// first costs one pass over the rules.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vostrel::xray {

struct RouteQuery {
  std::string target;   // a domain or an IP address
  int port = 0;         // 0: any
  std::string network;  // "tcp" (default) or "udp"
};

struct RouteAnswer {
  std::string target;
  // How the name would be resolved; absent for an address.
  struct DNS {
    std::string server;
    std::string rule;  // the server's domain entry that matched; "" for a fall-back server
  };
  std::optional<DNS> dns;
  std::vector<std::string> addresses;
  struct MatchedRule {
    size_t index = 0;
    std::string kind;    // "domain", "full", "regexp", "keyword", "plain", "geosite", "cidr", "geoip", "port", "network", "inbound"
    std::string entry;   // the entry that matched ("domain:google.com", "geoip:cn")
    std::string source;  // where the rule came from
  };
  std::optional<MatchedRule> rule;
  std::string outbound;  // the outbound or balancer tag
  std::string nodeName;  // when the exit is a node
};

struct ExplainDeps {
  std::string geoDir;  // geosite.dat, geoip.dat
  // A name's addresses; may be empty (no answer).
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  // The node behind an outbound or balancer tag; "" when none.
  std::function<std::string(std::string_view tag)> nodeName;
  // Where rule `index` came from, when the builder recorded it ("" to derive).
  std::function<std::string(size_t index)> ruleSource;
};

class RouteExplainer {
 public:
  explicit RouteExplainer(ExplainDeps deps);
  ~RouteExplainer();

  // `stamp` names the configuration (its path and modification time, say):
  // `load` is called to read it only when the stamp differs from the last one.
  Result<RouteAnswer> Explain(const RouteQuery& q, std::string_view stamp,
                              const std::function<Result<std::string>()>& load);

  struct Compiled;  // explain.cpp

 private:
  ExplainDeps deps_;
  std::mutex mu_;  // one query at a time: the geo cache fills while matching
  std::string stamp_;
  std::unique_ptr<Compiled> compiled_;
};

// The answer as the API writes it (without the envelope's "ok").
void writeRouteAnswer(json::Writer& w, const RouteAnswer& a);

}  // namespace vostrel::xray
