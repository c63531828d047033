#include "core/singbox/config.h"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include "base/net/probe.h"
#include "core/engine/engine.h"

namespace vostrel::singbox {

const ErrorKind kUnsupported{"协议不支持"};
const ErrorKind kInvalidNode{"节点配置无效"};
const ErrorKind kNoMembers{"urltest 节点没有可用成员"};
const ErrorKind kTooOld{"sing-box 版本过旧"};
const ErrorKind kNoFeature{"sing-box 不支持"};

namespace {

constexpr std::string_view kDefaultListen = "127.0.0.1";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result points into the caller's text and must not outlive it; text that is all white space
// gives an empty view.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The pieces of a comma-separated list. With `trim`, each piece loses its
// surrounding white space and empty pieces are dropped; without it the
// pieces are kept exactly as written.
std::vector<std::string> splitList(std::string_view s, bool trim) {
  // "h2, h3," gives "h2", " h3" and "" without trim, but "h2" and "h3" with it. Empty input
  // without trim still gives one empty piece, so such a caller must test for empty first.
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

// Only an empty string takes the default; one holding a single space is kept.
std::string orDefault(const CompactString& s, std::string_view def) { return s.empty() ? std::string(def) : s.str(); }
std::string orDefault(const std::string& s, std::string_view def) { return s.empty() ? std::string(def) : s; }

bool parseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The refusal of a node feature the installed release has no field for.
Error noFeature(std::string_view feature, std::string_view since, const CoreVersion& v) {
  if (since.empty()) return Error(kNoFeature, fmt::format("sing-box 不支持{}", feature));
  return Error(kNoFeature, fmt::format("sing-box {} 不支持{}，需要 {} 或更高", v.Text, feature, since));
}

// The refusal of a certificate pin.
Error noPin() {
  return Error(kNoFeature,
               "sing-box 不支持按证书 SHA-256 固定证书(pinned_cert_sha256)：它只能固定公钥的 SHA-256，无法承载该节点");
}

// The ALPN list of the node: comma-separated, each piece trimmed.
std::vector<std::string> alpnOf(const node::Node& n) { return splitList(n.ALPN.view(), /*trim=*/true); }

TLSOut tlsFrom(const node::Node& n) {
  TLSOut t;
  t.Enabled = true;
  t.ServerName = orDefault(n.SNI, n.Address.view());
  t.Insecure = n.Insecure;
  t.ALPN = alpnOf(n);
  if (!n.Fingerprint.empty()) t.UTLS = UTLSOut{.Enabled = true, .Fingerprint = n.Fingerprint.str()};
  t.Fragment = n.TLSFragment;
  t.RecordFragment = n.TLSRecordFragment;
  return t;
}

// Matches the exact text only: empty, "3" and anything unknown all give 3.
int32_t shadowTLSVersion(const CompactString& v) {
  if (v == "1") return 1;
  if (v == "2") return 2;
  return 3;
}

// Port hopping "20000-30000, 443" as sing-box's ranges "20000:30000", "443:443".
Result<std::vector<std::string>> portRanges(std::string_view hop) {
  std::vector<std::string> out;
  for (const std::string& piece : splitList(hop, /*trim=*/true)) {
    std::string_view p = piece;
    size_t dash = p.find_first_of("-:");
    int lo = 0;
    int hi = 0;
    bool ok = dash == std::string_view::npos ? parseInt(p, lo) && (hi = lo, true)
                                             : parseInt(trimmed(p.substr(0, dash)), lo) &&
                                                   parseInt(trimmed(p.substr(dash + 1)), hi);
    if (!ok || lo < 1 || hi > 65535 || lo > hi) {
      return Fail(Error::WrapKind(kInvalidNode, fmt::format("端口跳跃范围无效(hop): {}", piece)));
    }
    out.push_back(fmt::format("{}:{}", lo, hi));
  }
  return out;
}

// The V2Ray transport of vmess, vless and trojan; none for plain TCP.
Result<std::optional<TransportOut>> transportOf(const node::Node& n) {
  const std::string_view net = n.Network.view();
  if (net.empty() || net == "tcp" || net == "raw") return std::optional<TransportOut>{};
  TransportOut t;
  if (net == "ws") {
    t.Type = "ws";
    t.Path = n.WSPath.str();
    if (!n.WSHost.empty()) t.Headers["Host"] = n.WSHost.str();
  } else if (net == "grpc") {
    t.Type = "grpc";
    t.ServiceName = n.GRPCService.str();
  } else if (net == "httpupgrade") {
    t.Type = "httpupgrade";
    t.Host = n.WSHost.str();
    t.Path = n.WSPath.str();
  } else if (net == "h2" || net == "http") {
    t.Type = "http";
    if (!n.WSHost.empty()) t.HostList = splitList(n.WSHost.view(), /*trim=*/true);
    t.Path = n.WSPath.str();
  } else if (net == "quic") {
    t.Type = "quic";
  } else {
    return Fail(Error(kNoFeature, fmt::format("sing-box 不支持传输方式 {}", net)));
  }
  return std::optional<TransportOut>(std::move(t));
}

bool isIPAddress(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// A DNS server of the typed form from the address as the settings hold it
// ("1.1.1.1", "8.8.8.8:53", "[2001:db8::1]:53", "udp://…", "https://host/path").
DNSSrv dnsServer(std::string_view tag, std::string_view address, std::string_view proto) {
  DNSSrv s;
  s.Tag = std::string(tag);
  s.Type = proto == "doq"   ? "quic"
           : proto == "dot" ? "tls"
           : proto == "tcp" ? "tcp"
           : proto == "doh" ? "https"
                            : "udp";
  std::string_view rest = trimmed(address);
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  std::string_view path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash);
    rest = rest.substr(0, slash);
  }
  std::string_view host = rest;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    host = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && rest.substr(close + 1).starts_with(':')) {
      int port = 0;
      if (parseInt(rest.substr(close + 2), port)) s.ServerPort = port;
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos && rest.find(':') == colon) {
    int port = 0;
    if (parseInt(rest.substr(colon + 1), port)) {
      s.ServerPort = port;
      host = rest.substr(0, colon);
    }
  }
  s.Server = std::string(host);
  if (s.Type == "https" && !path.empty() && path != "/dns-query") s.Path = std::string(path);
  return s;
}

// A China-list entry as a domain suffix; the Xray-only forms are left out.
bool suffixOf(std::string_view entry, std::string& out) {
  entry = trimmed(entry);
  if (entry.starts_with("domain:")) entry.remove_prefix(7);
  else if (entry.starts_with("full:")) entry.remove_prefix(5);
  else if (entry.find(':') != std::string_view::npos) return false;  // regexp:, keyword:, geosite:
  while (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  out.assign(entry);
  return true;
}

RuleSet inlineSet(std::string tag, const std::vector<std::string>& entries) {
  HeadlessRule r;
  r.DomainSuffix.reserve(entries.size());
  std::string d;
  for (const std::string& e : entries) {
    if (suffixOf(e, d)) r.DomainSuffix.push_back(d);
  }
  RuleSet s{.Type = "inline", .Tag = std::move(tag), .Rules = {}};
  if (!r.DomainSuffix.empty()) s.Rules.push_back(std::move(r));
  return s;
}

}  // namespace

CoreVersion ParseVersion(std::string_view text) {
  CoreVersion v;
  text = trimmed(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  v.Text = std::string(text);
  std::string_view core = text.substr(0, text.find_first_of("-+ "));
  int parts[3] = {0, 0, 0};
  size_t i = 0;
  for (; i < 3 && !core.empty(); ++i) {
    size_t dot = core.find('.');
    if (!parseInt(core.substr(0, dot), parts[i])) return CoreVersion{.Text = v.Text};
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  if (i < 2) return CoreVersion{.Text = v.Text};
  v.Major = parts[0];
  v.Minor = parts[1];
  v.Patch = parts[2];
  v.Known = true;
  return v;
}

Status CheckVersion(const CoreVersion& v) {
  if (v.atLeast(kMinMajor, kMinMinor)) return {};
  return Fail(Error(kTooOld, fmt::format("sing-box 版本过旧（{}），请更新到 {}.{} 或更高", v.Text, kMinMajor, kMinMinor)));
}

bool ShouldUse(const node::Node& n) {
  static constexpr std::array<std::string_view, 8> kProtocols = {"ssh",     "tuic",     "naive",    "anytls",
                                                                 "ss-rust", "_urltest", "hysteria", "wireguard"};
  for (auto p : kProtocols) {
    if (n.Protocol == p) return true;
  }
  // Xray has no SIP003 plugins.
  return n.Protocol == "shadowsocks" && !n.Plugin.empty();
}

Result<NodeOut> BuildNode(const node::Node& n, const CoreVersion& v, std::string_view tag) {
  NodeOut out;
  Outbound o;
  o.Tag = std::string(tag);
  o.Server = n.Address.str();
  o.ServerPort = n.Port;
  const std::string_view p = n.Protocol.view();
  // Multiplexing exists on these four only; the others multiplex on their own.
  bool muxable = false;

  if (p == "ssh") {
    o.Type = "ssh";
    o.User = !n.Username.empty() ? n.Username.str() : orDefault(n.UUID, "root");
    o.Password = n.Password.str();
  } else if (p == "tuic") {
    o.Type = "tuic";
    o.UUID = n.UUID.str();
    o.Password = n.Password.str();
    o.CongestionControl = orDefault(n.CongestionControl, "cubic");
    o.UDPRelayMode = n.UDPRelayMode.str();
    o.ZeroRTTHandshake = n.ZeroRTT;
    if (n.Heartbeat > 0) o.Heartbeat = fmt::format("{}s", n.Heartbeat);
    o.TLS = tlsFrom(n);
  } else if (p == "naive") {
    if (!v.atLeast(1, 13)) return Fail(noFeature(" naive 出站", "1.13", v));
    o.Type = "naive";
    o.Username = n.Username.str();
    o.Password = n.Password.str();
    o.InsecureConcurrency = n.InsecureConcurrency;
    if (n.Network == "quic") {
      o.QUIC = true;
      o.QUICCongestionControl = n.Congestion.str();
    }
    if (n.UoT) o.UDPOverTCP = UoTOut{};
    o.TLS = tlsFrom(n);
  } else if (p == "anytls") {
    o.Type = "anytls";
    o.Password = n.Password.str();
    o.TLS = tlsFrom(n);
  } else if (p == "hysteria" || p == "hysteria2") {
    o.Type = std::string(p);
    if (!n.Hop.empty()) {
      auto ranges = portRanges(n.Hop.view());
      if (!ranges) return Fail(std::move(ranges.error()));
      o.ServerPorts = std::move(*ranges);
      if (!o.ServerPorts.empty()) o.ServerPort = 0;  // the two conflict
    }
    if (n.HopInterval > 0 && !o.ServerPorts.empty()) o.HopInterval = fmt::format("{}s", n.HopInterval);
    o.UpMbps = n.UpMBPS;
    o.DownMbps = n.DownMBPS;
    if (p == "hysteria") {
      o.AuthStr = n.Password.str();
      o.ObfsPassword = n.Obfs.str();
      o.RecvWindowConn = n.RecvWindowConn;
      o.RecvWindow = n.RecvWindow;
      o.DisableMTUDiscovery = n.DisableMTUDiscovery;
    } else {
      if (n.Realms) return Fail(noFeature(" hysteria2 的 realms", "", v));
      if (n.ObfsMinPacket > 0 || n.ObfsMaxPacket > 0) {
        return Fail(noFeature(" hysteria2 混淆包长(obfs_min_packet/obfs_max_packet)", "", v));
      }
      o.Password = n.Password.str();
      if (!n.Obfs.empty()) o.Obfs = ObfsOut{.Type = orDefault(n.ObfsType, "salamander"), .Password = n.Obfs.str()};
    }
    o.TLS = tlsFrom(n);
  } else if (p == "wireguard") {
    Endpoint e;
    e.Type = "wireguard";
    e.Tag = std::string(tag);
    e.PrivateKey = n.Password.str();
    e.Address = splitList(n.WGAddress.view(), /*trim=*/true);
    if (e.Address.empty()) {
      return Fail(Error::WrapKind(kInvalidNode, "wireguard 节点缺少本机地址(wg_address)"));
    }
    e.MTU = 1420;
    e.Peers.push_back({.Address = n.Address.str(),
                       .Port = n.Port,
                       .PublicKey = n.PublicKey.str(),
                       .AllowedIPs = {"0.0.0.0/0", "::/0"}});
    out.WireGuard = std::move(e);
    return out;
  } else if (p == "shadowsocks" || p == "ss-rust" || p == "vmess" || p == "vless" || p == "trojan") {
    muxable = true;
    const bool ss = p == "shadowsocks" || p == "ss-rust";
    if (p == "vmess" || p == "vless") {
      o.Type = std::string(p);
      o.UUID = n.UUID.str();
      if (p == "vless" && !n.Flow.empty()) o.Flow = n.Flow.str();
    } else if (p == "trojan") {
      o.Type = "trojan";
      o.Password = n.Password.str();
    } else {
      o.Type = "shadowsocks";
      o.Method = n.Method.str();
      o.Password = n.Password.str();
      o.Plugin = n.Plugin.str();
      o.PluginOpts = n.PluginOpts.str();
      if (n.UoT) o.UDPOverTCP = UoTOut{};
    }
    if (ss) {
      if (n.Security == "tls" || n.Security == "reality") {
        return Fail(noFeature(fmt::format(" shadowsocks 上的 {}", n.Security.view()), "", v));
      }
    } else {
      auto t = transportOf(n);
      if (!t) return Fail(std::move(t.error()));
      o.Transport = std::move(*t);
      if (n.Security == "tls") {
        o.TLS = tlsFrom(n);
      } else if (n.Security == "reality") {
        if (p != "vless") return Fail(noFeature(fmt::format(" {} 上的 REALITY", p), "", v));
        TLSOut t2 = tlsFrom(n);
        // REALITY rides on uTLS: without a fingerprint there is no handshake.
        if (!t2.UTLS) t2.UTLS = UTLSOut{.Enabled = true, .Fingerprint = "chrome"};
        t2.Reality = RealityOut{.Enabled = true, .PublicKey = n.PublicKey.str(), .ShortID = n.ShortID.str()};
        o.TLS = std::move(t2);
      }
    }
    if (n.ShadowTLS && (p == "shadowsocks" || p == "vmess")) {
      // shadow-tls is an outbound of its own that this one leaves through.
      Outbound s;
      s.Type = "shadowtls";
      s.Tag = fmt::format("{}-shadowtls", tag);
      s.Server = n.Address.str();
      s.ServerPort = n.Port;
      s.Version = shadowTLSVersion(n.ShadowTLSVersion);
      if (s.Version > 1) s.Password = n.ShadowTLSPassword.str();
      TLSOut st;
      st.Enabled = true;
      st.ServerName = orDefault(n.SNI, n.Address.view());
      if (!n.Fingerprint.empty()) st.UTLS = UTLSOut{.Enabled = true, .Fingerprint = n.Fingerprint.str()};
      s.TLS = std::move(st);
      o.Detour = s.Tag;
      o.TLS.reset();  // the handshake is shadow-tls's
      out.ShadowTLS = std::move(s);
    }
  } else {
    return Fail(Error::WrapKind(kUnsupported, p));
  }

  // The node pins its server's certificate by the certificate's SHA-256;
  // sing-box's only pin (certificate_public_key_sha256, 1.13) hashes the
  // public key, so no release can check that pin. Dropping it would trust
  // any certificate the usual checks accept.
  if (!n.PinnedCertSHA256.empty() && o.TLS && !o.TLS->Reality) return Fail(noPin());

  if (n.Mux && muxable) {
    Mux m;
    m.Enabled = true;
    m.Protocol = orDefault(n.MuxType, "h2mux");
    m.MaxConnections = n.MuxConcurrency;
    m.Padding = n.MuxPadding;
    if (n.Brutal) m.Brutal = BrutalOut{.Enabled = true, .UpMbps = n.BrutalUpMBPS, .DownMbps = n.BrutalDownMBPS};
    o.Multiplex = std::move(m);
    o.UDPOverTCP.reset();  // the two conflict; multiplexing carries UDP itself
  }
  out.Main = std::move(o);
  return out;
}

Result<Outbound> BuildOutbound(const node::Node& n, const CoreVersion& v) {
  auto b = BuildNode(n, v);
  if (!b) return Fail(std::move(b.error()));
  if (!b->Main) return Fail(Error::WrapKind(kUnsupported, "wireguard 是端点(endpoint)，不是出站"));
  return std::move(*b->Main);
}

std::optional<DNSCfg> buildDNSConfig(bool dnsOn, const config::DNSEnhanced* dns, const DNSLists* lists,
                                     std::vector<RuleSet>* ruleSets) {
  if (!dnsOn) return std::nullopt;
  const config::DNSEnhanced none;
  const config::DNSEnhanced& d = dns != nullptr ? *dns : none;
  const std::string domesticProto = orDefault(d.DomesticProto, "udp");
  const std::string remoteProto = orDefault(d.RemoteProto, "udp");

  DNSCfg c;
  c.Servers.push_back(dnsServer("dns-direct", orDefault(d.DomesticDNS1, "223.5.5.5"), domesticProto));
  c.Servers.push_back(dnsServer("dns-direct2", orDefault(d.DomesticDNS2, "119.29.29.29"), domesticProto));
  DNSSrv remote = dnsServer("dns-remote", orDefault(d.RemoteDNS, "1.1.1.1"), remoteProto);
  remote.Detour = "proxy";
  c.Servers.push_back(std::move(remote));
  // A domestic server given by name is found through the system's resolver;
  // every other name (the nodes', the remote server's) through dns-direct.
  bool needLocal = false;
  for (size_t i = 0; i < 2; ++i) {
    if (!isIPAddress(c.Servers[i].Server)) {
      c.Servers[i].DomainResolver = "dns-local";
      needLocal = true;
    }
  }
  if (needLocal) {
    DNSSrv local;
    local.Type = "local";
    local.Tag = "dns-local";
    c.Servers.push_back(std::move(local));
  }
  if (d.FakeDNS) {
    DNSSrv fake;
    fake.Type = "fakeip";
    fake.Tag = "dns-fake";
    fake.Inet4Range = "198.18.0.0/15";
    fake.Inet6Range = "fc00::/18";
    c.Servers.push_back(std::move(fake));
  }

  // The listed domains by the remote server and the rest directly
  // ("gfwlist"), or the China list directly and the rest remotely.
  c.Final = "dns-remote";
  const bool gfw = lists != nullptr && lists->Mode == "gfwlist";
  const std::vector<std::string>* list = lists == nullptr ? nullptr : gfw ? &lists->GFWDomains : &lists->ChnDomains;
  if (list != nullptr && !list->empty() && ruleSets != nullptr) {
    RuleSet set = inlineSet(gfw ? "gfwlist" : "chnlist", *list);
    if (!set.Rules.empty()) {
      c.Rules.push_back({.RuleSet = {set.Tag}, .Action = "route", .Server = gfw ? "dns-remote" : "dns-direct"});
      if (gfw) c.Final = "dns-direct";
      ruleSets->push_back(std::move(set));
    }
  }
  return c;
}

Result<Config> BuildConfig(const node::Node& n, int32_t socksPort, int32_t httpPort, std::string_view logLevel,
                           const std::vector<node::Node>& members, bool dnsOn, const config::DNSEnhanced* dns,
                           std::string_view socksListen, std::string_view httpListen, const CoreVersion& version,
                           const DNSLists* lists) {
  if (auto ok = CheckVersion(version); !ok) return Fail(std::move(ok.error()));
  Config c;
  if (logLevel == "none") {
    c.Log.Disabled = true;
  } else {
    c.Log.Level = logLevel.empty() ? "warn" : std::string(logLevel);
  }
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

  auto add = [&](NodeOut&& b) {
    if (b.Main) c.Outbounds.push_back(std::move(*b.Main));
    if (b.ShadowTLS) c.Outbounds.push_back(std::move(*b.ShadowTLS));
    if (b.WireGuard) c.Endpoints.push_back(std::move(*b.WireGuard));
  };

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
      std::string tag = fmt::format("ut-{}", i);
      auto o = BuildNode(members[i], version, tag);
      if (!o) return Fail(Error::Wrap(fmt::format("urltest 成员 {}", members[i].Name.view()), o.error()));
      group.Outbounds.push_back(std::move(tag));
      add(std::move(*o));
    }
    c.Outbounds.front() = std::move(group);
  } else {
    auto o = BuildNode(n, version);
    if (!o) return std::unexpected(o.error());
    add(std::move(*o));
    c.Outbounds.push_back(std::move(direct));
    c.Outbounds.push_back(std::move(block));
  }

  c.Route = RouteCfg{.Final = "proxy", .AutoDetectInterface = true, .DefaultDomainResolver = {}, .RuleSets = {}};
  c.DNS = buildDNSConfig(dnsOn, dns, lists, &c.Route->RuleSets);
  // With servers of its own, names are resolved through dns-direct (from
  // 1.13 a missing resolver is fatal).
  if (c.DNS) c.Route->DefaultDomainResolver = "dns-direct";
  return c;
}

void ApplyTransparent(Config& c, const tproxy::Settings& t) {
  const bool v6 = t.IPv6 == "proxy";
  auto add = [&](std::string tag, std::string listen, int32_t port, std::string network) {
    c.Inbounds.push_back({.Type = "tproxy", .Tag = std::move(tag), .Listen = std::move(listen), .ListenPort = port,
                          .Network = std::move(network)});
  };
  const std::string network = t.UDP ? "" : "tcp";
  std::vector<std::string> tags{"tproxy-in"};
  add("tproxy-in", "127.0.0.1", t.Port, network);
  if (v6) {
    tags.emplace_back("tproxy-in6");
    add("tproxy-in6", "::1", t.Port, network);
  }
  if (!c.Route) c.Route = RouteCfg{};
  auto& rules = c.Route->Rules;
  rules.insert(rules.begin(), RouteRule{tags, "sniff"});
  if (t.DNSHijack) {
    std::vector<std::string> dns{"tproxy-dns"};
    add("tproxy-dns", "127.0.0.1", t.Port + 1, "");
    if (v6) {
      dns.emplace_back("tproxy-dns6");
      add("tproxy-dns6", "::1", t.Port + 1, "");
    }
    rules.insert(rules.begin() + 1, RouteRule{std::move(dns), "hijack-dns"});
  }
  MarkOutbounds(c.Outbounds, c.Endpoints, t.CoreMark);
}

void MarkOutbounds(std::vector<Outbound>& outbounds, std::vector<Endpoint>& endpoints, int64_t mark) {
  for (Outbound& o : outbounds) {
    if (o.Type != "block" && o.Type != "urltest" && o.Type != "selector") o.RoutingMark = mark;
  }
  for (Endpoint& e : endpoints) e.RoutingMark = mark;
}

// A single-node file has three outbounds and reserves 1024 + 3 × 512 = 2560 bytes. The figure
// affects speed only, as the string still grows when the text is longer.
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
