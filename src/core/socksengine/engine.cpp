#include "core/socksengine/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"

namespace vostrel::socksengine {

namespace {

using json::Value;

std::string prefixOf(std::string_view id) { return std::string(id.substr(0, 8)); }

// TLS as the direct protocols take it: always on, the name defaulting to the
// address, and the certificate check stated either way.
Value tlsAlways(const node::Node& n) {
  return Value{{"enabled", true},
               {"server_name", n.SNI.empty() ? n.Address.str() : n.SNI.str()},
               {"insecure", n.Insecure}};
}

// TLS for the protocols where it is a choice of the node.
std::optional<Value> tlsChosen(const node::Node& n) {
  if (n.Security != "tls") return std::nullopt;
  Value t{{"enabled", true}, {"server_name", n.SNI.empty() ? n.Address.str() : n.SNI.str()}};
  if (n.Insecure) t["insecure"] = true;
  return t;
}

Result<Value> outboundOf(const node::Node& n) {
  Value o{{"tag", "proxy"}, {"server", n.Address.str()}, {"server_port", n.Port}};
  const std::string_view p = n.Protocol.view();
  if (p == "tuic") {
    o["type"] = "tuic";
    o["uuid"] = n.UUID.str();
    o["password"] = n.Password.str();
    o["tls"] = tlsAlways(n);
  } else if (p == "naive" || p == "anytls") {
    o["type"] = std::string(p);
    o["password"] = n.Password.str();
    if (!n.Username.empty()) o["username"] = n.Username.str();
    o["tls"] = tlsAlways(n);
  } else if (p == "vless" || p == "vmess" || p == "trojan") {
    o["type"] = std::string(p);
    o["uuid"] = n.UUID.str();
    if (p == "trojan") o["password"] = n.Password.str();
    if (auto t = tlsChosen(n)) o["tls"] = std::move(*t);
  } else if (p == "hysteria2") {
    o["type"] = "hysteria2";
    o["password"] = n.Password.str();
    if (!n.Obfs.empty()) o["obfs"] = Value{{"type", "salamander"}, {"password", n.Obfs.str()}};
    o["tls"] = tlsAlways(n);
  } else if (p == "shadowsocks" || p == "ss-rust") {
    o["type"] = "shadowsocks";
    o["method"] = n.Method.str();
    o["password"] = n.Password.str();
  } else {
    return Failf("sing-box 实例不支持协议 {}", p);
  }
  return o;
}

Value inboundOf(const socks::Instance& in, size_t i) {
  const socks::InboundPort& port = in.Ports[i];
  const bool socks5 = port.Protocol == "socks5";
  Value ib{{"type", socks5 ? std::string("socks") : port.Protocol},
           {"tag", fmt::format("inst-{}-{}", prefixOf(in.ID), i)},
           {"listen", port.Listen.empty() ? std::string("127.0.0.1") : port.Listen},
           {"listen_port", port.Port}};
  if (socks5) ib["udp"] = true;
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

Result<Value> BuildConfig(const socks::Instance& in, const node::Node& node) {
  if (in.Ports.empty()) return Fail("实例无有效端口");
  auto proxy = outboundOf(node);
  if (!proxy) return Fail(std::move(proxy.error()));
  Value inbounds = Value::array();
  for (size_t i = 0; i < in.Ports.size(); ++i) inbounds.push_back(inboundOf(in, i));
  Value outbounds = Value::array();
  outbounds.push_back(std::move(*proxy));
  outbounds.push_back(Value{{"type", "direct"}, {"tag", "direct"}});
  outbounds.push_back(Value{{"type", "block"}, {"tag", "block"}});
  return Value{{"log", Value{{"level", "warn"}, {"timestamp", true}}},
               {"inbounds", std::move(inbounds)},
               {"outbounds", std::move(outbounds)},
               {"route", Value{{"final", "proxy"}, {"auto_detect_interface", true}}}};
}

Engine::Engine(std::string dataDir, engine::ProcSetOptions opts)
    : binPath_(files::join(files::join(dataDir, "bin"), "sing-box")),
      instDir_(files::join(files::join(dataDir, "run"), "socks-inst")),
      procs_(withBounds(std::move(opts))) {}

Result<std::string> Engine::instanceDir(std::string_view id) const {
  if (!socks::validID(id)) {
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
  struct stat st {};
  if (::stat(binPath_.c_str(), &st) != 0) return Fail("sing-box 核心未安装，无法驱动该 Socks 实例");
  procs_.stopAndWaitLocked(id);

  auto cfg = BuildConfig(in, node);
  if (!cfg) return Fail(std::move(cfg.error()));
  auto fd = files::openSubdir(instDir_, id);
  if (!fd) return Fail(std::move(fd.error()));
  auto written = files::atomicWriteAt(*fd, "config.json", json::encode(*cfg, 2), 0600);
  ::close(*fd);
  if (!written) return written;

  process::Options cmd;
  cmd.argv = {binPath_, "run", "-c", files::join(*dir, "config.json")};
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
