#include "subscribe/links.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/net/address.h"
#include "base/strings.h"
#include "base/uri.h"

namespace vostrel::subscribe {

namespace {

// ---- small text helpers ------------------------------------------------------------

// A decimal integer with an optional sign and nothing else, as the usual
// "atoi" of other clients reads it.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0)) return std::nullopt;
  }
  if (neg) return v == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                      ? std::numeric_limits<int64_t>::min()
                      : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// A port for a Node: a decimal integer that fits the record's 32-bit field.
std::optional<int32_t> portOf(std::string_view s) {
  auto v = parseDecimal(s);
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*v);
}

// ---- Base64 ------------------------------------------------------------------------

using B64Table = std::array<uint8_t, 256>;

constexpr B64Table makeTable(bool urlSafe) {
  B64Table t{};
  for (auto& x : t) x = 0xFF;
  const char* alpha = urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = i;
  return t;
}

constexpr B64Table kStdTable = makeTable(false);
constexpr B64Table kURLTable = makeTable(true);

Error corrupt(size_t at) { return Error(fmt::format("illegal base64 data at input byte {}", at)); }

// One RFC 4648 decoding. Line breaks are skipped everywhere; with `padded`
// the text must end in complete quanta ("=" filling the last one), without it
// no "=" may appear. Unused trailing bits are ignored.
Status decodeWith(std::string_view s, const B64Table& table, bool padded, std::string& out) {
  // Written through a pointer: a push_back per byte was a fifth of the
  // time of reading a large Base64 subscription.
  out.resize(s.size() / 4 * 3 + 3);
  char* w = out.data();
  auto done = [&] { out.resize(static_cast<size_t>(w - out.data())); };
  uint32_t acc = 0;
  int n = 0;
  size_t quantumStart = 0;
  auto isBreak = [](char c) { return c == '\r' || c == '\n'; };
  auto nextData = [&](size_t i) {
    while (i < s.size() && isBreak(s[i])) ++i;
    return i;
  };
  // The bytes of a last quantum of two or three characters.
  auto flushPartial = [&] {
    if (n == 2) {
      *w++ = static_cast<char>(acc >> 4);
    } else {
      *w++ = static_cast<char>(acc >> 10);
      *w++ = static_cast<char>(acc >> 2);
    }
    done();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isBreak(c)) continue;
    if (n == 0) quantumStart = i;
    if (c == '=') {
      if (!padded || n < 2) return Fail(corrupt(i));
      size_t j = i;
      if (n == 2) {
        j = nextData(i + 1);
        if (j == s.size() || s[j] != '=') return Fail(corrupt(j == s.size() ? quantumStart : j));
      }
      if (size_t k = nextData(j + 1); k != s.size()) return Fail(corrupt(k));
      flushPartial();
      return {};
    }
    uint8_t v = table[static_cast<unsigned char>(c)];
    if (v == 0xFF) return Fail(corrupt(i));
    acc = (acc << 6) | v;
    if (++n == 4) {
      *w++ = static_cast<char>(acc >> 16);
      *w++ = static_cast<char>(acc >> 8);
      *w++ = static_cast<char>(acc);
      acc = 0;
      n = 0;
    }
  }
  if (n == 0) {
    done();
    return {};
  }
  if (padded || n == 1) return Fail(corrupt(quantumStart));
  flushPartial();
  return {};
}

// ---- VMess -------------------------------------------------------------------------

// A member that may be a JSON number or a JSON string holding a decimal
// number; kept as decimal text.
struct FlexInt {
  bool present = false;
  std::string text;
};

Status read(const json::Value& j, FlexInt& out, std::string_view field) {
  if (j.is_null()) return {};
  if (j.is_number_integer()) {
    out.text = j.is_number_unsigned() ? std::to_string(j.get<uint64_t>()) : std::to_string(j.get<int64_t>());
  } else if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (!parseDecimal(s)) return Failf("invalid number \"{}\" for {}", s.size() > 64 ? s.substr(0, 64) + "…" : s, field);
    out.text = s;
  } else {
    return Fail(json::typeError(j, field, "number"));
  }
  out.present = true;
  return {};
}

