#include "core/xray/realdelay.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "core/xray/manager.h"
#include "node/node.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "support/fake_http_server.h"
#include "support/schema_typed.h"
#include "support/xray_schema.h"

#ifndef VOSTREL_SOURCE_DIR
// Fallback for builds that do not define the source path. The fixture script is then looked up
// relative to the working directory, so the test has to run from the source root.
#define VOSTREL_SOURCE_DIR "."
#endif

namespace vostrel::xray {
namespace {

TEST(LatencyURL, ReadsHTTPURLsAndRefusesTheRest) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* target;
  };
  const Case cases[] = {
      {"http://www.gstatic.com/generate_204", true, "www.gstatic.com", 80, "/generate_204"},
      {"http://127.0.0.1:8080", true, "127.0.0.1", 8080, "/"},
      {"http://[::1]:81/a?b=c#frag", true, "::1", 81, "/a?b=c"},
      {"http://h?x=1", true, "h", 80, "/?x=1"},
      {"https://www.gstatic.com/generate_204", false, "", 0, ""},
      {"HTTP://h/", false, "", 0, ""},
      {"http://", false, "", 0, ""},
      {"http://u:p@h/", false, "", 0, ""},
      {"http://h:0/", false, "", 0, ""},
      {"http://h:65536/", false, "", 0, ""},
      {"http://h/a b", false, "", 0, ""},
      {"http://h/a\r\nX: y", false, "", 0, ""},
      {"www.gstatic.com/generate_204", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto got = parseLatencyURL(c.url);
    // Must be an ASSERT: if the outcome were not the expected one, the code below would read a
    // value or an error that is not there.
    ASSERT_EQ(got.has_value(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "测试地址无效（应为 http:// 地址）");
      continue;
    }
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
    EXPECT_EQ(got->target, c.target) << c.url;
  }
}

TEST(LatencyConfig, OneInboundAndOutboundPerCarriedNode) {
  node::Node vless;
  vless.Name = "a";
  vless.Protocol = "vless";
  vless.Address = "127.0.0.1";
  vless.Port = 1000;
  vless.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  node::Node tuic = vless;
  tuic.Protocol = "tuic";
  node::Node ss = vless;
  ss.Protocol = "shadowsocks";
  ss.Method = "aes-128-gcm";
  ss.Password = "pw";
  // Node i belongs to ports[i]. The unsupported node stands in the middle on purpose: put last, it
  // could not show whether the nodes after it keep their own port and tag.
  std::vector<const node::Node*> nodes{&vless, &tuic, &ss};
  std::vector<int> ports{20001, 20002, 20003};

  auto lc = BuildLatencyConfig(nodes, ports);
  EXPECT_TRUE(testing::XrayConforms(lc.config));
  // One entry per node, not per refusal; an empty string means that the node is carried.
  ASSERT_EQ(lc.unsupported.size(), 3u);
  EXPECT_TRUE(lc.unsupported[0].empty());
  EXPECT_NE(lc.unsupported[1].find("不支持的协议"), std::string::npos);
  EXPECT_TRUE(lc.unsupported[2].empty());

  const Config& c = lc.config;
  ASSERT_EQ(c.Inbounds.size(), 2u);
  ASSERT_EQ(c.Outbounds.size(), 2u);
  ASSERT_EQ(c.Routing.Rules.size(), 2u);
  // Tags follow the node's place, so that a skipped node shifts nothing.
  EXPECT_EQ(c.Inbounds[1].Tag, "rd-2");
  // The second inbound belongs to the third node, so it takes the third port, 20003. Counting only
  // the carried nodes would give 20002 and tag rd-1.
  EXPECT_EQ(c.Inbounds[1].Port, 20003);
  EXPECT_EQ(c.Inbounds[1].Listen, "127.0.0.1");
  EXPECT_EQ(c.Inbounds[1].Protocol, "socks");
  EXPECT_EQ(c.Outbounds[1].Tag, "rd-2");
  EXPECT_EQ(c.Outbounds[1].Protocol, "shadowsocks");
  EXPECT_EQ(c.Routing.Rules[1].InboundTag, std::vector<std::string>{"rd-2"});
  EXPECT_EQ(c.Routing.Rules[1].OutboundTag, "rd-2");
  // Inbounds only on loopback: the ports carry the nodes without a password.
  for (const auto& in : c.Inbounds) EXPECT_EQ(in.Listen, "127.0.0.1");

  // Transparent mode on: the test's own traffic carries core_mark.
  auto marked = BuildLatencyConfig(nodes, ports, {}, 0xff);
  EXPECT_TRUE(testing::XrayConforms(marked.config));
  for (const auto& out : marked.config.Outbounds) {
    // Asserted before the mark is read, since both levels are optional. The vless node uses plain
    // tcp and would otherwise have no stream settings, so the mark has to create them.
    ASSERT_TRUE(out.StreamSettings && out.StreamSettings->Sockopt) << out.Tag;
    EXPECT_EQ(out.StreamSettings->Sockopt->Mark, 0xff) << out.Tag;
  }
  // Without a mark argument an outbound may lack the socket options or have them with mark 0; both
  // count as unmarked.
  for (const auto& out : c.Outbounds) {
    if (out.StreamSettings && out.StreamSettings->Sockopt) EXPECT_EQ(out.StreamSettings->Sockopt->Mark, 0) << out.Tag;
  }
}

// Which core measures each node: the one the proxy would start it on, else
// the other when it is installed and carries it, else the reason of each.
TEST(LatencyChoice, TheCoreThatCarriesEachNode) {
  // Fills in credentials for several protocols at once, so that a row is refused for the feature
  // it names and not for a missing password, UUID or method.
  auto base = [](std::string protocol) {
    node::Node n;
    n.Name = "n";
    n.Protocol = std::move(protocol);
    n.Address = "127.0.0.1";
    n.Port = 1000;
    n.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
    n.Password = "pw";
    n.Method = "aes-128-gcm";
    return n;
  };
  node::Node vless = base("vless");
  node::Node h2 = base("vless");
  h2.Network = "h2";
  h2.Security = "tls";
  node::Node insecure = base("trojan");
  insecure.Security = "tls";
  insecure.Insecure = true;
  node::Node plain = base("shadowsocks");
  plain.Method = "none";
  node::Node tuic = base("tuic");
  node::Node hy2 = base("hysteria2");
  node::Node plugin = base("shadowsocks");
  plugin.Plugin = "obfs-local";
  plugin.PluginOpts = "obfs=http";
  // Copied from h2 once that is fully set up. sing-box could carry this node, so the expected
  // refusal shows that a binding to one core rules out falling back to the other.
  node::Node boundX = h2;
  boundX.Core = "xray";
  node::Node boundS = vless;
  boundS.Core = "singbox";
  node::Node wg = base("wireguard");
  wg.PublicKey = "cHVibGlja2V5";
  wg.WGAddress = "10.0.0.2/32";

  node::Node pinnedH2 = h2;
  pinnedH2.PinnedCertSHA256 = "ab:cd";
  node::Node pinnedTLS = base("trojan");
  pinnedTLS.Security = "tls";
  pinnedTLS.PinnedCertSHA256 = "ab:cd";
  node::Node pinnedTuic = tuic;
  pinnedTuic.PinnedCertSHA256 = "ab:cd";
  const std::string noPin =
      "sing-box 不支持按证书 SHA-256 固定证书(pinned_cert_sha256)：它只能固定公钥的 SHA-256，无法承载该节点";

  // Xray counts as installed unless xray is set to false, while sing-box has to be switched on, so
  // this set stands for a machine with Xray alone.
  const LatencyCores newXray{.xrayCore = ParseCoreVersion("26.7.28")};
  const LatencyCores both{.xrayCore = ParseCoreVersion("26.7.28"),
                          .singbox = true,
                          .singboxCore = singbox::ParseVersion("1.12.24")};
  const LatencyCores oldSingbox{.xrayCore = ParseCoreVersion("26.7.28"),
                                .singbox = true,
                                .singboxCore = singbox::ParseVersion("1.11.15")};
  const LatencyCores onlySingbox{.xray = false, .singbox = true, .singboxCore = singbox::ParseVersion("1.13.2")};
  const std::string noSB = "（需要 sing-box，但未安装）";
  // The node and core sets are held by reference; they are locals of the test declared before the
  // table and outlive it.
  struct Row {
    const char* what;
    const node::Node& n;
    const LatencyCores& cores;
    Carrier want;
    std::string reason;
  };
  // When both cores refuse, the reason of the core tried first comes first: sing-box for tuic,
  // Xray for h2. A core that is not installed adds a bracketed note after the other's reason, and
  // a bound node gives the reason of its own core alone.
  const Row rows[] = {
      {"plain vless", vless, both, Carrier::kXray, ""},
      {"h2, sing-box", h2, both, Carrier::kSingbox, ""},
      {"h2, no sing-box", h2, newXray, Carrier::kNone, "Xray 26.7.28 已移除 h2 传输（自 24.12.31 前）" + noSB},
      {"allowInsecure", insecure, both, Carrier::kSingbox, ""},
      {"allowInsecure, no sing-box", insecure, newXray, Carrier::kNone,
       "Xray 26.7.28 不再允许跳过证书验证（allowInsecure，自 26.6.1 起）" + noSB},
      {"shadowsocks none", plain, both, Carrier::kSingbox, ""},
      {"tuic", tuic, both, Carrier::kSingbox, ""},
      {"hysteria2", hy2, both, Carrier::kSingbox, ""},
      {"plugin shadowsocks", plugin, both, Carrier::kSingbox, ""},
      {"tuic, no sing-box", tuic, newXray, Carrier::kNone, "不支持的协议: tuic" + noSB},
      {"tuic, old sing-box", tuic, oldSingbox, Carrier::kNone,
       "sing-box: sing-box 版本过旧（1.11.15），请更新到 1.12 或更高；Xray: 不支持的协议: tuic"},
      {"h2, old sing-box", h2, oldSingbox, Carrier::kNone,
       "Xray: Xray 26.7.28 已移除 h2 传输（自 24.12.31 前）；sing-box: sing-box 版本过旧（1.11.15），请更新到 1.12 或更高"},
      {"bound to Xray", boundX, both, Carrier::kNone, "Xray 26.7.28 已移除 h2 传输（自 24.12.31 前）"},
      {"bound to sing-box", boundS, both, Carrier::kSingbox, ""},
      {"bound to sing-box, absent", boundS, newXray, Carrier::kNone, "需要 sing-box，但未安装"},
      {"wireguard prefers sing-box", wg, both, Carrier::kSingbox, ""},
      {"no Xray installed", vless, onlySingbox, Carrier::kSingbox, ""},
      // sing-box cannot check a certificate pin: neither core carries these.
      {"pinned h2", pinnedH2, both, Carrier::kNone,
       "Xray: Xray 26.7.28 已移除 h2 传输（自 24.12.31 前）；sing-box: " + noPin},
      {"pinned tuic", pinnedTuic, both, Carrier::kNone, "sing-box: " + noPin + "；Xray: 不支持的协议: tuic"},
      {"pinned tls, Xray", pinnedTLS, both, Carrier::kXray, ""},
      {"pinned tls, only sing-box", pinnedTLS, onlySingbox, Carrier::kNone, noPin + "（" + kNotInstalled.text + "）"},
  };
  for (const Row& r : rows) {
    LatencyChoice got = ChooseCarrier(r.n, r.cores);
    EXPECT_EQ(got.carrier, r.want) << r.what << ": " << got.reason;
    // Compared in full, so a carried node must also leave the reason empty.
    EXPECT_EQ(got.reason, r.reason) << r.what;
  }
}

// Each node takes several sockets: a few hundred nodes pass the usual soft
// limit of 1,024 open files, which the run raises. With a core that cannot
// start, every node says so (instead of the run failing on its sockets).
TEST(RealDelay, ManyNodesPassALowFileLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // A process may raise its soft limit only up to the hard one, so with a low hard limit the run
  // could not get the files it needs.
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 2048) GTEST_SKIP() << "hard limit on open files too low";
  rlimit low = before;
  // 256 is below the 400 nodes used here, so even one socket per node would run out unless the run
  // raises the limit itself.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  node::Node n;
  n.Protocol = "vless";
  n.Address = "127.0.0.1";
  n.Port = 9;
  n.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  // 400 pointers to the same node: repeated entries are not merged, and each gets its own result.
  std::vector<const node::Node*> nodes(400, &n);
  vostrel::testing::TempDir dir;
  LatencyOptions opts;
  opts.binary = dir.path() + "/no-such-xray";
  opts.workDir = dir.path();
  opts.url = "http://127.0.0.1:9/";
  // The limit applies to the whole process, so it is put back right after this call and ahead of
  // the assertions; a failed ASSERT returns at once and would leave the later tests with the
  // lowered limit.
  auto got = measureRealDelay(nodes, opts);
  (void)::setrlimit(RLIMIT_NOFILE, &before);

  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 400u);
  for (const auto& r : *got) {
    // Two levels of result: the outer one has to succeed because the run as a whole went through,
    // while each inner one holds the failure of its node.
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("核心启动失败"), std::string::npos) << r.error().message();
  }
}

