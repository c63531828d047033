// End to end in three network namespaces of the test's own, joined by veth
// pairs: a LAN client, the router (this test's namespace, where the ruleset
// is applied) and a WAN side holding a web address. A plain transparent
// listener on the tproxy port stands in for the core: what it accepts, and
// the original destination it sees, is what the core would proxy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "support/netns.h"
#include "support/sockaddr.h"
#include "tproxy/kernel.h"

namespace vostrel::tproxy {
namespace {

constexpr const char* kWeb = "203.0.113.10";
constexpr const char* kWeb6 = "2001:db8:3::10";
constexpr int kWait = 5000;  // ms for anything to arrive

using testing::Addr;
using testing::addr;
using testing::Fd;

// "192.0.2.1:80", "[2001:db8::1]:80"
std::string text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN];
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
}

std::string runTool(const std::vector<std::string>& argv) {
  process::Options o;
  o.argv = argv;
  auto r = process::runWithTimeout(o, std::chrono::seconds(30));
  if (!r || !r->status.success()) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    ADD_FAILURE() << cmd << ": " << (r ? r->output : r.error().message());
    return "";
  }
  return r->output;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// A namespace held open by a sleeping child of its own.
class Namespace {
 public:
  Namespace() {
    process::Options o;
    o.argv = {"unshare", "-n", "sleep", "600"};
    o.output = process::Output::Null;
    auto c = process::spawn(o);
    if (!c) throw std::runtime_error(c.error().message());
    child_ = std::move(*c);
    path_ = "/proc/" + std::to_string(child_.pid()) + "/ns/net";
    // Ready once unshare has left ours (its namespace link differs).
    const auto mine = std::filesystem::read_symlink("/proc/self/ns/net");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      if (auto l = std::filesystem::read_symlink(path_, ec); !ec && l != mine) break;
      std::this_thread::yield();
    }
  }
  std::string pid() const { return std::to_string(child_.pid()); }

  // Runs `f` on a thread that has entered this namespace: sockets it makes
  // stay in it.
  void enter(const std::function<void()>& f) const {
    std::thread t([&] {
      Fd ns(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      if (ns.get() < 0 || ::setns(ns.get(), CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "setns " << path_ << ": " << std::strerror(errno);
        return;
      }
      f();
    });
    t.join();
  }

  // A tool inside it.
  std::string run(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"nsenter", "-t", pid(), "-n", "--"});
    return runTool(argv);
  }

 private:
  process::Child child_;
  std::string path_;
};

Fd listener(int type, const char* ip, int port, bool transparent) {
  auto a = addr(ip, port);
  const bool v6 = a.family() == AF_INET6;
  Fd s(::socket(a.family(), type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (transparent) {
    EXPECT_EQ(v6 ? ::setsockopt(s.get(), SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one)
                 : ::setsockopt(s.get(), SOL_IP, IP_TRANSPARENT, &one, sizeof one),
              0)
        << std::strerror(errno);
    if (type == SOCK_DGRAM && v6) ::setsockopt(s.get(), SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one);
    if (type == SOCK_DGRAM && !v6) ::setsockopt(s.get(), SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one);
  }
  EXPECT_EQ(::bind(s.get(), a.get(), a.len), 0) << ip << ":" << port << " " << std::strerror(errno);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(s.get(), 16), 0);
  }
  return s;
}

// The local address of the connection `l` accepted within the wait: the
// original destination for a transparent listener. Empty when none came.
std::string acceptOne(int l) {
  if (!readable(l, kWait)) return "";
  Fd c(::accept4(l, nullptr, nullptr, SOCK_CLOEXEC));
  if (c.get() < 0) return "";
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(c.get(), reinterpret_cast<sockaddr*>(&a), &len);
  char buf[8];
  if (!readable(c.get(), kWait) || ::recv(c.get(), buf, sizeof buf, 0) != 2) return "(no data)";
  return text(a);
}

// Whether a connection is waiting at `l` right now (after the client has
// completed its own connect, nothing more is on its way).
bool pending(int l) { return readable(l, 0); }

