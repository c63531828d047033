#include "core/singbox/config.h"

#include <fmt/format.h>

#include <array>

#include "base/net/probe.h"
#include "core/engine/engine.h"

namespace vostrel::singbox {

const ErrorKind kUnsupported{"协议不支持"};
const ErrorKind kInvalidNode{"节点配置无效"};
const ErrorKind kNoMembers{"urltest 节点没有可用成员"};

namespace {

constexpr std::string_view kDefaultListen = "127.0.0.1";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The pieces of a comma-separated list. With `trim`, each piece loses its
// surrounding white space and empty pieces are dropped; without it the
// pieces are kept exactly as written.
std::vector<std::string> splitList(std::string_view s, bool trim) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = s.find(',');
    std::string_view piece = s.substr(0, comma);
    if (trim) piece = trimmed(piece);
    if (!trim || !piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::string orDefault(const CompactString& s, std::string_view def) { return s.empty() ? std::string(def) : s.str(); }
std::string orDefault(const std::string& s, std::string_view def) { return s.empty() ? std::string(def) : s; }

TLSOut tlsFrom(const node::Node& n) {
  TLSOut t;
  t.Enabled = true;
  t.ServerName = orDefault(n.SNI, n.Address.view());
  t.Insecure = n.Insecure;
  return t;
}

int32_t shadowTLSVersion(const CompactString& v) {
  if (v == "1") return 1;
  if (v == "2") return 2;
  return 3;
}

}  // namespace

bool ShouldUse(const node::Node& n) {
  static constexpr std::array<std::string_view, 8> kProtocols = {"ssh",     "tuic",     "naive",    "anytls",
                                                                 "ss-rust", "_urltest", "hysteria", "wireguard"};
  for (auto p : kProtocols) {
    if (n.Protocol == p) return true;
  }
  return false;
}

Result<Outbound> BuildOutbound(const node::Node& n) {
  Outbound o;
  o.Tag = "proxy";
  o.Server = n.Address.str();
  o.ServerPort = n.Port;
  const std::string_view p = n.Protocol.view();

  if (p == "ssh") {
    o.Type = "ssh";
    o.Username = !n.Username.empty() ? n.Username.str() : orDefault(n.UUID, "root");
    o.Password = n.Password.str();
  } else if (p == "tuic") {
    o.Type = "tuic";
    o.UUID = n.UUID.str();
    o.Password = n.Password.str();
    o.CongestionControl = orDefault(n.CongestionControl, "cubic");
    o.UDPRelayMode = n.UDPRelayMode.str();
    o.ZeroRTTHandshake = n.ZeroRTT;
    if (n.Heartbeat > 0) o.Heartbeat = fmt::format("{}s", n.Heartbeat);
    if (!n.ALPN.empty()) o.ALPN = splitList(n.ALPN.view(), /*trim=*/false);
    o.TLS = tlsFrom(n);
  } else if (p == "naive") {
    o.Type = "naive";
    o.Username = n.Username.str();
    o.Password = n.Password.str();
    o.Network = orDefault(n.Network, "https");
    o.InsecureConcurrency = n.InsecureConcurrency;
    o.Congestion = n.Congestion.str();
    o.UDPOverTCP = n.UoT;
    o.TLS = tlsFrom(n);
  } else if (p == "anytls") {
    o.Type = "anytls";
    o.Password = n.Password.str();
    o.TLS = tlsFrom(n);
  } else if (p == "hysteria") {
    o.Type = "hysteria";
    o.AuthStr = n.Password.str();
    if (!n.Hop.empty()) {
      o.Hop = n.Hop.str();
      o.ServerPorts = splitList(n.Hop.view(), /*trim=*/true);
      if (!o.ServerPorts.empty()) o.ServerPort = 0;
    }
    o.HopInterval = n.HopInterval;
    if (!n.Obfs.empty()) o.Obfs = ObfsOut{.Type = "salamander", .Password = n.Obfs.str()};
    o.RecvWindowConn = n.RecvWindowConn;
    o.RecvWindow = n.RecvWindow;
    o.DisableMTUDiscovery = n.DisableMTUDiscovery;
    o.UpMbps = n.UpMBPS;
    o.DownMbps = n.DownMBPS;
    o.TLS = tlsFrom(n);
  } else if (p == "hysteria2") {
    o.Type = "hysteria2";
    o.Password = n.Password.str();
    if (!n.Obfs.empty()) {
      o.Obfs = ObfsOut{.Type = orDefault(n.ObfsType, "salamander"),
                       .Password = n.Obfs.str(),
                       .MinPacketSize = n.ObfsMinPacket > 0 ? n.ObfsMinPacket : 0,
                       .MaxPacketSize = n.ObfsMaxPacket > 0 ? n.ObfsMaxPacket : 0};
    }
    o.Hop = n.Hop.str();
    o.HopInterval = n.HopInterval;
    o.UpMbps = n.UpMBPS;
    o.DownMbps = n.DownMBPS;
    if (n.Realms) {
      RealmOut r;
      r.ServerURL = n.RealmURL.str();
      r.STUNServers = n.RealmSTUN;
      r.PortMapping = n.RealmUPnP;
      o.Realms = std::move(r);
    }
    o.TLS = tlsFrom(n);
  } else if (p == "wireguard") {
    o.Type = "wireguard";
    o.PrivateKey = n.Password.str();
    o.PeerPublicKey = n.PublicKey.str();
    o.LocalAddress = splitList(n.WGAddress.view(), /*trim=*/true);
    if (o.LocalAddress.empty()) {
      return Fail(Error::WrapKind(kInvalidNode, "wireguard 节点缺少本机地址(wg_address)"));
    }
    o.MTU = 1420;
  } else if (p == "shadowsocks" || p == "ss-rust" || p == "vmess" || p == "vless" || p == "trojan") {
    if (p == "vmess" || p == "vless") {
      o.Type = std::string(p);
      o.UUID = n.UUID.str();
    } else if (p == "trojan") {
      o.Type = "trojan";
      o.Password = n.Password.str();
    } else {
      o.Type = "shadowsocks";
      o.Method = n.Method.str();
      o.Password = n.Password.str();
    }
    if (n.Security == "tls") o.TLS = tlsFrom(n);
    if (n.ShadowTLS && (p == "shadowsocks" || p == "vmess")) {
      o.ShadowTLS = ShadowTLSOut{.Version = shadowTLSVersion(n.ShadowTLSVersion),
                                 .Password = n.ShadowTLSPassword.str(),
                                 .ServerName = orDefault(n.SNI, n.Address.view())};
    }
  } else {
    return Fail(Error::WrapKind(kUnsupported, p));
  }

  if (o.TLS) {
    o.TLS->Fragment = n.TLSFragment;
    o.TLS->RecordFragment = n.TLSRecordFragment;
  }
  if (n.Mux) {
    Mux m;
    m.Enabled = true;
    m.Protocol = orDefault(n.MuxType, "h2mux");
    m.MaxConnections = n.MuxConcurrency;
    m.Padding = n.MuxPadding;
    if (n.Brutal) m.Brutal = BrutalOut{.Enabled = true, .UpMbps = n.BrutalUpMBPS, .DownMbps = n.BrutalDownMBPS};
    o.Multiplex = std::move(m);
  }
  return o;
}

std::optional<DNSCfg> buildDNSConfig(bool dnsOn, const config::DNSEnhanced* dns) {
  if (!dnsOn) return std::nullopt;
  const config::DNSEnhanced none;
  const config::DNSEnhanced& d = dns != nullptr ? *dns : none;
  const std::string domesticProto = orDefault(d.DomesticProto, "udp");
  const std::string remoteProto = orDefault(d.RemoteProto, "udp");
  const std::string domestic1 = config::DNSProtoOfSingbox(orDefault(d.DomesticDNS1, "223.5.5.5"), domesticProto);
  const std::string domestic2 = config::DNSProtoOfSingbox(orDefault(d.DomesticDNS2, "119.29.29.29"), domesticProto);
  const std::string remote = config::DNSProtoOfSingbox(orDefault(d.RemoteDNS, "1.1.1.1"), remoteProto);

  DNSCfg c;
  c.Servers.push_back({.Tag = "dns-direct", .Address = domestic1, .Detour = "direct", .Domains = {"geosite:cn"}});
  c.Servers.push_back({.Tag = "dns-direct2", .Address = domestic2, .Detour = "direct", .Domains = {"geosite:cn"}});
  c.Servers.push_back({.Tag = "dns-remote", .Address = remote, .Detour = "proxy", .Domains = {}});
  if (d.FakeDNS) c.Servers.push_back({.Tag = "dns-fake", .Address = "fakeip", .Detour = "direct", .Domains = {}});
  return c;
}

Result<Config> BuildConfig(const node::Node& n, int32_t socksPort, int32_t httpPort, std::string_view logLevel,
                           const std::vector<node::Node>& members, bool dnsOn, const config::DNSEnhanced* dns,
                           std::string_view socksListen, std::string_view httpListen) {
  Config c;
  c.Log.Level = logLevel.empty() ? "warn" : std::string(logLevel);
  c.Inbounds.push_back({.Type = "mixed",
                        .Tag = "mixed-in",
                        .Listen = std::string(socksListen.empty() ? kDefaultListen : socksListen),
                        .ListenPort = socksPort});
  c.Inbounds.push_back({.Type = "http",
                        .Tag = "http-in",
                        .Listen = std::string(httpListen.empty() ? kDefaultListen : httpListen),
                        .ListenPort = httpPort});

  Outbound direct;
  direct.Type = "direct";
  direct.Tag = "direct";
  Outbound block;
  block.Type = "block";
  block.Tag = "block";

  if (n.IsUrltest()) {
    if (members.empty()) return Fail(kNoMembers);
    c.Outbounds.reserve(members.size() + 3);
    c.Outbounds.emplace_back();  // the group, filled below
    c.Outbounds.push_back(std::move(direct));
    c.Outbounds.push_back(std::move(block));
    Outbound group;
    group.Type = "urltest";
    group.Tag = "proxy";
    group.URL = orDefault(n.UrltestURL, net::kProbeURL);
    group.Interval = orDefault(n.UrltestInterval, "3m");
    group.Tolerance = n.UrltestTolerance;
    group.IdleTimeout = orDefault(n.UrltestIdleTimeout, "30m");
    group.Outbounds.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      auto o = BuildOutbound(members[i]);
      if (!o) return Fail(Error::Wrap(fmt::format("urltest 成员 {}", members[i].Name.view()), o.error()));
      o->Tag = fmt::format("ut-{}", i);
      group.Outbounds.push_back(o->Tag);
      c.Outbounds.push_back(std::move(*o));
    }
    c.Outbounds.front() = std::move(group);
  } else {
    auto o = BuildOutbound(n);
    if (!o) return std::unexpected(o.error());
    c.Outbounds.push_back(std::move(*o));
    c.Outbounds.push_back(std::move(direct));
    c.Outbounds.push_back(std::move(block));
  }

  c.Route = RouteCfg{.Final = "proxy", .AutoDetectInterface = true};
  c.DNS = buildDNSConfig(dnsOn, dns);
  return c;
}

std::string EncodeConfig(const Config& c) {
  std::string out;
  // About 400 bytes an outbound in the indented form: one allocation for
  // most files, a few doublings for a large group.
  out.reserve(1024 + c.Outbounds.size() * 512);
  json::Writer w(out, 2);
  json::write(w, c);
  return out;
}

}  // namespace vostrel::singbox
