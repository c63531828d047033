#include "core/xray/realdelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/net/ports.h"
#include "base/net/probe.h"
#include "base/sync.h"
#include "core/engine/proc.h"
#include "core/socksengine/engine.h"
#include "core/xray/manager.h"
#include "core/xray/outbound.h"

namespace vostrel::xray {

const ErrorKind kLatencyBusy{"真实延迟测试进行中，请稍候", Fault::kBusy};

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTimedOut = "超时";

std::atomic<bool> running{false};

// Whether the core has opened a port yet (a refused connection is answered
// at once on loopback).
bool listening(int port) { return net::tcpDelay("127.0.0.1", port, std::chrono::milliseconds(500)).has_value(); }

// One request through one inbound: SOCKS5 without authentication, CONNECT
// by name (the node's server resolves it), then a plain HTTP request of
// which only the status line is awaited.
class Request : public std::enable_shared_from_this<Request> {
 public:
  // `left` counts the requests still running; the last one to end cancels
  // `deadline`, which then no longer holds the loop.
  Request(asio::io_context& io, int port, const LatencyURL& url, Result<int64_t>& out, size_t& left,
          asio::steady_timer& deadline)
      : sock_(io), port_(port), url_(url), out_(out), left_(left), deadline_(deadline) {}

  void start() {
    t0_ = Clock::now();
    tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port_));
    sock_.async_connect(ep, [self = shared_from_this()](auto ec) {
      if (ec) return self->fail("连接本地入站失败: " + ec.message());
      self->greet();
    });
  }

  // The deadline has passed: whatever is still under way has timed out.
  void expire() { finish(Fail(Error(std::string(kTimedOut)))); }

 private:
  void greet() {
    static constexpr std::array<uint8_t, 3> hello{5, 1, 0};
    asio::async_write(sock_, asio::buffer(hello), [self = shared_from_this()](auto ec, size_t) {
      if (ec) return self->fail("SOCKS 握手失败: " + ec.message());
      asio::async_read(self->sock_, asio::buffer(self->buf_.data(), 2), [self](auto ec, size_t) {
        if (ec || self->buf_[0] != 5 || self->buf_[1] != 0) return self->fail("SOCKS 握手失败");
        self->connect();
      });
    });
  }

  void connect() {
    out_buf_ = {5, 1, 0, 3, static_cast<char>(url_.host.size())};
    out_buf_ += url_.host;
    out_buf_ += static_cast<char>(url_.port >> 8);
    out_buf_ += static_cast<char>(url_.port & 0xff);
    asio::async_write(sock_, asio::buffer(out_buf_), [self = shared_from_this()](auto ec, size_t) {
      if (ec) return self->fail("SOCKS 连接请求失败: " + ec.message());
      // Version, reply, reserved, address type and the address's first byte.
      asio::async_read(self->sock_, asio::buffer(self->buf_.data(), 5), [self](auto ec, size_t) {
        if (ec) return self->fail("SOCKS 连接请求失败: " + ec.message());
        if (self->buf_[1] != 0) return self->fail(fmt::format("SOCKS 连接被拒绝（{}）", int(self->buf_[1])));
        size_t rest = 0;
        switch (self->buf_[3]) {
          case 1: rest = 4 - 1 + 2; break;
          case 4: rest = 16 - 1 + 2; break;
          case 3: rest = size_t(self->buf_[4]) + 2; break;
          default: return self->fail("SOCKS 应答无效");
        }
        asio::async_read(self->sock_, asio::buffer(self->buf_.data(), rest), [self](auto ec, size_t) {
          if (ec) return self->fail("SOCKS 连接请求失败: " + ec.message());
          self->ask();
        });
      });
    });
  }

  void ask() {
    std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    if (url_.port != 80) host += ":" + std::to_string(url_.port);
    out_buf_ = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: vostrel\r\nAccept: */*\r\nConnection: close\r\n\r\n",
                           url_.target, host);
    asio::async_write(sock_, asio::buffer(out_buf_), [self = shared_from_this()](auto ec, size_t) {
      if (ec) return self->fail("发送请求失败: " + ec.message());
      asio::async_read_until(self->sock_, asio::dynamic_buffer(self->in_, 4096), "\r\n",
                             [self](auto ec, size_t n) {
                               if (ec == asio::error::eof && self->again()) return;
                               if (ec) {
                                 return self->fail(ec == asio::error::eof ? "节点未返回响应"
                                                                          : "读取响应失败: " + ec.message());
                               }
                               if (!self->in_.starts_with("HTTP/1.") || n < 12) return self->fail("无效的 HTTP 响应");
                               self->done();
                             });
    });
  }

  // A connection the core closes without an answer is tried once more
  // (within the same deadline): a first request through a core's fresh
  // outbound now and then ends so while the next one passes; measured with
  // two v2ray cores, cause not known. The second try is what is timed.
  bool again() {
    if (retried_ || finished_) return false;
    retried_ = true;
    boost::system::error_code ignored;
    sock_.close(ignored);
    sock_ = tcp::socket(sock_.get_executor());
    in_.clear();
    start();
    return true;
  }

  void done() { finish(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0_).count()); }
  void fail(std::string why) { finish(Fail(Error(std::move(why)))); }

  // The first outcome counts; the socket is closed, so whatever operation is
  // still pending ends with an error that finds the request finished.
  void finish(Result<int64_t> r) {
    if (finished_) return;
    finished_ = true;
    out_ = std::move(r);
    boost::system::error_code ignored;
    sock_.close(ignored);
    if (--left_ == 0) deadline_.cancel();
  }

  tcp::socket sock_;
  int port_;
  const LatencyURL& url_;
  Result<int64_t>& out_;
  size_t& left_;
  asio::steady_timer& deadline_;
  Clock::time_point t0_;
  std::array<uint8_t, 260> buf_{};
  std::string out_buf_;
  std::string in_;
  bool finished_ = false;
  bool retried_ = false;
};

}  // namespace

LatencyConfig BuildLatencyConfig(std::span<const node::Node* const> nodes, std::span<const int> ports,
                                 const CoreVersion& core, int64_t mark) {
  LatencyConfig out;
  out.unsupported.resize(nodes.size());
  Config& c = out.config;
  // Warnings include the line that says the core has started; no line per request.
  c.Log.Access = "none";
  c.Log.LogLevel = "warning";
  c.Routing.DomainStrategy = "AsIs";
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto ob = BuildOutbound(*nodes[i], core);
    if (!ob) {
      out.unsupported[i] = ob.error().message();
      continue;
    }
    std::string tag = fmt::format("rd-{}", i);
    ob->Tag = tag;
    c.Outbounds.push_back(std::move(*ob));
    Inbound in;
    in.Tag = tag;
    in.Listen = "127.0.0.1";
    in.Port = ports[i];
    in.Protocol = "socks";
    in.Settings.text = R"({"auth":"noauth","udp":false})";
    c.Inbounds.push_back(std::move(in));
    Rule r;
    r.OutboundTag = tag;
    r.InboundTag = {tag};
    c.Routing.Rules.push_back(std::move(r));
  }
  finishRules(c.Routing.Rules, core);
  if (mark != 0) MarkOutbounds(c.Outbounds, mark);
  return out;
}

LatencyChoice ChooseCarrier(const node::Node& n, const LatencyCores& cores) {
  const bool sbFirst = n.Core == "singbox" || (n.Core.empty() && singbox::ShouldUse(n));
  std::vector<Carrier> order;
  if (n.Core == "xray") {
    order = {Carrier::kXray};
  } else if (n.Core == "singbox") {
    order = {Carrier::kSingbox};
  } else if (sbFirst) {
    order = {Carrier::kSingbox, Carrier::kXray};
  } else {
    order = {Carrier::kXray, Carrier::kSingbox};
  }
  // Why each core tried refuses it, and which one it wanted is missing.
  std::vector<std::pair<std::string_view, std::string>> refused;
  std::string missing;
  for (Carrier k : order) {
    if (k == Carrier::kXray) {
      if (!cores.xray) {
        if (missing.empty()) missing = kNotInstalled.text;
        continue;
      }
      auto ob = BuildOutbound(n, cores.xrayCore);
      if (ob) return {Carrier::kXray, {}};
      refused.emplace_back("Xray", ob.error().message());
    } else {
      if (!cores.singbox) {
        missing = "需要 sing-box，但未安装";
        continue;
      }
      vostrel::Status st = singbox::CheckVersion(cores.singboxCore);
      if (st) {
        auto b = singbox::BuildNode(n, cores.singboxCore);
        if (b) return {Carrier::kSingbox, {}};
        st = Fail(std::move(b.error()));
      }
      refused.emplace_back("sing-box", st.error().message());
    }
  }
  LatencyChoice c;
  if (refused.size() == 1) {
    c.reason = refused[0].second;
  } else {
    for (const auto& [core, why] : refused) {
      if (!c.reason.empty()) c.reason += "；";
      c.reason += fmt::format("{}: {}", core, why);
    }
  }
  if (c.reason.empty()) {
    c.reason = missing;
  } else if (!missing.empty()) {
    c.reason += "（" + missing + "）";
  }
  return c;
}

namespace {

// One temporary core: its last lines explain a failed start; for Xray the
// line that says it has started tells when it serves (its ports open before
// its outbounds are ready, and a request in between is dropped).
struct TempCore {
  struct Output {
    Mutex mu;
    std::deque<std::string> last GUARDED_BY(mu);
    std::atomic<bool> started{false};
  };
  std::string path;
  std::shared_ptr<Output> out = std::make_shared<Output>();
  std::unique_ptr<engine::Proc> proc;
  std::vector<size_t> nodes;  // indexes of the nodes it carries
  bool announces = false;     // waits for the " started" line too
  std::optional<Error> failed;

  ~TempCore() {
    proc.reset();  // killed before its file goes
    if (!path.empty()) ::unlink(path.c_str());
  }

  // The configuration names the nodes' credentials: readable by the owner
  // only, and gone when the run ends.
  void write(const std::string& dir, std::string_view stem, const std::string& text) {
    if (auto st = files::mkdirAll(dir); !st) {
      failed = st.error();
      return;
    }
    std::string p = files::join(dir, fmt::format("{}-{}.json", stem, ids::newID()));
    if (auto st = files::atomicWrite(p, text, 0600); !st) {
      failed = st.error();
      return;
    }
    path = std::move(p);
  }

  void start(std::vector<std::string> argv) {
    if (failed) return;
    process::Options po;
    po.argv = std::move(argv);
    auto p = engine::Proc::start(std::move(po),
                                 engine::Proc::Hooks{[o = out](std::string_view line) {
                                                       if (line.ends_with(" started")) o->started = true;
                                                       MutexLock lk(o->mu);
                                                       if (o->last.size() == 5) o->last.pop_front();
                                                       o->last.emplace_back(line);
                                                     },
                                                     nullptr, nullptr},
                                 &engine::Reactor::shared());
    if (!p) {
      failed = Error::Wrap("核心启动失败", p.error());
      return;
    }
    if (auto st = (*p)->watch(); !st) {
      failed = Error::Wrap("核心启动失败", st.error());
      return;
    }
    proc = std::move(*p);
  }

  // Every port open (and the start announced); a core that never announces
  // it is used once its ports are open and the start time is up.
  void await(std::span<const int> ports, Clock::time_point startBy) {
    if (failed) return;
    size_t ready = 0;
    while (ready < nodes.size() || (announces && !out->started)) {
      if (ready < nodes.size() && listening(ports[nodes[ready]])) {
        ++ready;
        continue;
      }
      const bool late = Clock::now() >= startBy;
      if (ready == nodes.size() && late) break;
      if (proc->exited() || late) {
        std::string why = proc->exited() ? "核心启动失败" : "核心启动超时";
        MutexLock lk(out->mu);
        if (!out->last.empty()) why += ": " + out->last.back();
        failed = Error(why);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

template <typename T>
std::vector<T> pick(std::span<const T> all, const std::vector<size_t>& idx) {
  std::vector<T> out;
  out.reserve(idx.size());
  for (size_t i : idx) out.push_back(all[i]);
  return out;
}

}  // namespace

Result<std::vector<Result<int64_t>>> measureRealDelay(std::span<const node::Node* const> nodes,
                                                      const LatencyOptions& opts) {
  auto url = parseLatencyURL(opts.url.empty() ? kDefaultLatencyURL : std::string_view(opts.url));
  if (!url) return Fail(url.error());
  if (running.exchange(true)) return Fail(kLatencyBusy);
  struct Done {
    ~Done() { running = false; }
  } done;

  // Each node takes a leased port and then a request socket here, and an
  // inbound and an outbound in the core (which inherits the limit): a few
  // hundred nodes already pass the usual limit of 1,024 open files.
  net::raiseFileLimit();
  std::vector<Result<int64_t>> results(nodes.size(), Fail(Error(std::string(kTimedOut))));
  const LatencyCores cores{.xray = !opts.binary.empty(),
                           .xrayCore = opts.core,
                           .singbox = !opts.singboxBinary.empty(),
                           .singboxCore = opts.singboxCore};
  TempCore xr, sb;
  xr.announces = true;
  for (size_t i = 0; i < nodes.size(); ++i) {
    LatencyChoice c = ChooseCarrier(*nodes[i], cores);
    switch (c.carrier) {
      case Carrier::kXray: xr.nodes.push_back(i); break;
      case Carrier::kSingbox: sb.nodes.push_back(i); break;
      case Carrier::kNone: results[i] = Fail(Error(std::move(c.reason))); break;
    }
  }
  if (xr.nodes.empty() && sb.nodes.empty()) return results;

  net::PortLease lease;
  std::vector<int> ports(nodes.size(), 0);
  for (auto* core : {&xr, &sb}) {
    for (size_t i : core->nodes) {
      auto got = lease.take();
      if (!got) return Fail(got.error());
      ports[i] = *got;
    }
  }
  // Each core's file holds its own nodes; what its builder still refuses
  // (the choice above built the same outbounds) is that node's error alone.
  auto settle = [&](TempCore& core, const std::vector<std::string>& refused) {
    std::vector<size_t> kept;
    for (size_t k = 0; k < core.nodes.size(); ++k) {
      if (refused[k].empty()) {
        kept.push_back(core.nodes[k]);
      } else {
        results[core.nodes[k]] = Fail(Error(refused[k]));
      }
    }
    core.nodes = std::move(kept);
  };
  if (!xr.nodes.empty()) {
    auto subset = pick(nodes, xr.nodes);
    auto subPorts = pick(std::span<const int>(ports), xr.nodes);
    LatencyConfig lc = BuildLatencyConfig(subset, subPorts, opts.core, opts.mark);
    settle(xr, lc.unsupported);
    if (!xr.nodes.empty()) xr.write(opts.workDir, "realdelay", EncodeConfig(lc.config));
  }
  if (!sb.nodes.empty()) {
    auto subset = pick(nodes, sb.nodes);
    auto subPorts = pick(std::span<const int>(ports), sb.nodes);
    socksengine::NodesConfig nc = socksengine::BuildNodesConfig(subset, subPorts, opts.singboxCore, opts.mark);
    settle(sb, nc.refused);
    if (!sb.nodes.empty()) sb.write(opts.workDir, "realdelay-singbox", json::encode(nc.config));
  }

  // Both cores start together and are waited for under one start time.
  lease.release();
  if (!xr.nodes.empty()) xr.start({opts.binary, "run", "-c", xr.path});
  if (!sb.nodes.empty()) sb.start({opts.singboxBinary, "run", "-c", sb.path});
  const auto startBy = Clock::now() + opts.startTimeout;
  if (!xr.nodes.empty()) xr.await(ports, startBy);
  if (!sb.nodes.empty()) sb.await(ports, startBy);

  std::vector<size_t> timedNodes;
  for (auto* core : {&xr, &sb}) {
    if (core->failed) {
      for (size_t i : core->nodes) results[i] = Fail(*core->failed);
      continue;
    }
    timedNodes.insert(timedNodes.end(), core->nodes.begin(), core->nodes.end());
  }
  auto timed = timeThroughSocks(pick(std::span<const int>(ports), timedNodes), *url, opts.timeout);
  for (size_t k = 0; k < timedNodes.size(); ++k) results[timedNodes[k]] = std::move(timed[k]);
  return results;
}

std::vector<Result<int64_t>> timeThroughSocks(std::span<const int> ports, const LatencyURL& url,
                                              std::chrono::milliseconds timeout) {
  std::vector<Result<int64_t>> results(ports.size(), Fail(Error(std::string(kTimedOut))));
  if (ports.empty()) return results;
  asio::io_context io(1);
  asio::steady_timer deadline(io, timeout);
  size_t left = ports.size();
  std::vector<std::shared_ptr<Request>> requests;
  requests.reserve(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    requests.push_back(std::make_shared<Request>(io, ports[i], url, results[i], left, deadline));
    requests.back()->start();
  }
  deadline.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    for (auto& r : requests) r->expire();
  });
  io.run();
  return results;
}


}  // namespace vostrel::xray
