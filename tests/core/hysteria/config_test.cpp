/*
 * Checks the YAML client configuration built from a node record and two local listen ports. The
 * first test compares the whole text; the others read it back through a YAML reader into a flat
 * map with dotted keys such as "tls.sni", so they test what a parser sees rather than how it is
 * quoted. They cover optional blocks, IPv6, awkward text and port hopping. A schema table then
 * checks key names and value types, and is itself tried on texts it must refuse.
 */
#include "core/hysteria/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/schema_typed.h"
#include "support/yaml_reader.h"

namespace vostrel::hysteria {
namespace {

using testing::readYAML;

node::Node hy2() {
  node::Node n;
  n.Name = "hy";
  n.Protocol = "hysteria2";
  n.Address = "hy.example.com";
  n.Port = 443;
  n.Password = "secret";
  return n;
}

TEST(HysteriaYAML, ExactText) {
  auto n = hy2();
  EXPECT_EQ(BuildYAML(n, 1080, 8118, "", ""),
            "server: \"hy.example.com:443\"\n"
            "auth: \"secret\"\n"
            "tls:\n"
            "  sni: \"hy.example.com\"\n"
            "socks5:\n"
            "  listen: 127.0.0.1:1080\n"
            "http:\n"
            "  listen: 127.0.0.1:8118\n");

  // The quote and the backslash must each come out escaped inside the double-quoted scalar. Only
  // the up rate is set, so the bandwidth block has no down line.
  n.Password = R"(a"b\c)";
  n.SNI = "sni.example.com";
  n.Insecure = true;
  n.Obfs = "ob";
  n.UpMBPS = 100;
  EXPECT_EQ(BuildYAML(n, 1, 2, "0.0.0.0", "10.0.0.1"),
            "server: \"hy.example.com:443\"\n"
            "auth: \"a\\\"b\\\\c\"\n"
            "tls:\n"
            "  sni: \"sni.example.com\"\n"
            "  insecure: true\n"
            "obfs:\n"
            "  type: salamander\n"
            "  salamander:\n"
            "    password: \"ob\"\n"
            "bandwidth:\n"
            "  up: 100 mbps\n"
            "socks5:\n"
            "  listen: 0.0.0.0:1\n"
            "http:\n"
            "  listen: 10.0.0.1:2\n");
}

TEST(HysteriaYAML, BlocksPresentOnlyWhenSet) {
  struct Case {
    const char* name;
    int32_t up, down;
    std::string obfs, obfsType;
    std::vector<std::string> want, absent;
  };
  // Zero and negative rates both mean unset. The last two rows show that the password alone
  // decides whether the obfs block exists, and that the node's type is not passed on: "gecko"
  // still gives salamander.
  const std::vector<Case> cases = {
      {"down only", 0, 50, "", "", {"bandwidth.down"}, {"bandwidth.up", "obfs.type"}},
      {"negative bandwidth is no bandwidth", -5, -1, "", "", {}, {"bandwidth.up", "bandwidth.down"}},
      {"obfuscation type without a password", 0, 0, "", "gecko", {}, {"obfs.type", "obfs.salamander.password"}},
      {"obfuscation is always salamander", 0, 0, "pw", "gecko", {"obfs.type", "obfs.salamander.password"}, {}},
  };
  for (const auto& c : cases) {
    auto n = hy2();
    n.UpMBPS = c.up;
    n.DownMBPS = c.down;
    n.Obfs = c.obfs;
    n.ObfsType = c.obfsType;
    auto flat = readYAML(BuildYAML(n, 1080, 1081, "", ""));
    ASSERT_TRUE(flat.has_value()) << c.name;
    for (const auto& k : c.want) EXPECT_TRUE(flat->contains(k)) << c.name << ": " << k;
    for (const auto& k : c.absent) EXPECT_FALSE(flat->contains(k)) << c.name << ": " << k;
    if (flat->contains("obfs.type")) {
      EXPECT_EQ(flat->at("obfs.type"), "salamander");
    }
    // Only the first row has a positive rate, so the text can be fixed at 50; a new row with
    // another rate needs this check changed.
    if (c.down > 0) {
      EXPECT_EQ(flat->at("bandwidth.down"), "50 mbps");
    }
  }
}

// A bandwidth given as text in a node record is refused when the record is
// read, so it never reaches the file.
TEST(HysteriaYAML, BandwidthTextIsRefusedWithTheNode) {
  node::Node n;
  // The number field does not accept "100 mbps", so decoding fails as a whole instead of leaving
  // the rate at zero.
  auto st = json::decode(R"({"name":"hy","protocol":"hysteria2","up_mbps":"100 mbps"})", n);
  EXPECT_FALSE(st.has_value());
}

// IPv6 addresses keep their port apart; a listen address a YAML reader would
// take for a list is quoted.
TEST(HysteriaYAML, IPv6) {
  auto n = hy2();
  n.Address = "2001:db8::1";
  auto text = BuildYAML(n, 1080, 1081, "::", "::1");
  auto flat = readYAML(text);
  ASSERT_TRUE(flat.has_value()) << text;
  EXPECT_EQ(flat->at("server"), "[2001:db8::1]:443");
  // Brackets are there only to set the port apart, so the SNI has the bare address.
  EXPECT_EQ(flat->at("tls.sni"), "2001:db8::1");
  EXPECT_EQ(flat->at("socks5.listen"), "[::]:1080");
  EXPECT_EQ(flat->at("http.listen"), "[::1]:1081");
}

// Every text field, whatever it holds, is read back by a YAML parser as
// exactly what the node holds, and adds no key to the file.
TEST(HysteriaYAML, HostileTextRoundTrips) {
  // The values mix YAML indicators, line breaks of several kinds, control characters, document
  // markers and words that a reader would turn into a boolean or null. The one with a NUL gives
  // its length of 8, since a plain literal would end at the NUL.
  const std::vector<std::string> values = {
      R"(quo"te)",
      R"(back\slash\)",
      "colon: space",
      "hash # comment",
      "#leading hash",
      "new\nline",
      "two\n\nbreaks",
      "carriage\r\nreturn",
      "tab\there",
      "  leading and trailing  ",
      "- dash",
      "&anchor *alias !tag |literal >folded",
      "{flow: map} [flow, seq]",
      "'single'",
      "中文 ünïcödé ☃ 😀",
      "next\xc2\x85line",
      "line\xe2\x80\xa8sep\xe2\x80\xa9para",
      "bom\xef\xbb\xbfinside",
      std::string("nul\0byte", 8),
      "bell\x07 esc\x1b del\x7f c1\xc2\x9b",
      "",
      "true",
      "~",
      "%YAML 1.1",
      "---",
      "...",
  };
  for (const auto& v : values) {
    // Encoded as JSON so that control characters and line breaks stay readable in a failure
    // message.
    SCOPED_TRACE(json::encode(v));
    auto n = hy2();
    // The fixed part stands after the value in some fields and before it in others, so each value
    // is tried at the start and at the end of a scalar. It also keeps every field non-empty when
    // the value is empty, so no default steps in.
    n.Password = v + "|pw";
    n.SNI = "sni|" + v;
    n.Obfs = v + "|obfs";
    n.Address = "host|" + v;
    auto text = BuildYAML(n, 1080, 1081, "socks|" + v, "http|" + v);
    auto flat = readYAML(text);
    if (!flat) {
      ADD_FAILURE() << "not read back: " << text;
      // An unreadable text is recorded and skipped, so the remaining values are still tried; an
      // ASSERT would end the test here.
      continue;
    }
    EXPECT_EQ(flat->at("auth"), v + "|pw");
    EXPECT_EQ(flat->at("tls.sni"), "sni|" + v);
    EXPECT_EQ(flat->at("obfs.salamander.password"), v + "|obfs");
    // A host with a colon in it is put in brackets, as an IPv6 address is.
    const std::string host = "host|" + v;
    // Looking for the colon in v is enough, as the prefixes have none. For example "colon: space"
    // gives "[host|colon: space]:443".
    auto withPort = [&](const std::string& h, int port) {
      return (v.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(port);
    };
    EXPECT_EQ(flat->at("server"), withPort(host, 443));
    EXPECT_EQ(flat->at("socks5.listen"), withPort("socks|" + v, 1080));
    EXPECT_EQ(flat->at("http.listen"), withPort("http|" + v, 1081));
    std::vector<std::string> keys;
    for (const auto& [k, _] : *flat) keys.push_back(k);
    // The comparison depends on order, so the list is sorted by name. A value that broke out of
    // its quotes would show up as an extra key or a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"auth", "http.listen", "obfs.salamander.password", "obfs.type", "server",
                                              "socks5.listen", "tls.sni"}));
  }

  // Alone (not inside other text), with an empty SNI falling back to the address.
  for (const auto& v : values) {
    SCOPED_TRACE(json::encode(v));
    auto n = hy2();
    // With no text around it, a value like "true", "~" or "---" would change meaning if written
    // unquoted, and the empty one must come back as an empty string.
    n.Password = v;
    n.Address = v;
    auto flat = readYAML(BuildYAML(n, 1080, 1081, "", ""));
    if (!flat) {
      ADD_FAILURE() << "not read back";
      continue;
    }
    EXPECT_EQ(flat->at("auth"), v);
    EXPECT_EQ(flat->at("tls.sni"), v);
  }
}