// A node measured through sing-box: the stand-in sing-box serves each SOCKS
// inbound of its file with microsocks, so the request reaches the loopback
// test server as through a node, and its delay is a number. The nodes that
// sing-box refuses (naive before 1.13, a certificate pin) fail alone, with
// their reasons, in the same run. Transparent mode on, the file's outbounds
// carry core_mark, in the table.
TEST(RealDelay, MeasuredThroughSingboxWhileARefusedNodeFailsAlone) {
  if (!vostrel::files::exists("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks not installed";
  vostrel::testing::FakeHTTPServer page;
  ASSERT_TRUE(page.error().empty()) << page.error();
  page.on("/generate_204", vostrel::testing::FakeReply::text("", 204));
  vostrel::testing::TempDir dir;
  const std::string sb = dir.path() + "/sing-box";
  // The script is copied under the name sing-box with mode 0755, since it has to be executable to
  // be started as the core.
  vostrel::testing::writeFileMode(
      sb, vostrel::files::readFile(std::string(VOSTREL_SOURCE_DIR) + "/tests/fixtures/cores/fake-singbox-socks.sh").value(),
      0755);

  node::Node tuic;
  tuic.Name = "tuic";
  tuic.Protocol = "tuic";
  tuic.Address = "127.0.0.1";
  tuic.Port = 9;
  tuic.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  tuic.Password = "pw";
  node::Node naive = tuic;
  naive.Name = "naive";
  naive.Protocol = "naive";
  naive.Username = "u";
  node::Node pinned = tuic;
  pinned.Name = "pinned";
  pinned.PinnedCertSHA256 = "ab:cd";
  // The node that can be carried stands between two refused ones, so its delay must come back in
  // slot 1 although it is the only node in the core's file.
  std::vector<const node::Node*> nodes{&naive, &tuic, &pinned};

  LatencyOptions opts;
  // With no Xray binary given, both refusals must end with the note that it is not installed,
  // added to sing-box's own reason.
  opts.singboxBinary = sb;  // and no Xray
  opts.singboxCore = singbox::ParseVersion("1.12.24");
  opts.workDir = dir.path() + "/run";
  opts.url = page.url("/generate_204");
  opts.mark = 0xff;
  auto got = measureRealDelay(nodes, opts);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  ASSERT_TRUE((*got)[1].has_value()) << (*got)[1].error().message();
  // Zero is accepted, as a loopback reply can be too quick to measure.
  EXPECT_GE(*(*got)[1], 0);
  // The request counted by the server shows that the delay comes from a real fetch through the
  // SOCKS inbound.
  EXPECT_GE(page.count("/generate_204"), 1u);
  const std::string noXray = std::string("（") + kNotInstalled.text + "）";
  ASSERT_FALSE((*got)[0].has_value());
  EXPECT_EQ((*got)[0].error().message(), "sing-box 1.12.24 不支持 naive 出站，需要 1.13 或更高" + noXray);
  ASSERT_FALSE((*got)[2].has_value());
  EXPECT_EQ((*got)[2].error().message(),
            "sing-box 不支持按证书 SHA-256 固定证书(pinned_cert_sha256)：它只能固定公钥的 SHA-256，无法承载该节点" + noXray);

  // The file the core ran: the carried node alone, marked, in the table.
  const std::string text = vostrel::files::readFile(dir.path() + "/last-config.json").value_or("{}");
  EXPECT_TRUE(vostrel::testing::schema::ConformsTyped(vostrel::testing::schema::Table::named("singbox"), text, "1.12.24"));
  const auto c = nlohmann::json::parse(text);
  ASSERT_EQ(c["inbounds"].size(), 1u);
  // The default of 0 makes an outbound without routing_mark fail the comparison; the loop takes in
  // each outbound of the file.
  for (const auto& o : c["outbounds"]) EXPECT_EQ(o.value("routing_mark", 0), 0xff) << o.dump();
  // The temporary file, which names the nodes' credentials, is gone.
  for (const auto& e : std::filesystem::directory_iterator(opts.workDir)) {
    // The test itself never creates this directory, and the iterator throws if it is absent, so
    // the loop also relies on the run having made it and left it in place.
    EXPECT_EQ(e.path().filename().string().find("realdelay-"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace vostrel::xray
