// The Xray outbound builder: one Node becomes one Xray outbound (protocol
// block plus, when the node needs it, the transport and security block), and
// the JSON conventions every generated Xray object follows.
//
// Records are written with their members in declared order; objects assembled
// on the fly (each `settings`, the fragment and noise objects) are RawObjects
// whose members come out sorted by name.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "core/xray/release.h"
#include "node/node.h"

namespace vostrel::xray {

// ---- shared JSON pieces ---------------------------------------------------------

// An already encoded (compact) JSON object embedded as a member. Writers
// re-emit it through the surrounding writer, so it follows that writer's
// indentation. Empty text counts as absent for omitempty members.
struct RawObject {
  std::string text;
  bool operator==(const RawObject&) const = default;
};
void write(json::Writer& w, const RawObject& raw);
inline bool isEmpty(const RawObject& raw) { return raw.text.empty(); }

// One entry of a Strings list: a body, and the "domain:" prefix when the
// list was made by Strings::domains and the entry names a plain domain.
struct StringsEntry {
  std::string_view prefix;
  std::string_view body;

  size_t size() const { return prefix.size() + body.size(); }
  std::string str() const;
  friend bool operator==(const StringsEntry& e, std::string_view s) {
    return s.size() == e.size() && s.starts_with(e.prefix) && s.substr(e.prefix.size()) == e.body;
  }
};

// An immutable list of texts that can be shared without copying: the rule
// lists (tens of thousands of entries) pass from the options into the rules
// and are read in place while the configuration is written. A running proxy
// keeps its start's lists for a reload, so they are packed: one buffer per
// list, each entry a length byte (a longer one: a marker and four bytes)
// and its text, and the "domain:" of a domain list stored as one bit —
// about a third of the memory of separate strings.
// Converts implicitly from a vector or a brace list.
class Strings {
  struct Packed {
    std::string bytes;
    size_t count = 0;
  };

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = StringsEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = StringsEntry;

    const_iterator() = default;
    explicit const_iterator(const char* at) : at_(at) {}
    StringsEntry operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }

   private:
    const char* at_ = nullptr;
  };

  Strings() = default;
  Strings(const std::vector<std::string>& items);  // NOLINT(google-explicit-constructor)
  Strings(std::initializer_list<std::string_view> items);
  explicit Strings(const std::vector<std::string_view>& items);
  // A domain list: entries without a ':' are read as "domain:" + entry.
  static Strings domains(const std::vector<std::string>& items);

  bool empty() const { return size() == 0; }
  size_t size() const { return p_ ? p_->count : 0; }
  const_iterator begin() const { return const_iterator(p_ ? p_->bytes.data() : nullptr); }
  const_iterator end() const { return const_iterator(p_ ? p_->bytes.data() + p_->bytes.size() : nullptr); }
  // The entries as separate strings (a copy).
  std::vector<std::string> vec() const;
  // Equal for two lists that share one buffer (and for two empty ones).
  const void* buffer() const { return p_.get(); }
  // The packed entries as bytes, and a list made from such bytes again (a
  // running proxy keeps its start's lists compressed this way).
  std::string_view packed() const { return p_ ? std::string_view(p_->bytes) : std::string_view{}; }
  static Strings fromPacked(std::string bytes, size_t count);

  friend bool operator==(const Strings& a, const Strings& b);
  friend bool operator==(const Strings& a, const std::vector<std::string>& b);

 private:
  template <class Range>
  static Strings pack(const Range& items, bool domainList);

  std::shared_ptr<const Packed> p_;
};
void write(json::Writer& w, const Strings& list);
inline bool isEmpty(const Strings& list) { return list.empty(); }

// Several shared lists written as one: the DNS servers of a split node name
// the domains of all its rules (a hundred thousand, say) without copying them.
class StringsChain {
 public:
  StringsChain() = default;
  StringsChain(std::initializer_list<std::string> items) { append(Strings(items)); }
  void append(Strings part) {
    if (!part.empty()) parts_.push_back(std::move(part));
  }
  bool empty() const { return parts_.empty(); }
  const std::vector<Strings>& parts() const { return parts_; }

 private:
  std::vector<Strings> parts_;
};
void write(json::Writer& w, const StringsChain& chain);
inline bool isEmpty(const StringsChain& chain) { return chain.empty(); }

// ---- outbound records -----------------------------------------------------------

