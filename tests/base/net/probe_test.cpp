/*
 * Measures TCP connect times against local endpoints that listen, refuse or stay silent, and
 * checks the outcome of each target. probeTCP takes a batch and one time limit and returns results
 * by index, so the tests pair result i with target i and check the sizes before indexing. Names
 * pass through a Resolver first, and a scripted gate stands in for real lookups where timing
 * matters. The later tests load the batch with silent targets and with more targets than there are
 * free descriptors. Endpoints must stay alive until the probe returns, since they hold the ports
 * being dialled.
 */
#include "base/net/probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/endpoint.h"
#include "support/lookup_gate.h"

namespace vostrel::net {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::Endpoint;

// The count includes "." and ".." and the descriptor of the directory being read. That surplus is
// the same on every call, so it cancels out when two counts are compared.
long countOpenFDs() {
  DIR* d = ::opendir("/proc/self/fd");
  long n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Some hosts have no ::1, so this tries to listen there and lets the caller leave out the IPv6
// cases.
bool haveIPv6Loopback() {
  Endpoint e(Endpoint::Listening, "::1");
  return e.ok();
}

using namespace std::chrono_literals;

TEST(Probe, EachTargetGetsItsOwnOutcomeInOrder) {
  Endpoint open4(Endpoint::Listening), closed4(Endpoint::Closed);
  ASSERT_TRUE(open4.ok() && closed4.ok());
  std::string p4 = std::to_string(open4.port()), c4 = std::to_string(closed4.port());

  struct Case {
    ProbeTarget target;
    bool ok;
    std::string error;  // exact text expected, or a prefix ending in ": "
  };
  // The port must be checked before it is narrowed to 16 bits: 70000 would wrap to 4464 and dial
  // some other port. Both bad ports give an error without the "connect:" part that a refused
  // connection has.
  std::vector<Case> cases = {
      {{"127.0.0.1", open4.port()}, true, ""},
      {{"127.0.0.1", closed4.port()}, false, "dial tcp 127.0.0.1:" + c4 + ": connect: connection refused"},
      // A name is looked up first; "localhost" may list ::1 before 127.0.0.1,
      // so this also covers trying the next address after a refusal.
      {{"localhost", open4.port()}, true, ""},
      {{"", 0}, false, "dial tcp :0: invalid port"},
      {{"127.0.0.1", 70000}, false, "dial tcp 127.0.0.1:70000: invalid port"},
  };
  // Declared outside the if so that the endpoints live on until probeTCP has run; inside the block
  // they would be gone before the dial.
  std::unique_ptr<Endpoint> open6, closed6;
  if (haveIPv6Loopback()) {
    open6 = std::make_unique<Endpoint>(Endpoint::Listening, "::1");
    closed6 = std::make_unique<Endpoint>(Endpoint::Closed, "::1");
    cases.push_back({{"::1", open6->port()}, true, ""});
    cases.push_back(
        {{"::1", closed6->port()}, false, "dial tcp [::1]:" + std::to_string(closed6->port()) + ": connect: connection refused"});
  }

  std::vector<ProbeTarget> targets;
  for (const auto& c : cases) targets.push_back(c.target);
  auto results = probeTCP(targets, 3s);
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(joinHostPort(cases[i].target.host, cases[i].target.port));
    if (cases[i].ok) {
      ASSERT_TRUE(results[i].has_value()) << results[i].error().message();
      // A result is in milliseconds, and zero is valid because a loopback connect can take less
      // than one.
      EXPECT_GE(*results[i], 0);
      EXPECT_LT(*results[i], 3000);
    } else {
      ASSERT_FALSE(results[i].has_value());
      EXPECT_EQ(results[i].error().message(), cases[i].error);
    }
  }

  auto one = tcpDelay("127.0.0.1", open4.port(), 3s);
  EXPECT_TRUE(one.has_value());
}

TEST(Address, JoinHostPortAndIPLiterals) {
  EXPECT_EQ(joinHostPort("1.2.3.4", 443), "1.2.3.4:443");
  EXPECT_EQ(joinHostPort("example.com", 80), "example.com:80");
  // The host has colons of its own, so brackets are needed to mark where the port begins.
  EXPECT_EQ(joinHostPort("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(joinHostPort("", 0), ":0");

  struct Case {
    std::string text;
    bool literal;
  };
  const Case cases[] = {
      {"1.2.3.4", true},          {"::1", true},          {"2001:db8::1", true},  {"::ffff:10.0.0.1", true},
      {"", false},                {"1.2.3", false},       {"1.2.3.256", false},   {"01.2.3.4", false},
      {"[::1]", false},           {"fe80::1%eth0", false}, {" 1.2.3.4", false}, {"1.2.3.4:80", false},
      {"example.com", false},     {std::string("1.2.3.4\0junk", 12), false},
      {std::string(100, '1'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isIPLiteral(c.text), c.literal);
  }
}

// Names go through the resolver the caller gives; a name whose lookup hangs
// times out with the rest of the batch, and the answered ones are measured.
TEST(Probe, NamesAreLookedUpWithinTheOneDeadline) {
  Endpoint open(Endpoint::Listening);
  ASSERT_TRUE(open.ok());
  // Declared before the resolver that calls into it, so it is destroyed after it.
  vostrel::testing::LookupGate gate;
  gate.answer("open.test", {"127.0.0.1"});
  gate.answer("empty.test", {});
  gate.fail("missing.test", "no such host");
  {
    // With at most two threads, the hanging lookup can occupy one while the other names still have
    // to be answered within the limit.
    Resolver resolver(Resolver::Options{.maxThreads = 2, .lookup = gate.fn()});
    // hang.test is given no answer in the gate, and open.test is listed twice to show that equal
    // names share a lookup.
    std::vector<ProbeTarget> targets = {
        {"open.test", open.port()}, {"hang.test", 80},       {"missing.test", 80},
        {"empty.test", 80},         {"open.test", open.port()},
    };
    auto t0 = std::chrono::steady_clock::now();
    auto results = probeTCP(targets, 400ms, resolver);
    // The bound is well above 400ms to allow for a slow machine, yet it still fails if the call
    // waits for the hanging lookup.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    ASSERT_EQ(results.size(), targets.size());
    EXPECT_TRUE(results[0].has_value()) << results[0].error().message();
    EXPECT_TRUE(results[4].has_value()) << results[4].error().message();
    // Lookup errors name the host and carry no port, since no address was ever dialled.
    EXPECT_EQ(results[1].error().message(), "dial tcp: lookup hang.test: i/o timeout");
    EXPECT_EQ(results[2].error().message(), "dial tcp: lookup missing.test: no such host");
    EXPECT_EQ(results[3].error().message(), "dial tcp: lookup empty.test: no suitable address found");
    EXPECT_EQ(gate.calls("open.test"), 1u) << "one lookup per name in a batch";
    // Lets the hanging lookup finish before the resolver goes out of scope at the end of this
    // block.
    gate.release();
  }
}

TEST(Probe, OneDeadlineEndsTheRunWhileAnsweringTargetsStillMeasure) {
  Endpoint hole(Endpoint::BlackHole), open(Endpoint::Listening);
  ASSERT_TRUE(hole.ok() && open.ok());
  std::vector<ProbeTarget> targets;
  // Silent targets take the even indexes and answering ones the odd, which the checking loop below
  // relies on.
  for (int i = 0; i < 100; ++i) {
    targets.push_back({"127.0.0.1", hole.port()});
    targets.push_back({"127.0.0.1", open.port()});
  }
  // Taken after the endpoints exist, so their own descriptors are in both counts.
  long before = countOpenFDs();
  auto t0 = std::chrono::steady_clock::now();
  auto results = probeTCP(targets, 500ms);
  auto took = std::chrono::steady_clock::now() - t0;

  // The unanswered ones are waited for until the deadline, and not much longer.
  EXPECT_GE(took, 500ms);
  // Waiting for the 100 silent targets one after another would take 50 seconds, so this also shows
  // that they share a single deadline.
  EXPECT_LT(took, 2500ms);
  ASSERT_EQ(results.size(), targets.size());
  std::string timeout = "dial tcp 127.0.0.1:" + std::to_string(hole.port()) + ": i/o timeout";
  for (size_t i = 0; i < results.size(); i += 2) {
    ASSERT_FALSE(results[i].has_value()) << i;
    EXPECT_EQ(results[i].error().message(), timeout);
    ASSERT_TRUE(results[i + 1].has_value()) << results[i + 1].error().message();
    EXPECT_LT(*results[i + 1], 500);
  }
  EXPECT_LE(countOpenFDs(), before) << "every probe socket is closed";
}

TEST(Probe, MoreTargetsThanFreeDescriptorsStillAllMeasure) {
  Endpoint open(Endpoint::Listening);
  ASSERT_TRUE(open.ok());
  (void)tcpDelay("127.0.0.1", open.port(), 1s);  // the first run has raised the limit

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Copying keeps the hard limit, and only the soft one is lowered; an unprivileged process may
  // raise a soft limit again up to the hard one.
  rlimit tight = saved;
  // Room for a few dozen sockets beyond what the run keeps in reserve.
  tight.rlim_cur = rlim_t(countOpenFDs() + 128 + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  // About 168 descriptors are free under the lowered limit, so 400 targets cannot all have a
  // socket at once; some must wait until others close.
  std::vector<ProbeTarget> targets(400, ProbeTarget{"127.0.0.1", open.port()});
  auto results = probeTCP(targets, 3s);
  // Restored before the results are checked, because a failed ASSERT returns at once and would
  // leave the low limit in force for the tests that follow.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_EQ(results.size(), targets.size());
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  EXPECT_LE(Resolver::shared().threads(), 8u);
}

}  // namespace
}  // namespace vostrel::net