struct VMessJSON {
  std::string ps, add, id, net, host, path, tls, sni, fp, altn, spsi;
  FlexInt port, aid;
};

VOSTREL_JSON_FIELDS(VMessJSON) {
  v.field("ps", r.ps);
  v.field("add", r.add);
  v.field("port", r.port);
  v.field("id", r.id);
  v.field("aid", r.aid);
  v.field("net", r.net);
  v.field("host", r.host);
  v.field("path", r.path);
  v.field("tls", r.tls);
  v.field("sni", r.sni);
  v.field("fp", r.fp);
  v.field("altn", r.altn);
  v.field("spsi", r.spsi);
}

Status parseVMess(std::string_view link, node::Node& n) {
  auto raw = decodeB64(link.substr(8));
  if (!raw) return Fail(Error::Wrap("vmess 链接 base64 解码失败", raw.error()));
  VMessJSON v;
  if (auto st = json::decode(*raw, v); !st) return Fail(Error::Wrap("vmess 链接 JSON 解析失败", st.error()));

  auto port = portOf(v.port.text);
  if (!port || *port <= 0 || v.add.empty() || v.id.empty()) return Fail(Error("vmess 链接缺少必要字段"));
  if (auto aid = parseDecimal(v.aid.text); aid && *aid > 0) {
    return Failf("vmess 节点 alterId={} 不再受支持（服务端需改用 aid=0）", *aid);
  }

  n.Name = std::move(v.ps);
  n.Protocol = "vmess";
  n.Address = std::move(v.add);
  n.Port = *port;
  n.UUID = std::move(v.id);
  n.Network = v.net.empty() ? "tcp" : std::move(v.net);
  n.SNI = std::move(v.sni);
  n.Fingerprint = std::move(v.fp);
  if (!v.altn.empty()) {
    n.Security = "reality";
    n.PublicKey = std::move(v.altn);
    n.ShortID = std::move(v.spsi);
  } else if (v.tls == "tls") {
    n.Security = "tls";
    if (n.SNI.empty()) n.SNI = v.host;
  } else {
    n.Security = "none";
  }
  if (n.Network == "ws") {
    n.WSPath = std::move(v.path);
    n.WSHost = std::move(v.host);
  } else if (n.Network == "grpc") {
    n.GRPCService = std::move(v.path);
  }
  return {};
}

// ---- VLESS and Trojan ----------------------------------------------------------------

Status parseURILink(std::string_view link, std::string_view scheme, bool trojan, node::Node& n) {
  auto u = uri::parse(link, scheme.size() + 3);
  if (!u) return Fail(Error::Wrap(fmt::format("{} 链接解析失败", scheme), u.error()));
  auto port = portOf(u->port);
  if (!u->hasUser || u->hostname.empty() || !port) return Failf("{} 链接缺少必要字段", scheme);

  const uri::Query q(u->rawQuery);
  n.Name = std::move(u->fragment);
  n.Protocol = std::string(scheme);
  n.Address = std::move(u->hostname);
  n.Port = *port;
  if (trojan) {
    n.Password = std::move(u->user);
  } else {
    n.UUID = std::move(u->user);
    n.Flow = q.get("flow");
    n.PublicKey = q.get("pbk");
    n.ShortID = q.get("sid");
  }
  n.Network = q.get("type");
  n.Security = q.get("security");
  n.SNI = q.get("sni");
  n.Fingerprint = q.get("fp");
  n.WSHost = q.get("host");
  n.WSPath = q.get("path");
  n.GRPCService = q.get("serviceName");
  if (n.Network.empty()) n.Network = "tcp";
  if (n.Security.empty()) n.Security = trojan ? "tls" : "none";
  if (n.Security == "tls" && n.SNI.empty()) n.SNI = n.Address;
  return {};
}

// ---- Shadowsocks ---------------------------------------------------------------------

