#include "node/node.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "base/files.h"

namespace vostrel::node {

const ErrorKind kNotFound{"节点不存在", Fault::kNotFound};
const ErrorKind kIncomplete{"节点参数不完整", Fault::kInvalid};
const ErrorKind kNoAddress{"缺少地址或端口", Fault::kInvalid};

namespace {

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Takes pointers because an initializer list cannot hold references; the fields are tested in
// place, not copied.
bool allSet(std::initializer_list<const CompactString*> fields) {
  return std::all_of(fields.begin(), fields.end(), [](const CompactString* f) { return !f->empty(); });
}

// Whether the protocol-specific required fields are present; unknown
// protocols never are.
bool hasRequired(const Node& n) {
  std::string_view p = n.Protocol;
  if (oneOf(p, {"vless", "vmess"})) return allSet({&n.UUID});
  if (oneOf(p, {"trojan", "anytls", "ss-rust", "hysteria", "hysteria2", "ssh"})) return allSet({&n.Password});
  if (p == "shadowsocks") return allSet({&n.Password, &n.Method});
  if (p == "ssr") return allSet({&n.Password, &n.SSRProtocol, &n.SSRObfs});
  if (p == "tuic") return allSet({&n.UUID, &n.Password});
  if (p == "naive") return allSet({&n.Password, &n.Username});
  if (p == "wireguard") return allSet({&n.Password, &n.PublicKey, &n.WGAddress});
  return false;
}

std::unexpected<Error> refusedField(std::string_view what, std::string_view field, std::string_view value) {
  return Fail(Error::WrapKind(kIncomplete, fmt::format("{}({}): {}", what, field, value)));
}

// A port or a range "a-b" (also written "a:b") within 1..65535, a <= b.
bool validPortRange(std::string_view piece) {
  auto number = [](std::string_view s, int& out) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    out = 0;
    for (char c : s) out = out * 10 + (c - '0');
    return true;
  };
  size_t sep = piece.find_first_of("-:");
  int lo = 0;
  int hi = 0;
  if (sep == std::string_view::npos) {
    if (!number(piece, lo)) return false;
    hi = lo;
  } else if (!number(piece.substr(0, sep), lo) || !number(piece.substr(sep + 1), hi)) {
    return false;
  }
  return lo >= 1 && hi <= 65535 && lo <= hi;
}

// What the cores that carry the protocols Xray lacks (sing-box, Hysteria)
// refuse in every release, so that no such node is stored.
Status validateSingboxFields(const Node& n) {
  const std::string_view p = n.Protocol;
  if (oneOf(p, {"hysteria", "hysteria2"})) {
    std::string_view hop = n.Hop;
    while (!hop.empty()) {
      size_t comma = hop.find(',');
      std::string_view piece = hop.substr(0, comma);
      if (piece.find_first_not_of(" \t") != std::string_view::npos && !validPortRange(piece)) {
        return refusedField("端口跳跃范围无效", "hop", piece);
      }
      hop = comma == std::string_view::npos ? std::string_view() : hop.substr(comma + 1);
    }
  }
  if (p == "hysteria2" && !n.Obfs.empty() && !oneOf(n.ObfsType, {"", "salamander"})) {
    return refusedField("混淆类型只支持 salamander", "obfs_type", n.ObfsType);
  }
  if (n.Mux && !oneOf(n.MuxType, {"", "h2mux", "smux", "yamux"})) {
    return refusedField("多路复用协议无效", "mux_type", n.MuxType);
  }
  if (p == "tuic") {
    if (!oneOf(n.CongestionControl, {"", "cubic", "new_reno", "bbr"})) {
      return refusedField("拥塞控制无效", "congestion_control", n.CongestionControl);
    }
    if (!oneOf(n.UDPRelayMode, {"", "native", "quic"})) {
      return refusedField("UDP 中继模式无效", "udp_relay_mode", n.UDPRelayMode);
    }
  }
  if (p == "naive" && !oneOf(n.Network, {"", "https", "quic"})) {
    return refusedField("naive 传输无效", "network", n.Network);
  }
  if (!n.Plugin.empty() || !n.PluginOpts.empty()) {
    if (!oneOf(p, {"shadowsocks", "ss-rust"})) return refusedField("插件只用于 shadowsocks 节点", "plugin", n.Plugin);
    if (n.Plugin == "obfs-local") {
      auto obfs = pluginOption(n.PluginOpts, "obfs");
      if (!obfs || !oneOf(*obfs, {"http", "tls"})) {
        return refusedField("obfs-local 的 obfs 须为 http 或 tls", "plugin_opts", n.PluginOpts);
      }
    } else if (n.Plugin == "v2ray-plugin") {
      // sing-box carries the websocket mode only.
      if (auto mode = pluginOption(n.PluginOpts, "mode"); mode && *mode != "websocket") {
        return refusedField("v2ray-plugin 只支持 websocket 模式", "plugin_opts", n.PluginOpts);
      }
    } else {
      return refusedField("ss 插件只支持 obfs-local 与 v2ray-plugin", "plugin", n.Plugin);
    }
  }
  return {};
}

}  // namespace