// Port hopping as Hysteria takes it: the ports after the host, the interval
// under transport.udp.
TEST(HysteriaYAML, PortHopping) {
  struct Case {
    std::string address, hop;
    int32_t interval;
    std::string server;
    std::optional<std::string> hopInterval;
  };
  // The hop list takes the place of port 443. In the second row spaces are trimmed, the empty last
  // entry is dropped and "20000:30000" becomes "20000-30000"; an interval of 0 is left out. A list
  // of only blanks and commas counts as no hopping.
  const std::vector<Case> cases = {
      {"hy.example.com", "20000-30000", 30, "hy.example.com:20000-30000", "30s"},
      {"hy.example.com", " 443 , 20000:30000,", 0, "hy.example.com:443,20000-30000", std::nullopt},
      {"2001:db8::1", "20000-30000", 15, "[2001:db8::1]:20000-30000", "15s"},
      {"hy.example.com", "", 30, "hy.example.com:443", std::nullopt},  // no hopping: no interval
      {"hy.example.com", " , ", 30, "hy.example.com:443", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hop);
    auto n = hy2();
    n.Address = c.address;
    n.Hop = c.hop;
    n.HopInterval = c.interval;
    auto flat = readYAML(BuildYAML(n, 1080, 1081, "", ""));
    ASSERT_TRUE(flat.has_value());
    EXPECT_EQ(flat->at("server"), c.server);
    // The interval is written with its unit, so 30 becomes "30s", and it needs transport.type
    // beside it.
    if (c.hopInterval) {
      EXPECT_EQ(flat->at("transport.type"), "udp");
      EXPECT_EQ(flat->at("transport.udp.hopInterval"), *c.hopInterval);
    } else {
      EXPECT_FALSE(flat->contains("transport.udp.hopInterval"));
    }
  }
}

