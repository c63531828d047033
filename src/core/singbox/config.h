// The sing-box configuration: one node (or a latency-test group with its
// members) plus the settings become the whole client file run/singbox.json —
// a mixed SOCKS5/HTTP inbound and an HTTP inbound, the node's outbound as the
// final route, and optionally a fixed set of DNS servers. Pure: reads no
// files and keeps no state. Every text reaches the file through the JSON
// writer, so no value can change the file's structure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "node/node.h"

namespace vostrel::singbox {

extern const ErrorKind ErrUnsupported;  // "协议不支持"
extern const ErrorKind ErrInvalidNode;  // "节点配置无效"
extern const ErrorKind ErrNoMembers;    // "urltest 节点没有可用成员"

// ---- records, keys in file order --------------------------------------------------------

struct LogCfg {
  std::string Level;
};
VOSTREL_JSON_FIELDS(LogCfg) { v.field("level", r.Level); }

struct Inbound {
  std::string Type;
  std::string Tag;
  std::string Listen;
  int32_t ListenPort = 0;
};
VOSTREL_JSON_FIELDS(Inbound) {
  using json::omitempty;
  v.field("type", r.Type);
  v.field("tag", r.Tag, omitempty);
  v.field("listen", r.Listen, omitempty);
  v.field("listen_port", r.ListenPort, omitempty);
}

struct TLSOut {
  bool Enabled = false;
  std::string ServerName;
  bool Insecure = false;
  std::vector<std::string> ALPN;  // never set
  bool Fragment = false;
  bool RecordFragment = false;
};
VOSTREL_JSON_FIELDS(TLSOut) {
  using json::omitempty;
  v.field("enabled", r.Enabled);
  v.field("server_name", r.ServerName, omitempty);
  v.field("insecure", r.Insecure, omitempty);
  v.field("alpn", r.ALPN, omitempty);
  v.field("fragment", r.Fragment, omitempty);
  v.field("record_fragment", r.RecordFragment, omitempty);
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

struct ObfsOut {
  std::string Type;
  std::string Password;
  int32_t MinPacketSize = 0;
  int32_t MaxPacketSize = 0;
};
VOSTREL_JSON_FIELDS(ObfsOut) {
  using json::omitempty;
  v.field("type", r.Type);
  v.field("password", r.Password, omitempty);
  v.field("min_packet_size", r.MinPacketSize, omitempty);
  v.field("max_packet_size", r.MaxPacketSize, omitempty);
}

struct RealmOut {
  std::string ServerURL;
  std::string Token;  // never set
  std::vector<std::string> STUNServers;
  bool PortMapping = false;
};
VOSTREL_JSON_FIELDS(RealmOut) {
  using json::omitempty;
  v.field("server_url", r.ServerURL);
  v.field("token", r.Token, omitempty);
  v.field("stun_servers", r.STUNServers, omitempty);
  v.field("port_mapping", r.PortMapping, omitempty);
}

struct ShadowTLSOut {
  int32_t Version = 0;
  std::string Password;
  std::string ServerName;
};
VOSTREL_JSON_FIELDS(ShadowTLSOut) {
  using json::omitempty;
  v.field("version", r.Version);
  v.field("password", r.Password, omitempty);
  v.field("server_name", r.ServerName, omitempty);
}

// One record for every kind of outbound; everything after `type` is left
// out when empty.
struct Outbound {
  std::string Type;
  std::string Tag;
  std::string Server;
  int32_t ServerPort = 0;
  std::string Password;
  std::string UUID;
  std::string Username;
  std::string Method;
  std::string Network;
  std::optional<TLSOut> TLS;
  std::optional<Mux> Multiplex;
  std::string AuthStr;
  int32_t UpMbps = 0;
  int32_t DownMbps = 0;
  std::optional<ObfsOut> Obfs;
  std::vector<std::string> LocalAddress;
  std::string PrivateKey;
  std::string PeerPublicKey;
  int32_t MTU = 0;
  std::optional<ShadowTLSOut> ShadowTLS;
  std::optional<BrutalOut> Brutal;  // never set: brutal lives inside multiplex
  std::string Hop;
  int32_t HopInterval = 0;
  std::vector<std::string> ServerPorts;
  int32_t RecvWindowConn = 0;
  int32_t RecvWindow = 0;
  bool DisableMTUDiscovery = false;
  std::string CongestionControl;
  std::string UDPRelayMode;
  bool ZeroRTTHandshake = false;
  std::string Heartbeat;
  std::vector<std::string> ALPN;
  std::optional<RealmOut> Realms;
  int32_t InsecureConcurrency = 0;
  std::string Congestion;
  bool UDPOverTCP = false;
  std::string URL;
  std::string Interval;
  int32_t Tolerance = 0;
  std::string IdleTimeout;
  bool InterruptExistConnections = false;  // never set
  std::vector<std::string> Outbounds;
};
VOSTREL_JSON_FIELDS(Outbound) {
  using json::omitempty;
  v.field("type", r.Type);
  v.field("tag", r.Tag, omitempty);
  v.field("server", r.Server, omitempty);
  v.field("server_port", r.ServerPort, omitempty);
  v.field("password", r.Password, omitempty);
  v.field("uuid", r.UUID, omitempty);
  v.field("username", r.Username, omitempty);
  v.field("method", r.Method, omitempty);
  v.field("network", r.Network, omitempty);
  v.field("tls", r.TLS, omitempty);
  v.field("multiplex", r.Multiplex, omitempty);
  v.field("auth_str", r.AuthStr, omitempty);
  v.field("up_mbps", r.UpMbps, omitempty);
  v.field("down_mbps", r.DownMbps, omitempty);
  v.field("obfs", r.Obfs, omitempty);
  v.field("local_address", r.LocalAddress, omitempty);
  v.field("private_key", r.PrivateKey, omitempty);
  v.field("peer_public_key", r.PeerPublicKey, omitempty);
  v.field("mtu", r.MTU, omitempty);
  v.field("shadowtls", r.ShadowTLS, omitempty);
  v.field("brutal", r.Brutal, omitempty);
  v.field("hop", r.Hop, omitempty);
  v.field("hop_interval", r.HopInterval, omitempty);
  v.field("server_ports", r.ServerPorts, omitempty);
  v.field("recv_window_conn", r.RecvWindowConn, omitempty);
  v.field("recv_window", r.RecvWindow, omitempty);
  v.field("disable_mtu_discovery", r.DisableMTUDiscovery, omitempty);
  v.field("congestion_control", r.CongestionControl, omitempty);
  v.field("udp_relay_mode", r.UDPRelayMode, omitempty);
  v.field("zero_rtt_handshake", r.ZeroRTTHandshake, omitempty);
  v.field("heartbeat", r.Heartbeat, omitempty);
  v.field("alpn", r.ALPN, omitempty);
  v.field("realms", r.Realms, omitempty);
  v.field("insecure_concurrency", r.InsecureConcurrency, omitempty);
  v.field("congestion", r.Congestion, omitempty);
  v.field("udp_over_tcp", r.UDPOverTCP, omitempty);
  v.field("url", r.URL, omitempty);
  v.field("interval", r.Interval, omitempty);
  v.field("tolerance", r.Tolerance, omitempty);
  v.field("idle_timeout", r.IdleTimeout, omitempty);
  v.field("interrupt_exist_connections", r.InterruptExistConnections, omitempty);
  v.field("outbounds", r.Outbounds, omitempty);
}

struct RouteCfg {
  std::string Final;
  bool AutoDetectInterface = false;
};
VOSTREL_JSON_FIELDS(RouteCfg) {
  using json::omitempty;
  v.field("final", r.Final, omitempty);
  v.field("auto_detect_interface", r.AutoDetectInterface, omitempty);
}

struct DNSSrv {
  std::string Tag;
  std::string Address;
  std::string Detour;
  std::vector<std::string> Domains;
};
VOSTREL_JSON_FIELDS(DNSSrv) {
  using json::omitempty;
  v.field("tag", r.Tag);
  v.field("address", r.Address);
  v.field("detour", r.Detour, omitempty);
  v.field("domains", r.Domains, omitempty);
}

struct DNSCfg {
  std::vector<DNSSrv> Servers;
};
VOSTREL_JSON_FIELDS(DNSCfg) { v.field("servers", r.Servers); }

struct Config {
  LogCfg Log;
  std::vector<Inbound> Inbounds;
  std::vector<Outbound> Outbounds;
  std::optional<RouteCfg> Route;
  std::optional<DNSCfg> DNS;
};
VOSTREL_JSON_FIELDS(Config) {
  using json::omitempty;
  v.field("log", r.Log);
  v.field("inbounds", r.Inbounds);
  v.field("outbounds", r.Outbounds);
  v.field("route", r.Route, omitempty);
  v.field("dns", r.DNS, omitempty);
}

// ---- building ---------------------------------------------------------------------------

// Whether a node with an automatic engine choice (empty `core`) runs under
// sing-box: the protocols Xray lacks and latency-test groups.
bool ShouldUse(const node::Node& n);

// The outbound of one node, tagged "proxy".
Result<Outbound> BuildOutbound(const node::Node& n);

// The DNS servers when the DNS switch is on; `dns` may be absent (defaults).
std::optional<DNSCfg> buildDNSConfig(bool dnsOn, const config::DNSEnhanced* dns);

// The whole configuration. `members` are the resolved members of a
// latency-test group node (empty for any other node).
Result<Config> BuildConfig(const node::Node& n, int32_t socksPort, int32_t httpPort, std::string_view logLevel,
                           const std::vector<node::Node>& members, bool dnsOn, const config::DNSEnhanced* dns,
                           std::string_view socksListen, std::string_view httpListen);

// The file's text: JSON indented by two blanks.
std::string EncodeConfig(const Config& c);

}  // namespace vostrel::singbox
