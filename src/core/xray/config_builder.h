// The Xray configuration builder: one BuildOptions record becomes the complete
// Xray client configuration written to run/config.json. The builder reads no
// files, keeps no state and works on values only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/net/probe.h"
#include "config/config.h"
#include "core/engine/engine.h"
#include "core/xray/outbound.h"
#include "node/node.h"
#include "routing/rules.h"
#include "shunt/shunt.h"
#include "socks/socks.h"
#include "config/tproxy.h"

namespace vostrel::xray {

// Looks a split-routing exit's node id up for the outbound that will carry `tag`.
using ResolveShuntNodeFn = std::function<Result<node::Node>(std::string_view id, std::string_view tag)>;

// A SOCKS instance that this core serves: its ports become inbounds routed
// to its node (the instance's current node after a fail-over).
struct SocksInbound {
  std::string Tag;  // the instance id cut to its first 8 characters
  std::optional<node::Node> Node;  // absent: the instance is skipped
  std::vector<socks::InboundPort> Ports;
};

// Everything one build takes. The settings parts are copies: the caller takes
// them holding a ReaderLock on the settings' mutex() just before each build,
// reloads included, so that every build sees the current values.
struct BuildOptions {
  node::Node Primary;                 // the main node (or load-balancing group)
  std::vector<node::Node> Failovers;  // group members, or the extra nodes of a fail-over start
  int32_t SocksPort = 0;
  int32_t HTTPPort = 0;
  std::string SocksListen;  // "" → "127.0.0.1"
  std::string HTTPListen;   // "" → "127.0.0.1"
  std::string Mode;         // "global", "bypass_mainland", "gfwlist", "whitelist"
  bool DNS = false;         // the settings' dns_antipollution
  std::string LogLevel;     // "" → "warning"
  std::optional<config::XrayExtra> XrayExtra;  // proxy control always sets it

  // Rule-list entries, already in Xray form ("domain:…", CIDR blocks, "geoip:…").
  // Shared, not copied, into the rules built from them.
  Strings LanIPs;
  Strings BlockDomains;
  Strings BlockIPs;
  Strings ProxyDomains;
  Strings ProxyIPs;
  Strings DirectDomains;
  Strings DirectIPs;
  Strings GFWDomains;
  Strings ChnDomains;
  Strings ChnIPs;

  std::string GeoDir;  // used by the process manager, not by the builder
  std::optional<config::DNSEnhanced> DNSEnhanced;

  // The user's custom routing rules in store order; they follow the block lists.
  std::vector<routing::Rule> Custom;

  // A split-routing start: the split node, its group's rules in the order to
  // try them, and the lookup of its exits' nodes. With a split node the
  // ordinary rules give way to its routing.
  std::optional<shunt::ShuntNode> ShuntNode;
  std::vector<shunt::RulePtr> ShuntRules;
  ResolveShuntNodeFn ResolveShuntNode;

  // The SOCKS instances served by this core; their rules come before all
  // others (the first matching rule wins, and theirs match only their own
  // inbounds).
  std::vector<SocksInbound> SocksInstances;

  // A fail-over start watched by the health check (proxy control sets it
  // while health_interval is not 0; the manager then fills HealthPorts).
  bool HealthChecks = false;
  // One loopback port per node, in the order Primary, Failovers: the SOCKS
  // inbound "health-<i>" there leads straight to node i's outbound, so that
  // each node can be checked without moving the running exit. With them
  // "proxy" is the main node's own outbound (node-1… the backups), not a
  // balancer: the health check decides which node is the exit.
  std::vector<int32_t> HealthPorts;

  // The installed core's release: the form to write and what it refuses.
  // Unknown (the default): the newest form.
  CoreVersion Core;