// A TCP connection from this thread's namespace to `ip`:`port` (with SO_MARK
// `mark` when not 0), which sends two bytes once connected. Whoever accepted
// it sees them.
Fd connectHere(const char* ip, int port, int mark = 0) {
  auto a = addr(ip, port);
  Fd s(::socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{kWait / 1000, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (mark != 0) {
    EXPECT_EQ(::setsockopt(s.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark), 0);
  }
  if (::connect(s.get(), a.get(), a.len) == 0) {
    EXPECT_EQ(::send(s.get(), "hi", 2, MSG_NOSIGNAL), 2);
  } else {
    ADD_FAILURE() << "connect " << ip << ":" << port << ": " << std::strerror(errno);
  }
  return s;
}

struct Router {
  Namespace lan, wan;

  Router() {
    auto ip = [](std::vector<std::string> a) {
      a.insert(a.begin(), "ip");
      runTool(a);
    };
    ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
    ip({"link", "set", "lan1", "netns", lan.pid()});
    ip({"link", "add", "wan0", "type", "veth", "peer", "name", "wan1"});
    ip({"link", "set", "wan1", "netns", wan.pid()});
    ip({"addr", "add", "192.0.2.1/24", "dev", "lan0"});
    ip({"addr", "add", "198.51.100.1/24", "dev", "wan0"});
    ip({"link", "set", "lan0", "up"});
    ip({"link", "set", "wan0", "up"});
    ip({"route", "add", "203.0.113.0/24", "via", "198.51.100.2"});
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";

    lan.run({"ip", "link", "set", "lo", "up"});
    lan.run({"ip", "addr", "add", "192.0.2.2/24", "dev", "lan1"});
    lan.run({"ip", "link", "set", "lan1", "up"});
    lan.run({"ip", "route", "add", "default", "via", "192.0.2.1"});
    wan.run({"ip", "link", "set", "lo", "up"});
    wan.run({"ip", "addr", "add", "198.51.100.2/24", "dev", "wan1"});
    wan.run({"ip", "addr", "add", std::string(kWeb) + "/32", "dev", "lo"});
    wan.run({"ip", "link", "set", "wan1", "up"});
    wan.run({"ip", "route", "add", "default", "via", "198.51.100.1"});

    // IPv6 the same way (nodad: the addresses are usable at once).
    ip({"addr", "add", "2001:db8:1::1/64", "dev", "lan0", "nodad"});
    ip({"addr", "add", "2001:db8:2::1/64", "dev", "wan0", "nodad"});
    ip({"-6", "route", "add", "2001:db8:3::/64", "via", "2001:db8:2::2"});
    std::ofstream("/proc/sys/net/ipv6/conf/all/forwarding") << "1\n";
    lan.run({"ip", "addr", "add", "2001:db8:1::2/64", "dev", "lan1", "nodad"});
    lan.run({"ip", "-6", "route", "add", "default", "via", "2001:db8:1::1"});
    wan.run({"ip", "addr", "add", "2001:db8:2::2/64", "dev", "wan1", "nodad"});
    wan.run({"ip", "addr", "add", std::string(kWeb6) + "/128", "dev", "lo"});
    wan.run({"ip", "-6", "route", "add", "default", "via", "2001:db8:2::1"});
  }

  std::string clientMAC() {
    const std::string out = lan.run({"ip", "-o", "link", "show", "lan1"});
    auto at = out.find("link/ether ");
    return at == std::string::npos ? "" : out.substr(at + 11, 17);
  }

  // A TCP connection from the client to `ip`:`port`, which sends two bytes
  // once connected. Whoever accepted it sees them.
  Fd connect(const char* ip, int port) {
    Fd s;
    lan.enter([&] { s = connectHere(ip, port); });
    return s;
  }

  void sendUDP(const char* ip, int port) {
    lan.enter([&] {
      auto a = addr(ip, port);
      Fd s(::socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
      EXPECT_EQ(::sendto(s.get(), "hi", 2, 0, a.get(), a.len), 2);
    });
  }
};

// The original destination of the datagram `s` received within the wait.
std::string receiveUDP(int s) {
  if (!readable(s, kWait)) return "";
  char buf[16];
  char control[64];
  iovec iov{buf, sizeof buf};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  if (::recvmsg(s, &m, 0) != 2) return "(no data)";
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    sockaddr_storage a{};
    if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) {
      std::memcpy(&a, CMSG_DATA(c), sizeof(sockaddr_in));
      return text(a);
    }
    if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR) {
      std::memcpy(&a, CMSG_DATA(c), sizeof(sockaddr_in6));
      return text(a);
    }
  }
  return "(no destination)";
}

