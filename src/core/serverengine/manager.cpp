#include "core/serverengine/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "server/builders.h"

namespace vostrel::serverengine {

namespace {

engine::ProcSetOptions withBounds(engine::ProcSetOptions opts) {
  opts.name = "服务端实例";
  opts.exitLine = "服务端进程已退出";
  opts.ringLines = kLogLines;
  opts.sinkPrefix = nullptr;  // server output goes to no sink
  return opts;
}

std::string binaryOf(std::string_view core) {
  if (core == "singbox") return "sing-box";
  if (core == "ss-rust") return "ssserver";
  if (core == "ssr") return "ssr-server";
  if (core == "socks") return "microsocks";
  return std::string(core);  // "xray", "hysteria", and anything else as it is
}

// QUIC servers listen on UDP only: no TCP connection can tell they are up.
bool udpOnly(const Instance& in) {
  return in.Core == "hysteria" || in.Protocol == "tuic" || in.Protocol == "hysteria" || in.Protocol == "hysteria2";
}

std::string quoted(std::string_view s) {
  std::string out;
  json::appendQuoted(out, s);
  return out;
}

}  // namespace

Manager::Manager(std::string dataDir, engine::ProcSetOptions opts)
    : dataDir_(std::move(dataDir)), serverDir_(files::join(dataDir_, "server")), procs_(withBounds(std::move(opts))) {}

std::string Manager::binPath(std::string_view core) const {
  return files::join(files::join(dataDir_, "bin"), binaryOf(core));
}

Result<std::string> Manager::instanceDir(std::string_view id) const {
  if (!ids::validID(id)) return Failf("服务 ID 无效: {}", quoted(id));
  return files::join(serverDir_, id);
}

vostrel::Status Manager::Start(const Instance& in) {
  auto dir = instanceDir(in.ID);
  if (!dir) return std::unexpected(dir.error());
  MutexLock lk(procs_.mutex());
  const std::string bin = binPath(in.Core);
  struct stat st {};
  if (::stat(bin.c_str(), &st) != 0) return Failf("核心 {} 未安装", in.Core);
  procs_.stopAndWaitLocked(in.ID);

  // Built before anything is written: a builder error leaves no file behind.
  auto launch = server::BuildLaunch(in, *dir);
  if (!launch) return std::unexpected(launch.error());
  if (!launch->file.empty()) {
    auto fd = files::openSubdir(serverDir_, in.ID);
    if (!fd) return std::unexpected(fd.error());
    auto written = files::atomicWriteAt(*fd, launch->file, launch->content, 0600);
    ::close(*fd);
    if (!written) return written;
  }

  process::Options cmd;
  cmd.argv.reserve(launch->args.size() + 1);
  cmd.argv.push_back(bin);
  for (auto& a : launch->args) cmd.argv.push_back(std::move(a));
  const std::string line = fmt::format("服务端已启动: {} ({}/{} :{})", in.Name, in.Core, in.Protocol, in.Port);
  // Done once the listening port is up, or failed with the core's own words.
  const engine::ReadyPort ready{.host = in.Listen, .port = in.Port, .udp = udpOnly(in)};
  if (auto started = procs_.launchLocked(in.ID, cmd, line, ready); !started) {
    if (Is(started.error(), engine::kCoreExited)) return started;
    return std::unexpected(Error::Wrap("启动失败", started.error()));
  }
  return {};
}

vostrel::Status Manager::Stop(std::string_view id) {
  procs_.stop(id);
  return {};
}

void Manager::StopAll() { procs_.stopAll(); }

bool Manager::Status(std::string_view id) const { return procs_.running(id); }

std::vector<std::string> Manager::Logs(std::string_view id, int n) const { return procs_.logs(id, n); }

pid_t Manager::pid(std::string_view id) const {
  MutexLock lk(procs_.mutex());
  return procs_.pidLocked(id);
}

}  // namespace vostrel::serverengine