Status validate(const Node& n) {
  if (n.Name.empty()) return Fail(kNoAddress);
  if (n.IsBalancing()) {
    // Members are checked when the proxy starts; the strategy is the core's
    // word, and an unknown one fails its load.
    if (!oneOf(n.BalancingStrategy, {"", "random", "leastPing", "roundRobin", "leastLoad"})) {
      return Fail(Error::WrapKind(
          kIncomplete, fmt::format("负载均衡策略（balancing_strategy）无效: {}（可选 random、leastPing、roundRobin、leastLoad）",
                                   n.BalancingStrategy.view())));
    }
    return {};
  }
  if (n.IsUrltest()) {
    if (n.UrltestNodes.empty()) return Fail(kIncomplete);
    return {};
  }
  if (n.Address.empty() || n.Port < 1 || n.Port > 65535) return Fail(kNoAddress);
  if (!hasRequired(n)) return Fail(kIncomplete);
  if (oneOf(n.Protocol, {"vless", "vmess", "trojan", "shadowsocks", "ss-rust", "ssr"})) {
    if (!oneOf(n.Security, {"", "none", "tls", "reality"})) return Fail(kIncomplete);
    if (n.Security == "reality" && (n.PublicKey.empty() || n.SNI.empty())) return Fail(kIncomplete);
  }
  if (!oneOf(n.Core, {"", "xray", "singbox"})) return Fail(kIncomplete);
  if (n.Core == "xray" && !oneOf(n.Protocol, {"vless", "vmess", "trojan", "shadowsocks"})) {
    return Fail(Error::WrapKind(kIncomplete, fmt::format("xray 引擎不支持 {}（可选 singbox）", n.Protocol)));
  }
  if (n.Core == "xray" && !n.Plugin.empty()) {
    return Fail(Error::WrapKind(kIncomplete, fmt::format("xray 引擎不支持 ss 插件 {}（可选 singbox）", n.Plugin.view())));
  }
  if (auto st = validateSingboxFields(n); !st) return st;
  return {};
}

Status Node::Validate() const { return validate(*this); }

std::optional<std::string> pluginOption(std::string_view opts, std::string_view key) {
  // One pass: the current piece's key and value, unescaped as they are read.
  std::string k, v;
  bool inValue = false;
  bool hasValue = false;
  for (size_t i = 0; i <= opts.size(); ++i) {
    if (i == opts.size() || opts[i] == ';') {
      if (k == key) return hasValue ? v : std::string();
      k.clear();
      v.clear();
      inValue = hasValue = false;
      continue;
    }
    char c = opts[i];
    if (c == '\\' && i + 1 < opts.size()) {
      c = opts[++i];
    } else if (c == '=' && !inValue) {
      inValue = hasValue = true;
      continue;
    }
    (inValue ? v : k).push_back(c);
  }
  return std::nullopt;
}

Store::Store(std::string path) : records_(std::move(path), kNotFound) {}

Status Store::Load() { return records_.load(); }

std::vector<Store::Ptr> Store::List() const { return records_.list(); }

size_t Store::Size() const { return records_.size(); }

Result<Node> Store::Get(std::string_view id) const { return records_.get(id); }

Result<Node> Store::Add(Node n) {
  if (auto st = validate(n); !st) return std::unexpected(st.error());
  return records_.add(std::move(n));
}

Result<std::vector<Result<Node>>> Store::AddMany(std::vector<Node> nodes) {
  std::vector<Result<Node>> results;
  results.reserve(nodes.size());
  std::vector<Node> valid;
  valid.reserve(nodes.size());
  // Each input gets one slot in results, and accepted nodes move to valid in the same relative
  // order; the merge below depends on that.
  for (auto& n : nodes) {
    if (auto st = validate(n); !st) {
      results.emplace_back(std::unexpected(st.error()));
    } else {
      results.emplace_back(Node{});  // filled with the stored copy below
      valid.push_back(std::move(n));
    }
  }
  if (valid.empty()) return results;
  auto stored = records_.addMany(std::move(valid));
  if (!stored) return std::unexpected(stored.error());
  size_t next = 0;
  // next advances only on accepted slots. For the input A, bad, B the stored list is A, B: slot 0
  // takes stored 0, slot 1 keeps its error and slot 2 takes stored 1.
  for (auto& r : results) {
    if (r) *r = std::move((*stored)[next++]);
  }
  return results;
}

Result<Node> Store::Update(std::string_view id, Node n) {
  if (auto st = validate(n); !st) return std::unexpected(st.error());
  return records_.update(id, std::move(n));
}

Result<Store::Ptr> Store::Delete(std::string_view id) { return records_.remove(id); }

Result<std::vector<Store::Ptr>> Store::DeleteIf(const std::function<bool(const Node&)>& drop) {
  bool any = false;
  for (const auto& n : records_.list()) {
    if (drop(*n)) {
      any = true;
      break;
    }
  }
  if (!any) return std::vector<Ptr>{};
  return records_.removeIf(drop);
}

Store::Snapshot Store::Snap() const { return records_.snapshot(); }

uint64_t Store::Version() const { return records_.version(); }

std::shared_ptr<const std::string> Store::CompactJSON() const { return records_.compactJSON(); }

Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir) {
  auto s = std::make_unique<Store>(files::join(dataDir, "nodes.json"));
  if (auto st = s->Load(); !st) return std::unexpected(st.error());
  return s;
}

}  // namespace vostrel::node
