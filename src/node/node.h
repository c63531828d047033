// The node record (one way out of the host: a remote proxy server or a group
// of other nodes), its validation, and the store that keeps all nodes in
// nodes.json in the data directory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/store.h"

namespace vostrel::node {

// The store's errors, told apart by identity.
extern const ErrorKind kNotFound;    // "节点不存在"
extern const ErrorKind kIncomplete;  // "节点参数不完整"
extern const ErrorKind kNoAddress;   // "缺少地址或端口"

inline constexpr std::string_view kBalancing = "_balancing";
inline constexpr std::string_view kUrltest = "_urltest";

struct Node {
  CompactString ID;
  CompactString Name;
  CompactString Protocol;
  CompactString Address;
  CompactString Remark;
  CompactString CreatedAt;
  CompactString UUID;
  CompactString Flow;
  CompactString Password;
  CompactString Method;
  CompactString Network;
  CompactString WSPath;
  CompactString WSHost;
  CompactString GRPCService;
  CompactString Security;
  CompactString SNI;
  CompactString Fingerprint;
  CompactString PublicKey;
  CompactString ShortID;
  CompactString PinnedCertSHA256;
  CompactString Obfs;
  CompactString ObfsType;
  CompactString Congestion;
  CompactString WGAddress;
  CompactString Username;
  CompactString ShadowTLSVersion;
  CompactString ShadowTLSPassword;
  CompactString MuxType;
  CompactString Hop;
  CompactString CongestionControl;
  CompactString UDPRelayMode;
  CompactString ALPN;
  CompactString RealmURL;
  std::vector<std::string> RealmSTUN;
  std::vector<std::string> UrltestNodes;
  CompactString UrltestURL;
  CompactString UrltestInterval;
  CompactString UrltestIdleTimeout;
  CompactString SSRProtocol;
  CompactString SSRProtoParam;
  CompactString SSRObfs;
  CompactString SSRObfsParam;
  // A Shadowsocks SIP003 plugin ("obfs-local" or "v2ray-plugin") and its
  // option string ("obfs=http;obfs-host=…", "tls;host=…;path=…").
  CompactString Plugin;
  CompactString PluginOpts;
  CompactString Group;
  CompactString Core;
  std::vector<std::string> BalancingNodes;
  CompactString BalancingStrategy;
  CompactString FallbackNode;
  CompactString PreproxyNode;
  // The numbers and switches last: between the eight-byte members each one
  // cost padding (56 bytes of every node).
  int32_t Port = 0;
  int32_t UpMBPS = 0;
  int32_t DownMBPS = 0;
  int32_t InsecureConcurrency = 0;
  int32_t Timeout = 0;
  int32_t MuxConcurrency = 0;
  int32_t BrutalUpMBPS = 0;
  int32_t BrutalDownMBPS = 0;
  int32_t HopInterval = 0;
  int32_t RecvWindowConn = 0;
  int32_t RecvWindow = 0;
  int32_t Heartbeat = 0;
  int32_t ObfsMinPacket = 0;
  int32_t ObfsMaxPacket = 0;
  int32_t UrltestTolerance = 0;
  bool Insecure = false;
  bool DisableMTUDiscovery = false;
  bool UoT = false;
  bool ShadowTLS = false;
  bool Mux = false;
  bool MuxPadding = false;
  bool Brutal = false;
  bool TLSFragment = false;
  bool TLSRecordFragment = false;
  bool ZeroRTT = false;
  bool Realms = false;
  bool RealmUPnP = false;

  bool IsBalancing() const { return Protocol == kBalancing; }
  bool IsUrltest() const { return Protocol == kUrltest; }

