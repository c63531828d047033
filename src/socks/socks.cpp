#include "socks/socks.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/net/probe.h"
#include "base/strings.h"
#include "node/node.h"

namespace vostrel::socks {

const ErrorKind kNotFound{"实例不存在", Fault::kNotFound};
const ErrorKind kInvalid{"参数无效", Fault::kInvalid};
// Shares the fault class of kInvalid but is a kind of its own, so callers can tell a port clash
// from a malformed record.
const ErrorKind kPortTaken{"端口已被其他实例占用", Fault::kInvalid};

namespace {

// In seconds, as the field's JSON key interval_sec says.
constexpr int32_t kDefaultInterval = 30;

std::unexpected<Error> invalid(std::string_view detail) { return Fail(Error::WrapKind(kInvalid, detail)); }

// Compares exact spellings, so "localhost" or a particular interface address is refused.
bool allowedListen(std::string_view l) { return l == "127.0.0.1" || l == "0.0.0.0" || l == "::1" || l == "::"; }

}  // namespace

Status Instance::Validate() {
  if (strings::trimUnicodeSpace(Name).empty()) return invalid("名称不能为空");
  if (!Core.empty() && Core != "xray" && Core != "singbox") {
    return invalid(fmt::format("驱动核心 {} 无效（xray/singbox）", Core));
  }
  if (NodeID.empty()) return invalid("未绑定节点");
  if (Ports.empty()) return invalid("至少配置一个端口");
  std::set<int32_t> seen;
  for (InboundPort& p : Ports) {
    if (p.Port < 1 || p.Port > 65535) return invalid(fmt::format("端口 {} 无效", p.Port));
    if (!seen.insert(p.Port).second) return invalid(fmt::format("端口 {} 重复", p.Port));
    if (p.Protocol != "socks5" && p.Protocol != "http") {
      return invalid(fmt::format("协议 {} 无效（socks5/http）", p.Protocol));
    }
    if (p.Listen.empty()) p.Listen = "127.0.0.1";
    if (!allowedListen(p.Listen)) return invalid(fmt::format("监听地址 {} 无效", p.Listen));
    if (p.Auth && p.Auth->Enabled) {
      if (p.Auth->Users.empty()) return invalid(fmt::format("端口 {} 启用认证但未配置用户", p.Port));
      for (const InboundUser& u : p.Auth->Users) {
        if (u.Username.empty() || u.Password.empty()) {
          return invalid(fmt::format("端口 {} 用户名/密码不能为空", p.Port));
        }
        // Both cores split "user:pass" on the first colon (the URL form a
        // client sends), so a colon in a name could never log in.
        if (u.Username.find(':') != std::string::npos) {
          return invalid(fmt::format("端口 {} 用户名不能包含冒号", p.Port));
        }
      }
    }
  }
  if (AutoSwitch) {
    if (ProbeURL.empty()) ProbeURL = std::string(net::kProbeURL);
    if (Interval <= 0) Interval = kDefaultInterval;
  }
  return {};
}

std::string Instance::InsecureWarning() const {
  for (const InboundPort& p : Ports) {
    if (p.Listen == "0.0.0.0" && !(p.Auth && p.Auth->Enabled)) {
      return fmt::format("端口 {} 公网监听(0.0.0.0)且未启用认证，存在被扫描滥用风险", p.Port);
    }
  }
  return {};
}

// With NodeID "a" and CurrentNodeID "b" this gives "b" while AutoSwitch is on and "a" once it is
// off; the stored "b" is kept and counts again when the switch is turned back on. The reference
// points into the instance and lasts no longer than it does.
const std::string& Instance::effectiveNode() const {
  return AutoSwitch && !CurrentNodeID.empty() ? CurrentNodeID : NodeID;
}

namespace {

// The first port of `in` that an instance in `list` other than `skipID` holds.
Status checkPortConflictLocked(const std::vector<Store::Ptr>& list, const Instance& in, std::string_view skipID) {
  // Ports of disabled instances count as held too, and listen addresses play no part, so enabling
  // an instance later cannot bring up a clash with another stored one.
  std::set<int32_t> held;
  for (const auto& other : list) {
    // Add passes an empty skipID, which skips nobody; Update passes its own id so that a record
    // may keep its ports.
    if (!skipID.empty() && other->ID == skipID) continue;
    for (const InboundPort& p : other->Ports) held.insert(p.Port);
  }
  for (const InboundPort& p : in.Ports) {
    if (held.contains(p.Port)) return Fail(Error::WrapKind(kPortTaken, fmt::format("端口 {} 已被其他实例占用", p.Port)));
  }
  return {};
}

// Tests the bound node only. Backup ids may name nodes that do not exist; ProbeAll passes over
// those.
Status checkNode(const Instance& in, const NodeExists& exists) {
  if (exists && !exists(in.NodeID)) return invalid("绑定节点不存在");
  return {};
}

}  // namespace

Result<Instance> Store::Add(Instance in, const NodeExists& exists) {
  if (auto st = in.Validate(); !st) return Fail(st.error());
  if (auto st = checkNode(in, exists); !st) return Fail(st.error());
  // The port check and the insertion share one callback, so two simultaneous adds cannot both
  // claim a port.
  return records_.mutate([&](std::vector<Ptr>& list) -> Result<Instance> {
    if (auto st = checkPortConflictLocked(list, in, {}); !st) return Fail(st.error());
    // Replaces whatever id the caller sent.
    in.ID = ids::newID();
    list.push_back(std::make_shared<const Instance>(in));
    return in;
  });
}

Result<Instance> Store::Update(std::string_view id, Instance in, const NodeExists& exists) {
  if (auto st = in.Validate(); !st) return Fail(st.error());
  return records_.mutate([&](std::vector<Ptr>& list) -> Result<Instance> {
    auto it = RecordStore<Instance>::findLocked(list, id);
    // Looked up before the node and port checks, so an unknown id reports kNotFound even if the
    // new record has other problems.
    if (it == list.end()) return Fail(kNotFound);
    if (auto st = checkNode(in, exists); !st) return Fail(st.error());
    if (auto st = checkPortConflictLocked(list, in, id); !st) return Fail(st.error());
    in.ID = std::string(id);
    *it = std::make_shared<const Instance>(in);
    return in;
  });
}

Status Store::Delete(std::string_view id) {
  auto removed = records_.remove(id);
  if (!removed) return Fail(removed.error());
  return {};
}

Status Store::SetCurrent(std::string_view id, std::string_view nodeID) {
  // The node id is stored unchecked. An empty one undoes a switch, since effectiveNode then falls
  // back to the bound node.
  auto st = records_.mutate([&](std::vector<Ptr>& list) -> Result<bool> {
    auto it = RecordStore<Instance>::findLocked(list, id);
    if (it == list.end()) return Fail(kNotFound);
    // Stored records are shared with earlier List results and are const, so the change is made on
    // a copy; readers holding the old pointer still see the old values.
    auto changed = std::make_shared<Instance>(**it);
    changed->CurrentNodeID = std::string(nodeID);
    *it = std::move(changed);
    return true;
  });
  if (!st) return Fail(st.error());
  return {};
}

std::vector<int32_t> Store::Ports() const {
  std::vector<int32_t> out;
  for (const auto& in : records_.list()) {
    for (const InboundPort& p : in->Ports) out.push_back(p.Port);
  }
  return out;
}

std::vector<ProbeResult> Store::ProbeAll(const node::Store& nodes, std::chrono::milliseconds timeout) {
  // The shared pointers keep these records alive through the dialling, even if one is deleted or
  // replaced meanwhile.
  const auto instances = records_.list();
  // The keys are views into the nodes' own ids, valid because the mapped pointers hold those
  // nodes. The addresses viewed by the slot map further down rely on the same ownership.
  std::unordered_map<std::string_view, node::Store::Ptr> byID;
  const auto nodeList = nodes.List();
  for (const auto& n : nodeList) byID.emplace(n->ID.view(), n);
  auto lookup = [&](std::string_view id) -> const node::Node* {
    auto it = byID.find(id);
    return it == byID.end() ? nullptr : it->second.get();
  };

  // Every address that can matter, each dialled once however many
  // instances share it.
  std::vector<net::ProbeTarget> targets;
  // Maps an address and port to its index in targets, which is also its index in the answers.
  // Nodes at a:443, b:443 and a:443 give slots 0, 1 and 0, so two dials serve three nodes.
  std::map<std::pair<std::string_view, int>, size_t> slot;
  auto want = [&](const node::Node& n) {
    auto [it, fresh] = slot.try_emplace({n.Address.view(), n.Port}, targets.size());
    if (fresh) targets.push_back(net::ProbeTarget{n.Address.str(), n.Port});
  };
  for (const auto& in : instances) {
    if (!in->Enabled) continue;
    const node::Node* current = lookup(in->effectiveNode());
    if (current == nullptr) continue;
    want(*current);
    if (!in->AutoSwitch) continue;
    for (const auto& b : in->BackupIDs) {
      if (b == current->ID.view()) continue;
      if (const node::Node* n = lookup(b)) want(*n);
    }
  }
  const auto answers = net::probeTCP(targets, timeout);
  // The at() throws for an address that was not collected, so the loop below must ask only about
  // nodes the loop above passed to want; change the conditions of both together.
  auto answered = [&](const node::Node& n) { return answers[slot.at({n.Address.view(), n.Port})].has_value(); };

  std::vector<ProbeResult> results;
  results.reserve(instances.size());
  std::vector<std::pair<std::string, std::string>> switches;  // instance id → its new node
  for (const auto& in : instances) {
    ProbeResult r;
    r.InstanceID = in->ID;
    const node::Node* current = in->Enabled ? lookup(in->effectiveNode()) : nullptr;
    if (!in->Enabled) {
      r.Error = "未启用";
    } else if (current == nullptr) {
      r.Error = "节点不存在";
    } else if (answered(*current)) {
      r.OK = true;
      r.Current = current->ID.str();
    } else if (in->AutoSwitch) {
      // The first backup in list order that answered wins.
      for (const auto& b : in->BackupIDs) {
        if (b == current->ID.view()) continue;
        const node::Node* n = lookup(b);
        if (n == nullptr || !answered(*n)) continue;
        switches.emplace_back(in->ID, b);
        r.OK = true;
        r.Switched = true;
        r.Current = b;
        break;
      }
    }
    // Reached with an empty error only when the current node did not answer and no backup took
    // over; disabled instances and missing nodes have set theirs already.
    if (!r.OK && r.Error.empty()) {
      r.Error = in->AutoSwitch && !in->BackupIDs.empty() ? "当前与备用节点均不可达" : "当前节点不可达且无可用备用节点";
    }
    results.push_back(std::move(r));
  }
  // All switches of the round in one file write; a failed write leaves the
  // records as they were, and the results stand for this round either way.
  if (!switches.empty()) (void)setCurrentMany(switches);
  return results;
}

Status Store::setCurrentMany(const std::vector<std::pair<std::string, std::string>>& changes) {
  auto st = records_.mutate([&](std::vector<Ptr>& list) -> Result<bool> {
    for (const auto& [id, nodeID] : changes) {
      auto it = RecordStore<Instance>::findLocked(list, id);
      if (it == list.end()) continue;  // deleted since the copy was taken
      // Copies the record as stored now, not the snapshot's, so an edit made during the dialling
      // keeps its other fields.
      auto changed = std::make_shared<Instance>(**it);
      changed->CurrentNodeID = nodeID;
      *it = std::move(changed);
    }
    return true;
  });
  if (!st) return Fail(st.error());
  return {};
}

bool Store::repairAfterLoad(std::string_view fileText) {
  // The older layout kept one SOCKS and one HTTP port per instance, read
  // only to fill the ports of records that have none.
  std::vector<json::Value> older;
  try {
    // The false argument turns a syntax error into a discarded value instead of an exception; that
    // is no array, so older stays empty and only missing ids are repaired.
    auto doc = json::Value::parse(fileText, nullptr, false);
    if (doc.is_array()) older.assign(doc.begin(), doc.end());
  } catch (...) {
    older.clear();
  }
  // An absent or non-integer value reads as 0, which the port tests below treat as not configured.
  auto intOf = [](const json::Value& o, const char* key) -> int64_t {
    auto it = o.find(key);
    return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  bool migrated = false;
  (void)records_.mutate([&](std::vector<Ptr>& list) -> Result<bool> {
    for (size_t i = 0; i < list.size(); ++i) {
      const bool needsID = list[i]->ID.empty();
      // Records and raw entries are paired by position, so the list must still be in file order
      // here.
      const bool oldLayout = list[i]->Ports.empty() && i < older.size() && older[i].is_object();
      if (!needsID && !oldLayout) continue;
      auto rec = std::make_shared<Instance>(*list[i]);
      if (needsID) rec->ID = ids::newID();
      if (oldLayout) {
        const json::Value& o = older[i];
        auto bind = o.find("bind_local");
        // Only an explicit true means loopback; an absent bind_local gives 0.0.0.0. With
        // bind_local true, socks_port 1080 and http_port 0, the record gets a single socks5 port
        // 1080 on 127.0.0.1.
        const bool local = bind != o.end() && bind->is_boolean() && bind->get<bool>();
        const std::string listen = local ? "127.0.0.1" : "0.0.0.0";
        const int64_t socksPort = intOf(o, "socks_port");
        const int64_t httpPort = intOf(o, "http_port");
        if (socksPort > 0) rec->Ports.push_back(InboundPort{static_cast<int32_t>(socksPort), "socks5", listen, {}});
        if (httpPort > 0) rec->Ports.push_back(InboundPort{static_cast<int32_t>(httpPort), "http", listen, {}});
        // An entry without a positive port does not count as migrated and so causes no backup.
        migrated = migrated || !rec->Ports.empty();
      }
      list[i] = std::move(rec);
    }
    // Before the rewrite drops what the older layout kept beside the ports.
    const std::string bak = records_.path() + ".bak";
    if (migrated && !files::exists(bak)) {
      // A failed backup is only logged, and the migration goes ahead. Mode 0600 limits the copy to
      // its owner.
      if (auto st = files::atomicWrite(bak, fileText, 0600); !st) {
        log::printf("Socks 实例旧格式备份失败: {}", st.error().message());
      }
    }
    return true;
  });
  return migrated;
}

Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir) {
  auto s = std::make_unique<Store>(files::join(dataDir, "socks.json"));
  if (auto st = s->load(); !st) return Fail(st.error());
  // The raw text is needed besides the loaded records, because the old port keys have no field in
  // Instance.
  auto text = files::readFile(s->path());
  if (!text) return s;  // no file yet: nothing to migrate or rewrite
  (void)s->repairAfterLoad(*text);
  return s;
}

}  // namespace vostrel::socks
