#include "tproxy/netlink.h"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vostrel::tproxy::netlink {

const ErrorKind kNoFamily{"address family not supported"};

namespace {

// A request under construction: the header, the family header, attributes.
class Message {
 public:
  Message(uint16_t type, uint16_t flags, const void* body, size_t len) {
    buf_.resize(NLMSG_SPACE(len));
    auto* h = header();
    h->nlmsg_len = NLMSG_LENGTH(len);
    h->nlmsg_type = type;
    h->nlmsg_flags = NLM_F_REQUEST | flags;
    std::memcpy(NLMSG_DATA(h), body, len);
  }
  // A message as the kernel sent it, resent with another type (deletion of
  // what a dump listed).
  Message(const nlmsghdr* from, uint16_t type, uint16_t flags)
      : buf_(reinterpret_cast<const char*>(from), reinterpret_cast<const char*>(from) + from->nlmsg_len) {
    header()->nlmsg_type = type;
    header()->nlmsg_flags = NLM_F_REQUEST | flags;
  }
  void u32(uint16_t type, uint32_t v) {
    const size_t at = NLMSG_ALIGN(header()->nlmsg_len);
    buf_.resize(at + RTA_SPACE(sizeof v));
    auto* a = reinterpret_cast<rtattr*>(buf_.data() + at);
    a->rta_type = type;
    a->rta_len = RTA_LENGTH(sizeof v);
    std::memcpy(RTA_DATA(a), &v, sizeof v);
    header()->nlmsg_len = at + RTA_SPACE(sizeof v);
  }
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }

 private:
  std::vector<char> buf_;
};

class Socket {
 public:
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status open() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return Fail(ErrnoError("rtnetlink socket", "", errno));
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return Fail(ErrnoError("rtnetlink bind", "", errno));
    }
    return {};
  }

  // Sends `m` and waits for its acknowledgement; the kernel's refusal as errno.
  int request(Message& m) {
    m.header()->nlmsg_flags |= NLM_F_ACK;
    int err = 0;
    if (int e = send(m); e != 0) return e;
    if (int e = receive([&](const nlmsghdr*) {}, &err); e != 0) return e;
    return err;
  }

  // Sends a dump request and hands every answer to `each`.
  int dump(Message& m, const std::function<void(const nlmsghdr*)>& each) {
    m.header()->nlmsg_flags |= NLM_F_DUMP;
    int err = 0;
    if (int e = send(m); e != 0) return e;
    if (int e = receive(each, &err); e != 0) return e;
    return err;
  }

 private:
  int send(Message& m) {
    m.header()->nlmsg_seq = ++seq_;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (::sendto(fd_, m.header(), m.header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      return errno;
    }
    return 0;
  }

  // Reads until the answer to the last request is complete (an error or
  // acknowledgement message, or the end of a dump). `*err` gets the kernel's
  // errno (0 for an acknowledgement).
  int receive(const std::function<void(const nlmsghdr*)>& each, int* err) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq_) continue;  // a late answer to an earlier request
        if (h->nlmsg_type == NLMSG_DONE) return 0;
        if (h->nlmsg_type == NLMSG_ERROR) {
          *err = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
          return 0;
        }
        each(h);
      }
    }
  }

  int fd_ = -1;
  uint32_t seq_ = 0;
};

Error refusal(std::string_view what, int family, int err) {
  const std::string op = fmt::format("rtnetlink {} ({})", what, family == AF_INET6 ? "IPv6" : "IPv4");
  if (err == EAFNOSUPPORT) return Error::Wrap(op, Error(kNoFamily));
  return ErrnoError(op, "", err);
}

// The table an rtnetlink rule or route names: the attribute when present
// (tables past 255 need it), else the header's byte.
uint32_t tableOf(const nlmsghdr* h, size_t headerLen, uint8_t headerTable) {
  int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(headerLen));
  auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(headerLen));
  for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    // FRA_TABLE and RTA_TABLE are the same number; both carry a u32.
    if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
      uint32_t t;
      std::memcpy(&t, RTA_DATA(a), sizeof t);
      return t;
    }
  }
  return headerTable;
}

}  // namespace

