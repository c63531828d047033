// Server instances: proxy servers that the host offers to others, one core
// process each. The records live in servers.json in the data directory; the
// configuration builders (builders.h) and the process manager (manager.h)
// take them from here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/store.h"

namespace vostrel::server {

extern const ErrorKind kNotFound;  // "服务不存在"
extern const ErrorKind kInvalid;   // "参数无效"; validation failures wrap it

// One account of an instance; which members a core reads depends on the core.
struct User {
  std::string Username;
  std::string Password;
  std::string UUID;
};
VOSTREL_JSON_FIELDS(User) {
  v.field("username", r.Username);
  v.field("password", r.Password);
  v.field("uuid", r.UUID, json::omitempty);
}

struct Instance {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string Core;      // "xray", "singbox", "hysteria", "ss-rust", "ssr", "socks"
  std::string Protocol;  // what the core serves; the cores' choices are in Validate
  std::string Listen;    // empty: the builders' default
  int32_t Port = 0;
  // Absent (written as null) and empty (written as []) are kept apart, so
  // that a file read and written again stays as it was.
  std::optional<std::vector<User>> Users;
  std::string Method;
  std::string SSRProtocol;
  std::string SSRProtocolParam;
  std::string SSRObfs;
  std::string SSRObfsParam;
  std::string CreatedAt;

  const std::vector<User>& users() const;
  // The first user, or nullptr without users.
  const User* firstUser() const;

  // The first failing rule, as kInvalid wrapped with its detail.
  Status Validate() const;

  // The address the core really binds: Xray, ShadowsocksR and
  // shadowsocks-rust bind every address ("0.0.0.0") whatever `listen` says;
  // the other cores bind `listen`, every address when it is empty.
  std::string boundAddress() const;
  // "端口 %d 监听 %s，对所有网络开放且无认证" for an instance that binds every
  // address and has no account; empty otherwise.
  std::string InsecureWarning() const;
};
VOSTREL_JSON_FIELDS(Instance) {
  using json::omitempty;
  v.field("id", r.ID);
  v.field("name", r.Name);
  v.field("enabled", r.Enabled);
  v.field("core", r.Core);
  v.field("protocol", r.Protocol);
  v.field("listen", r.Listen);
  v.field("port", r.Port);
  v.field("users", r.Users);
  v.field("method", r.Method, omitempty);
  v.field("ssr_protocol", r.SSRProtocol, omitempty);
  v.field("ssr_protocol_param", r.SSRProtocolParam, omitempty);
  v.field("ssr_obfs", r.SSRObfs, omitempty);
  v.field("ssr_obfs_param", r.SSRObfsParam, omitempty);
  v.field("created_at", r.CreatedAt);
}

// Locking: every operation holds the store's one mutex for its whole run, the
// file write included; validation runs before it is taken.
class Store {
 public:
  using Ptr = std::shared_ptr<const Instance>;

  explicit Store(std::string path) : records_(std::move(path), kNotFound) {}
  Status Load() { return records_.load(); }

  // The stored instances in order; callers treat them as read-only.
  std::vector<Ptr> List() const { return records_.list(); }
  Result<Instance> Get(std::string_view id) const { return records_.get(id); }
  // Validates, then stores with a fresh id and creation time.
  Result<Instance> Add(Instance in);
  // Validates, then replaces the instance with `id` whole, keeping its id and
  // creation time.
  Result<Instance> Update(std::string_view id, Instance in);
  Status Delete(std::string_view id);

 private:
  RecordStore<Instance> records_;
};

// Opens servers.json in the data directory (missing → empty store).
Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir);

}  // namespace vostrel::server
