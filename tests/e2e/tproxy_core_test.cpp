// Transparent proxying of a LAN end to end, with the real service and a real
// core. Three network namespaces of the test's own, joined by veth pairs:
//   LAN     the clients 192.0.2.2 and 192.0.2.3 (2001:db8:1::2)
//   router  this test's own namespace: the service, with Debian's v2ray
//           behind the Xray wrapper as its core, intercepting lan0
//   WAN     a v2ray VLESS server (the node, 203.0.113.2) with an access log,
//           web servers that answer with the address a request came from
//           (203.0.113.10 and 2001:db8:3::10, and ones on the node's address
//           and on addresses in the direct lists), UDP echoes that do the
//           same, and a DNS server (203.0.113.53).
// The router has web servers of its own on its addresses. It forwards
// without address translation, so a web server sees a LAN address for what
// went direct, the router's WAN address for what the core sent out itself,
// and a WAN one for what came out of the VLESS server, whose access log
// names every destination it carried.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "support/netns.h"
#include "support/sockaddr.h"
#include "support/temp_dir.h"
#include "support/testclient.h"
#include "support/wait.h"

namespace vostrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
constexpr const char* kClient = "192.0.2.2";
constexpr const char* kClient2 = "192.0.2.3";
constexpr const char* kClient6 = "2001:db8:1::2";
constexpr const char* kNodeServer = "203.0.113.2";  // the VLESS server; a web server there too
constexpr int kNodePort = 10443;
constexpr const char* kWeb = "203.0.113.10";
constexpr const char* kDirectWeb = "203.0.113.20";  // in the user's direct IP list
constexpr const char* kDirectWeb6 = "2001:db8:3::20";
constexpr const char* kCoreDirectWeb = "203.0.113.30";  // sent direct by the core's own rules
constexpr const char* kRouterWAN = "198.51.100.1";
constexpr const char* kRouterLAN = "192.0.2.1";
constexpr const char* kRouterLAN6 = "2001:db8:1::1";
constexpr const char* kWANClient = "198.51.100.2";
constexpr const char* kWeb6 = "2001:db8:3::10";
constexpr const char* kDNSServer = "203.0.113.53";  // the core's DNS server
constexpr const char* kAnswer = "203.0.113.77";     // what it answers for every name
constexpr const char* kNoServer = "203.0.113.99";   // no DNS server there
constexpr const char* kNoServer6 = "2001:db8:3::99";
constexpr int kEchoPort = 5000;

using testing::Addr;
using testing::addr;
using testing::Fd;

std::string ipOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  }
  return buf;
}

bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// A tool's output, whatever its exit status.
std::string outputOf(const std::vector<std::string>& argv) {
  process::Options o;
  o.argv = argv;
  auto r = process::runWithTimeout(o, 30s);
  return r ? r->output : "cannot run " + argv[0] + ": " + r.error().message();
}

void mustRun(const std::vector<std::string>& argv) {
  process::Options o;
  o.argv = argv;
  auto r = process::runWithTimeout(o, 30s);
  if (!r || !r->status.success()) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error(cmd + ": " + (r ? r->output : r.error().message()));
  }
}

// A network namespace held open by a sleeping child of its own (gone with it).
class Namespace {
 public:
  Namespace() {
    process::Options o;
    o.argv = {"unshare", "-n", "sleep", "3600"};
    o.output = process::Output::Null;
    auto c = process::spawn(o);
    if (!c) throw std::runtime_error(c.error().message());
    child_ = std::move(*c);
    path_ = "/proc/" + pid() + "/ns/net";
    // Ready once unshare has left ours.
    const auto mine = std::filesystem::read_symlink("/proc/self/ns/net");
    if (!waitUntil([&] {
          std::error_code ec;
          auto l = std::filesystem::read_symlink(path_, ec);
          return !ec && l != mine;
        })) {
      throw std::runtime_error("unshare did not make a namespace");
    }
  }
  std::string pid() const { return std::to_string(child_.pid()); }

  // Runs `f` on a thread inside this namespace: the sockets it makes stay in it.
  template <class F>
  void enter(F f) const {
    std::string failed;
    std::thread t([&] {
      Fd ns(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      if (ns.get() < 0 || ::setns(ns.get(), CLONE_NEWNET) != 0) {
        failed = "setns " + path_ + ": " + std::strerror(errno);
        return;
      }
      f();
    });
    t.join();
    if (!failed.empty()) throw std::runtime_error(failed);
  }

  void run(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"nsenter", "-t", pid(), "-n", "--"});
    mustRun(argv);
  }
  // A long-running program inside (nsenter enters and executes it: the child is the program).
  process::Child spawn(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"nsenter", "-t", pid(), "-n", "--"});
    process::Options o;
    o.argv = std::move(argv);
    o.output = process::Output::Null;
    auto c = process::spawn(o);
    if (!c) throw std::runtime_error(c.error().message());
    return std::move(*c);
  }

 private:
  process::Child child_;
  std::string path_;
};