// Every file the builder writes holds only the client keys of the Hysteria 2
// app, of their types; the table catches what the app would not take.
TEST(HysteriaYAML, SchemaOfEveryRow) {
  namespace schema = testing::schema;
  const schema::Table& table = schema::Table::named("hysteria2");
  struct Row {
    const char* name;
    std::function<void(node::Node&)> set;
  };
  // The numeric password is here for its type: written without quotes, 12345 would be read as a
  // number where the table wants text.
  const std::vector<Row> rows = {
      {"plain", [](node::Node&) {}},
      {"everything",
       [](node::Node& n) {
         n.SNI = "sni.example.com";
         n.Insecure = true;
         n.PinnedCertSHA256 = "ab:cd";
         n.Obfs = "o";
         n.UpMBPS = 10;
         n.DownMBPS = 100;
         n.Hop = "20000-30000,443";
         n.HopInterval = 30;
       }},
      {"ipv6 hop", [](node::Node& n) {
         n.Address = "2001:db8::1";
         n.Hop = "20000:30000";
         n.HopInterval = 5;
       }},
      {"numeric password", [](node::Node& n) { n.Password = "12345"; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto n = hy2();
    r.set(n);
    auto flat = readYAML(BuildYAML(n, 1080, 1081, "127.0.0.1", "::1"));
    ASSERT_TRUE(flat.has_value());
    // The flat map is turned back into a typed tree first, because the table judges types as well
    // as names.
    auto faults = schema::check(table, schema::fromYAML(*flat));
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  }
  // The forms the table refuses, each at its path.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"server: \"h:443\"\nauth: p\nhop: \"20000-30000\"\n", "$.hop: unknown key"},
      {"server: \"h:443\"\nauth: p\ntransport:\n  udp:\n    hopInterval: 30\n",
       "$.transport.udp.hopInterval: wrong type int, want duration"},
      {"server: \"h:20000-30000/5s\"\nauth: p\n", "$.server: \"h:20000-30000/5s\" is not of the form"},
      {"auth: p\n", "$.server: missing required key"},
  };
  for (const auto& [text, fault] : bad) {
    SCOPED_TRACE(text);
    auto flat = readYAML(text);
    ASSERT_TRUE(flat.has_value());
    auto faults = schema::check(table, schema::fromYAML(*flat));
    // This must stop the test when it fails, because the next line reads faults[0].
    ASSERT_EQ(faults.size(), 1u) << ::testing::PrintToString(faults);
    EXPECT_TRUE(faults[0].starts_with(fault)) << faults[0];
  }
}

TEST(HysteriaYAML, InvalidUTF8BecomesReplacementCharacters) {
  auto n = hy2();
  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte. It must come out as
  // U+FFFD, bytes EF BF BD, with the text before it kept.
  n.Password = "pw\xc3";
  auto flat = readYAML(BuildYAML(n, 1080, 1081, "", ""));
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->at("auth"), "pw\xef\xbf\xbd");
}

}  // namespace
}  // namespace vostrel::hysteria
