// The sing-box manager asks the installed core its release and builds for it:
// a fake core answering "version" stands in for each release line.
#include "core/singbox/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "config/config.h"
#include "core/engine/traffic.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "support/schema_typed.h"

namespace vostrel::singbox {
namespace {

using testing::TempDir;

// One node serves every protocol in the file: it carries the fields of several at once, such as
// UUID for tuic and Hop for hysteria, and a test adds what is still lacking, as the first one does
// with WGAddress.
node::Node makeNode(const std::string& protocol) {
  node::Node n;
  n.ID = "n1";
  n.Name = "main";
  n.Protocol = protocol;
  n.Address = "127.0.0.1";
  n.Port = 443;
  n.Password = "pw";
  n.UUID = "u";
  n.Hop = "20000-30000";
  n.HopInterval = 30;
  return n;
}

TEST(SingboxManager, InstalledReleaseDecidesTheFormat) {
  struct Case {
    std::string answer;  // what `sing-box version` prints
    std::string protocol;
    std::string refusal;  // empty: starts, and the file conforms to that release
    std::string release;
  };
  // Two kinds of refusal are covered: a release below 1.12 is turned down whatever the protocol,
  // and 1.12 is turned down for naive alone. The answers with an "Environment" line check that
  // only the number of the first line is taken, so "1.11.0" appears in the message without the
  // text after it.
  const std::vector<Case> cases = {
      {"sing-box version 1.11.0\n\nEnvironment: go1.23.1 linux/amd64\n", "hysteria",
       "sing-box 版本过旧（1.11.0），请更新到 1.12 或更高", ""},
      {"sing-box version 1.10.7\n", "tuic", "sing-box 版本过旧（1.10.7），请更新到 1.12 或更高", ""},
      {"sing-box version 1.12.24\n", "naive", "sing-box 1.12.24 不支持 naive 出站，需要 1.13 或更高", ""},
      {"sing-box version 1.12.24\n\nEnvironment: go1.24.4 linux/amd64\nTags: with_quic\n", "hysteria", "", "1.12.24"},
      {"sing-box version 1.13.2\n", "naive", "", "1.13.2"},
      {"sing-box version 1.13.0\n", "wireguard", "", "1.13.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer + " " + c.protocol);
    TempDir dir;
    testing::installFakeEngine(dir.path(), "sing-box");
    testing::setFake(dir.path(), "sing-box.version", c.answer);
    config::Config settings;
    Manager m(dir.path(), 1080, 1081);
    // The DNS choice has to be set before Start, because Start writes the file whose dns section
    // is checked below. settings is declared ahead of m and so outlives it, which keeps the
    // pointer valid for the manager's whole life.
    m.SetDNS(true, &settings);
    Inputs in;
    in.node = makeNode(c.protocol);
    in.node.WGAddress = "10.0.0.2/32";
    in.socksPort = 1080;
    in.httpPort = 1081;
    auto started = m.Start(in);
    // A refused start has to leave no process behind, so this branch goes on to the next row
    // without a Stop.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error().message(), c.refusal);
      EXPECT_FALSE(m.Running());
      continue;
    }
    ASSERT_TRUE(started.has_value()) << started.error().message();
    auto text = files::readFile(m.configPath());
    ASSERT_TRUE(text.has_value());
    // Checked against the release the core answered with, not the newest one, so a key that only
    // 1.13 knows would fail the 1.12.24 row.
    EXPECT_TRUE(testing::schema::ConformsTyped(testing::schema::Table::named("singbox"), *text, c.release));
    auto j = nlohmann::json::parse(*text);
    EXPECT_EQ(j["route"]["default_domain_resolver"], "dns-direct");
    EXPECT_EQ(j["dns"]["final"], "dns-remote");
    (void)m.Stop();
  }
}

// The China list of the data directory reaches the DNS rules.
TEST(SingboxManager, DNSRulesFromTheRuleFiles) {
  TempDir dir;
  testing::installFakeEngine(dir.path(), "sing-box");
  std::filesystem::create_directories(dir.path() + "/rules");
  // The "# China" line is a comment of the list and must not become a domain: the rule set below
  // has to hold exactly the two names, in the order of the file.
  ASSERT_TRUE(files::atomicWrite(dir.path() + "/rules/chnlist", "# China\nbaidu.com\nqq.com\n", 0644).has_value());
  config::Config settings;
  settings.RoutingMode = "bypass_mainland";
  Manager m(dir.path(), 1080, 1081);
  m.SetDNS(true, &settings);
  Inputs in;
  in.node = makeNode("tuic");
  in.socksPort = 1080;
  in.httpPort = 1081;
  ASSERT_TRUE(m.Start(in).has_value());
  // A missing file reads as an empty object, so the expectations below fail with a plain mismatch
  // instead of a parse exception.
  auto j = nlohmann::json::parse(files::readFile(m.configPath()).value_or("{}"));
  EXPECT_EQ(j["route"]["rule_set"][0]["rules"][0]["domain_suffix"], (nlohmann::json{"baidu.com", "qq.com"}));
  EXPECT_EQ(j["dns"]["rules"][0]["server"], "dns-direct");
  (void)m.Stop();
}

// Every start serves the clash API on a loopback port with a secret of its
// own, which the traffic collector's source hands on; the secret is in the
// 0600 file only, never in the status or the log.
TEST(SingboxManager, ClashAPIWithAFreshSecretPerStart) {
  TempDir dir;
  testing::installFakeEngine(dir.path(), "sing-box");
  testing::setFake(dir.path(), "sing-box.version", "sing-box version 1.13.2\n");
  Manager m(dir.path(), 1080, 1081);
  // engines holds a pointer to m, so m has to be declared first and destroyed last.
  engine::Engines engines({&m});
  Inputs in;
  in.node = makeNode("tuic");
  in.socksPort = 1080;
  in.httpPort = 1081;
  std::string lastSecret, lastStart;
  // The second Start comes without a Stop between, so it also has to replace a running core. In
  // the first round lastSecret and lastStart are empty, and the inequalities show only that the
  // new values are not; the second round compares two real starts.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(m.Start(in).has_value());
    auto j = nlohmann::json::parse(files::readFile(m.configPath()).value_or("{}"));
    const engine::StatsEndpoint st = m.Stats();
    ASSERT_EQ(st.kind, engine::StatsEndpoint::Kind::clashAPI);
    ASSERT_NE(st.port, 0);
    EXPECT_EQ(j["experimental"]["clash_api"]["external_controller"], "127.0.0.1:" + std::to_string(st.port));
    EXPECT_EQ(j["experimental"]["clash_api"]["secret"], st.secret);
    EXPECT_EQ(st.secret.size(), 32u);
    EXPECT_NE(st.secret, lastSecret);
    const engine::TrafficSource src = engine::trafficSourceOf(engines);
    EXPECT_EQ(src.kind, engine::TrafficSource::Kind::clashAPI);
    EXPECT_EQ(src.port, st.port);
    EXPECT_EQ(src.secret, st.secret);
    EXPECT_NE(src.startID, lastStart);
    // The whole status is encoded and searched as text, so the secret is found in whatever field
    // it might turn up.
    EXPECT_EQ(json::encode(m.Status()).find(st.secret), std::string::npos);
    for (const auto& line : m.Logs(0)) EXPECT_EQ(line.find(st.secret), std::string::npos) << line;
    lastSecret = st.secret;
    lastStart = src.startID;
  }
  (void)m.Stop();
  // Stop withdraws the endpoint, so a reader is not sent to a port that no longer answers.
  EXPECT_EQ(m.Stats().kind, engine::StatsEndpoint::Kind::none);
}

}  // namespace
}  // namespace vostrel::singbox