TEST(TproxyLAN, ClientTrafficIsRedirectedAndGoesDirectAfterRemove) {
  if (!testing::insideLoopbackNamespace()) return;
  if (!process::lookPath("nft") || !process::lookPath("nsenter")) GTEST_SKIP() << "nft and nsenter are needed";
  Router r;
  Fd web, server, tcp, udp, dns;
  r.wan.enter([&] {
    web = listener(SOCK_STREAM, kWeb, 80, false);
    server = listener(SOCK_STREAM, "198.51.100.2", 80, false);
  });
  tcp = listener(SOCK_STREAM, "127.0.0.1", 12345, true);
  udp = listener(SOCK_DGRAM, "127.0.0.1", 12345, true);
  dns = listener(SOCK_DGRAM, "127.0.0.1", 5353, true);

  // Nothing applied: the router forwards to the web server.
  { Fd c = r.connect(kWeb, 80); }
  EXPECT_EQ(acceptOne(web.get()), "203.0.113.10:80");

  Settings s;
  s.Interfaces = {"lan0"};
  Inputs in;
  in.dnsPort = 5353;
  in.servers = {"198.51.100.2"};
  ASSERT_TRUE(apply(s, in));

  { Fd c = r.connect(kWeb, 80); }
  EXPECT_EQ(acceptOne(tcp.get()), "203.0.113.10:80") << "TCP goes to the tproxy port, its destination kept";
  EXPECT_FALSE(pending(web.get()));
  r.sendUDP(kWeb, 5000);
  EXPECT_EQ(receiveUDP(udp.get()), "203.0.113.10:5000");
  // A DNS query to any server is the core's to answer.
  r.sendUDP("203.0.113.53", 53);
  EXPECT_EQ(receiveUDP(dns.get()), "203.0.113.53:53");
  auto c1 = readCounters();
  ASSERT_TRUE(c1) << c1.error().message();
  EXPECT_GE(c1->v4.intercepted.packets, 3u);  // SYN, data, datagram at the least
  EXPECT_EQ(c1->v4.dns.packets, 1u);

  // A node server's address never goes to the core.
  { Fd c = r.connect("198.51.100.2", 80); }
  EXPECT_EQ(acceptOne(server.get()), "198.51.100.2:80");
  EXPECT_FALSE(pending(tcp.get()));

  // Bypass sets and client choice: these go direct.
  struct Case {
    const char* name;
    std::function<void(Settings&, Inputs&)> change;
  };
  const std::string mac = r.clientMAC();
  ASSERT_EQ(mac.size(), 17u);
  const Case direct[] = {
      {"a direct IP", [](Settings&, Inputs& i) { i.directIPs = {"203.0.113.0/24"}; }},
      {"a China block in bypass-mainland mode", [](Settings&, Inputs& i) { i.china = {"203.0.113.0/25"}; }},
      {"a bypassed client by address", [](Settings& st, Inputs&) { st.BypassClients = {"192.0.2.2"}; }},
      {"a bypassed client by MAC", [&](Settings& st, Inputs&) { st.BypassClients = {mac}; }},
      {"not among the only clients", [](Settings& st, Inputs&) { st.OnlyClients = {"192.0.2.99"}; }},
      {"another port than the listed ones", [](Settings& st, Inputs&) { st.Ports = {"443"}; }},
      {"another interface", [](Settings& st, Inputs&) { st.Interfaces = {"wan0"}; }},
  };
  for (const auto& c : direct) {
    Settings st = s;
    Inputs i = in;
    c.change(st, i);
    ASSERT_TRUE(apply(st, i)) << c.name;
    { Fd conn = r.connect(kWeb, 80); }
    EXPECT_EQ(acceptOne(web.get()), "203.0.113.10:80") << c.name;
    EXPECT_FALSE(pending(tcp.get())) << c.name;
  }
  // ... and the client chosen by MAC among the only clients goes to the core.
  {
    Settings st = s;
    st.OnlyClients = {mac};
    ASSERT_TRUE(apply(st, in));
    { Fd conn = r.connect(kWeb, 80); }
    EXPECT_EQ(acceptOne(tcp.get()), "203.0.113.10:80");
    auto c2 = readCounters();
    ASSERT_TRUE(c2);
    EXPECT_EQ(c2->v4.bypassed.packets, 0u);
  }
  {
    Inputs i = in;
    i.directIPs = {"203.0.113.0/24"};
    ASSERT_TRUE(apply(s, i));
    { Fd conn = r.connect(kWeb, 80); }
    EXPECT_EQ(acceptOne(web.get()), "203.0.113.10:80");
    auto c3 = readCounters();
    ASSERT_TRUE(c3);
    EXPECT_GE(c3->v4.bypassed.packets, 2u);
  }

  ASSERT_TRUE(remove(s.Table));
  // The query first: the connection's round trip after it is handled later.
  r.sendUDP("203.0.113.53", 53);
  { Fd c = r.connect(kWeb, 80); }
  EXPECT_EQ(acceptOne(web.get()), "203.0.113.10:80") << "direct again after remove";
  EXPECT_FALSE(pending(tcp.get()));
  EXPECT_FALSE(pending(dns.get())) << "no DNS hijack after remove";
}

