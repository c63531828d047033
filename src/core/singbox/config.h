// The sing-box configuration: one node (or a latency-test group with its
// members) plus the settings become the whole client file run/singbox.json —
// a mixed SOCKS5/HTTP inbound and an HTTP inbound, the node's outbound (or
// WireGuard endpoint) as the final route, and optionally typed DNS servers
// with rules over the China list or the gfwlist. Written in the format of
// sing-box 1.12 and later (the installed release is an input; older ones are
// refused), whose decoder refuses any key it does not know: each outbound
// carries only its own type's keys. Pure: reads no files and keeps no state. Every text reaches the file through the JSON
// writer, so no value can change the file's structure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "node/node.h"
#include "config/tproxy.h"

namespace vostrel::singbox {

extern const ErrorKind kUnsupported;  // "协议不支持"
extern const ErrorKind kInvalidNode;  // "节点配置无效"
extern const ErrorKind kNoMembers;    // "urltest 节点没有可用成员"

// ---- the installed release --------------------------------------------------------------

// The release of the installed core, from the text its `version` prints
// ("1.12.3", "1.13.0-alpha.2"). An unknown release (no binary, a text that is
// no version) is built for as the newest.
struct CoreVersion {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;
  bool Known = false;
  std::string Text;

  // Whether the release is `major`.`minor` or later; an unknown one is.
  bool atLeast(int major, int minor) const {
    return !Known || Major > major || (Major == major && Minor >= minor);
  }
};
CoreVersion ParseVersion(std::string_view text);

// The oldest release whose format the builder writes.
inline constexpr int kMinMajor = 1;
inline constexpr int kMinMinor = 12;

extern const ErrorKind kTooOld;     // "sing-box 版本过旧"
extern const ErrorKind kNoFeature;  // "sing-box 不支持"

// Refuses a release older than the oldest one the builder writes for:
// "sing-box 版本过旧（1.10.7），请更新到 1.12 或更高".
Status CheckVersion(const CoreVersion& v);

// ---- records, keys in file order --------------------------------------------------------

// Xray's level "none" is sing-box's `disabled`.
struct LogCfg {
  bool Disabled = false;
  std::string Level;
};
VOSTREL_JSON_FIELDS(LogCfg) {
  v.field("disabled", r.Disabled, json::omitempty);
  v.field("level", r.Level, json::omitempty);
}

struct Inbound {
  std::string Type;
  std::string Tag;
  std::string Listen;
  int32_t ListenPort = 0;
  std::string Network;  // tproxy: "tcp" alone; empty: both
};
VOSTREL_JSON_FIELDS(Inbound) {
  using json::omitempty;
  v.field("type", r.Type);
  v.field("tag", r.Tag, omitempty);
  v.field("listen", r.Listen, omitempty);
  v.field("listen_port", r.ListenPort, omitempty);
  v.field("network", r.Network, omitempty);
}

struct UTLSOut {
  bool Enabled = true;
  std::string Fingerprint;
};
VOSTREL_JSON_FIELDS(UTLSOut) {
  v.field("enabled", r.Enabled);
  v.field("fingerprint", r.Fingerprint, json::omitempty);
}

struct RealityOut {
  bool Enabled = true;
  std::string PublicKey;
  std::string ShortID;
};
VOSTREL_JSON_FIELDS(RealityOut) {
  v.field("enabled", r.Enabled);
  v.field("public_key", r.PublicKey);
  v.field("short_id", r.ShortID, json::omitempty);
}

struct TLSOut {
  bool Enabled = false;
  std::string ServerName;
  bool Insecure = false;
  std::vector<std::string> ALPN;
  bool Fragment = false;
  bool RecordFragment = false;
  std::optional<UTLSOut> UTLS;
  std::optional<RealityOut> Reality;
};
VOSTREL_JSON_FIELDS(TLSOut) {
  using json::omitempty;
  v.field("enabled", r.Enabled);
  v.field("server_name", r.ServerName, omitempty);
  v.field("insecure", r.Insecure, omitempty);
  v.field("alpn", r.ALPN, omitempty);
  v.field("fragment", r.Fragment, omitempty);
  v.field("record_fragment", r.RecordFragment, omitempty);
  v.field("utls", r.UTLS, omitempty);
  v.field("reality", r.Reality, omitempty);
}

struct BrutalOut {
  bool Enabled = false;
  int32_t UpMbps = 0;
  int32_t DownMbps = 0;
};
VOSTREL_JSON_FIELDS(BrutalOut) {
  v.field("enabled", r.Enabled);
  v.field("up_mbps", r.UpMbps);
  v.field("down_mbps", r.DownMbps);
}

struct Mux {
  bool Enabled = false;
  std::string Protocol;
  int32_t MaxConnections = 0;
  bool Padding = false;
  std::optional<BrutalOut> Brutal;
};
VOSTREL_JSON_FIELDS(Mux) {
  using json::omitempty;
  v.field("enabled", r.Enabled);
  v.field("protocol", r.Protocol, omitempty);
  v.field("max_connections", r.MaxConnections, omitempty);
  v.field("padding", r.Padding, omitempty);
  v.field("brutal", r.Brutal, omitempty);
}

// hysteria2's obfuscation; hysteria (v1) takes its password as a plain string.
struct ObfsOut {
  std::string Type;
  std::string Password;
};
VOSTREL_JSON_FIELDS(ObfsOut) {
  v.field("type", r.Type);
  v.field("password", r.Password, json::omitempty);
}

struct UoTOut {
  bool Enabled = true;
};
VOSTREL_JSON_FIELDS(UoTOut) { v.field("enabled", r.Enabled); }

// The V2Ray transports of vmess, vless and trojan. `host` is a list for
// "http" and one name for "httpupgrade"; ws carries it as a header.
struct TransportOut {
  std::string Type;
  std::vector<std::string> HostList;
  std::string Host;
  std::string Path;
  std::map<std::string, std::string> Headers;
  std::string ServiceName;
};
VOSTREL_JSON_FIELDS(TransportOut) {
  using json::omitempty;
  v.field("type", r.Type);
  v.field("host", r.HostList, omitempty);
  v.field("host", r.Host, omitempty);
  v.field("path", r.Path, omitempty);
  v.field("headers", r.Headers, omitempty);
  v.field("service_name", r.ServiceName, omitempty);
}

// One record for every kind of outbound; everything after `type` is left
// out when empty, so each kind carries only its own keys.
struct Outbound {
  std::string Type;
  std::string Tag;
  std::string Server;
  int32_t ServerPort = 0;
  std::string Detour;
  int32_t Version = 0;  // shadowtls
  std::string User;     // ssh
  std::string Username;
  std::string Password;
  std::string UUID;
  std::string Flow;
  std::string Method;
  std::string Plugin;      // shadowsocks: SIP003 plugin and its options
  std::string PluginOpts;
  std::string AuthStr;
  std::string ObfsPassword;  // hysteria: "obfs" is a string
  std::optional<ObfsOut> Obfs;
  std::vector<std::string> ServerPorts;
  std::string HopInterval;
  int32_t UpMbps = 0;
  int32_t DownMbps = 0;
  int32_t RecvWindowConn = 0;
  int32_t RecvWindow = 0;
  bool DisableMTUDiscovery = false;
  std::string CongestionControl;
  std::string UDPRelayMode;
  bool ZeroRTTHandshake = false;
  std::string Heartbeat;
  int32_t InsecureConcurrency = 0;
  bool QUIC = false;
  std::string QUICCongestionControl;
  std::optional<UoTOut> UDPOverTCP;
  std::optional<TLSOut> TLS;
  std::optional<Mux> Multiplex;
  std::optional<TransportOut> Transport;
  std::string URL;
  std::string Interval;
  int32_t Tolerance = 0;
  std::string IdleTimeout;
  std::vector<std::string> Outbounds;
  int64_t RoutingMark = 0;  // transparent mode's core_mark
};
VOSTREL_JSON_FIELDS(Outbound) {
  using json::omitempty;
  v.field("type", r.Type);
  v.field("routing_mark", r.RoutingMark, omitempty);
  v.field("tag", r.Tag, omitempty);
  v.field("server", r.Server, omitempty);
  v.field("server_port", r.ServerPort, omitempty);
  v.field("detour", r.Detour, omitempty);
  v.field("version", r.Version, omitempty);
  v.field("user", r.User, omitempty);
  v.field("username", r.Username, omitempty);
  v.field("password", r.Password, omitempty);
  v.field("uuid", r.UUID, omitempty);
  v.field("flow", r.Flow, omitempty);
  v.field("method", r.Method, omitempty);
  v.field("plugin", r.Plugin, omitempty);
  v.field("plugin_opts", r.PluginOpts, omitempty);
  v.field("auth_str", r.AuthStr, omitempty);
  v.field("obfs", r.ObfsPassword, omitempty);
  v.field("obfs", r.Obfs, omitempty);
  v.field("server_ports", r.ServerPorts, omitempty);
  v.field("hop_interval", r.HopInterval, omitempty);
  v.field("up_mbps", r.UpMbps, omitempty);
  v.field("down_mbps", r.DownMbps, omitempty);
  v.field("recv_window_conn", r.RecvWindowConn, omitempty);
  v.field("recv_window", r.RecvWindow, omitempty);
  v.field("disable_mtu_discovery", r.DisableMTUDiscovery, omitempty);
  v.field("congestion_control", r.CongestionControl, omitempty);
  v.field("udp_relay_mode", r.UDPRelayMode, omitempty);
  v.field("zero_rtt_handshake", r.ZeroRTTHandshake, omitempty);
  v.field("heartbeat", r.Heartbeat, omitempty);
  v.field("insecure_concurrency", r.InsecureConcurrency, omitempty);
  v.field("quic", r.QUIC, omitempty);
  v.field("quic_congestion_control", r.QUICCongestionControl, omitempty);
  v.field("udp_over_tcp", r.UDPOverTCP, omitempty);
  v.field("tls", r.TLS, omitempty);
  v.field("multiplex", r.Multiplex, omitempty);
  v.field("transport", r.Transport, omitempty);
  v.field("url", r.URL, omitempty);
  v.field("interval", r.Interval, omitempty);
  v.field("tolerance", r.Tolerance, omitempty);
  v.field("idle_timeout", r.IdleTimeout, omitempty);
  v.field("outbounds", r.Outbounds, omitempty);
}

struct WireGuardPeer {
  std::string Address;
  int32_t Port = 0;
  std::string PublicKey;
  std::vector<std::string> AllowedIPs;
};
VOSTREL_JSON_FIELDS(WireGuardPeer) {
  v.field("address", r.Address);
  v.field("port", r.Port);
  v.field("public_key", r.PublicKey);
  v.field("allowed_ips", r.AllowedIPs);
}

// WireGuard is an endpoint (the outbound form is refused from 1.13 and fatal
// in 1.12); routes and groups name it by its tag like an outbound.
struct Endpoint {
  std::string Type;
  std::string Tag;
  std::vector<std::string> Address;
  std::string PrivateKey;
  int32_t MTU = 0;
  std::vector<WireGuardPeer> Peers;
  int64_t RoutingMark = 0;  // transparent mode's core_mark
};
VOSTREL_JSON_FIELDS(Endpoint) {
  v.field("type", r.Type);
  v.field("routing_mark", r.RoutingMark, json::omitempty);
  v.field("tag", r.Tag);
  v.field("address", r.Address);
  v.field("private_key", r.PrivateKey);
  v.field("mtu", r.MTU, json::omitempty);
  v.field("peers", r.Peers);
}

// A rule-set of the configuration itself: the domains of one list.
struct HeadlessRule {
  std::vector<std::string> DomainSuffix;
};
VOSTREL_JSON_FIELDS(HeadlessRule) { v.field("domain_suffix", r.DomainSuffix); }

struct RuleSet {
  std::string Type;
  std::string Tag;
  std::vector<HeadlessRule> Rules;
};
VOSTREL_JSON_FIELDS(RuleSet) {
  v.field("type", r.Type);
  v.field("tag", r.Tag);
  v.field("rules", r.Rules);
}

// A route rule on inbounds: the transparent ones' "sniff" and "hijack-dns".
struct RouteRule {
  std::vector<std::string> Inbound;
  std::string Action;
};
VOSTREL_JSON_FIELDS(RouteRule) {
  v.field("inbound", r.Inbound);
  v.field("action", r.Action);
}

struct RouteCfg {
  std::string Final;
  bool AutoDetectInterface = false;
  std::string DefaultDomainResolver;
  std::vector<RuleSet> RuleSets;
  std::vector<RouteRule> Rules;
};
VOSTREL_JSON_FIELDS(RouteCfg) {
  using json::omitempty;
  v.field("rules", r.Rules, omitempty);
  v.field("final", r.Final, omitempty);
  v.field("auto_detect_interface", r.AutoDetectInterface, omitempty);
  v.field("default_domain_resolver", r.DefaultDomainResolver, omitempty);
  v.field("rule_set", r.RuleSets, omitempty);
}

// One DNS server of the typed form (1.12): "udp", "tcp", "tls", "quic",
// "https", "local" or "fakeip".
struct DNSSrv {
  std::string Type;
  std::string Tag;
  std::string Server;
  int32_t ServerPort = 0;
  std::string Path;
  std::string Detour;
  std::string DomainResolver;
  std::string Inet4Range;
  std::string Inet6Range;
};
VOSTREL_JSON_FIELDS(DNSSrv) {
  using json::omitempty;
  v.field("type", r.Type);
  v.field("tag", r.Tag);
  v.field("server", r.Server, omitempty);
  v.field("server_port", r.ServerPort, omitempty);
  v.field("path", r.Path, omitempty);
  v.field("detour", r.Detour, omitempty);
  v.field("domain_resolver", r.DomainResolver, omitempty);
  v.field("inet4_range", r.Inet4Range, omitempty);
  v.field("inet6_range", r.Inet6Range, omitempty);
}

struct DNSRule {
  std::vector<std::string> RuleSet;
  std::string Action;
  std::string Server;
};
VOSTREL_JSON_FIELDS(DNSRule) {
  using json::omitempty;
  v.field("rule_set", r.RuleSet, omitempty);
  v.field("action", r.Action);
  v.field("server", r.Server);
}

struct DNSCfg {
  std::vector<DNSSrv> Servers;
  std::vector<DNSRule> Rules;
  std::string Final;
};
VOSTREL_JSON_FIELDS(DNSCfg) {
  v.field("servers", r.Servers);
  v.field("rules", r.Rules, json::omitempty);
  v.field("final", r.Final);
}

struct Config {
  LogCfg Log;
  std::vector<Inbound> Inbounds;
  std::vector<Outbound> Outbounds;
  std::vector<Endpoint> Endpoints;
  std::optional<RouteCfg> Route;
  std::optional<DNSCfg> DNS;
};
VOSTREL_JSON_FIELDS(Config) {
  using json::omitempty;
  v.field("log", r.Log);
  v.field("inbounds", r.Inbounds);
  v.field("outbounds", r.Outbounds);
  v.field("endpoints", r.Endpoints, omitempty);
  v.field("route", r.Route, omitempty);
  v.field("dns", r.DNS, omitempty);
}

// ---- building ---------------------------------------------------------------------------

// Whether a node with an automatic engine choice (empty `core`) runs under
// sing-box: the protocols Xray lacks, Shadowsocks with a plugin, and
// latency-test groups.
bool ShouldUse(const node::Node& n);

// What one node becomes: its outbound or (WireGuard) its endpoint, tagged
// `tag`, and for shadow-tls the shadowtls outbound the first one leaves
// through (tagged `tag` + "-shadowtls").
struct NodeOut {
  std::optional<Outbound> Main;
  std::optional<Endpoint> WireGuard;
  std::optional<Outbound> ShadowTLS;
};
Result<NodeOut> BuildNode(const node::Node& n, const CoreVersion& v, std::string_view tag = "proxy");

// The outbound of one node, tagged "proxy" (an error for WireGuard, which is
// an endpoint, and the main outbound alone for shadow-tls).
Result<Outbound> BuildOutbound(const node::Node& n, const CoreVersion& v = {});

// The domain lists behind DNS anti-pollution, read from the rule files by the
// manager: with mode "gfwlist" the listed domains are resolved by the remote
// server and the rest directly; in every other mode the China list is
// resolved directly and the rest by the remote server. A missing list sends
// everything to the remote server.
struct DNSLists {
  std::string Mode;
  std::vector<std::string> ChnDomains;
  std::vector<std::string> GFWDomains;
};

// The DNS servers and rules when the DNS switch is on; `dns` may be absent
// (defaults). The rule sets the rules name are appended to `ruleSets`.
std::optional<DNSCfg> buildDNSConfig(bool dnsOn, const config::DNSEnhanced* dns, const DNSLists* lists = nullptr,
                                     std::vector<RuleSet>* ruleSets = nullptr);

// The whole configuration. `members` are the resolved members of a
// latency-test group node (empty for any other node). A release older than
// 1.12 is refused (kTooOld), so is a node feature the release lacks
// (kNoFeature).
Result<Config> BuildConfig(const node::Node& n, int32_t socksPort, int32_t httpPort, std::string_view logLevel,
                           const std::vector<node::Node>& members, bool dnsOn, const config::DNSEnhanced* dns,
                           std::string_view socksListen, std::string_view httpListen, const CoreVersion& version = {},
                           const DNSLists* lists = nullptr);

// Transparent mode: `tproxy` inbounds on 127.0.0.1 (and ::1 when IPv6 is
// proxied) at the port, sniffed so that domain rules apply; with the DNS
// hijack the DNS inbounds at the port above, whose queries the core's DNS
// answers; routing_mark = core_mark on every outbound and endpoint, so that
// the core's own traffic is never intercepted again.
void ApplyTransparent(Config& c, const tproxy::Settings& t);

// routing_mark = `mark` on every outbound that dials and every endpoint.
void MarkOutbounds(std::vector<Outbound>& outbounds, std::vector<Endpoint>& endpoints, int64_t mark);

// The file's text: JSON indented by two blanks.
std::string EncodeConfig(const Config& c);

}  // namespace vostrel::singbox
