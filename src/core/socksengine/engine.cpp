#include "core/socksengine/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/process.h"
#include "core/engine/ready.h"

namespace vostrel::socksengine {

namespace {

using json::Value;

// substr clamps the length, so an id shorter than eight characters is used whole.
std::string prefixOf(std::string_view id) { return std::string(id.substr(0, 8)); }

// The node as the outbound "proxy" (and, for shadow-tls, the outbound it
// leaves through), built as the sing-box engine builds it.
Result<std::vector<Value>> outboundsOf(const node::Node& n, const singbox::CoreVersion& v) {
  const std::string_view p = n.Protocol.view();
  static constexpr std::string_view kServed[] = {"tuic",      "naive",       "anytls", "vless", "vmess",
                                                 "trojan",    "hysteria2",   "shadowsocks", "ss-rust"};
  bool served = false;
  for (std::string_view s : kServed) served = served || p == s;
  if (!served) return Failf("sing-box 实例不支持协议 {}", p);
  auto b = singbox::BuildNode(n, v);
  if (!b) return Fail(std::move(b.error()));
  std::vector<Value> out;
  if (b->Main) out.push_back(Value::parse(json::encode(*b->Main)));
  if (b->ShadowTLS) out.push_back(Value::parse(json::encode(*b->ShadowTLS)));
  return out;
}

Value inboundOf(const socks::Instance& in, size_t i) {
  const socks::InboundPort& port = in.Ports[i];
  const bool socks5 = port.Protocol == "socks5";
  Value ib{{"type", socks5 ? std::string("socks") : port.Protocol},
           {"tag", fmt::format("inst-{}-{}", prefixOf(in.ID), i)},
           {"listen", port.Listen.empty() ? std::string("127.0.0.1") : port.Listen},
           {"listen_port", port.Port}};
  if ((socks5 || port.Protocol == "http") && port.authenticated()) {
    Value users = Value::array();
    for (const socks::InboundUser& u : port.Auth->Users) {
      users.push_back(Value{{"username", u.Username}, {"password", u.Password}});
    }
    ib["users"] = std::move(users);
  }
  return ib;
}

engine::ProcSetOptions withBounds(engine::ProcSetOptions opts) {
  opts.name = "Socks 实例";
  opts.exitLine = "实例进程已退出";
  opts.ringLines = 0;  // the lines go to the sink only
  opts.sinkPrefix = [](std::string_view id) { return "[socks-inst-" + prefixOf(id) + "] "; };
  return opts;
}

}  // namespace

Result<Value> BuildConfig(const socks::Instance& in, const node::Node& node, const singbox::CoreVersion& version) {
  if (in.Ports.empty()) return Fail("实例无有效端口");
  if (auto ok = singbox::CheckVersion(version); !ok) return Fail(std::move(ok.error()));
  auto proxy = outboundsOf(node, version);
  if (!proxy) return Fail(std::move(proxy.error()));
  Value inbounds = Value::array();
  for (size_t i = 0; i < in.Ports.size(); ++i) inbounds.push_back(inboundOf(in, i));
  Value outbounds = Value::array();
  for (Value& o : *proxy) outbounds.push_back(std::move(o));
  outbounds.push_back(Value{{"type", "direct"}, {"tag", "direct"}});
  outbounds.push_back(Value{{"type", "block"}, {"tag", "block"}});
  return Value{{"log", Value{{"level", "warn"}, {"timestamp", true}}},
               {"inbounds", std::move(inbounds)},
               {"outbounds", std::move(outbounds)},
               {"route", Value{{"final", "proxy"}, {"auto_detect_interface", true}}}};
}

NodesConfig BuildNodesConfig(std::span<const node::Node* const> nodes, std::span<const int> ports,
                             const singbox::CoreVersion& version, int64_t mark) {
  NodesConfig out;
  out.refused.resize(nodes.size());
  const auto tooOld = singbox::CheckVersion(version);
  Value inbounds = Value::array();
  Value outbounds = Value::array();
  Value endpoints = Value::array();
  Value rules = Value::array();
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!tooOld) {
      out.refused[i] = tooOld.error().message();
      continue;
    }
    const std::string tag = fmt::format("rd-{}", i);
    auto b = singbox::BuildNode(*nodes[i], version, tag);
    if (!b) {
      out.refused[i] = b.error().message();
      continue;
    }
    if (mark != 0) {
      std::vector<singbox::Outbound> outs;
      std::vector<singbox::Endpoint> ends;
      if (b->Main) outs.push_back(std::move(*b->Main));
      if (b->ShadowTLS) outs.push_back(std::move(*b->ShadowTLS));
      if (b->WireGuard) ends.push_back(std::move(*b->WireGuard));
      singbox::MarkOutbounds(outs, ends, mark);
      for (const auto& o : outs) outbounds.push_back(Value::parse(json::encode(o)));
      for (const auto& e : ends) endpoints.push_back(Value::parse(json::encode(e)));
    } else {
      if (b->Main) outbounds.push_back(Value::parse(json::encode(*b->Main)));
      if (b->ShadowTLS) outbounds.push_back(Value::parse(json::encode(*b->ShadowTLS)));
      if (b->WireGuard) endpoints.push_back(Value::parse(json::encode(*b->WireGuard)));
    }
    inbounds.push_back(Value{{"type", "socks"}, {"tag", tag}, {"listen", "127.0.0.1"}, {"listen_port", ports[i]}});
    rules.push_back(Value{{"inbound", Value::array({Value(tag)})}, {"outbound", tag}});
    ++out.carried;
  }
  Value direct{{"type", "direct"}, {"tag", "direct"}};
  if (mark != 0) direct["routing_mark"] = mark;
  outbounds.push_back(std::move(direct));
  Value c{{"log", Value{{"level", "warn"}, {"timestamp", true}}},
          {"inbounds", std::move(inbounds)},
          {"outbounds", std::move(outbounds)},
          {"route", Value{{"rules", std::move(rules)}, {"final", "direct"}}}};
  if (!endpoints.empty()) c["endpoints"] = std::move(endpoints);
  out.config = std::move(c);
  return out;
}