// Waits (bounded) until the counters satisfy `ok`.
bool countersReach(const std::function<bool(const Counters&)>& ok) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  while (std::chrono::steady_clock::now() < until) {
    if (auto c = readCounters(); c && ok(*c)) return true;
  }
  return false;
}

TEST(TproxyLAN, IPv6ModesAndTheRouterItself) {
  if (!testing::insideLoopbackNamespace()) return;
  if (!process::lookPath("nft") || !process::lookPath("nsenter")) GTEST_SKIP() << "nft and nsenter are needed";
  Router r;
  Fd web, web6, tcp, tcp6, udp6;
  r.wan.enter([&] {
    web = listener(SOCK_STREAM, kWeb, 80, false);
    web6 = listener(SOCK_STREAM, kWeb6, 80, false);
  });
  tcp = listener(SOCK_STREAM, "127.0.0.1", 12345, true);
  tcp6 = listener(SOCK_STREAM, "::1", 12345, true);
  udp6 = listener(SOCK_DGRAM, "::1", 12345, true);

  Settings s;
  s.Interfaces = {"lan0"};
  auto a = apply(s, Inputs{});
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->v6);
  { Fd c = r.connect(kWeb6, 80); }
  EXPECT_EQ(acceptOne(tcp6.get()), "[2001:db8:3::10]:80");
  EXPECT_FALSE(pending(web6.get()));
  r.sendUDP(kWeb6, 5000);
  EXPECT_EQ(receiveUDP(udp6.get()), "[2001:db8:3::10]:5000");
  EXPECT_TRUE(countersReach([](const Counters& c) { return c.v6.intercepted.packets >= 3 && c.v4.intercepted.packets == 0; }));

  s.IPv6 = "direct";
  a = apply(s, Inputs{});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->v6);
  { Fd c = r.connect(kWeb6, 80); }
  EXPECT_EQ(acceptOne(web6.get()), "[2001:db8:3::10]:80") << "direct IPv6";
  EXPECT_FALSE(pending(tcp6.get()));

  s.IPv6 = "block";
  ASSERT_TRUE(apply(s, Inputs{}));
  {
    Fd c;
    r.lan.enter([&] {
      auto to = addr(kWeb6, 80);
      c = Fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      EXPECT_NE(::connect(c.get(), to.get(), to.len), 0);
    });
    EXPECT_TRUE(countersReach([](const Counters& k) { return k.v6.blocked.packets >= 1; }));
    EXPECT_FALSE(pending(web6.get()));
    EXPECT_FALSE(pending(tcp6.get()));
  }
  // IPv4 is not affected by the IPv6 mode.
  { Fd c = r.connect(kWeb, 80); }
  EXPECT_EQ(acceptOne(tcp.get()), "203.0.113.10:80");

  // The router's own connections go to the core; the core's own (core_mark)
  // go out as they are.
  s.IPv6 = "proxy";
  s.RouterTraffic = true;
  ASSERT_TRUE(apply(s, Inputs{}));
  { Fd c = connectHere(kWeb, 80); }
  EXPECT_EQ(acceptOne(tcp.get()), "203.0.113.10:80") << "the router's own IPv4";
  { Fd c = connectHere(kWeb6, 80); }
  EXPECT_EQ(acceptOne(tcp6.get()), "[2001:db8:3::10]:80") << "the router's own IPv6";
  { Fd c = connectHere(kWeb, 80, 0xff); }
  EXPECT_EQ(acceptOne(web.get()), "203.0.113.10:80") << "the core's own socket";
  EXPECT_FALSE(pending(tcp.get()));
  { Fd c = r.connect(kWeb, 80); }
  EXPECT_EQ(acceptOne(tcp.get()), "203.0.113.10:80") << "the LAN as before";

  ASSERT_TRUE(remove(s.Table));
  { Fd c = connectHere(kWeb, 80); }
  EXPECT_EQ(acceptOne(web.get()), "203.0.113.10:80") << "the router goes direct after remove";
  { Fd c = r.connect(kWeb6, 80); }
  EXPECT_EQ(acceptOne(web6.get()), "[2001:db8:3::10]:80") << "the LAN's IPv6 goes direct after remove";
}

