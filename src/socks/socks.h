// SOCKS instances: extra local proxy ports (SOCKS5 or HTTP), each bound to a
// node, with optional user authentication and backup nodes to fail over to.
// The records live in socks.json in the data directory. Serving the ports is
// done elsewhere: Xray-served instances become inbounds of the main Xray
// configuration, sing-box-served ones run as processes of their own
// (core/socksengine).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/store.h"

namespace vostrel::node {
class Store;
}

namespace vostrel::socks {

extern const ErrorKind kNotFound;   // "实例不存在"
extern const ErrorKind kInvalid;    // "参数无效"; validation failures wrap it
extern const ErrorKind kPortTaken;  // "端口已被其他实例占用"

struct InboundUser {
  std::string Username;
  std::string Password;  // stored as entered: the cores need it
};
VOSTREL_JSON_FIELDS(InboundUser) {
  v.field("username", r.Username);
  v.field("password", r.Password);
}

struct InboundAuth {
  bool Enabled = false;
  std::vector<InboundUser> Users;
};
VOSTREL_JSON_FIELDS(InboundAuth) {
  v.field("enabled", r.Enabled);
  v.field("users", r.Users, json::omitempty);
}

struct InboundPort {
  int32_t Port = 0;
  std::string Protocol;  // "socks5" or "http"
  std::string Listen;    // "127.0.0.1", "0.0.0.0", "::1" or "::"
  std::optional<InboundAuth> Auth;

  // Enabled authentication with at least one user: what the cores enforce.
  bool authenticated() const { return Auth && Auth->Enabled && !Auth->Users.empty(); }
};
VOSTREL_JSON_FIELDS(InboundPort) {
  v.field("port", r.Port);
  v.field("protocol", r.Protocol);
  v.field("listen", r.Listen);
  v.field("auth", r.Auth, json::omitempty);
}

struct Instance {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string NodeID;
  std::vector<std::string> BackupIDs;
  std::vector<InboundPort> Ports;
  bool AutoSwitch = false;
  std::string ProbeURL;
  int32_t Interval = 0;
  std::string CurrentNodeID;
  std::string Core;  // "" or "xray": inside the main Xray process; "singbox": its own process

  // The first failing rule, as kInvalid wrapped with its detail; fills the
  // defaults (listen address, probe URL and interval) on the way.
  Status Validate();
  // The warning for the first port on 0.0.0.0 without authentication; empty
  // when there is none.
  std::string InsecureWarning() const;
  // The node the instance runs on: its current node after a switch (only
  // while auto-switch is on), else its bound node.
  const std::string& effectiveNode() const;
  // The first 8 characters of the id, which name its inbounds and outbound.
  std::string tag() const { return ID.substr(0, 8); }
};
VOSTREL_JSON_FIELDS(Instance) {
  using json::omitempty;
  v.field("id", r.ID);
  v.field("name", r.Name);
  v.field("enabled", r.Enabled);
  v.field("node_id", r.NodeID);
  v.field("backup_ids", r.BackupIDs, omitempty);
  v.field("ports", r.Ports);
  v.field("auto_switch", r.AutoSwitch);
  v.field("probe_url", r.ProbeURL, omitempty);
  v.field("interval_sec", r.Interval, omitempty);
  v.field("current_node_id", r.CurrentNodeID, omitempty);
  v.field("core", r.Core, omitempty);
}

struct ProbeResult {
  std::string InstanceID;
  bool OK = false;
  bool Switched = false;
  std::string Current;
  std::string Error;
};
VOSTREL_JSON_FIELDS(ProbeResult) {
  using json::omitempty;
  v.field("instance_id", r.InstanceID);
  v.field("ok", r.OK);
  v.field("switched", r.Switched);
  v.field("current_node_id", r.Current, omitempty);
  v.field("error", r.Error, omitempty);
}

// Tells whether a node exists; an empty function skips the test.
using NodeExists = std::function<bool(std::string_view id)>;

// Locking: one mutex guards the list; every operation holds it for its whole
// run, the file write included. Validation and the node test run before it
// is taken; a probe holds it only to copy the list and to record a switch.
class Store {
 public:
  using Ptr = std::shared_ptr<const Instance>;

  explicit Store(std::string path) : records_(std::move(path), kNotFound) {}

  // The stored instances in order; callers treat them as read-only.
  std::vector<Ptr> List() const { return records_.list(); }
  // Grows with every change of the records (a load included).
  uint64_t Version() const { return records_.version(); }
  Result<Instance> Get(std::string_view id) const { return records_.get(id); }
  Result<Instance> Add(Instance in, const NodeExists& exists = {});
  // Replaces every field, current_node_id included, keeping the path's id.
  Result<Instance> Update(std::string_view id, Instance in, const NodeExists& exists = {});
  Status Delete(std::string_view id);
  Status SetCurrent(std::string_view id, std::string_view nodeID);
  // Every port of every instance, for the other listeners' port checks.
  std::vector<int32_t> Ports() const;

  // One probe round over every instance: all nodes that can matter (each
  // enabled instance's effective node, and its backups when auto-switch is
  // on) are dialled at once, so a round ends within one `timeout` however
  // many instances there are. The round's switches to backups are recorded
  // together, in one file write. Never fails as a whole: problems are per result.
  std::vector<ProbeResult> ProbeAll(const node::Store& nodes, std::chrono::milliseconds timeout);

  // SetCurrent for several instances in one write; ids no longer stored are passed over.
  Status setCurrentMany(const std::vector<std::pair<std::string, std::string>>& changes);

  // For OpenStore: ids for records without one, the older file layout
  // migrated, and the file written again (a failed write is ignored).
  // Returns whether any record took its ports from the older layout; the
  // file as it was is then first copied to socks.json.bak (unless one exists).
  bool repairAfterLoad(std::string_view fileText);
  Status load() { return records_.load(); }
  const std::string& path() const { return records_.path(); }

 private:
  RecordStore<Instance> records_;
};

// Opens socks.json in the data directory (missing → empty store) and
// rewrites it in the current layout.
Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir);

}  // namespace vostrel::socks
