#include "core/engine/ready.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>

#include "base/net/probe.h"

namespace vostrel::engine {

const ErrorKind kCoreExited{"核心启动失败"};
const ErrorKind kCoreRefused{"核心拒绝新配置"};

namespace {

using Steady = std::chrono::steady_clock;

// Long enough for a loopback handshake on a loaded router; a refused port
// answers at once.
constexpr std::chrono::milliseconds kDialTimeout{200};

std::string dialHost(const std::string& host) {
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1";
  if (host == "::" || host == "[::]") return "::1";
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The local port and inode of each socket line of a /proc/net table, with
// its state: "  sl  local_address rem_address   st tx_queue:rx_queue
// tr:tm->when retrnsmt   uid  timeout inode …", the port in hex after the
// colon of local_address.
struct SocketLine {
  int port = -1;
  std::string_view state;
  std::string_view inode;
};

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t b = line.find_first_not_of(' ', i);
    if (b == std::string_view::npos) break;
    size_t e = line.find(' ', b);
    if (e == std::string_view::npos) e = line.size();
    out.push_back(line.substr(b, e - b));
    i = e;
  }
  return out;
}

std::optional<SocketLine> parseLine(std::string_view line) {
  auto f = fields(line);
  if (f.size() < 10) return std::nullopt;
  size_t colon = f[1].rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = f[1].substr(colon + 1);
  int port = -1;
  auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), port, 16);
  if (ec != std::errc() || ptr != hex.data() + hex.size()) return std::nullopt;
  return SocketLine{port, f[3], f[9]};
}

// The same from the kernel's socket diagnostics (netlink): a dump of the
// listening TCP sockets walks only the listening table, where /proc/net/tcp
// walks every bucket of the connection table too (milliseconds on a large
// machine). nullopt when the kernel has no socket diagnostics (some router
// kernels leave them out).
std::optional<std::vector<std::string>> diagInodes(const ReadyPort& p) {
  std::vector<std::string> out;
  for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = family;
    msg.req.sdiag_protocol = p.udp ? IPPROTO_UDP : IPPROTO_TCP;
    msg.req.idiag_states = p.udp ? ~0u : (1u << 10);  // TCP_LISTEN
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      ::close(fd);
      return std::nullopt;
    }
    bool done = false, failed = false;
    alignas(nlmsghdr) char buf[16384];
    while (!done && !failed) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;
        break;
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          failed = true;
          break;
        }
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(d->id.idiag_sport) == p.port && d->idiag_inode != 0) out.push_back(std::to_string(d->idiag_inode));
      }
    }
    ::close(fd);
    // A family the kernel does not know (no IPv6) answers with an error.
    if (failed && family == AF_INET) return std::nullopt;
  }
  return out;
}

// The inodes of the sockets listening on `port` (TCP in state LISTEN, or any
// UDP socket bound to it), whoever holds them; nullopt when neither the
// socket diagnostics nor the tables in /proc can be read.
std::optional<std::vector<std::string>> listenerInodes(const ReadyPort& p) {
  if (auto inodes = diagInodes(p)) return inodes;
  const char* const tcp[] = {"/proc/net/tcp", "/proc/net/tcp6"};
  const char* const udp[] = {"/proc/net/udp", "/proc/net/udp6"};
  bool read = false;
  std::vector<std::string> out;
  for (const char* table : p.udp ? udp : tcp) {
    std::ifstream in(table);
    if (!in) continue;
    read = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      auto s = parseLine(line);
      if (!s || s->port != p.port || s->inode == "0") continue;
      if (!p.udp && s->state != "0A") continue;  // TCP_LISTEN
      out.emplace_back(s->inode);
    }
  }
  if (!read) return std::nullopt;
  return out;
}

// Whether one of `pid`'s descriptors is one of those sockets; nullopt when
// its descriptors cannot be read.
std::optional<bool> holdsOne(pid_t pid, const std::vector<std::string>& inodes) {
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* d = ::opendir(dir.c_str());
  // A process already gone holds nothing: whoever answers on the port now is
  // someone else. Only a directory that exists but cannot be read says nothing.
  if (d == nullptr) return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
  bool found = false;
  char target[64];
  while (!found) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    const std::string link = dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<size_t>(n));
    if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
    t = t.substr(8, t.size() - 9);
    found = std::find(inodes.begin(), inodes.end(), t) != inodes.end();
  }
  ::closedir(d);
  return found;
}