Status parseSS(std::string_view link, node::Node& n) {
  std::string_view rest = link.substr(5);
  std::string name;
  if (size_t hash = rest.rfind('#'); hash != std::string_view::npos) {
    // A name that does not decode is dropped rather than failing the link.
    if (auto decoded = uri::unescape(rest.substr(hash + 1), uri::Component::Path)) name = std::move(*decoded);
    rest = rest.substr(0, hash);
  }
  std::string plugin;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // Read by hand: the value is "name;opts", whose ";" a lenient writer
    // may leave bare.
    std::string_view query = rest.substr(q + 1);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (!pair.starts_with("plugin=")) continue;
      auto decoded = uri::unescape(pair.substr(7), uri::Component::Query);
      if (!decoded) return Fail(Error::Wrap("ss 链接 plugin 参数解码失败", decoded.error()));
      plugin = std::move(*decoded);
      break;
    }
    rest = rest.substr(0, q);
  }

  std::string userInfo, hostPort;
  if (size_t at = rest.rfind('@'); at == std::string_view::npos) {
    auto decoded = decodeB64(rest);
    if (!decoded) return Fail(Error::Wrap("ss 链接 base64 解码失败", decoded.error()));
    size_t dat = decoded->rfind('@');
    if (dat == std::string::npos) return Fail(Error("ss 链接格式错误"));
    userInfo = decoded->substr(0, dat);
    hostPort = decoded->substr(dat + 1);
  } else {
    std::string_view info = rest.substr(0, at);
    hostPort = std::string(rest.substr(at + 1));
    auto decoded = decodeB64(info);
    if (decoded && decoded->find(':') != std::string::npos) {
      userInfo = std::move(*decoded);
    } else if (auto plain = uri::unescape(info, uri::Component::UserInfo)) {
      // Plain user-info is percent-encoded where the password needs it (the
      // 2022 ciphers' Base64 keys hold "+", "/" and "="); text that is not
      // valid percent-encoding is taken as it stands.
      userInfo = std::move(*plain);
    } else {
      userInfo = std::string(info);
    }
    // The port may be followed by a "/" before the query or the name.
    if (hostPort.ends_with('/')) hostPort.pop_back();
  }

  size_t colon = userInfo.find(':');
  if (colon == std::string::npos) return Fail(Error("ss 链接用户信息格式错误"));
  std::string method = userInfo.substr(0, colon);
  std::string password = userInfo.substr(colon + 1);

  auto split = net::splitHostPort(hostPort);
  if (!split) return Fail(Error("ss 链接缺少端口"));
  std::string host(split->host);
  auto port = parseDecimal(split->port);
  if (!port || *port < 1 || *port > 65535) return Fail(Error("ss 链接端口无效"));
  if (host.empty() || method.empty() || password.empty()) return Fail(Error("ss 链接缺少必要字段"));

  n.Name = std::move(name);
  n.Protocol = "shadowsocks";
  n.Address = std::move(host);
  n.Port = static_cast<int32_t>(*port);
  n.Method = std::move(method);
  n.Password = std::move(password);
  n.Network = "tcp";
  n.Security = "none";
  if (!plugin.empty()) {
    size_t semi = plugin.find(';');
    return setPlugin(std::string_view(plugin).substr(0, semi),
                     semi == std::string::npos ? std::string_view() : std::string_view(plugin).substr(semi + 1), n);
  }
  return {};
}

// ---- Hysteria2 and TUIC -----------------------------------------------------------------

bool truthy(std::string_view v) { return v == "1" || v == "true" || v == "True" || v == "TRUE"; }

// hysteria2://password@host[:port][/]?sni=…&insecure=1&obfs=salamander&obfs-password=…#name
// ("hy2://" alike). A missing port is the protocol's default, 443.
Status parseHysteria2(std::string_view link, size_t schemeLen, node::Node& n) {
  auto u = uri::parse(link, schemeLen);
  if (!u) return Fail(Error::Wrap("hysteria2 链接解析失败", u.error()));
  std::optional<int32_t> port = u->port.empty() ? std::optional<int32_t>(443) : portOf(u->port);
  // "user:pass" authentication is one text to the server.
  std::string password = u->hasPassword ? u->user + ":" + u->password : u->user;
  if (password.empty() || u->hostname.empty() || !port) return Fail(Error("hysteria2 链接缺少必要字段"));

  const uri::Query q(u->rawQuery);
  n.Name = std::move(u->fragment);
  n.Protocol = "hysteria2";
  n.Address = std::move(u->hostname);
  n.Port = *port;
  n.Password = std::move(password);
  n.SNI = q.get("sni");
  n.Insecure = truthy(q.get("insecure"));
  if (std::string obfsPassword = q.get("obfs-password"); !obfsPassword.empty()) {
    n.Obfs = std::move(obfsPassword);
    // Salamander is every engine's default and is stored as empty.
    if (std::string type = q.get("obfs"); type != "salamander") n.ObfsType = std::move(type);
  }
  n.UpMBPS = parseMbps(q.get("upmbps"));
  n.DownMBPS = parseMbps(q.get("downmbps"));
  return {};
}