// The LAN and the WAN around this namespace, which routes between them.
struct Network {
  Namespace lan, wan;

  Network() {
    auto ip = [](std::vector<std::string> a) {
      a.insert(a.begin(), "ip");
      mustRun(a);
    };
    ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
    ip({"link", "set", "lan1", "netns", lan.pid()});
    ip({"link", "add", "wan0", "type", "veth", "peer", "name", "wan1"});
    ip({"link", "set", "wan1", "netns", wan.pid()});
    ip({"addr", "add", "192.0.2.1/24", "dev", "lan0"});
    ip({"addr", "add", "198.51.100.1/24", "dev", "wan0"});
    // nodad: IPv6 addresses usable at once.
    ip({"addr", "add", "2001:db8:1::1/64", "dev", "lan0", "nodad"});
    ip({"addr", "add", "2001:db8:2::1/64", "dev", "wan0", "nodad"});
    ip({"link", "set", "lan0", "up"});
    ip({"link", "set", "wan0", "up"});
    ip({"route", "add", "203.0.113.0/24", "via", "198.51.100.2"});
    ip({"-6", "route", "add", "2001:db8:3::/64", "via", "2001:db8:2::2"});
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
    std::ofstream("/proc/sys/net/ipv6/conf/all/forwarding") << "1\n";

    lan.run({"ip", "link", "set", "lo", "up"});
    lan.run({"ip", "addr", "add", std::string(kClient) + "/24", "dev", "lan1"});
    lan.run({"ip", "addr", "add", std::string(kClient2) + "/24", "dev", "lan1"});
    lan.run({"ip", "addr", "add", std::string(kClient6) + "/64", "dev", "lan1", "nodad"});
    lan.run({"ip", "link", "set", "lan1", "up"});
    lan.run({"ip", "route", "add", "default", "via", "192.0.2.1"});
    lan.run({"ip", "-6", "route", "add", "default", "via", "2001:db8:1::1"});

    wan.run({"ip", "link", "set", "lo", "up"});
    wan.run({"ip", "addr", "add", "198.51.100.2/24", "dev", "wan1"});
    wan.run({"ip", "addr", "add", "2001:db8:2::2/64", "dev", "wan1", "nodad"});
    // The whole block is the WAN's own (on loopback, a prefix is local).
    wan.run({"ip", "addr", "add", "203.0.113.1/24", "dev", "lo"});
    wan.run({"ip", "addr", "add", std::string(kWeb6) + "/128", "dev", "lo"});
    wan.run({"ip", "addr", "add", std::string(kDirectWeb6) + "/128", "dev", "lo"});
    wan.run({"ip", "link", "set", "wan1", "up"});
    wan.run({"ip", "route", "add", "default", "via", "198.51.100.1"});
    wan.run({"ip", "-6", "route", "add", "default", "via", "2001:db8:2::1"});
  }
};

Fd bound(int type, const std::string& ip, int port) {
  Addr a = addr(ip, port);
  Fd s(::socket(a.family(), type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s.get(), a.get(), a.len) != 0) {
    throw std::runtime_error("bind " + ip + ":" + std::to_string(port) + ": " + std::strerror(errno));
  }
  if (type == SOCK_STREAM && ::listen(s.get(), 64) != 0) throw std::runtime_error("listen");
  return s;
}

// A DNS reply to `query`: A records get kAnswer, anything else no record.
std::string dnsReply(const std::string& query) {
  if (query.size() < 12) return "";
  size_t at = 12;
  while (at < query.size() && query[at] != 0) at += 1 + static_cast<unsigned char>(query[at]);
  if (at + 5 > query.size()) return "";
  const size_t questionEnd = at + 5;
  const bool typeA = query[at + 1] == 0 && query[at + 2] == 1;
  std::string r = query.substr(0, questionEnd);
  r[2] = static_cast<char>(0x81);  // a response, recursion desired
  r[3] = static_cast<char>(0x80);  // recursion available, no error
  r[4] = 0, r[5] = 1;              // one question
  r[6] = 0, r[7] = typeA ? 1 : 0;  // answers
  r[8] = r[9] = r[10] = r[11] = 0;
  if (typeA) {
    // The question's name, A, IN, 60 s, four bytes.
    r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
    in_addr a{};
    ::inet_pton(AF_INET, kAnswer, &a);
    r.append(reinterpret_cast<const char*>(&a), 4);
  }
  return r;
}

