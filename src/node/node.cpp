#include "node/node.h"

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

}  // namespace

Status validate(const Node& n) {
  if (n.Name.empty()) return Fail(kNoAddress);
  if (n.IsBalancing()) return {};  // members are checked when the proxy starts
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
  return {};
}

Status Node::Validate() const { return validate(*this); }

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
