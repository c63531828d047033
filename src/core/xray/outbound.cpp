#include "core/xray/outbound.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/strings.h"

namespace vostrel::xray {

namespace {

// Replays an encoded object through a Writer, member order unchanged, so that
// an embedded object takes the indentation of the text around it.
struct Replay {
  json::Writer& w;

  // Each handler that forwards an event returns true, because the parser stops at the first false.
  bool null() {
    w.null();
    return true;
  }
  bool boolean(bool b) {
    w.boolean(b);
    return true;
  }
  bool number_integer(json::Value::number_integer_t n) {
    w.integer(n);
    return true;
  }
  // The parser reports non-negative integers here, so an ordinary port such as 443 arrives as
  // unsigned. Values above INT64_MAX, such as 9223372036854775808, are written as raw digits,
  // since the cast would make them negative.
  bool number_unsigned(json::Value::number_unsigned_t n) {
    if (n <= static_cast<json::Value::number_unsigned_t>(INT64_MAX)) {
      w.integer(static_cast<int64_t>(n));
    } else {
      w.raw(std::to_string(n));
    }
    return true;
  }
  bool number_float(json::Value::number_float_t d, const std::string&) {
    w.number(d);
    return true;
  }
  bool string(std::string& s) {
    w.string(s);
    return true;
  }
  bool binary(json::Value::binary_t&) {
    w.null();
    return true;
  }
  bool start_object(std::size_t) {
    w.beginObject();
    return true;
  }
  bool key(std::string& k) {
    w.key(k);
    return true;
  }
  bool end_object() {
    w.endObject();
    return true;
  }
  bool start_array(std::size_t) {
    w.beginArray();
    return true;
  }
  bool end_array() {
    w.endArray();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

// ---- shared JSON pieces ---------------------------------------------------------

void write(json::Writer& w, const RawObject& raw) {
  // Empty text is not valid JSON, so it has to be handled before the parser sees it.
  if (raw.text.empty()) {
    w.beginObject();
    w.endObject();
    return;
  }
  Replay replay{w};
  // The text comes from our own encoder; a parse failure would be a
  // programming error, and the handler stops rather than throws.
  json::Value::sax_parse(raw.text, &replay, json::Value::input_format_t::json, false);
}

namespace {

constexpr std::string_view kDomainPrefix = "domain:";
// The length byte: the low seven bits are the length, 0x7F says that four
// bytes of length follow; the high bit marks an entry read with "domain:".
constexpr unsigned char kLongEntry = 0x7F;
constexpr unsigned char kPrefixed = 0x80;

}  // namespace

std::string StringsEntry::str() const {
  std::string s;
  s.reserve(size());
  s.append(prefix).append(body);
  return s;
}

namespace {

// One packed entry: its flags, where its text starts and how long it is.
struct PackedEntry {
  bool prefixed;
  const char* text;
  size_t len;
};

// Decodes the entry that starts at `at`, which must be the start of an entry and never end(). For
// example, a head byte of 0x8B has the high bit set and low bits 0x0B: a prefixed entry of 11
// bytes, such as example.com.
PackedEntry readEntry(const char* at) {
  const auto head = static_cast<unsigned char>(*at);
  PackedEntry e{(head & kPrefixed) != 0, at + 1, static_cast<size_t>(head & kLongEntry)};
  if (e.len == kLongEntry) {
    uint32_t n;
    // The length can lie at any address in the buffer, so it is copied out rather than read
    // through a uint32_t pointer.
    std::memcpy(&n, e.text, sizeof n);
    e.len = n;
    e.text += sizeof n;
  }
  return e;
}

}  // namespace

// The body points into the packed buffer, so an entry must not outlive the last Strings that
// shares it. The prefix points at a constant and stays valid.
StringsEntry Strings::const_iterator::operator*() const {
  const PackedEntry e = readEntry(at_);
  return {e.prefixed ? kDomainPrefix : std::string_view{}, std::string_view(e.text, e.len)};
}

// Entries vary in size, so the next one is found only by decoding the current one. After the last
// entry the position equals end(), which is what stops a loop.
Strings::const_iterator& Strings::const_iterator::operator++() {
  const PackedEntry e = readEntry(at_);
  at_ = e.text + e.len;
  return *this;
}

// Packs in two passes: one to estimate the buffer, one to fill it. As a domain list, "example.com"
// has no colon and becomes 0x8B plus 11 bytes, while "geosite:cn" becomes 0x0A plus its 10 bytes,
// 23 bytes in all. Order and duplicates are kept.
template <class Range>
Strings Strings::pack(const Range& items, bool domainList) {
  Strings out;
  // An empty list keeps a null pointer, so it allocates nothing.
  if (std::empty(items)) return out;
  size_t bytes = 0;
  // One header byte per entry is counted; a long entry needs four more, for which the string
  // grows.
  for (const auto& item : items) bytes += std::string_view(item).size() + 1;
  auto p = std::make_shared<Packed>();
  p->bytes.reserve(bytes);
  for (const auto& item : items) {
    const std::string_view s(item);
    const bool prefixed = domainList && s.find(':') == std::string_view::npos;
    const unsigned char flag = prefixed ? kPrefixed : 0;
    // The comparison is strict because 0x7F is the long-entry marker: 126 bytes is the longest
    // short form, and 127 already takes the long one.
    if (s.size() < kLongEntry) {
      p->bytes.push_back(static_cast<char>(flag | static_cast<unsigned char>(s.size())));
    } else {
      p->bytes.push_back(static_cast<char>(flag | kLongEntry));
      const auto n = static_cast<uint32_t>(s.size());
      // The length is stored in the machine's own byte order, matching the memcpy in readEntry.
      p->bytes.append(reinterpret_cast<const char*>(&n), sizeof n);
    }
    p->bytes.append(s);
    ++p->count;
  }
  out.p_ = std::move(p);
  return out;
}

Strings::Strings(const std::vector<std::string>& items) : Strings(pack(items, false)) {}

Strings::Strings(std::initializer_list<std::string_view> items) : Strings(pack(items, false)) {}

Strings::Strings(const std::vector<std::string_view>& items) : Strings(pack(items, false)) {}

Strings Strings::domains(const std::vector<std::string>& items) { return pack(items, true); }

// The count must be the size() of the list whose packed() gave these bytes: size() reports the
// count, while iteration runs to the end of the bytes.
Strings Strings::fromPacked(std::string bytes, size_t count) {
  Strings out;
  if (count == 0) return out;
  auto p = std::make_shared<Packed>();
  p->bytes = std::move(bytes);
  p->count = count;
  out.p_ = std::move(p);
  return out;
}

std::vector<std::string> Strings::vec() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const StringsEntry e : *this) out.push_back(e.str());
  return out;
}

// Compares the full texts, so an entry whose "domain:" is held as a flag equals one that spells it
// out.
bool operator==(const Strings& a, const Strings& b) {
  return std::ranges::equal(a, b, [](const StringsEntry& x, const StringsEntry& y) { return x == y.str(); });
}

bool operator==(const Strings& a, const std::vector<std::string>& b) {
  return std::ranges::equal(a, b, [](const StringsEntry& x, const std::string& y) { return x == y; });
}

void write(json::Writer& w, const Strings& list) {
  w.beginArray();
  for (const StringsEntry e : list) w.string(e.prefix, e.body);
  w.endArray();
}

// Flattens the parts into a single array in the order they were appended, without removing
// duplicates.
void write(json::Writer& w, const StringsChain& chain) {
  w.beginArray();
  for (const Strings& part : chain.parts()) {
    for (const StringsEntry e : part) w.string(e.prefix, e.body);
  }
  w.endArray();
}

// ---- outbound --------------------------------------------------------------------

Result<Outbound> BuildOutbound(const node::Node& n, const CoreVersion& v) {
  Outbound out;
  out.Tag = "proxy";
  std::string_view p = n.Protocol;
  if (p == "vless") {
    VLESSServer server{n.Address.str(), n.Port, {VLESSUser{n.UUID.str(), n.Flow.str(), "none", 0}}};
    out.Protocol = "vless";
    out.Settings.text = json::Obj().set("vnext", std::vector<VLESSServer>{server}).str();
  } else if (p == "vmess") {
    VMessServer server{n.Address.str(), n.Port, {VMessUser{n.UUID.str(), "auto", 0}}};
    out.Protocol = "vmess";
    out.Settings.text = json::Obj().set("vnext", std::vector<VMessServer>{server}).str();
  } else if (p == "trojan") {
    TrojanServer server{n.Address.str(), n.Port, n.Password.str(), 0};
    out.Protocol = "trojan";
    out.Settings.text = json::Obj().set("servers", std::vector<TrojanServer>{server}).str();
  } else if (p == "shadowsocks") {
    if (!n.Plugin.empty()) return Failf("Xray 不支持 ss 插件: {}（由 sing-box 承载）", n.Plugin.view());
    // No "uot": Xray dropped the key (v26.6.22) and v2ray never had it.
    ShadowsocksServer server{n.Address.str(), n.Port, n.Method.str(), n.Password.str()};
    out.Protocol = "shadowsocks";
    out.Settings.text = json::Obj().set("servers", std::vector<ShadowsocksServer>{server}).str();
  } else {
    return Failf("不支持的协议: {}", p);
  }
  if (auto why = refuses(n, v)) return Fail(Error(std::move(*why)));
  // A plain TCP node without security needs no transport block.
  const std::string_view net = n.Network.view();
  if (n.Security == "tls" || n.Security == "reality" || !(net.empty() || net == "tcp")) {
    out.StreamSettings = BuildStreamSettings(n, v);
  }
  return out;
}

namespace {

bool isHex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':'; });
}

