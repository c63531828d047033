#include "base/net/resolver.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/lookup_gate.h"

namespace vostrel::net {
namespace {

using namespace std::chrono_literals;
using testing::LookupGate;

SteadyClock::time_point in(std::chrono::milliseconds d) { return SteadyClock::now() + d; }

// Collects the answers of a batch as its event descriptor announces them.
std::set<size_t> drain(Lookups& l, std::chrono::milliseconds within) {
  std::set<size_t> done;
  int fd = l.notifyFD();
  EXPECT_GE(fd, 0);
  auto until = in(within);
  while (done.size() < l.size() && SteadyClock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    for (size_t i : l.takeFinished()) done.insert(i);
  }
  return done;
}

TEST(Resolver, AnswersInOrderOfTheirNames) {
  LookupGate gate;
  gate.answer("a.test", {"127.0.0.1", "::1"});
  gate.fail("b.test", "no such host");
  Resolver r(Resolver::Options{.maxThreads = 2, .lookup = gate.fn()});
  auto l = r.start({"a.test", "b.test", "a.test"}, in(5s));
  EXPECT_EQ(drain(*l, 5s), (std::set<size_t>{0, 1, 2}));
  ASSERT_EQ(l->result(0).addrs.size(), 2u);
  EXPECT_EQ(l->result(0).addrs[0].host(), "127.0.0.1");
  EXPECT_EQ(l->result(0).addrs[1].host(), "::1");
  EXPECT_EQ(l->result(1).error, "no such host");
  EXPECT_EQ(l->result(2).addrs.size(), 2u);

  auto one = r.lookup("a.test", in(5s));
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->error.empty());
}

// However many names hang, no more than maxThreads lookups run at once; the
// others queue and are answered once the name server comes back.
TEST(Resolver, HangingLookupsStayWithinTheThreadBound) {
  LookupGate gate;
  Resolver r(Resolver::Options{.maxThreads = 3, .lookup = gate.fn()});
  std::vector<std::string> hosts;
  for (int i = 0; i < 50; ++i) hosts.push_back("h" + std::to_string(i) + ".test");
  auto l = r.start(hosts, in(30s));
  ASSERT_TRUE(gate.waitHeld(3, 5s));
  auto more = r.start({"x.test", "y.test"}, in(30s));
  EXPECT_EQ(r.threads(), 3u);
  EXPECT_FALSE(l->wait(0, in(50ms)));

  gate.release();
  EXPECT_EQ(drain(*l, 10s).size(), hosts.size());
  EXPECT_EQ(drain(*more, 10s).size(), 2u);
  EXPECT_EQ(l->result(49).error, "server misbehaving");
  EXPECT_EQ(gate.peakHeld(), 3u);
}

// A name being looked up is not looked up again: later callers share it.
TEST(Resolver, CallersOfOneNameShareOneLookup) {
  LookupGate gate;
  Resolver r(Resolver::Options{.maxThreads = 4, .lookup = gate.fn()});
  std::vector<std::shared_ptr<Lookups>> callers;
  for (int i = 0; i < 10; ++i) callers.push_back(r.start({"same.test"}, in(30s)));
  ASSERT_TRUE(gate.waitHeld(1, 5s));
  callers.push_back(r.start({"same.test"}, in(30s)));
  gate.release();
  for (auto& c : callers) {
    ASSERT_TRUE(c->wait(0, in(10s)));
    EXPECT_EQ(c->result(0).error, "server misbehaving");
  }
  EXPECT_EQ(gate.calls("same.test"), 1u);
}

// A lookup whose caller has gone, or whose deadline passed while it waited
// in the queue, is never started.
TEST(Resolver, AbandonedLookupsAreNeverStarted) {
  LookupGate gate;
  gate.answer("last.test", {"127.0.0.1"});
  Resolver r(Resolver::Options{.maxThreads = 1, .lookup = gate.fn()});
  auto first = r.start({"hang.test"}, in(30s));
  ASSERT_TRUE(gate.waitHeld(1, 5s));
  auto late = r.start({"late.test"}, in(-1ms));
  r.start({"gone.test"}, in(30s)).reset();
  gate.release();
  ASSERT_TRUE(r.lookup("last.test", in(10s)).has_value());  // queued behind the other two
  EXPECT_EQ(gate.calls("late.test"), 0u);
  EXPECT_EQ(gate.calls("gone.test"), 0u);
  EXPECT_FALSE(late->wait(0, in(0ms)));
}

TEST(Resolver, WaitEndsOnCancelAndIdleThreadsLeave) {
  LookupGate gate;
  gate.answer("ok.test", {"127.0.0.1"});
  Resolver r(Resolver::Options{.maxThreads = 2, .idle = 50ms, .lookup = gate.fn()});

  std::atomic<bool> cancel{false};
  std::thread canceler([&] {
    gate.waitHeld(1, 5s);
    cancel = true;
  });
  auto t0 = SteadyClock::now();
  EXPECT_FALSE(r.lookup("hang.test", in(30s), &cancel).has_value());
  EXPECT_LT(SteadyClock::now() - t0, 5s);
  canceler.join();
  gate.release();

  ASSERT_TRUE(r.lookup("ok.test", in(5s)).has_value());
  EXPECT_TRUE(vostrel::testing::waitFor([&] { return r.threads() == 0; }, 5s)) << r.threads();
  // And come back when there is work again.
  EXPECT_TRUE(r.lookup("ok.test", in(5s)).has_value());
}

TEST(Resolver, SystemLookupOfALiteralAndLocalhost) {
  auto v4 = systemLookup("127.0.0.1");
  ASSERT_TRUE(v4.error.empty()) << v4.error;
  ASSERT_FALSE(v4.addrs.empty());
  EXPECT_EQ(v4.addrs[0].host(), "127.0.0.1");
  auto local = systemLookup("localhost");  // answered from the hosts file
  EXPECT_TRUE(local.error.empty()) << local.error;
}

}  // namespace
}  // namespace vostrel::net
