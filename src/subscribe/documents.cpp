#include "subscribe/documents.h"

#include <yaml.h>

#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "subscribe/links.h"

namespace vostrel::subscribe {

namespace {

std::optional<int32_t> portNumber(std::string_view s) {
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 65535) return std::nullopt;
  return v;
}

// "第 3 项（name）" — which entry a reason is about, by position and name.
std::string entryLabel(int index, std::string_view name) {
  std::string n(name.substr(0, 64));
  strings::sanitizeUTF8(n);
  return n.empty() ? fmt::format("第 {} 项", index) : fmt::format("第 {} 项（{}）", index, n);
}

// ---- SIP008 ----------------------------------------------------------------------------

std::string textMember(const json::Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// server_port is a number; a decimal string is taken too.
std::optional<int32_t> portMember(const json::Value& o) {
  auto it = o.find("server_port");
  if (it == o.end()) return std::nullopt;
  if (it->is_number_integer()) {
    auto v = it->get<int64_t>();
    if (v < 1 || v > 65535) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  if (it->is_string()) return portNumber(it->get_ref<const std::string&>());
  return std::nullopt;
}

// ---- a YAML entry ------------------------------------------------------------------------

// One entry of the proxies list, as a small tree: scalars, mappings in their
// order, sequences.
struct YNode {
  enum Kind { kScalar, kMap, kSeq } kind = kScalar;
  std::string text;
  // A mapping's keys and values side by side (a pair holding the node's own
  // type would need the type complete where it is declared).
  std::vector<std::string> keys;
  std::vector<YNode> values;
  std::vector<YNode> seq;

  const YNode* get(std::string_view key) const {
    if (kind != kMap) return nullptr;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &values[i];
    }
    return nullptr;
  }
  std::string str(std::string_view key) const {
    const YNode* n = get(key);
    return n != nullptr && n->kind == kScalar ? n->text : std::string();
  }
  bool flag(std::string_view key) const {
    std::string v = strings::lowerASCII(str(key));
    return v == "true" || v == "yes" || v == "on" || v == "1";
  }
  // A scalar list joined by ",", or a scalar as it stands.
  std::string list(std::string_view key) const {
    const YNode* n = get(key);
    if (n == nullptr) return {};
    if (n->kind == kScalar) return n->text;
    std::string out;
    for (const YNode& item : n->seq) {
      if (item.kind != kScalar) continue;
      if (!out.empty()) out.push_back(',');
      out += item.text;
    }
    return out;
  }
};

// Bounds on one entry, so that a hostile document cannot make one entry (or
// an alias expanded again and again) take unbounded memory or stack.
constexpr int kMaxDepth = 16;
constexpr size_t kMaxEntryNodes = 4096;
constexpr size_t kMaxAnchoredNodes = 16384;  // over all anchors kept

class Events {
 public:
  explicit Events(std::string_view body) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  }
  ~Events() {
    if (has_) yaml_event_delete(&ev_);
    yaml_parser_delete(&parser_);
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Moves to the next event; false on a syntax error (see error()).
  bool next() {
    if (has_) yaml_event_delete(&ev_);
    has_ = yaml_parser_parse(&parser_, &ev_) != 0;
    return has_;
  }
  yaml_event_type_t type() const { return ev_.type; }
  const yaml_event_t& event() const { return ev_; }
  std::string scalar() const {
    return std::string(reinterpret_cast<const char*>(ev_.data.scalar.value), ev_.data.scalar.length);
  }
  std::string error() const {
    return fmt::format("第 {} 行: {}", parser_.problem_mark.line + 1,
                       parser_.problem != nullptr ? parser_.problem : "syntax error");
  }

 private:
  yaml_parser_t parser_{};
  yaml_event_t ev_{};
  bool has_ = false;
};

// Reads entries from the events; anchors defined earlier in the document can
// be used by later entries (the usual "<<: *common" of hand-written files).
class EntryReader {
 public:
  explicit EntryReader(Events& ev) : ev_(ev) {}

  // Reads the node whose first event is current. false on a syntax error;
  // `over` is set when the entry exceeded its bounds (it is still consumed).
  bool read(YNode& out, bool& over) {
    nodes_ = 0;
    over = false;
    return readNode(out, 0, over);
  }

  // Skips the node whose first event is current.
  bool skip() {
    int depth = 0;
    do {
      switch (ev_.type()) {
        case YAML_MAPPING_START_EVENT:
        case YAML_SEQUENCE_START_EVENT:
          ++depth;
          break;
        case YAML_MAPPING_END_EVENT:
        case YAML_SEQUENCE_END_EVENT:
          --depth;
          break;
        default:
          break;
      }
      if (depth == 0) return true;
    } while (ev_.next());
    return false;
  }

 private:
  bool readNode(YNode& out, int depth, bool& over) {
    const yaml_event_t& e = ev_.event();
    std::string anchor;
    auto anchorOf = [](const yaml_char_t* a) { return a != nullptr ? std::string(reinterpret_cast<const char*>(a)) : std::string(); };
    if (depth > kMaxDepth) {
      over = true;
      return skip();
    }
    if (++nodes_ > kMaxEntryNodes) over = true;
    switch (e.type) {
      case YAML_SCALAR_EVENT:
        anchor = anchorOf(e.data.scalar.anchor);
        out.kind = YNode::kScalar;
        if (!over) out.text = ev_.scalar();
        break;
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(anchorOf(e.data.alias.anchor));
        if (it != anchors_.end()) {
          nodes_ += it->second.second;
          if (nodes_ > kMaxEntryNodes) over = true;
          if (!over) out = it->second.first;
        }
        return true;
      }
      case YAML_MAPPING_START_EVENT: {
        anchor = anchorOf(e.data.mapping_start.anchor);
        out.kind = YNode::kMap;
        size_t before = nodes_;
        while (true) {
          if (!ev_.next()) return false;
          if (ev_.type() == YAML_MAPPING_END_EVENT) break;
          YNode key;
          if (!readNode(key, depth + 1, over)) return false;
          if (!ev_.next()) return false;
          YNode value;
          if (!readNode(value, depth + 1, over)) return false;
          if (over) continue;
          if (key.kind == YNode::kScalar && key.text == "<<") {
            merge(out, value);
          } else if (key.kind == YNode::kScalar) {
            // A later key wins, as with the readers of these files.
            bool replaced = false;
            for (size_t i = 0; i < out.keys.size() && !replaced; ++i) {
              if (out.keys[i] == key.text) {
                out.values[i] = std::move(value);
                replaced = true;
              }
            }
            if (!replaced) {
              out.keys.push_back(std::move(key.text));
              out.values.push_back(std::move(value));
            }
          }
        }
        remember(anchor, out, nodes_ - before + 1, over);
        return true;
      }
      case YAML_SEQUENCE_START_EVENT: {
        anchor = anchorOf(e.data.sequence_start.anchor);
        out.kind = YNode::kSeq;
        size_t before = nodes_;
        while (true) {
          if (!ev_.next()) return false;
          if (ev_.type() == YAML_SEQUENCE_END_EVENT) break;
          YNode item;
          if (!readNode(item, depth + 1, over)) return false;
          if (!over) out.seq.push_back(std::move(item));
        }
        remember(anchor, out, nodes_ - before + 1, over);
        return true;
      }
      default:
        return true;
    }
    remember(anchor, out, 1, over);
    return true;
  }

  // "<<": the members of a mapping (or of each mapping in a list) that the
  // entry does not set itself.
  static void merge(YNode& into, const YNode& from) {
    if (from.kind == YNode::kSeq) {
      for (const YNode& m : from.seq) merge(into, m);
      return;
    }
    if (from.kind != YNode::kMap) return;
    for (size_t i = 0; i < from.keys.size(); ++i) {
      if (into.get(from.keys[i]) != nullptr) continue;
      into.keys.push_back(from.keys[i]);
      into.values.push_back(from.values[i]);
    }
  }

  void remember(const std::string& anchor, const YNode& n, size_t size, bool over) {
    if (anchor.empty() || over || anchored_ + size > kMaxAnchoredNodes) return;
    anchored_ += size;  // a redefined anchor still counts: the bound holds either way
    anchors_[anchor] = {n, size};
  }

  Events& ev_;
  size_t nodes_ = 0;
  size_t anchored_ = 0;
  std::map<std::string, std::pair<YNode, size_t>> anchors_;
};

// The transport and TLS members shared by vmess, vless and trojan entries.
// Returns a reason when the transport is one the node record cannot hold.
std::optional<std::string> readTransport(const YNode& p, node::Node& n, bool tlsByDefault) {
  std::string network = p.str("network");
  if (network.empty()) network = "tcp";
  if (network == "ws") {
    if (const YNode* ws = p.get("ws-opts")) {
      n.WSPath = ws->str("path");
      if (const YNode* h = ws->get("headers")) n.WSHost = h->str("Host");
    }
  } else if (network == "grpc") {
    if (const YNode* g = p.get("grpc-opts")) n.GRPCService = g->str("grpc-service-name");
  } else if (network != "tcp") {
    return fmt::format("不支持的传输方式 {}", network);
  }
  n.Network = network;
  n.Fingerprint = p.str("client-fingerprint");
  n.Insecure = p.flag("skip-cert-verify");
  std::string sni = p.str("servername");
  if (sni.empty()) sni = p.str("sni");
  n.SNI = sni;
  const YNode* reality = p.get("reality-opts");
  if (reality != nullptr && !reality->str("public-key").empty()) {
    n.Security = "reality";
    n.PublicKey = reality->str("public-key");
    n.ShortID = reality->str("short-id");
  } else if (tlsByDefault || p.flag("tls")) {
    n.Security = "tls";
  } else {
    n.Security = "none";
  }
  return std::nullopt;
}

// The SIP003 option string of an entry's "plugin-opts" mapping: for obfs
// its mode and host, for v2ray-plugin mode, tls, host, path and mux.
std::string pluginOptsOf(std::string_view plugin, const YNode* o) {
  if (o == nullptr || o->kind != YNode::kMap) return {};
  std::string out;
  auto add = [&](std::string_view key, std::string_view value, bool bare = false) {
    if (value.empty() && !bare) return;
    if (!out.empty()) out.push_back(';');
    out += key;
    if (bare) return;
    out.push_back('=');
    // ";", "=" and "\\" are escaped in option values.
    for (char c : value) {
      if (c == ';' || c == '=' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  };
  if (plugin == "obfs" || plugin == "obfs-local" || plugin == "simple-obfs") {
    add("obfs", o->str("mode"));
    add("obfs-host", o->str("host"));
  } else {
    add("mode", o->str("mode"));
    if (o->flag("tls")) add("tls", "", true);
    add("host", o->str("host"));
    add("path", o->str("path"));
    if (o->get("mux") != nullptr) add("mux", o->flag("mux") ? "1" : "0");
  }
  return out;
}

// One entry into `n`; a reason when it cannot be one.
std::optional<std::string> readEntry(const YNode& p, node::Node& n) {
  if (p.kind != YNode::kMap) return "不是映射";
  const std::string type = p.str("type");
  n.Name = p.str("name");
  n.Address = p.str("server");
  auto port = portNumber(p.str("port"));
  if (n.Address.empty() || !port) return "缺少 server 或有效的 port";
  n.Port = *port;
  if (type == "ss") {
    n.Protocol = "shadowsocks";
    n.Method = p.str("cipher");
    n.Password = p.str("password");
    n.Network = "tcp";
    n.Security = "none";
    if (std::string plugin = p.str("plugin"); !plugin.empty()) {
      if (auto st = setPlugin(plugin, pluginOptsOf(plugin, p.get("plugin-opts")), n); !st) return st.error().message();
    }
  } else if (type == "ssr") {
    n.Protocol = "ssr";
    n.Method = p.str("cipher");
    n.Password = p.str("password");
    n.SSRProtocol = p.str("protocol");
    n.SSRProtoParam = p.str("protocol-param");
    n.SSRObfs = p.str("obfs");
    n.SSRObfsParam = p.str("obfs-param");
  } else if (type == "vmess" || type == "vless") {
    if (type == "vmess") {
      if (auto aid = portNumber(p.str("alterId")); aid && *aid > 0) {
        return fmt::format("vmess 节点 alterId={} 不再受支持（服务端需改用 aid=0）", *aid);
      }
    } else {
      n.Flow = p.str("flow");
    }
    n.Protocol = type;
    n.UUID = p.str("uuid");
    if (auto why = readTransport(p, n, false)) return why;
    if (n.Security == "tls" && n.SNI.empty()) n.SNI = type == "vmess" ? n.WSHost : n.Address;
  } else if (type == "trojan") {
    n.Protocol = "trojan";
    n.Password = p.str("password");
    if (auto why = readTransport(p, n, true)) return why;
    if (n.Security == "tls" && n.SNI.empty()) n.SNI = n.Address;
  } else if (type == "hysteria2") {
    n.Protocol = "hysteria2";
    n.Password = p.str("password");
    if (n.Password.empty()) n.Password = p.str("auth");
    n.SNI = p.str("sni");
    n.Insecure = p.flag("skip-cert-verify");
    if (std::string obfsPassword = p.str("obfs-password"); !obfsPassword.empty()) {
      n.Obfs = obfsPassword;
      if (std::string kind = p.str("obfs"); kind != "salamander") n.ObfsType = kind;
    }
    n.UpMBPS = parseMbps(p.str("up"));
    n.DownMBPS = parseMbps(p.str("down"));
  } else if (type == "tuic") {
    n.Protocol = "tuic";
    n.UUID = p.str("uuid");
    n.Password = p.str("password");
    n.CongestionControl = p.str("congestion-controller");
    n.UDPRelayMode = p.str("udp-relay-mode");
    n.ALPN = p.list("alpn");
    n.SNI = p.str("sni");
    n.Insecure = p.flag("skip-cert-verify");
    n.ZeroRTT = p.flag("reduce-rtt");
    // Given in milliseconds; the record keeps whole seconds.
    if (auto ms = portNumber(p.str("heartbeat-interval")); ms && *ms >= 1000) n.Heartbeat = *ms / 1000;
  } else {
    return type.empty() ? std::string("缺少 type") : fmt::format("不支持的类型 {}", type);
  }
  return std::nullopt;
}

}  // namespace

bool parseSIP008(std::string_view body, Parsed& out) {
  body = strings::trimUnicodeSpace(body);
  if (!body.starts_with('{')) return false;
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return false;
  auto servers = doc->find("servers");
  if (servers == doc->end() || !servers->is_array()) return false;
  out.nodes.reserve(out.nodes.size() + servers->size());
  int index = 0;
  for (const json::Value& s : *servers) {
    ++index;
    if (!s.is_object()) {
      out.fail(fmt::format("{}: 不是对象", entryLabel(index, "")));
      continue;
    }
    std::string name = textMember(s, "remarks");
    node::Node n;
    if (auto st = setPlugin(textMember(s, "plugin"), textMember(s, "plugin_opts"), n); !st) {
      out.fail(fmt::format("{}: {}", entryLabel(index, name), st.error().message()));
      continue;
    }
    n.Address = textMember(s, "server");
    n.Method = textMember(s, "method");
    n.Password = textMember(s, "password");
    auto port = portMember(s);
    if (n.Address.empty() || n.Method.empty() || n.Password.empty() || !port) {
      out.fail(fmt::format("{}: ss 节点缺少必要字段", entryLabel(index, name)));
      continue;
    }
    n.Name = std::move(name);
    n.Protocol = "shadowsocks";
    n.Port = *port;
    n.Network = "tcp";
    n.Security = "none";
    sanitize(n);
    out.add(std::move(n));
  }
  return true;
}

bool looksLikeProxiesYAML(std::string_view body) {
  return body.starts_with("proxies:") || body.find("\nproxies:") != std::string_view::npos;
}

Status parseProxiesYAML(std::string_view body, Parsed& out) {
  Events ev(body);
  EntryReader reader(ev);
  const size_t nodesBefore = out.nodes.size();
  const int failedBefore = out.failed;
  auto syntaxError = [&]() -> Status {
    if (out.nodes.size() == nodesBefore && out.failed == failedBefore) {
      return Failf("订阅 YAML 解析失败: {}", ev.error());
    }
    out.fail(fmt::format("YAML 解析失败: {}", ev.error()));
    return {};
  };
  // Up to the root mapping of the first document.
  do {
    if (!ev.next()) return syntaxError();
    if (ev.type() == YAML_STREAM_END_EVENT || ev.type() == YAML_DOCUMENT_END_EVENT) return {};
  } while (ev.type() != YAML_MAPPING_START_EVENT && ev.type() != YAML_SEQUENCE_START_EVENT &&
           ev.type() != YAML_SCALAR_EVENT);
  if (ev.type() != YAML_MAPPING_START_EVENT) return {};

  int index = 0;
  while (true) {
    if (!ev.next()) return syntaxError();
    if (ev.type() == YAML_MAPPING_END_EVENT) return {};
    const bool isProxies = ev.type() == YAML_SCALAR_EVENT && ev.scalar() == "proxies";
    if (!reader.skip()) return syntaxError();  // the key
    if (!ev.next()) return syntaxError();
    if (!isProxies || ev.type() != YAML_SEQUENCE_START_EVENT) {
      // Read rather than skipped, for the anchors that entries may use
      // ("<<: *common"); past the entry bound nothing more is kept.
      YNode ignored;
      bool over = false;
      if (!reader.read(ignored, over)) return syntaxError();
      continue;
    }
    while (true) {
      if (!ev.next()) return syntaxError();
      if (ev.type() == YAML_SEQUENCE_END_EVENT) break;
      ++index;
      YNode entry;
      bool over = false;
      if (!reader.read(entry, over)) return syntaxError();
      if (over) {
        out.fail(fmt::format("{}: 条目过大", entryLabel(index, "")));
        continue;
      }
      node::Node& n = out.nodes.emplace_back();
      if (auto why = readEntry(entry, n)) {
        out.nodes.pop_back();
        out.fail(fmt::format("{}: {}", entryLabel(index, entry.str("name")), *why));
        continue;
      }
      sanitize(n);
    }
  }
}

}  // namespace vostrel::subscribe