// The pin in the form of the release: hex (colons allowed) from 26.1.13,
// else the base64 list of the chain hash. For a one-certificate chain both
// are the SHA-256 of that certificate; a pin typed in the other encoding is
// converted.
void setPin(TLSSettings& tls, std::string_view pin, const CoreVersion& v) {
  const std::string trimmed(strings::trimASCIISpace(pin));
  if (atLeast(v, release::kPinHex)) {
    if (isHex(trimmed)) {
      tls.PinnedPeerCertSha256 = trimmed;
    } else if (auto raw = ids::unbase64(trimmed)) {
      tls.PinnedPeerCertSha256 = ids::hex(*raw);
    } else {
      tls.PinnedPeerCertSha256 = trimmed;
    }
    return;
  }
  std::string digits;
  for (char c : trimmed) {
    if (c != ':') digits += c;
  }
  if (isHex(digits) && digits.size() % 2 == 0) {
    std::string raw;
    for (size_t i = 0; i < digits.size(); i += 2) raw += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    tls.PinnedPeerCertificateChainSha256 = {ids::base64(raw)};
  } else {
    tls.PinnedPeerCertificateChainSha256 = {trimmed};
  }
}

std::vector<std::string> splitALPN(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = strings::trimASCIISpace(text.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

StreamSettings BuildStreamSettings(const node::Node& n, const CoreVersion& v) {
  StreamSettings ss;
  ss.Network = n.Network.empty() ? "tcp" : n.Network;
  ss.Security = n.Security.empty() ? "none" : n.Security;
  if (ss.Security == "tls") {
    TLSSettings tls;
    tls.ServerName = n.SNI;
    if (!n.PinnedCertSHA256.empty()) {
      setPin(tls, n.PinnedCertSHA256.view(), v);
    } else if (n.Insecure) {
      // Refused from 26.6.1 (refuses() stops the build before this).
      tls.AllowInsecure = true;
    }
    // Releases without the key refuse a fingerprinted node (refuses()).
    if (atLeast(v, release::kFingerprint)) tls.Fingerprint = n.Fingerprint;
    tls.ALPN = splitALPN(n.ALPN.view());
    ss.TLSSettings = std::move(tls);
  } else if (ss.Security == "reality") {
    ss.RealitySettings = RealitySettings{n.SNI.str(), n.Fingerprint.str(), n.PublicKey.str(), n.ShortID.str()};
  }
  const std::string_view net = ss.Network;
  if (net == "ws" || net == "websocket") {
    WSSettings ws;
    ws.Path = n.WSPath;
    if (!n.WSHost.empty()) {
      if (v.v2ray) {
        ws.Headers["Host"] = n.WSHost;
      } else {
        ws.Host = n.WSHost;
      }
    }
    ss.WSSettings = std::move(ws);
  } else if (net == "grpc") {
    ss.GRPCSettings = GRPCSettings{n.GRPCService.str()};
  } else if (net == "httpupgrade") {
    ss.HTTPUpgradeSettings = HostPathSettings{n.WSHost.str(), n.WSPath.str(), {}};
  } else if (net == "xhttp" || net == "splithttp") {
    HostPathSettings h{n.WSHost.str(), n.WSPath.str(), {}};
    // Releases before the xhttp name know the same transport as splithttp.
    if (atLeast(v, release::kXHTTP)) {
      ss.Network = "xhttp";
      ss.XHTTPSettings = std::move(h);
    } else {
      ss.Network = "splithttp";
      ss.SplitHTTPSettings = std::move(h);
    }
  } else if (net == "h2" || net == "http") {
    xray::HTTPSettings h;
    if (!n.WSHost.empty()) h.Host = {n.WSHost.str()};
    h.Path = n.WSPath;
    ss.HTTPSettings = std::move(h);
  }
  return ss;
}

// ---- transport extras ------------------------------------------------------------

std::string firstRange(std::string_view text) {
  auto comma = text.find(',');
  if (comma != std::string_view::npos) text = text.substr(0, comma);
  return std::string(strings::trimASCIISpace(text));
}

RawObject buildNoiseSettings(const std::vector<config::NoiseItem>& items) {
  std::vector<json::Obj> entries;
  entries.reserve(items.size());
  for (const auto& item : items) {
    json::Obj entry;
    // An empty delay is no range: left out.
    const std::string delay = firstRange(item.Delay);
    if (!delay.empty()) entry.set("delay", delay);
    if (item.Type == "rand") {
      if (!item.Packet.empty()) {
        entry.set("rand", firstRange(item.Packet));
      } else if (delay.empty()) {
        continue;
      }
    } else if (item.Type == "array") {
      // A byte list: as a JSON string Xray would read it as base64.
      auto bytes = config::NoiseArrayBytes(item.Packet);
      if (!bytes) continue;
      entry.set("type", item.Type).set("packet", *bytes);
    } else {
      if (item.Type.empty() || item.Packet.empty()) continue;
      entry.set("type", item.Type).set("packet", item.Packet);
    }
    entries.push_back(std::move(entry));
  }
  return RawObject{json::Obj().set("noise", entries).set("reset", 0).str()};
}

// The packets setting is written as given, while a length, delay or split limit whose first range
// is blank is left out.
MaskItem fragmentMaskItem(const config::FragmentSettings& f) {
  json::Obj settings;
  settings.set("packets", f.Packets);
  // Only the first range of each setting is used: "3-5,6-8,10-20" → "3-5".
  if (auto v = firstRange(f.Length); !v.empty()) settings.set("length", v);
  if (auto v = firstRange(f.Delay); !v.empty()) settings.set("delay", v);
  if (auto v = firstRange(f.MaxSplit); !v.empty()) settings.set("maxSplit", v);
  return MaskItem{"fragment", RawObject{settings.str()}};
}

RawObject legacyFragmentSettings(const config::FragmentSettings& f, const CoreVersion& v) {
  json::Obj frag;
  frag.set("packets", f.Packets);
  if (auto x = firstRange(f.Length); !x.empty()) frag.set("length", x);
  if (auto x = firstRange(f.Delay); !x.empty()) frag.set("interval", x);
  if (auto x = firstRange(f.MaxSplit); !x.empty() && v.atLeast(25, 12, 8)) frag.set("maxSplit", x);
  return RawObject{json::Obj().setRaw("fragment", frag.str()).str()};
}

// An empty list still yields an item, so whether noise is wanted is for the caller to decide.
MaskItem noiseMaskItem(const std::vector<config::NoiseItem>& items) {
  return MaskItem{"noise", buildNoiseSettings(items)};
}

}  // namespace vostrel::xray