static_assert(int(FRA_TABLE) == int(RTA_TABLE));

Status addRule(int family, uint32_t mark, uint32_t table) {
  Socket s;
  if (auto st = s.open(); !st) return st;
  fib_rule_hdr frh{};
  frh.family = static_cast<uint8_t>(family);
  frh.action = FR_ACT_TO_TBL;
  frh.table = static_cast<uint8_t>(table < 256 ? table : uint32_t(RT_TABLE_UNSPEC));
  Message m(RTM_NEWRULE, NLM_F_CREATE, &frh, sizeof frh);
  m.u32(FRA_FWMARK, mark);
  m.u32(FRA_FWMASK, 0xffffffff);
  m.u32(FRA_TABLE, table);
  if (int err = s.request(m); err != 0) return Fail(refusal("add rule", family, err));
  return {};
}

Status addLocalRoute(int family, uint32_t table) {
  const unsigned lo = if_nametoindex("lo");
  if (lo == 0) return Fail(ErrnoError("find interface", "lo", errno));
  Socket s;
  if (auto st = s.open(); !st) return st;
  rtmsg rt{};
  rt.rtm_family = static_cast<uint8_t>(family);
  rt.rtm_table = static_cast<uint8_t>(table < 256 ? table : uint32_t(RT_TABLE_UNSPEC));
  rt.rtm_protocol = RTPROT_BOOT;
  rt.rtm_scope = RT_SCOPE_HOST;
  rt.rtm_type = RTN_LOCAL;
  Message m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, &rt, sizeof rt);
  m.u32(RTA_TABLE, table);
  m.u32(RTA_OIF, lo);
  if (int err = s.request(m); err != 0) return Fail(refusal("add route", family, err));
  return {};
}

Status removeTable(uint32_t table) {
  Socket s;
  if (auto st = s.open(); !st) return st;

  // Dumps first, deletions after: a socket answers one request at a time.
  std::vector<Message> doomed;
  fib_rule_hdr frh{};  // AF_UNSPEC: the rules of every family
  Message rules(RTM_GETRULE, 0, &frh, sizeof frh);
  if (int err = s.dump(rules, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWRULE) return;
        auto* r = reinterpret_cast<const fib_rule_hdr*>(NLMSG_DATA(h));
        if (tableOf(h, sizeof(fib_rule_hdr), r->table) == table) doomed.emplace_back(h, RTM_DELRULE, 0);
      });
      err != 0) {
    return Fail(ErrnoError("rtnetlink list rules", "", err));
  }
  for (int family : {AF_INET, AF_INET6}) {
    rtmsg rt{};
    rt.rtm_family = static_cast<uint8_t>(family);
    Message routes(RTM_GETROUTE, 0, &rt, sizeof rt);
    int err = s.dump(routes, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE) return;
      auto* r = reinterpret_cast<const rtmsg*>(NLMSG_DATA(h));
      if (r->rtm_flags & RTM_F_CLONED) return;
      if (tableOf(h, sizeof(rtmsg), r->rtm_table) == table) doomed.emplace_back(h, RTM_DELROUTE, 0);
    });
    if (err == EAFNOSUPPORT) continue;
    if (err != 0) return Fail(ErrnoError("rtnetlink list routes", "", err));
  }
  for (auto& m : doomed) {
    const bool rule = m.header()->nlmsg_type == RTM_DELRULE;
    const int family = *reinterpret_cast<const uint8_t*>(NLMSG_DATA(m.header()));
    // Gone already (removed by someone else meanwhile) is what was wanted.
    if (int err = s.request(m); err != 0 && err != ENOENT && err != ESRCH) {
      return Fail(refusal(rule ? "delete rule" : "delete route", family, err));
    }
  }
  return {};
}

}  // namespace vostrel::tproxy::netlink