  // Transparent mode on: its settings (see applyTransparent).
  std::optional<tproxy::Settings> TProxy;
};

// ---- configuration records ----------------------------------------------------------

// Without `access` the cores log every connection to the console whatever
// the level: "none" unless the level is "debug".
struct LogConfig {
  std::string Access;
  std::string LogLevel;
};
VOSTREL_JSON_FIELDS(LogConfig) {
  v.field("access", r.Access, json::omitempty);
  v.field("loglevel", r.LogLevel);
}

struct DNSServer {
  std::string Address;
  int32_t Port = 0;
  StringsChain Domains;
  std::vector<std::string> ExpectIPs;
  bool SkipFallback = false;
  std::string Tag;
  std::string ClientIP;
};
VOSTREL_JSON_FIELDS(DNSServer) {
  using json::omitempty;
  v.field("address", r.Address);
  v.field("port", r.Port, omitempty);
  v.field("domains", r.Domains, omitempty);
  v.field("expectIPs", r.ExpectIPs, omitempty);
  v.field("skipFallback", r.SkipFallback, omitempty);
  v.field("tag", r.Tag, omitempty);
  v.field("clientIp", r.ClientIP, omitempty);
}

struct DNSConfig {
  std::vector<DNSServer> Servers;
};
VOSTREL_JSON_FIELDS(DNSConfig) { v.field("servers", r.Servers); }

struct Sniffing {
  bool Enabled = false;
  std::vector<std::string> DestOverride;
  bool RouteOnly = false;
};
VOSTREL_JSON_FIELDS(Sniffing) {
  v.field("enabled", r.Enabled);
  v.field("destOverride", r.DestOverride);
  v.field("routeOnly", r.RouteOnly, json::omitempty);
}

struct Inbound {
  std::string Tag;
  std::string Listen;
  int32_t Port = 0;
  std::string Protocol;
  RawObject Settings;  // always written
  std::optional<RawObject> StreamSettings;
  std::optional<xray::Sniffing> Sniffing;
};
VOSTREL_JSON_FIELDS(Inbound) {
  v.field("tag", r.Tag);
  v.field("listen", r.Listen);
  v.field("port", r.Port);
  v.field("protocol", r.Protocol);
  v.field("settings", r.Settings);
  v.field("streamSettings", r.StreamSettings, json::omitempty);
  v.field("sniffing", r.Sniffing, json::omitempty);
}

// One routing rule, towards an outbound or a balancer. Type is "field" for
// the releases that still read it (set when the configuration is finished).
struct Rule {
  std::string Type;
  std::string OutboundTag;
  std::string BalancerTag;
  Strings IP;
  Strings Domain;
  std::string Port;
  std::string Network;
  std::vector<std::string> Protocol;
  std::vector<std::string> InboundTag;
  std::vector<std::string> Source;
  std::string RuleTag;
};
VOSTREL_JSON_FIELDS(Rule) {
  using json::omitempty;
  v.field("type", r.Type, omitempty);
  v.field("outboundTag", r.OutboundTag, omitempty);
  v.field("balancerTag", r.BalancerTag, omitempty);
  v.field("ip", r.IP, omitempty);
  v.field("domain", r.Domain, omitempty);
  v.field("port", r.Port, omitempty);
  v.field("network", r.Network, omitempty);
  v.field("protocol", r.Protocol, omitempty);
  v.field("inboundTag", r.InboundTag, omitempty);
  v.field("source", r.Source, omitempty);
  v.field("ruleTag", r.RuleTag, omitempty);
}

struct BalancerStrategy {
  std::string Type;
};
VOSTREL_JSON_FIELDS(BalancerStrategy) { v.field("type", r.Type); }

struct Balancer {
  std::string Tag;
  std::vector<std::string> Selector;
  std::optional<BalancerStrategy> Strategy;
};
VOSTREL_JSON_FIELDS(Balancer) {
  v.field("tag", r.Tag);
  v.field("selector", r.Selector);
  v.field("strategy", r.Strategy, json::omitempty);
}

struct Routing {
  std::string DomainStrategy;
  std::string DomainMatcher;
  std::vector<Rule> Rules;
  std::vector<Balancer> Balancers;
};
VOSTREL_JSON_FIELDS(Routing) {
  v.field("domainStrategy", r.DomainStrategy);
  v.field("domainMatcher", r.DomainMatcher, json::omitempty);
  v.field("rules", r.Rules);
  v.field("balancers", r.Balancers, json::omitempty);
}

struct Observatory {
  std::vector<std::string> SubjectSelector;
  std::string ProbeURL;
  std::string ProbeInterval;
  bool EnableConcurrency = false;
};
VOSTREL_JSON_FIELDS(Observatory) {
  v.field("subjectSelector", r.SubjectSelector);
  v.field("probeURL", r.ProbeURL);
  v.field("probeInterval", r.ProbeInterval);
  v.field("enableConcurrency", r.EnableConcurrency);
}

// Socket buffers are a policy of the user level (KiB); every inbound's
// connections are of level 0.
struct PolicyLevel {
  int32_t BufferSize = 0;
};
VOSTREL_JSON_FIELDS(PolicyLevel) { v.field("bufferSize", r.BufferSize); }

struct Policy {
  std::map<std::string, PolicyLevel> Levels;
};
VOSTREL_JSON_FIELDS(Policy) { v.field("levels", r.Levels); }

struct Config {
  LogConfig Log;
  std::optional<DNSConfig> DNS;
  std::vector<Inbound> Inbounds;
  std::vector<Outbound> Outbounds;
  xray::Routing Routing;
  std::optional<xray::Policy> Policy;
  std::optional<xray::Observatory> Observatory;
  // Not written: the name of the node behind each outbound or balancer tag
  // that stands for one ("proxy" the main node or group, "node-<i>" the
  // members, "shunt-<i>" the split exits, "socks-out-<id>" an instance's),
  // for the routing explainer's answers.
  std::map<std::string, std::string, std::less<>> NodeNames;
};
VOSTREL_JSON_FIELDS(Config) {
  v.field("log", r.Log);
  v.field("dns", r.DNS, json::omitempty);
  v.field("inbounds", r.Inbounds);
  v.field("outbounds", r.Outbounds);
  v.field("routing", r.Routing);
  v.field("policy", r.Policy, json::omitempty);
  v.field("observatory", r.Observatory, json::omitempty);
}

// Gives every rule the `type` "field" where the release still reads it
// (v2ray refuses a rule without one).
void finishRules(std::vector<Rule>& rules, const CoreVersion& v);

// Sets sockopt.mark = `mark` on every outbound, so that the core's own
// traffic is never intercepted again (also used by the real latency test's
// temporary core).
void MarkOutbounds(std::vector<Outbound>& outs, int64_t mark);

// The transparent inbounds' tags, and the tag of the DNS inbounds' outbound.
inline constexpr std::string_view kTProxyInbound = "tproxy-in";
inline constexpr std::string_view kTProxyInbound6 = "tproxy-in6";
inline constexpr std::string_view kTProxyDNS = "tproxy-dns";
inline constexpr std::string_view kTProxyDNS6 = "tproxy-dns6";
// The port of the DNS inbound of hijacked queries: right above the
// transparent one.
inline int32_t TProxyDNSPort(const tproxy::Settings& s) { return s.Port + 1; }

// The connectivity-check URL the observatory probes fail-over members with.
using net::kProbeURL;

// ---- operations -------------------------------------------------------------------------

// The complete configuration for `options`, in the form of options.Core.
// Errors: the main node's unsupported protocol or the release's refusal of
// it (unchanged), a setting the release has no field for, "备用节点 <name>: <cause>", and for a
// split node "分流规则生成失败: <cause>" and "分流出站 <tag>: <cause>", and for a
// SOCKS instance "socks 实例出站 <tag>: <cause>" (causes kept).
// The rule lists of `options` are shared with the result, not copied.
Result<Config> BuildConfig(const BuildOptions& options);

// The text of run/config.json: two-space indentation, no final newline.
std::string EncodeConfig(const Config& config);

}  // namespace vostrel::xray