Engine::Engine(std::string dataDir, engine::ProcSetOptions opts, std::chrono::milliseconds checkWait)
    : binPath_(files::join(files::join(dataDir, "bin"), "sing-box")),
      instDir_(files::join(files::join(dataDir, "run"), "socks-inst")),
      checkWait_(checkWait),
      procs_(withBounds(std::move(opts))),
      version_({"version"}, [](std::string_view out) { return engine::nthField(out, 2); }) {}

Result<std::string> Engine::instanceDir(std::string_view id) const {
  if (!ids::validID(id)) {
    std::string quoted;
    json::appendQuoted(quoted, id);
    return Failf("实例 ID 无效: {}", quoted);
  }
  return files::join(instDir_, id);
}

vostrel::Status Engine::Start(std::string_view id, const socks::Instance& in, const node::Node& node) {
  auto dir = instanceDir(id);
  if (!dir) return Fail(std::move(dir.error()));
  MutexLock lk(procs_.mutex());
  return startLocked(id, *dir, in, node, /*check=*/false);
}

vostrel::Status Engine::Reload(std::string_view id) {
  auto dir = instanceDir(id);
  if (!dir) return Fail(std::move(dir.error()));
  MutexLock lk(procs_.mutex());
  auto it = last_.find(id);
  if (it == last_.end()) return Failf("Socks 实例 {} 未在运行", prefixOf(id));
  const Last last = it->second;
  return startLocked(id, *dir, last.in, last.node, /*check=*/true);
}

void Engine::Stop(std::string_view id) {
  procs_.stop(id);
  MutexLock lk(procs_.mutex());
  if (auto it = last_.find(id); it != last_.end()) last_.erase(it);
}

void Engine::StopAll() {
  procs_.stopAll();
  MutexLock lk(procs_.mutex());
  last_.clear();
}

std::vector<Engine::RunningInstance> Engine::RunningInstances() const {
  std::vector<RunningInstance> out;
  for (std::string& id : procs_.runningIds()) {
    auto dir = instanceDir(id);
    if (!dir) continue;
    out.push_back({std::move(id), files::join(*dir, "config.json")});
  }
  return out;
}

vostrel::Status Engine::startLocked(std::string_view id, const std::string& dir, const socks::Instance& in,
                                    const node::Node& node, bool check) {
  struct stat st {};
  if (::stat(binPath_.c_str(), &st) != 0) return Fail("sing-box 核心未安装，无法驱动该 Socks 实例");
  if (!check) procs_.stopAndWaitLocked(id);

  auto cfg = BuildConfig(in, node, singbox::ParseVersion(version_.get(binPath_)));
  if (!cfg) return Fail(std::move(cfg.error()));
  const std::string text = json::encode(*cfg, 2);
  auto fd = files::openSubdir(instDir_, id);
  if (!fd) return Fail(std::move(fd.error()));
  if (check) {
    // The running process stays until the core has accepted the new file.
    auto written = files::atomicWriteAt(*fd, "config.json.check", text, 0600);
    if (!written) {
      ::close(*fd);
      return written;
    }
    process::Options po;
    po.argv = {binPath_, "check", "-c", files::join(dir, "config.json.check")};
    po.output = process::Output::Pipe;
    auto r = process::runWithTimeout(po, checkWait_);
    ::unlinkat(*fd, "config.json.check", 0);
    if (!r) {
      ::close(*fd);
      return Fail(Error::Wrap("启动 Socks 实例失败", std::move(r.error())));
    }
    if (r->killed || !r->status.success()) {
      ::close(*fd);
      Error err = engine::coreRefused(r->output, *r, checkWait_);
      procs_.appendLog(id, engine::oneLine(err.message()));
      return Fail(std::move(err));
    }
    procs_.stopAndWaitLocked(id);
  }
  auto written = files::atomicWriteAt(*fd, "config.json", text, 0600);
  ::close(*fd);
  if (!written) return written;
  last_[std::string(id)] = Last{in, node};

  process::Options cmd;
  cmd.argv = {binPath_, "run", "-c", files::join(dir, "config.json")};
  const std::string line = fmt::format("实例已启动(singbox): {} ({}:{})", node.Name.view(), node.Address.view(), node.Port);
  // Done once its first port accepts, or failed with sing-box's own words.
  const engine::ReadyPort ready{.host = in.Ports.front().Listen, .port = in.Ports.front().Port, .udp = false};
  if (auto started = procs_.launchLocked(id, cmd, line, ready); !started) {
    if (Is(started.error(), engine::kCoreExited)) return started;
    return Fail(Error::Wrap("启动 Socks 实例失败", std::move(started.error())));
  }
  return {};
}

pid_t Engine::pid(std::string_view id) const {
  MutexLock lk(procs_.mutex());
  return procs_.pidLocked(id);
}

}  // namespace vostrel::socksengine