// tuic://uuid:password@host:port?congestion_control=bbr&alpn=h3&sni=…&udp_relay_mode=native&allow_insecure=1#name
Status parseTUIC(std::string_view link, node::Node& n) {
  auto u = uri::parse(link, 7);
  if (!u) return Fail(Error::Wrap("tuic 链接解析失败", u.error()));
  auto port = portOf(u->port);
  if (u->user.empty() || u->password.empty() || u->hostname.empty() || !port) {
    return Fail(Error("tuic 链接缺少必要字段"));
  }
  const uri::Query q(u->rawQuery);
  n.Name = std::move(u->fragment);
  n.Protocol = "tuic";
  n.Address = std::move(u->hostname);
  n.Port = *port;
  n.UUID = std::move(u->user);
  n.Password = std::move(u->password);
  n.CongestionControl = q.get("congestion_control");
  n.UDPRelayMode = q.get("udp_relay_mode");
  n.ALPN = q.get("alpn");
  n.SNI = q.get("sni");
  n.Insecure = truthy(q.get("allow_insecure")) || truthy(q.get("insecure")) || truthy(q.get("allowInsecure"));
  n.ZeroRTT = truthy(q.get("reduce_rtt"));
  return {};
}

// ---- ShadowsocksR ----------------------------------------------------------------------

// ssr:// then the Base64 of host:port:protocol:method:obfs:base64(password),
// optionally followed by "/?" and parameters whose values are Base64 too.
Status parseSSR(std::string_view link, node::Node& n) {
  auto decoded = decodeB64(link.substr(6));
  if (!decoded) return Fail(Error::Wrap("ssr 链接 base64 解码失败", decoded.error()));
  std::string_view text = *decoded;
  std::string_view query;
  if (size_t q = text.find('?'); q != std::string_view::npos) {
    query = text.substr(q + 1);
    text = text.substr(0, q);
  }
  if (text.ends_with('/')) text.remove_suffix(1);
  // Five fields from the right; what is left is the host (an IPv6 one holds colons).
  std::string_view field[6];
  for (int i = 5; i > 0; --i) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Fail(Error("ssr 链接格式错误"));
    field[i] = text.substr(colon + 1);
    text = text.substr(0, colon);
  }
  field[0] = text;
  auto port = parseDecimal(field[1]);
  if (!port || *port < 1 || *port > 65535) return Fail(Error("ssr 链接端口无效"));
  std::string password;
  if (!field[5].empty()) {
    auto p = decodeB64(field[5]);
    if (!p) return Fail(Error::Wrap("ssr 链接密码解码失败", p.error()));
    password = std::move(*p);
  }
  std::string host(field[0]);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || field[2].empty() || field[3].empty() || field[4].empty() || password.empty()) {
    return Fail(Error("ssr 链接缺少必要字段"));
  }
  // Parameter values are Base64; one that does not decode is left out.
  const uri::Query q(query);
  auto param = [&](std::string_view key) {
    std::string v = q.get(key);
    if (v.empty()) return v;
    // A "+" of standard Base64 reads back as a blank from a query.
    for (char& c : v) {
      if (c == ' ') c = '+';
    }
    auto d = decodeB64(v);
    return d ? std::move(*d) : std::string();
  };
  n.Name = param("remarks");
  n.Protocol = "ssr";
  n.Address = std::move(host);
  n.Port = static_cast<int32_t>(*port);
  n.SSRProtocol = std::string(field[2]);
  n.Method = std::string(field[3]);
  n.SSRObfs = std::string(field[4]);
  n.Password = std::move(password);
  n.SSRObfsParam = param("obfsparam");
  n.SSRProtoParam = param("protoparam");
  n.Group = param("group");
  return {};
}

}  // namespace