// The test's servers, on one thread: web servers on port 80 that answer
// with the address the request came from (in the WAN, and the router's own
// on its addresses), UDP echoes on kEchoPort that answer the same way, and
// the DNS server.
class Servers {
 public:
  explicit Servers(const Namespace& wan) {
    wan.enter([&] {
      for (const char* ip : {kWeb, kDirectWeb, kCoreDirectWeb, kNodeServer, kWeb6, kDirectWeb6}) {
        web_.push_back(bound(SOCK_STREAM, ip, 80));
      }
      for (const char* ip : {kWeb, kWeb6}) echo_.push_back(bound(SOCK_DGRAM, ip, kEchoPort));
      dns_ = bound(SOCK_DGRAM, kDNSServer, 53);
    });
    for (const char* ip : {kRouterLAN, kRouterLAN6, kRouterWAN}) web_.push_back(bound(SOCK_STREAM, ip, 80));
    stop_ = Fd(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { serve(); });
  }
  ~Servers() {
    const uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  // Where the DNS queries came from, in order.
  std::vector<std::string> dnsPeers() const {
    std::lock_guard l(mu_);
    return dnsPeers_;
  }

 private:
  void serve() {
    std::vector<pollfd> fds;
    for (const Fd& f : web_) fds.push_back({f.get(), POLLIN, 0});
    for (const Fd& f : echo_) fds.push_back({f.get(), POLLIN, 0});
    fds.push_back({dns_.get(), POLLIN, 0});
    fds.push_back({stop_.get(), POLLIN, 0});
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds.back().revents != 0) return;
      for (size_t i = 0; i + 1 < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        if (i < web_.size()) {
          answerWeb(fds[i].fd);
        } else {
          answerDatagram(fds[i].fd, fds[i].fd == dns_.get());
        }
      }
    }
  }

  static void answerWeb(int listener) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    Fd c(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (c.get() < 0) return;
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos && readable(c.get(), 2s)) {
      ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string body = ipOf(peer);
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  void answerDatagram(int s, bool dns) {
    char buf[1500];
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n <= 0) return;
    std::string reply = ipOf(peer);
    if (dns) {
      reply = dnsReply(std::string(buf, static_cast<size_t>(n)));
      std::lock_guard l(mu_);
      dnsPeers_.push_back(ipOf(peer));
    }
    (void)::sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
  }

  std::vector<Fd> web_, echo_;
  Fd dns_, stop_;
  mutable std::mutex mu_;
  std::vector<std::string> dnsPeers_;
  std::thread thread_;
};

// A socket of the LAN client at `from` (any address of the family when empty).
Fd clientSocket(int type, const Addr& to, const std::string& from) {
  Fd s(::socket(to.family(), type | SOCK_CLOEXEC, 0));
  if (!from.empty()) {
    Addr a = addr(from, 0);
    if (::bind(s.get(), a.get(), a.len) != 0) ADD_FAILURE() << "bind " << from << ": " << std::strerror(errno);
  }
  return s;
}