  // The first rule the node breaks, or success. The error is (or wraps) one of
  // kNoAddress and kIncomplete.
  Status Validate() const;
};

VOSTREL_JSON_FIELDS(Node) {
  using json::omitempty;
  v.field("id", r.ID);
  v.field("name", r.Name);
  v.field("protocol", r.Protocol);
  v.field("address", r.Address);
  v.field("port", r.Port);
  v.field("remark", r.Remark, omitempty);
  v.field("created_at", r.CreatedAt);
  v.field("uuid", r.UUID, omitempty);
  v.field("flow", r.Flow, omitempty);
  v.field("password", r.Password, omitempty);
  v.field("method", r.Method, omitempty);
  v.field("network", r.Network, omitempty);
  v.field("ws_path", r.WSPath, omitempty);
  v.field("ws_host", r.WSHost, omitempty);
  v.field("grpc_service", r.GRPCService, omitempty);
  v.field("security", r.Security, omitempty);
  v.field("sni", r.SNI, omitempty);
  v.field("fingerprint", r.Fingerprint, omitempty);
  v.field("public_key", r.PublicKey, omitempty);
  v.field("short_id", r.ShortID, omitempty);
  v.field("pinned_cert_sha256", r.PinnedCertSHA256, omitempty);
  v.field("obfs", r.Obfs, omitempty);
  v.field("obfs_type", r.ObfsType, omitempty);
  v.field("up_mbps", r.UpMBPS, omitempty);
  v.field("down_mbps", r.DownMBPS, omitempty);
  v.field("insecure", r.Insecure, omitempty);
  v.field("disable_mtu_discovery", r.DisableMTUDiscovery, omitempty);
  v.field("insecure_concurrency", r.InsecureConcurrency, omitempty);
  v.field("congestion", r.Congestion, omitempty);
  v.field("uot", r.UoT, omitempty);
  v.field("wg_address", r.WGAddress, omitempty);
  v.field("username", r.Username, omitempty);
  v.field("timeout", r.Timeout, omitempty);
  v.field("shadowtls", r.ShadowTLS, omitempty);
  v.field("shadowtls_version", r.ShadowTLSVersion, omitempty);
  v.field("shadowtls_password", r.ShadowTLSPassword, omitempty);
  v.field("mux", r.Mux, omitempty);
  v.field("mux_type", r.MuxType, omitempty);
  v.field("mux_concurrency", r.MuxConcurrency, omitempty);
  v.field("mux_padding", r.MuxPadding, omitempty);
  v.field("brutal", r.Brutal, omitempty);
  v.field("brutal_up_mbps", r.BrutalUpMBPS, omitempty);
  v.field("brutal_down_mbps", r.BrutalDownMBPS, omitempty);
  v.field("tls_fragment", r.TLSFragment, omitempty);
  v.field("tls_record_fragment", r.TLSRecordFragment, omitempty);
  v.field("hop", r.Hop, omitempty);
  v.field("hop_interval", r.HopInterval, omitempty);
  v.field("recv_window_conn", r.RecvWindowConn, omitempty);
  v.field("recv_window", r.RecvWindow, omitempty);
  v.field("congestion_control", r.CongestionControl, omitempty);
  v.field("udp_relay_mode", r.UDPRelayMode, omitempty);
  v.field("zero_rtt", r.ZeroRTT, omitempty);
  v.field("heartbeat", r.Heartbeat, omitempty);
  v.field("alpn", r.ALPN, omitempty);
  v.field("realms", r.Realms, omitempty);
  v.field("realm_url", r.RealmURL, omitempty);
  v.field("realm_stun", r.RealmSTUN, omitempty);
  v.field("realm_upnp", r.RealmUPnP, omitempty);
  v.field("obfs_min_packet", r.ObfsMinPacket, omitempty);
  v.field("obfs_max_packet", r.ObfsMaxPacket, omitempty);
  v.field("urltest_nodes", r.UrltestNodes, omitempty);
  v.field("urltest_url", r.UrltestURL, omitempty);
  v.field("urltest_interval", r.UrltestInterval, omitempty);
  v.field("urltest_tolerance", r.UrltestTolerance, omitempty);
  v.field("urltest_idle_timeout", r.UrltestIdleTimeout, omitempty);
  v.field("ssr_protocol", r.SSRProtocol, omitempty);
  v.field("ssr_protocol_param", r.SSRProtoParam, omitempty);
  v.field("ssr_obfs", r.SSRObfs, omitempty);
  v.field("ssr_obfs_param", r.SSRObfsParam, omitempty);
  v.field("plugin", r.Plugin, omitempty);
  v.field("plugin_opts", r.PluginOpts, omitempty);
  v.field("group", r.Group, omitempty);
  v.field("core", r.Core, omitempty);
  v.field("balancing_nodes", r.BalancingNodes, omitempty);
  v.field("balancing_strategy", r.BalancingStrategy, omitempty);
  v.field("fallback_node", r.FallbackNode, omitempty);
  v.field("preproxy_node", r.PreproxyNode, omitempty);
}

// The same rules as Node::Validate.
Status validate(const Node& n);

// The value of `key` in a SIP003 option string ("k=v;flag;k2=v2", with "\\"
// escaping ";", "=" and itself); "" for a key without a value, nullopt when
// the key is absent.
std::optional<std::string> pluginOption(std::string_view opts, std::string_view key);

// All nodes, in insertion order, in nodes.json. Every operation holds the
// store's one mutex (inside RecordStore) from start to end, file write
// included; validation runs before the lock is taken. Records handed out are
// copies, or shared references that are never changed in place.
class Store {
 public:
  using Ptr = std::shared_ptr<const Node>;

  explicit Store(std::string path);

  // Reads nodes.json: missing or `null` gives an empty store; anything else
  // that does not decode is an error.
  Status Load();

  const std::string& Path() const { return records_.path(); }

  // The current records in stored order; they never change under the caller.
  std::vector<Ptr> List() const;
  size_t Size() const;
  Result<Node> Get(std::string_view id) const;

  // Stores `n` with a fresh id and creation time (the caller's are ignored).
  Result<Node> Add(Node n);
  // Validates every node first; the valid ones are stored together in one
  // file write. The inner results say, in input order, which node was stored
  // (its stored copy) and which was refused (its validation error). The outer
  // error is a failed write, after which none of them is kept.
  Result<std::vector<Result<Node>>> AddMany(std::vector<Node> nodes);
  // Replaces the node with `id` in its place, keeping its id and creation time.
  Result<Node> Update(std::string_view id, Node n);
  // Removes the node; the removed record is returned.
  Result<Ptr> Delete(std::string_view id);
  // Removes every node that `drop` picks in one file write; the removed
  // records come back in stored order (none removed: no write at all).
  Result<std::vector<Ptr>> DeleteIf(const std::function<bool(const Node&)>& drop);

  // The records with the store's version, which grows with every change.
  using Snapshot = RecordStore<Node>::Snapshot;
  Snapshot Snap() const;
  uint64_t Version() const;

  // The compact JSON array of all nodes, cached until the next change.
  std::shared_ptr<const std::string> CompactJSON() const;

 private:
  RecordStore<Node> records_;
};

// Opens the store of `dataDir`/nodes.json.
Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir);

}  // namespace vostrel::node