struct TLSSettings {
  std::string ServerName;
  bool AllowInsecure = false;  // written only when true (releases before 26.6.1)
  std::string Fingerprint;
  std::vector<std::string> ALPN;
  std::string PinnedPeerCertSha256;  // comma-separated hex, from 26.1.13
  std::vector<std::string> PinnedPeerCertificateChainSha256;  // base64, before 26.1.13
};
VOSTREL_JSON_FIELDS(TLSSettings) {
  using json::omitempty;
  v.field("serverName", r.ServerName, omitempty);
  v.field("allowInsecure", r.AllowInsecure, omitempty);
  v.field("fingerprint", r.Fingerprint, omitempty);
  v.field("alpn", r.ALPN, omitempty);
  v.field("pinnedPeerCertSha256", r.PinnedPeerCertSha256, omitempty);
  v.field("pinnedPeerCertificateChainSha256", r.PinnedPeerCertificateChainSha256, omitempty);
}

struct RealitySettings {
  std::string ServerName;
  std::string Fingerprint;
  std::string PublicKey;
  std::string ShortID;
};
VOSTREL_JSON_FIELDS(RealitySettings) {
  v.field("serverName", r.ServerName, json::omitempty);
  v.field("fingerprint", r.Fingerprint, json::omitempty);
  v.field("publicKey", r.PublicKey, json::omitempty);
  v.field("shortId", r.ShortID, json::omitempty);
}

// ws, httpupgrade, xhttp and splithttp settings: a host and a path. The
// Host header of ws goes into `host` (a header is deprecated), except for
// v2ray, which knows only the header.
struct HostPathSettings {
  std::string Host;
  std::string Path;
  std::map<std::string, std::string> Headers;
};
VOSTREL_JSON_FIELDS(HostPathSettings) {
  v.field("host", r.Host, json::omitempty);
  v.field("path", r.Path, json::omitempty);
  v.field("headers", r.Headers, json::omitempty);
}
using WSSettings = HostPathSettings;

// The HTTP/2 transport of releases that still have it.
struct HTTPSettings {
  std::vector<std::string> Host;
  std::string Path;
};
VOSTREL_JSON_FIELDS(HTTPSettings) {
  v.field("host", r.Host, json::omitempty);
  v.field("path", r.Path, json::omitempty);
}

struct GRPCSettings {
  std::string ServiceName;
};
VOSTREL_JSON_FIELDS(GRPCSettings) { v.field("serviceName", r.ServiceName, json::omitempty); }

struct MaskItem {
  std::string Type;
  RawObject Settings;  // omitted when empty
};
VOSTREL_JSON_FIELDS(MaskItem) {
  v.field("type", r.Type);
  v.field("settings", r.Settings, json::omitempty);
}

struct FinalMask {
  std::vector<MaskItem> TCP;
  std::vector<MaskItem> UDP;
};
VOSTREL_JSON_FIELDS(FinalMask) {
  v.field("tcp", r.TCP, json::omitempty);
  v.field("udp", r.UDP, json::omitempty);
}

struct SocketSettings {
  int32_t TCPKeepAliveIdle = 0;
  std::string DialerProxy;
  // SO_MARK of the outbound's sockets (the transparent mode's core_mark);
  // the bits of an unsigned mark, as the core's int32 holds them.
  int32_t Mark = 0;
};
VOSTREL_JSON_FIELDS(SocketSettings) {
  v.field("tcpKeepAliveIdle", r.TCPKeepAliveIdle, json::omitempty);
  v.field("dialerProxy", r.DialerProxy, json::omitempty);
  v.field("mark", r.Mark, json::omitempty);
}

// Every member is omitted when empty or absent.
struct StreamSettings {
  std::string Network;
  std::string Security;
  std::optional<xray::TLSSettings> TLSSettings;
  std::optional<xray::RealitySettings> RealitySettings;
  std::optional<xray::WSSettings> WSSettings;
  std::optional<xray::GRPCSettings> GRPCSettings;
  std::optional<HostPathSettings> HTTPUpgradeSettings;
  std::optional<HostPathSettings> XHTTPSettings;
  std::optional<HostPathSettings> SplitHTTPSettings;
  std::optional<xray::HTTPSettings> HTTPSettings;
  std::optional<xray::FinalMask> FinalMask;
  std::optional<SocketSettings> Sockopt;
};
VOSTREL_JSON_FIELDS(StreamSettings) {
  using json::omitempty;
  v.field("network", r.Network, omitempty);
  v.field("security", r.Security, omitempty);
  v.field("tlsSettings", r.TLSSettings, omitempty);
  v.field("realitySettings", r.RealitySettings, omitempty);
  v.field("wsSettings", r.WSSettings, omitempty);
  v.field("grpcSettings", r.GRPCSettings, omitempty);
  v.field("httpupgradeSettings", r.HTTPUpgradeSettings, omitempty);
  v.field("xhttpSettings", r.XHTTPSettings, omitempty);
  v.field("splithttpSettings", r.SplitHTTPSettings, omitempty);
  v.field("httpSettings", r.HTTPSettings, omitempty);
  v.field("finalmask", r.FinalMask, omitempty);
  v.field("sockopt", r.Sockopt, omitempty);
}

