#include "core/xray/outbound.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace vostrel::xray {

namespace {

// Replays an encoded object through a Writer, member order unchanged, so that
// an embedded object takes the indentation of the text around it.
struct Replay {
  json::Writer& w;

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

template <class Range>
void Strings::pack(const Range& items) {
  if (std::empty(items)) return;
  size_t bytes = 0;
  for (const auto& s : items) bytes += std::string_view(s).size();
  auto p = std::make_shared<Packed>();
  p->text.reserve(bytes);
  p->ends.reserve(std::size(items));
  for (const auto& s : items) {
    p->text += std::string_view(s);
    p->ends.push_back(static_cast<uint32_t>(p->text.size()));
  }
  p_ = std::move(p);
}

Strings::Strings(const std::vector<std::string>& items) { pack(items); }

Strings::Strings(std::initializer_list<std::string_view> items) { pack(items); }

Strings::Strings(const std::vector<std::string_view>& items) { pack(items); }

void write(json::Writer& w, const Strings& list) {
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

void write(json::Writer& w, const StringsChain& chain) {
  w.beginArray();
  for (const Strings& part : chain.parts()) {
    for (const auto& s : part) w.string(s);
  }
  w.endArray();
}

// ---- outbound --------------------------------------------------------------------

Result<Outbound> BuildOutbound(const node::Node& n) {
  Outbound out;
  out.Tag = "proxy";
  std::string_view p = n.Protocol;
  if (p == "vless") {
    VLESSServer server{n.Address.str(), n.Port, {VLESSUser{n.UUID.str(), n.Flow.str(), "none", 0}}};
    out.Protocol = "vless";
    out.Settings.text = json::Obj().set("vnext", std::vector<VLESSServer>{server}).str();
  } else if (p == "vmess") {
    VMessServer server{n.Address.str(), n.Port, {VMessUser{n.UUID.str(), "auto", 0, 0}}};
    out.Protocol = "vmess";
    out.Settings.text = json::Obj().set("vnext", std::vector<VMessServer>{server}).str();
  } else if (p == "trojan") {
    TrojanServer server{n.Address.str(), n.Port, n.Password.str(), 0};
    out.Protocol = "trojan";
    out.Settings.text = json::Obj().set("servers", std::vector<TrojanServer>{server}).str();
  } else if (p == "shadowsocks") {
    ShadowsocksServer server{n.Address.str(), n.Port, n.Method.str(), n.Password.str(), true};
    out.Protocol = "shadowsocks";
    out.Settings.text = json::Obj().set("servers", std::vector<ShadowsocksServer>{server}).str();
  } else {
    return Failf("不支持的协议: {}", p);
  }
  // A plain TCP node without security needs no transport block.
  if (n.Security == "tls" || n.Security == "reality" || n.Network == "ws" || n.Network == "grpc") {
    out.StreamSettings = BuildStreamSettings(n);
  }
  return out;
}

StreamSettings BuildStreamSettings(const node::Node& n) {
  StreamSettings ss;
  ss.Network = n.Network.empty() ? "tcp" : n.Network;
  ss.Security = n.Security.empty() ? "none" : n.Security;
  if (ss.Security == "tls") {
    TLSSettings tls;
    tls.ServerName = n.SNI;
    if (!n.PinnedCertSHA256.empty()) tls.PinnedPeerCertificateChainSha256 = {n.PinnedCertSHA256.str()};
    ss.TLSSettings = std::move(tls);
  } else if (ss.Security == "reality") {
    ss.RealitySettings = RealitySettings{n.SNI.str(), n.Fingerprint.str(), n.PublicKey.str(), n.ShortID.str()};
  }
  if (ss.Network == "ws") {
    WSSettings ws;
    ws.Path = n.WSPath;
    if (!n.WSHost.empty()) ws.Headers["Host"] = n.WSHost;
    ss.WSSettings = std::move(ws);
  } else if (ss.Network == "grpc") {
    ss.GRPCSettings = GRPCSettings{n.GRPCService.str()};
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
    entry.set("delay", item.Delay);
    if (item.Type == "rand") {
      if (!item.Packet.empty()) entry.set("rand", firstRange(item.Packet));
    } else {
      if (item.Type.empty() || item.Packet.empty()) continue;
      entry.set("type", item.Type).set("packet", item.Packet);
    }
    entries.push_back(std::move(entry));
  }
  return RawObject{json::Obj().set("noise", entries).set("reset", 0).str()};
}

MaskItem fragmentMaskItem(const config::FragmentSettings& f) {
  json::Obj settings;
  settings.set("packets", f.Packets);
  // Only the first range of each setting is used: "3-5,6-8,10-20" → "3-5".
  if (auto v = firstRange(f.Length); !v.empty()) settings.set("length", v);
  if (auto v = firstRange(f.Delay); !v.empty()) settings.set("delay", v);
  if (auto v = firstRange(f.MaxSplit); !v.empty()) settings.set("maxSplit", v);
  return MaskItem{"fragment", RawObject{settings.str()}};
}

MaskItem noiseMaskItem(const std::vector<config::NoiseItem>& items) {
  return MaskItem{"noise", buildNoiseSettings(items)};
}

}  // namespace vostrel::xray