// Whether anyone answers on the port: a TCP connection accepted on it, or a
// UDP socket bound to it.
bool answers(const ReadyPort& p) {
  if (p.udp) {
    auto inodes = listenerInodes(p);
    return inodes && !inodes->empty();
  }
  return net::tcpDelay(dialHost(p.host), p.port, kDialTimeout).has_value();
}

}  // namespace

void LineTail::append(std::string_view line) {
  std::string kept(line.substr(0, kTailLineBytes));
  MutexLock lk(mu_);
  if (lines_.size() == kTailLines) lines_.pop_front();
  lines_.push_back(std::move(kept));
}

std::vector<std::string> LineTail::lines() const {
  MutexLock lk(mu_);
  return {lines_.begin(), lines_.end()};
}

std::optional<bool> heldBy(pid_t pid, const ReadyPort& p) {
  if (p.port <= 0) return true;
  auto inodes = listenerInodes(p);
  if (!inodes) return std::nullopt;
  if (inodes->empty()) return false;
  return holdsOne(pid, *inodes);
}

ReadyWatch::ReadyWatch(ReadyPort port) : port_(std::move(port)) {
  provable_ = port_.port <= 0 || !answers(port_);
}

bool ReadyWatch::up(const Proc& child) const {
  if (port_.port <= 0) return true;
  if (port_.udp) return heldBy(child.pid(), port_).value_or(false);
  // A refused connection is the cheap answer while the core is still
  // starting; the tables in /proc are read only once the port accepts (the
  // kernel walks its whole socket table for them).
  if (!answers(port_)) return false;
  if (auto held = heldBy(child.pid(), port_)) return *held;
  // /proc cannot tell: the connection counts, unless someone answered before.
  return provable_;
}

Came ReadyWatch::await(const Proc& child, std::chrono::milliseconds bound) const {
  const auto deadline = Steady::now() + bound;
  std::chrono::milliseconds retry{1};
  for (;;) {
    if (child.exited()) return Came::Exited;
    if (up(child)) return Came::Ready;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left <= std::chrono::milliseconds::zero()) return Came::Slow;
    // Woken at once by the exit; otherwise the port is looked at again.
    if (child.waitExit(std::min(retry, left))) return Came::Exited;
    retry = std::min(retry * 2, kReadyRetryMax);
  }
}

Error coreExited(const std::vector<std::string>& lines, std::optional<process::ExitStatus> status) {
  std::string detail;
  for (const auto& l : lines) {
    if (l.empty()) continue;
    if (!detail.empty()) detail += '\n';
    detail += l;
  }
  if (detail.empty()) {
    if (status && status->exited) {
      detail = fmt::format("进程已退出（退出码 {}），无输出", status->code);
    } else if (status) {
      detail = fmt::format("进程被信号 {} 终止，无输出", status->signal);
    } else {
      detail = "进程已退出，无输出";
    }
  }
  return Error::WrapKind(kCoreExited, detail);
}

Error coreRefused(std::string_view output, const process::RunResult& r, std::chrono::milliseconds bound) {
  LineTail tail;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) tail.append(line);
    at = end + 1;
  }
  std::string detail;
  for (const auto& l : tail.lines()) {
    if (!detail.empty()) detail += '\n';
    detail += l;
  }
  if (r.killed) {
    const auto secs = std::chrono::duration<double>(bound).count();
    std::string t = fmt::format("检查 {:g} 秒内未完成", secs);
    detail = detail.empty() ? t : t + '\n' + detail;
  } else if (detail.empty()) {
    detail = r.status.exited ? fmt::format("检查未通过（退出码 {}），无输出", r.status.code)
                             : fmt::format("检查进程被信号 {} 终止，无输出", r.status.signal);
  }
  return Error::WrapKind(kCoreRefused, detail);
}

std::string oneLine(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    if (c == '\n') {
      out += " | ";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

std::string slowLine(std::string_view who, const ReadyWatch& w, std::chrono::milliseconds bound) {
  const auto secs = std::chrono::duration<double>(bound).count();
  return fmt::format("{}：{:g} 秒内端口 {} 仍未就绪（进程仍在运行），按已启动处理", who, secs, w.port().port);
}

}  // namespace vostrel::engine