void setTimeout(int s, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Runs `f` inside `ns`, or right here (the router) when it is null.
template <class F>
void within(const Namespace* ns, F f) {
  if (ns != nullptr) {
    ns->enter(f);
  } else {
    f();
  }
}

// GET http://ip/ from `at` (the router when null): the body, which is the
// address the web server saw the request come from; "" when no answer came
// within `wait`.
std::string fetch(const Namespace* at, const std::string& ip, const std::string& from = "",
                  std::chrono::milliseconds wait = 3s) {
  std::string body;
  within(at, [&] {
    Addr to = addr(ip, 80);
    Fd s = clientSocket(SOCK_STREAM, to, from);
    setTimeout(s.get(), wait);
    if (::connect(s.get(), to.get(), to.len) != 0) return;
    const std::string host = to.family() == AF_INET6 ? "[" + ip + "]" : ip;
    const std::string req = "GET / HTTP/1.0\r\nHost: " + host + "\r\nUser-Agent: lan-client\r\n\r\n";
    if (::send(s.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
    // Read up to the end of the body, not to the close: a core keeps a
    // finished connection open for a while.
    std::string reply;
    char buf[2048];
    size_t want = std::string::npos;
    while (reply.size() < want) {
      ssize_t k = ::recv(s.get(), buf, sizeof buf, 0);
      if (k <= 0) return;
      reply.append(buf, static_cast<size_t>(k));
      const size_t head = reply.find("\r\n\r\n");
      const size_t length = reply.find("Content-Length: ");
      if (head != std::string::npos && length != std::string::npos && length < head) {
        want = head + 4 + std::stoul(reply.substr(length + 16));
      }
    }
    if (reply.starts_with("HTTP/1.0 200")) body = reply.substr(reply.find("\r\n\r\n") + 4);
  });
  return body;
}

// One datagram from `at` to ip:port and the reply within the wait ("" when none).
std::string exchange(const Namespace* at, const std::string& ip, int port, const std::string& payload,
                     const std::string& from = "") {
  std::string reply;
  within(at, [&] {
    Addr to = addr(ip, port);
    Fd s = clientSocket(SOCK_DGRAM, to, from);
    setTimeout(s.get(), 3s);
    if (::connect(s.get(), to.get(), to.len) != 0) return;
    if (::send(s.get(), payload.data(), payload.size(), 0) != static_cast<ssize_t>(payload.size())) return;
    char buf[1500];
    ssize_t k = ::recv(s.get(), buf, sizeof buf, 0);
    if (k > 0) reply.assign(buf, static_cast<size_t>(k));
  });
  return reply;
}

// The address a DNS server at `server` answers for `name` (type A, over UDP
// from `at`); "" when no answer or no record came.
// One DNS message over TCP (two bytes of length first) from `at` to
// ip:53, and the reply ("" when none came within the wait).
std::string streamExchange(const Namespace* at, const std::string& ip, const std::string& message) {
  std::string reply;
  within(at, [&] {
    Addr to = addr(ip, 53);
    Fd s = clientSocket(SOCK_STREAM, to, "");
    setTimeout(s.get(), 3s);
    if (::connect(s.get(), to.get(), to.len) != 0) return;
    std::string framed{static_cast<char>(message.size() >> 8), static_cast<char>(message.size() & 0xff)};
    framed += message;
    if (::send(s.get(), framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) return;
    std::string got;
    char buf[1500];
    auto framedSize = [&] {
      return 2 + (size_t(static_cast<unsigned char>(got[0])) << 8 | static_cast<unsigned char>(got[1]));
    };
    while (got.size() < 2 || got.size() < framedSize()) {
      ssize_t k = ::recv(s.get(), buf, sizeof buf, 0);
      if (k <= 0) return;
      got.append(buf, static_cast<size_t>(k));
    }
    reply = got.substr(2);
  });
  return reply;
}

std::string resolveAt(const Namespace* at, const std::string& server, const std::string& name, bool tcp = false) {
  std::string q("\x4b\x1d\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  for (size_t from = 0; from <= name.size();) {
    size_t dot = name.find('.', from);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - from);
    q += name.substr(from, dot - from);
    from = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  const std::string r = tcp ? streamExchange(at, server, q) : exchange(at, server, 53, q);
  if (r.size() < q.size() + 16 || r.compare(0, 2, q, 0, 2) != 0 || r[7] == 0) return "";
  // The first answer right after the question: name pointer, type, class, TTL, length, address.
  const size_t answer = q.size();
  if (r[answer + 2] != 0 || r[answer + 3] != 1 || r[answer + 11] != 4) return "";
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, r.data() + answer + 12, buf, sizeof buf);
  return buf;
}

// What the program has in this namespace's kernel: its table, policy rules
// that look up its routing table, routes in that table. Empty: nothing.
std::string ours() {
  std::string out;
  const std::string ruleset = outputOf({"nft", "list", "ruleset"});
  if (ruleset.find("vostrel") != std::string::npos) out += ruleset;
  for (const char* family : {"-4", "-6"}) {
    std::string rules = outputOf({"ip", family, "rule"});
    if (rules.find("lookup 100") != std::string::npos) out += rules;
    std::string routes = outputOf({"ip", family, "route", "show", "table", "all"});
    if (routes.find("table 100") != std::string::npos) out += routes;
  }
  return out;
}

std::string readText(const std::string& path) { return files::readFile(path).value_or(""); }

// The VLESS server in the WAN, with its access log.
struct VlessServer {
  std::string accessLog;
  process::Child child;

  VlessServer(const Network& n, const std::string& v2ray, const std::string& dir) : accessLog(dir + "/access.log") {
    const std::string cfg = R"({"log":{"access":")" + accessLog + R"(","loglevel":"warning"},)"
                            R"("inbounds":[{"listen":")" + std::string(kNodeServer) + R"(","port":)" +
                            std::to_string(kNodePort) +
                            R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUUID +
                            R"("}],"decryption":"none"}}],"outbounds":[{"protocol":"freedom"}]})";
    writeFileMode(dir + "/server.json", cfg, 0600);
    child = n.wan.spawn({v2ray, "-config", dir + "/server.json"});
    bool up = waitUntil(
        [&] {
          bool open = false;
          n.wan.enter([&] {
            Addr a = addr(kNodeServer, kNodePort);
            Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            open = ::connect(s.get(), a.get(), a.len) == 0;
          });
          return open;
        },
        20s);
    if (!up) throw std::runtime_error("the VLESS server did not come up");
  }
  // How many times the log names `destination` ("tcp:203.0.113.10:80").
  size_t count(const std::string& destination) const {
    const std::string text = readText(accessLog);
    const std::string line = "accepted " + destination;
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      const size_t end = at + line.size();
      n += end == text.size() || text[end] == ' ' || text[end] == '\n';
    }
    return n;
  }
  // Whether it names `destination` more than `before` times within a few seconds.
  bool carried(const std::string& destination, size_t before = 0) const {
    return waitUntil([&] { return count(destination) > before; }, 5s);
  }
};

