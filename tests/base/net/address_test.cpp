/*
 * Checks the text rules for addresses, blocks, ports and host names with tables of input and
 * expected result. Each table mixes forms that must pass with near misses, such as signs, spaces
 * and leading zeros that a lenient number parser would let through. Splitting a host from its port
 * is also run as a round trip with the function that joins them.
 */
#include "base/net/address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vostrel::net {
namespace {

// The one block test every list, rule and split-routing line goes through.
TEST(NetAddress, CIDRBlocks) {
  struct Case {
    // A std::string, so that the last row can carry a NUL: its length of 11 counts the ten visible
    // characters and the NUL.
    std::string text;
    bool block;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true},
      {"0.0.0.0/0", true},
      {"255.255.255.255/32", true},
      {"2001:db8::/32", true},
      {"::/0", true},
      {"::1/128", true},
      {"10.0.0.0/33", false},
      {"2001:db8::/129", false},
      {"10.0.0.0/-0", false},  // a sign is no part of a prefix length
      {"10.0.0.0/+8", false},
      {"10.0.0.0/08", false},
      {"10.0.0.0/ 8", false},
      {"10.0.0.0/8 ", false},
      {"10.0.0.0/", false},
      {"/8", false},
      {"10.0.0/8", false},
      {"geoip:cn", false},
      {"geoip:", false},
      {"example.test/8", false},
      {"[2001:db8::]/32", false},
      {"10.0.0.0/8/8", false},
      {std::string("10.0.0.0/8\0", 11), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCIDR(c.text), c.block) << c.text;
    // No row is a bare address, so both functions must agree here; the loop below covers the input
    // on which they differ.
    EXPECT_EQ(isAddressOrCIDR(c.text), c.block) << c.text;
  }
  for (const char* addr : {"10.0.0.0", "10.1.2.3", "2001:db8::1", "::ffff:1.2.3.4"}) {
    EXPECT_FALSE(isCIDR(addr)) << addr;
    EXPECT_TRUE(isAddressOrCIDR(addr)) << addr;
  }
}

TEST(NetAddress, SplitHostPort) {
  struct Case {
    std::string in;
    std::string host, port;  // when it splits
    std::string error;       // when it does not
  };
  // Splitting looks at the structure alone: "host:" gives an empty port and no error, though
  // parsePort refuses an empty text. An IPv6 host loses its brackets but keeps its zone, as in
  // fe80::1%eth0.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080", ""},
      {"example.test:443", "example.test", "443", ""},
      {"[::1]:8388", "::1", "8388", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":8080", "", "8080", ""},
      {"[::]:1", "::", "1", ""},
      {"host:", "host", "", ""},
      {"host", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]x80", "", "", "missing port in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1]:80:81", "", "", "too many colons in address"},
      {"a]:80", "", "", "unexpected bracket in address"},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.in);
    // An empty error marks a row that must split, which is why rows with an empty host or port
    // still count as successes.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
  // The reverse of joinHostPort.
  for (const char* host : {"192.0.2.1", "2001:db8::1", "example.test"}) {
    // The IPv6 host must gain brackets here: a plain 2001:db8::1:443 would be refused for its
    // colons.
    const std::string joined = joinHostPort(host, 443);
    auto back = splitHostPort(joined);
    ASSERT_TRUE(back) << host;
    EXPECT_EQ(back->host, host);
    EXPECT_EQ(back->port, "443");
  }
}

TEST(NetAddress, PortNumbers) {
  struct Case {
    const char* text;
    std::optional<int> port;
  };
  // The range is 1 to 65535 in plain decimal. "8O" ends in a letter, which must not be cut off to
  // leave 8, and 99999999999 is too large for a 32-bit int.
  const Case cases[] = {
      {"1", 1},         {"443", 443},           {"65535", 65535}, {"0", std::nullopt},      {"65536", std::nullopt},
      {"0443", std::nullopt}, {"+80", std::nullopt}, {"-1", std::nullopt}, {" 80", std::nullopt}, {"", std::nullopt},
      {"8O", std::nullopt},   {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePort(c.text), c.port) << c.text;
}

TEST(NetAddress, HostNames) {
  struct Case {
    const char* host;
    bool any;     // validHostName
    bool dotted;  // validDottedHostName
  };
  // A digit in the last label fails in example.t3st but passes in the punycode label xn--fiqs8s.
  // That label alone satisfies the first check and not the second, while localhost fails both.
  const Case cases[] = {
      {"example.test", true, true},
      {"A.Example.TEST", true, true},
      {"a.xn--fiqs8s", true, true},
      {"xn--fiqs8s", true, false},
      {"localhost", false, false},
      {"*.example.test", false, false},
      {"example.t3st", false, false},
      {"-a.example.test", false, false},
      {"a..example.test", false, false},
      {"10.0.0.1", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validHostName(c.host), c.any) << c.host;
    EXPECT_EQ(validDottedHostName(c.host), c.dotted) << c.host;
  }
}

}  // namespace
}  // namespace vostrel::net