int32_t parseMbps(std::string_view text) {
  text = strings::trimUnicodeSpace(text);
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 9) return 0;
  auto v = parseDecimal(text.substr(0, digits));
  std::string unit = strings::lowerASCII(strings::trimUnicodeSpace(text.substr(digits)));
  if (unit.empty() || unit == "m" || unit == "mbps") return static_cast<int32_t>(*v);
  if ((unit == "g" || unit == "gbps") && *v <= 2'000'000) return static_cast<int32_t>(*v * 1000);
  return 0;
}

Status setPlugin(std::string_view name, std::string_view opts, node::Node& n) {
  name = strings::trimASCIISpace(name);
  if (name.empty()) return {};
  // simple-obfs's client goes by several names.
  if (name == "simple-obfs" || name == "obfs") name = "obfs-local";
  if (name != "obfs-local" && name != "v2ray-plugin") return Failf("不支持的 ss 插件 {}", name);
  n.Plugin = std::string(name);
  n.PluginOpts = std::string(strings::trimASCIISpace(opts));
  if (name == "obfs-local") {
    auto obfs = node::pluginOption(n.PluginOpts, "obfs");
    if (!obfs || (*obfs != "http" && *obfs != "tls")) return Fail(Error("obfs-local 的 obfs 须为 http 或 tls"));
  }
  return {};
}

void sanitize(node::Node& n) {
  for (CompactString* s : {&n.Name, &n.Address, &n.UUID, &n.Flow, &n.Password, &n.Method, &n.Network, &n.WSPath,
                         &n.WSHost, &n.GRPCService, &n.Security, &n.SNI, &n.Fingerprint, &n.PublicKey,
                         &n.ShortID, &n.Obfs, &n.ObfsType, &n.CongestionControl, &n.UDPRelayMode, &n.ALPN,
                         &n.SSRProtocol, &n.SSRProtoParam, &n.SSRObfs, &n.SSRObfsParam, &n.Plugin, &n.PluginOpts,
                         &n.Group}) {
    strings::sanitizeUTF8(*s);
  }
}

Result<std::string> decodeB64(std::string_view text) {
  text = strings::trimUnicodeSpace(text);
  if (text.empty()) return Fail(Error("空内容"));
  std::string out;
  Status last;
  // Standard alphabet first, then URL-safe; each without and with padding.
  // Text holding '=' never decodes unpadded, and text without it decodes
  // padded only where it decodes unpadded too, so each alphabet is read
  // once; the last attempt still runs on failure, for its error.
  const bool hasPad = text.find('=') != std::string_view::npos;
  for (const B64Table* table : {&kStdTable, &kURLTable}) {
    for (bool padded : {false, true}) {
      const bool lastTry = table == &kURLTable && padded;
      if (padded != hasPad && !lastTry) continue;
      last = decodeWith(text, *table, padded, out);
      if (last) return out;
    }
  }
  return Fail(last.error());
}

Status parseLinkInto(std::string_view text, node::Node& n) {
  std::string_view link = strings::trimUnicodeSpace(text);
  Status st = Fail(Error("不支持的链接格式"));
  if (link.starts_with("vmess://")) {
    st = parseVMess(link, n);
  } else if (link.starts_with("vless://")) {
    st = parseURILink(link, "vless", false, n);
  } else if (link.starts_with("trojan://")) {
    st = parseURILink(link, "trojan", true, n);
  } else if (link.starts_with("ss://")) {
    st = parseSS(link, n);
  } else if (link.starts_with("hysteria2://")) {
    st = parseHysteria2(link, 12, n);
  } else if (link.starts_with("hy2://")) {
    st = parseHysteria2(link, 6, n);
  } else if (link.starts_with("tuic://")) {
    st = parseTUIC(link, n);
  } else if (link.starts_with("ssr://")) {
    st = parseSSR(link, n);
  }
  if (st) sanitize(n);
  return st;
}

Result<node::Node> ParseLink(std::string_view text) {
  node::Node n;
  if (auto st = parseLinkInto(text, n); !st) return Fail(st.error());
  return n;
}

}  // namespace vostrel::subscribe