// The router: the service on a data directory of its own, Debian's v2ray as
// its Xray core, and the node on the WAN's VLESS server.
class TransparentProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"nft", "ip", "nsenter", "unshare"}) {
      if (!process::lookPath(tool)) GTEST_SKIP() << tool << " is needed (nftables, iproute2, util-linux)";
    }
    auto v2ray = process::lookPath("v2ray");
    if (!v2ray) GTEST_SKIP() << "v2ray is not installed (Debian package v2ray)";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces, nftables and policy routing";
    v2ray_ = *v2ray;
  }

  // Inside the namespace only: the network, the WAN's servers, the service's
  // data directory and the service.
  void startAll() {
    net_ = std::make_unique<Network>();
    wan_ = std::make_unique<Servers>(net_->wan);
    vless_ = std::make_unique<VlessServer>(*net_, v2ray_, serverDir_.path());
    const std::string dns = kDNSServer;
    const nlohmann::json settings = {
        {"routing_mode", "global"},
        {"dns_antipollution", true},
        {"dns_enhanced", {{"domestic_dns1", dns}, {"domestic_dns2", dns}, {"remote_dns", dns}}},
        {"list_usage", {{"use_direct", true}}},
        {"tproxy", {{"enabled", true}, {"interfaces", {"lan0"}}}},
    };
    writeFileMode(data_.path() + "/config.json", settings.dump(), 0600);
    writeFileMode(data_.path() + "/rules/direct_ip", std::string(kDirectWeb) + "\n" + kDirectWeb6 + "\n", 0644);
    // The core's LAN list, which it sends direct and the kernel does not
    // know: without the documentation ranges (the default holds them), which
    // stand in for the internet here, and with one address of the WAN.
    writeFileMode(data_.path() + "/rules/lanlist_ipv4",
                  "10.0.0.0/8\n127.0.0.0/8\n169.254.0.0/16\n172.16.0.0/12\n192.168.0.0/16\n" +
                      std::string(kCoreDirectWeb) + "/32\n",
                  0644);
    writeGeoFixtures(data_.path() + "/geo");
    installXrayWrapper(data_.path(), v2ray_);
    startService();
    auto created = api_->postJSON("/api/nodes", {{"name", "wan"},
                                                 {"protocol", "vless"},
                                                 {"address", kNodeServer},
                                                 {"port", kNodePort},
                                                 {"uuid", kUUID}});
    ASSERT_EQ(created.status, 201) << created.body;
    nodeID_ = created.json()["node"].value("id", "");
  }

  void startService() {
    service_ = std::make_unique<Daemon>(data_.path(), std::map<std::string, std::string>{
                                                          {"VOSTREL_INITIAL_PASSWORD", "first-secret-pw"}});
    ASSERT_TRUE(service_->waitReady()) << service_->log();
    api_ = std::make_unique<TestClient>(service_->port());
    auto login = api_->postJSON("/api/login", {{"username", "admin"}, {"password", "first-secret-pw"}});
    ASSERT_EQ(login.status, 200) << login.body;
    api_->setHeader("X-CSRF-Token", login.json()["csrf_token"].get<std::string>());
  }

  nlohmann::json status() { return api_->get("/api/tproxy/status").json()["status"]; }

  // A proxy start of the node; returns once the interception is applied.
  void startProxy() {
    auto r = api_->postJSON("/api/proxy/start", {{"node_id", nodeID_}});
    ASSERT_EQ(r.status, 200) << r.body << service_->log();
    ASSERT_TRUE(waitUntil([&] { return status().value("applied", false); })) << status().dump() << service_->log();
  }

  void changeTransparent(const nlohmann::json& change) {
    auto r = api_->putJSON("/api/tproxy", change);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // What the client at `from` reaches at `ip` goes through the core and the
  // VLESS server (the web server sees the WAN, the log names it), or direct
  // (the web server sees the client; nothing in the log).
  //
  // "core direct": the core sent it out itself, from the router's address.
  // From the router itself (`from` empty) that is "direct" too.
  std::string route(const std::string& ip, const std::string& from) {
    const std::string destination = "tcp:" + (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":80";
    const size_t before = vless_->count(destination);
    const std::string seen = fetch(from.empty() ? nullptr : &net_->lan, ip, from);
    if (seen.empty()) return "no answer";
    if (seen == from || (from.empty() && seen == kRouterWAN)) return "direct";
    // Nothing on the router translates addresses: only the core's own socket has this one.
    if (seen == kRouterWAN) return "core direct";
    return vless_->carried(destination, before) ? "proxy" : "from " + seen + " but not in the access log";
  }

  std::string coreConfig() { return readText(data_.path() + "/run/config.json"); }

  std::string v2ray_;
  TempDir data_, serverDir_;
  std::unique_ptr<Network> net_;
  std::unique_ptr<Servers> wan_;
  std::unique_ptr<VlessServer> vless_;
  std::unique_ptr<Daemon> service_;
  std::unique_ptr<TestClient> api_;
  std::string nodeID_;
};

TEST_F(TransparentProxy, LanTrafficGoesThroughTheCoreAndNothingIsLeftBehind) {
  if (!insideLoopbackNamespace()) return;
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_EQ(ours(), "") << "nothing of ours before a start";
  ASSERT_EQ(route(kWeb, kClient), "direct") << "the router forwards before any start";
  ASSERT_NO_FATAL_FAILURE(startProxy());
  EXPECT_NE(ours(), "");

  // TCP of both families through the core, UDP too.
  EXPECT_EQ(route(kWeb, kClient), "proxy") << coreConfig();
  EXPECT_EQ(route(kWeb6, kClient6), "proxy");
  for (const std::string& ip : {std::string(kWeb), std::string(kWeb6)}) {
    const std::string reply = exchange(&net_->lan, ip, kEchoPort, "ping");
    EXPECT_FALSE(reply.empty() || reply == kClient || reply == kClient6) << ip << " echoed \"" << reply << '"';
    const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    EXPECT_TRUE(vless_->carried("udp:" + host + ":" + std::to_string(kEchoPort))) << readText(vless_->accessLog);
  }

  // The bypass sets: the node server's address and the direct IPs go
  // direct, and the core never sees them.
  EXPECT_EQ(route(kNodeServer, kClient), "direct");
  EXPECT_EQ(route(kDirectWeb, kClient), "direct");
  EXPECT_EQ(route(kDirectWeb6, kClient6), "direct");
  // (The access log is written in order: once a later destination is
  // there, the earlier ones would be too.)
  EXPECT_EQ(route(kWeb, kClient2), "proxy");
  for (const std::string& ip :
       {std::string(kNodeServer), std::string(kDirectWeb), "[" + std::string(kDirectWeb6) + "]"}) {
    EXPECT_EQ(vless_->count("tcp:" + ip + ":80"), 0u) << readText(vless_->accessLog);
  }
  // What only the core's rules send direct, the core sends out itself.
  EXPECT_EQ(route(kCoreDirectWeb, kClient), "core direct");
  // The router's own addresses are the router's, whatever their range.
  EXPECT_EQ(route(kRouterLAN, kClient), "direct");
  EXPECT_EQ(route(kRouterLAN6, kClient6), "direct");

  // DNS to any server, either family, is the core's to answer: where no
  // server listens, the core's DNS asks its own (through the proxy, as the
  // global mode has it) and the client gets that answer.
  EXPECT_EQ(resolveAt(&net_->lan, kNoServer, "www.example.org"), kAnswer);
  EXPECT_EQ(resolveAt(&net_->lan, kNoServer6, "mail.example.org"), kAnswer);
  EXPECT_EQ(resolveAt(&net_->lan, kNoServer, "tcp.example.org", /*tcp=*/true), kAnswer) << "over TCP";
  const auto peers = wan_->dnsPeers();
  ASSERT_FALSE(peers.empty());
  for (const auto& p : peers) EXPECT_NE(p.rfind("192.0.2.", 0), 0u) << "a LAN client asked the DNS server itself";
  EXPECT_TRUE(vless_->carried(std::string("udp:") + kDNSServer + ":53")) << readText(vless_->accessLog);

  const auto counters = status()["counters"];
  EXPECT_GT(counters["ipv4"]["intercepted"]["packets"].get<int>(), 0) << counters.dump();
  EXPECT_GT(counters["ipv6"]["intercepted"]["packets"].get<int>(), 0) << counters.dump();
  EXPECT_GT(counters["ipv4"]["dns"]["packets"].get<int>(), 0) << counters.dump();
  EXPECT_GT(counters["ipv6"]["dns"]["packets"].get<int>(), 0) << counters.dump();
  EXPECT_GT(counters["ipv4"]["bypassed"]["packets"].get<int>(), 0) << counters.dump();

  // The client choice, by the second client's address.
  struct ClientCase {
    nlohmann::json change;
    const char* first;   // where the first client's traffic goes
    const char* second;  // and the second's
  };
  const ClientCase choices[] = {
      {{{"bypass_clients", {kClient2}}, {"only_clients", nlohmann::json::array()}}, "proxy", "direct"},
      {{{"bypass_clients", nlohmann::json::array()}, {"only_clients", {kClient2}}}, "direct", "proxy"},
  };
  for (const auto& c : choices) {
    ASSERT_NO_FATAL_FAILURE(changeTransparent(c.change));
    ASSERT_NO_FATAL_FAILURE(startProxy());
    EXPECT_EQ(route(kWeb, kClient), c.first) << c.change.dump();
    EXPECT_EQ(route(kWeb, kClient2), c.second) << c.change.dump();
  }
  ASSERT_NO_FATAL_FAILURE(
      changeTransparent({{"bypass_clients", nlohmann::json::array()}, {"only_clients", nlohmann::json::array()}}));

  // IPv6 "direct": the IPv6 policy is gone and IPv6 goes direct, IPv4 still through the core.
  ASSERT_NO_FATAL_FAILURE(changeTransparent({{"ipv6", "direct"}}));
  ASSERT_NO_FATAL_FAILURE(startProxy());
  EXPECT_EQ(route(kWeb6, kClient6), "direct");
  EXPECT_EQ(route(kWeb, kClient), "proxy");
  EXPECT_EQ(outputOf({"ip", "-6", "rule"}).find("lookup 100"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(changeTransparent({{"ipv6", "proxy"}}));

  // UDP off: datagrams go direct, DNS queries still to the core, TCP too.
  ASSERT_NO_FATAL_FAILURE(changeTransparent({{"udp", false}}));
  ASSERT_NO_FATAL_FAILURE(startProxy());
  EXPECT_EQ(exchange(&net_->lan, kWeb, kEchoPort, "ping", kClient), kClient);
  EXPECT_EQ(exchange(&net_->lan, kWeb6, kEchoPort, "ping", kClient6), kClient6);
  EXPECT_EQ(resolveAt(&net_->lan, kNoServer, "udp-off.example.org"), kAnswer);
  EXPECT_EQ(route(kWeb, kClient), "proxy");
  ASSERT_NO_FATAL_FAILURE(changeTransparent({{"udp", true}}));

  // Every interface but loopback: the WAN side's connections to the router
  // itself stay the router's.
  ASSERT_NO_FATAL_FAILURE(changeTransparent({{"interfaces", nlohmann::json::array()}}));
  ASSERT_NO_FATAL_FAILURE(startProxy());
  EXPECT_EQ(fetch(&net_->wan, kRouterWAN, kWANClient), kWANClient);
  EXPECT_EQ(route(kWeb, kClient), "proxy");
  ASSERT_NO_FATAL_FAILURE(changeTransparent({{"interfaces", {"lan0"}}}));

  // The router's own connections and DNS queries too; the core's own
  // connections (core_mark) are not taken back to it.
  ASSERT_NO_FATAL_FAILURE(changeTransparent({{"router_traffic", true}}));
  ASSERT_NO_FATAL_FAILURE(startProxy());
  EXPECT_EQ(route(kWeb, ""), "proxy");
  EXPECT_EQ(route(kWeb6, ""), "proxy");
  const size_t echoes = vless_->count("udp:" + std::string(kWeb) + ":" + std::to_string(kEchoPort));
  const std::string echoed = exchange(nullptr, kWeb, kEchoPort, "ping");
  EXPECT_TRUE(!echoed.empty() && echoed != kRouterWAN) << "echoed \"" << echoed << '"';
  EXPECT_TRUE(vless_->carried("udp:" + std::string(kWeb) + ":" + std::to_string(kEchoPort), echoes));
  EXPECT_EQ(resolveAt(nullptr, kNoServer, "router.example.org"), kAnswer);
  EXPECT_EQ(route(kCoreDirectWeb, kClient), "core direct");
  EXPECT_EQ(route(kWeb, kClient), "proxy");
  EXPECT_EQ(route(kDirectWeb, ""), "direct");
  ASSERT_NO_FATAL_FAILURE(changeTransparent({{"router_traffic", false}}));

  // A proxy stop leaves nothing, and the LAN goes direct.
  ASSERT_EQ(api_->postJSON("/api/proxy/stop", nlohmann::json::object()).status, 200);
  EXPECT_EQ(ours(), "");
  EXPECT_EQ(route(kWeb, kClient), "direct");

  // Nor does a shutdown with the proxy running.
  ASSERT_NO_FATAL_FAILURE(startProxy());
  ASSERT_NE(ours(), "");
  EXPECT_EQ(service_->stop(SIGTERM), 0) << service_->log();
  EXPECT_EQ(ours(), "");
  EXPECT_EQ(route(kWeb, kClient), "direct");

  // A service killed outright leaves its interception (its core dies with
  // it), which then diverts nothing: the LAN goes direct. The next start
  // removes it before anything else.
  ASSERT_NO_FATAL_FAILURE(startService());
  ASSERT_NO_FATAL_FAILURE(startProxy());
  EXPECT_EQ(service_->stop(SIGKILL), 128 + SIGKILL);
  EXPECT_NE(ours(), "") << "a killed service cannot clean up";
  EXPECT_TRUE(waitUntil([&] { return fetch(&net_->lan, kWeb, kClient, 200ms) == kClient; }, 5s))
      << "the LAN has no way out while the service is dead";
  EXPECT_EQ(route(kWeb6, kClient6), "direct");
  EXPECT_EQ(exchange(&net_->lan, kWeb, kEchoPort, "ping"), kClient);
  EXPECT_EQ(resolveAt(&net_->lan, kDNSServer, "direct.example.org"), kAnswer) << "DNS goes to the server asked";
  ASSERT_NO_FATAL_FAILURE(startService());
  EXPECT_EQ(ours(), "");
  EXPECT_EQ(route(kWeb, kClient), "direct");
  EXPECT_EQ(service_->stop(SIGTERM), 0) << service_->log();
}

// A core killed outright: the LAN reaches the web directly within a second,
// and goes through the proxy again once the watchdog (a check a minute) has
// revived the core.
TEST_F(TransparentProxy, KilledCoreLeavesTheLanDirectUntilTheWatchdogRevivesIt) {
  if (!insideLoopbackNamespace()) return;
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_NO_FATAL_FAILURE(startProxy());
  ASSERT_EQ(route(kWeb, kClient), "proxy");
  const int pid = api_->get("/api/proxy/status").json()["status"].value("pid", 0);
  ASSERT_GT(pid, 0);

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(waitUntil([&] { return fetch(&net_->lan, kWeb, kClient, 200ms) == kClient; }, 1s))
      << "the web server is not reached directly within a second of the kill";
  EXPECT_EQ(route(kWeb, kClient), "direct");
  // With no core listening the table already diverts nothing, so the LAN
  // may get through before the removal that follows the exit has run.
  std::string left;
  EXPECT_TRUE(waitUntil([&] { return (left = ours()).empty(); }, 2s)) << left;
  EXPECT_EQ(status().value("applied", true), false);
  EXPECT_EQ(status().value("reason", ""), "核心已退出");

  // The watchdog's first check comes a minute after the service started.
  EXPECT_TRUE(waitUntil([&] { return status().value("applied", false); }, 75s)) << service_->log();
  EXPECT_NE(service_->log().find("看门狗：xray 进程异常退出"), std::string::npos) << service_->log();
  EXPECT_NE(api_->get("/api/proxy/status").json()["status"].value("pid", 0), pid);
  EXPECT_EQ(route(kWeb, kClient), "proxy");
  EXPECT_EQ(service_->stop(SIGTERM), 0) << service_->log();
  EXPECT_EQ(ours(), "");
}

}  // namespace
}  // namespace vostrel::testing