struct Outbound {
  std::string Tag;
  std::string Protocol;
  RawObject Settings;  // always written ({} when empty)
  std::optional<xray::StreamSettings> StreamSettings;
};
VOSTREL_JSON_FIELDS(Outbound) {
  v.field("tag", r.Tag);
  v.field("protocol", r.Protocol);
  v.field("settings", r.Settings);
  v.field("streamSettings", r.StreamSettings, json::omitempty);
}

// ---- protocol server records (inside `settings`) --------------------------------

struct VLESSUser {
  std::string ID;
  std::string Flow;
  std::string Encryption;
  int32_t Level = 0;
};
VOSTREL_JSON_FIELDS(VLESSUser) {
  v.field("id", r.ID);
  v.field("flow", r.Flow, json::omitempty);
  v.field("encryption", r.Encryption);
  v.field("level", r.Level);
}

// No alterId: Xray has no such key any more, and v2ray takes a missing one
// as 0 (AEAD), which is what was written.
struct VMessUser {
  std::string ID;
  std::string Security;
  int32_t Level = 0;
};
VOSTREL_JSON_FIELDS(VMessUser) {
  v.field("id", r.ID);
  v.field("security", r.Security);
  v.field("level", r.Level);
}

struct VLESSServer {
  std::string Address;
  int32_t Port = 0;
  std::vector<VLESSUser> Users;
};
VOSTREL_JSON_FIELDS(VLESSServer) {
  v.field("address", r.Address);
  v.field("port", r.Port);
  v.field("users", r.Users);
}

struct VMessServer {
  std::string Address;
  int32_t Port = 0;
  std::vector<VMessUser> Users;
};
VOSTREL_JSON_FIELDS(VMessServer) {
  v.field("address", r.Address);
  v.field("port", r.Port);
  v.field("users", r.Users);
}

struct TrojanServer {
  std::string Address;
  int32_t Port = 0;
  std::string Password;
  int32_t Level = 0;
};
VOSTREL_JSON_FIELDS(TrojanServer) {
  v.field("address", r.Address);
  v.field("port", r.Port);
  v.field("password", r.Password);
  v.field("level", r.Level, json::omitempty);
}

struct ShadowsocksServer {
  std::string Address;
  int32_t Port = 0;
  std::string Method;
  std::string Password;
};
VOSTREL_JSON_FIELDS(ShadowsocksServer) {
  v.field("address", r.Address);
  v.field("port", r.Port);
  v.field("method", r.Method);
  v.field("password", r.Password);
}

// ---- operations -----------------------------------------------------------------

// The outbound of one vless, vmess, trojan or shadowsocks node, tagged "proxy"
// (callers set their own tag), in the form of release `v`. Any other
// protocol fails with "不支持的协议: <protocol>"; a node the release refuses
// fails with the reason (see refuses()).
Result<Outbound> BuildOutbound(const node::Node& n, const CoreVersion& v = {});

// The transport and security block of a node. BuildOutbound attaches it only
// for tls/reality security or a transport other than plain TCP.
StreamSettings BuildStreamSettings(const node::Node& n, const CoreVersion& v = {});

// The part of `text` before its first comma, trimmed (all of it, trimmed,
// when there is no comma): "3-5,6-8" → "3-5".
std::string firstRange(std::string_view text);

// The noise object {"noise": [...], "reset": 0} for the given items.
RawObject buildNoiseSettings(const std::vector<config::NoiseItem>& items);

// The TLS fragmentation item of the main outbound's finalmask.tcp.
MaskItem fragmentMaskItem(const config::FragmentSettings& f);

// The settings of the fragmenting freedom outbound that releases before
// finalmask dial through: {"fragment": {packets, length, interval[, maxSplit]}}.
RawObject legacyFragmentSettings(const config::FragmentSettings& f, const CoreVersion& v);

// The UDP noise item of the main outbound's finalmask.udp.
MaskItem noiseMaskItem(const std::vector<config::NoiseItem>& items);

}  // namespace vostrel::xray