// A datagram of two bytes from `from` (an address of the client's) to `to`:`port`.
void sendUDPFrom(Router& r, const char* from, const char* to, int port) {
  r.lan.enter([&] {
    auto src = addr(from, 0);
    auto dst = addr(to, port);
    Fd s(::socket(dst.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(s.get(), src.get(), src.len), 0) << from << ": " << std::strerror(errno);
    EXPECT_EQ(::sendto(s.get(), "hi", 2, 0, dst.get(), dst.len), 2);
  });
}

const ClientCounter* clientOf(const std::vector<ClientCounter>& list, const std::string& address) {
  for (const auto& c : list) {
    if (c.address == address) return &c;
  }
  return nullptr;
}

// Per-client totals: what goes to the core is counted under its LAN source
// address, both families, exactly as the intercept counters count it; the
// later packets of a connection the core holds too; what goes direct and the
// router's own traffic not at all. JSON and text listings read the same.
TEST(TproxyLAN, ClientTotalsCountWhatGoesToTheCore) {
  if (!testing::insideLoopbackNamespace()) return;
  if (!process::lookPath("nft") || !process::lookPath("nsenter")) GTEST_SKIP() << "nft and nsenter are needed";
  Router r;
  r.lan.run({"ip", "addr", "add", "192.0.2.3/24", "dev", "lan1"});
  r.lan.run({"ip", "addr", "add", "2001:db8:1::3/64", "dev", "lan1", "nodad"});
  Fd server, tcp, udp, udp6;
  r.wan.enter([&] { server = listener(SOCK_DGRAM, "198.51.100.2", 9, false); });
  tcp = listener(SOCK_STREAM, "127.0.0.1", 12345, true);
  udp = listener(SOCK_DGRAM, "127.0.0.1", 12345, true);
  udp6 = listener(SOCK_DGRAM, "::1", 12345, true);

  Settings s;
  s.Interfaces = {"lan0"};
  s.RouterTraffic = true;
  Inputs in;
  in.servers = {"198.51.100.2"};
  ASSERT_TRUE(apply(s, in));
  auto before = readClients(true);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_TRUE(before->empty());

  // Three datagrams from one address, one from the other, per family.
  for (int i = 0; i < 3; ++i) {
    sendUDPFrom(r, "192.0.2.2", kWeb, 5000);
    EXPECT_EQ(receiveUDP(udp.get()), "203.0.113.10:5000");
    sendUDPFrom(r, "2001:db8:1::2", kWeb6, 5000);
    EXPECT_EQ(receiveUDP(udp6.get()), "[2001:db8:3::10]:5000");
  }
  sendUDPFrom(r, "192.0.2.3", kWeb, 5000);
  EXPECT_EQ(receiveUDP(udp.get()), "203.0.113.10:5000");
  sendUDPFrom(r, "2001:db8:1::3", kWeb6, 5000);
  EXPECT_EQ(receiveUDP(udp6.get()), "[2001:db8:3::10]:5000");
  // Direct (a node server), and the router's own: neither is a client's.
  sendUDPFrom(r, "192.0.2.3", "198.51.100.2", 9);
  EXPECT_NE(receiveUDP(server.get()), "");
  { Fd c = connectHere(kWeb, 80); }
  EXPECT_NE(acceptOne(tcp.get()), "");

  auto clients = readClients(true);
  ASSERT_TRUE(clients) << clients.error().message();
  auto counters = readCounters();
  ASSERT_TRUE(counters);
  ASSERT_EQ(clients->size(), 4u);
  // Most bytes first: an IPv6 datagram is 20 bytes longer than an IPv4 one.
  std::vector<std::string> order;
  for (const auto& c : *clients) order.push_back(c.address);
  EXPECT_EQ(order, (std::vector<std::string>{"2001:db8:1::2", "192.0.2.2", "2001:db8:1::3", "192.0.2.3"}));
  const ClientCounter a4 = *clientOf(*clients, "192.0.2.2");
  const ClientCounter b4 = *clientOf(*clients, "192.0.2.3");
  const ClientCounter a6 = *clientOf(*clients, "2001:db8:1::2");
  const ClientCounter b6 = *clientOf(*clients, "2001:db8:1::3");
  EXPECT_EQ(a4.packets, 3u);
  EXPECT_EQ(b4.packets, 1u);
  EXPECT_EQ(a6.packets, 3u);
  EXPECT_EQ(b6.packets, 1u);
  EXPECT_EQ(a4.bytes, 3 * b4.bytes);
  EXPECT_EQ(a6.bytes, 3 * b6.bytes);
  EXPECT_EQ(b4.bytes, 30u);  // 20 + 8 + 2
  EXPECT_EQ(b6.bytes, 50u);  // 40 + 8 + 2
  // The router's own connection is intercepted too, but belongs to no client.
  EXPECT_GT(counters->v4.intercepted.packets, a4.packets + b4.packets);
  EXPECT_EQ(counters->v6.intercepted.packets, a6.packets + b6.packets);
  EXPECT_EQ(counters->v6.intercepted.bytes, a6.bytes + b6.bytes);

  // A connection the core holds: its packets after the first pass the held
  // socket's rule, and count as well (SYN, the handshake's ACK, the data).
  { Fd c = r.connect(kWeb, 80); }
  EXPECT_EQ(acceptOne(tcp.get()), "203.0.113.10:80");
  clients = readClients(true);
  ASSERT_TRUE(clients);
  EXPECT_GE(clientOf(*clients, "192.0.2.2")->packets, a4.packets + 3);
  EXPECT_EQ(clientOf(*clients, "192.0.2.3")->packets, b4.packets);

  // The text listing says the same as the JSON.
  auto text = parseClientsText(runTool({"nft", "list", "set", "inet", "vostrel", "clients6"}));
  ASSERT_TRUE(text) << text.error().message();
  keepTop(*text);
  EXPECT_EQ(*text, (std::vector<ClientCounter>{a6, b6}));

  // IPv6 not proxied: no IPv6 set, and the IPv4 one alone is read.
  s.IPv6 = "direct";
  ASSERT_TRUE(apply(s, in));
  EXPECT_FALSE(readClients(true)) << "no clients6 set to list";
  auto v4 = readClients(false);
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_TRUE(v4->empty()) << "a new load counts from nothing";
  ASSERT_TRUE(remove(s.Table));
  EXPECT_FALSE(readClients(false));
}

}  // namespace
}  // namespace vostrel::tproxy
