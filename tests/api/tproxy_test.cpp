// The transparent-proxy endpoints over real HTTP: the settings record in
// config.json (absent while it holds the defaults), its validation and its
// port checks against the other listeners, and the status reply.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "support/apiserver.h"
#include "support/netns.h"
#include "tproxy/kernel.h"

namespace vostrel::testing {
namespace {

using json = nlohmann::json;

// Parses the file from disk on every call, so a check after a PUT sees what was persisted and not
// just what the server replies.
json fileOf(const ApiServer& api) { return json::parse(*files::readFile(api.dataDir() + "/config.json")); }

// Walks one record through its life: absent at first, written by a change that differs from the
// defaults, and removed once every field is back at its default.
TEST(TProxyAPI, SettingsStayOutOfTheFileWhileDefault) {
  ApiServer api;
  api.start();
  auto c = api.login();

  auto got = c->get("/api/tproxy");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, R"({"ok":true,"tproxy":{"enabled":false,"port":12345,"interfaces":["br-lan"],"udp":true,)"
                      R"("ipv6":"proxy","dns_hijack":true,"router_traffic":false,"ports":[],"bypass_clients":[],)"
                      R"("only_clients":[],"mark":1,"core_mark":255,"table":100}})" "\n");
  // The full set of values above was served although the file has no record, and the read did not
  // write one.
  EXPECT_FALSE(fileOf(api).contains("tproxy"));

  // A partial change: what the body leaves out keeps its value.
  auto put = c->putJSON("/api/tproxy", {{"enabled", true}, {"only_clients", {"192.168.1.0/24"}}});
  ASSERT_EQ(put.status, 200) << put.body;
  // The change is saved at once but not applied to a running proxy, and the hint tells the user
  // so.
  EXPECT_EQ(put.json()["hint"], "变更在下次启动代理时生效");
  EXPECT_EQ(put.json()["tproxy"]["port"], 12345);
  EXPECT_EQ(put.json()["tproxy"]["only_clients"], json({"192.168.1.0/24"}));
  json file = fileOf(api);
  ASSERT_TRUE(file.contains("tproxy"));
  EXPECT_EQ(file["tproxy"]["enabled"], true);
  EXPECT_EQ(c->get("/api/tproxy").json()["tproxy"]["enabled"], true);

  // Back to the defaults: the record leaves the file again.
  put = c->putJSON("/api/tproxy", {{"enabled", false}, {"only_clients", json::array()}});
  ASSERT_EQ(put.status, 200) << put.body;
  // It is the whole record that goes, not just the two fields the body named.
  EXPECT_FALSE(fileOf(api).contains("tproxy"));
}

// All the cases share one server, so each body is judged against the defaults only as long as no
// refused change sticks.
TEST(TProxyAPI, RefusesWrongSettingsWithTheirMessages) {
  ApiServer api;
  // Adds 7000 to the ports counted as taken, which the case with that port relies on; 1080 and
  // 1081 are refused without any such help.
  api.deps().socksPorts = [] { return std::vector<int32_t>{7000}; };
  api.start();
  auto c = api.login();
  const std::string taken = "（主引擎 SOCKS/HTTP、Socks 实例或服务端实例）";
  struct Case {
    json body;
    std::string message;
  };
  // A body names one field, and the rest comes from the current settings. So core_mark 1 clashes
  // with the default mark 1, and port 1079 is refused because dns_hijack is on by default and its
  // inbound would sit on 1079 + 1 = 1080. Where a list holds a good and a bad entry, as "80" and
  // "2000-1000", the message names the bad one.
  const std::vector<Case> cases = {
      {{{"port", 0}}, "透明代理端口（port）无效"},
      {{{"port", 70000}}, "透明代理端口（port）无效"},
      {{{"port", 65535}}, "透明代理端口（port）无效"},  // its DNS inbound needs the port above
      {{{"port", 1080}}, "透明代理端口 1080 已被占用" + taken},
      {{{"port", 1081}}, "透明代理端口 1081 已被占用" + taken},
      {{{"port", 1079}}, "透明代理端口 1080 已被占用" + taken},  // the DNS inbound's port
      {{{"port", 7000}}, "透明代理端口 7000 已被占用" + taken},
      {{{"interfaces", {"lo"}}}, "透明代理接口（interfaces）无效：lo"},
      {{{"interfaces", {"eth0\" accept"}}}, "透明代理接口（interfaces）无效：eth0\" accept"},
      {{{"ipv6", "maybe"}}, "透明代理 IPv6 模式（ipv6）无效（proxy/direct/block）"},
      {{{"ports", {"80", "2000-1000"}}}, "透明代理端口列表（ports）无效：2000-1000"},
      {{{"bypass_clients", {"10.0.0.300"}}}, "透明代理绕过的客户端（bypass_clients）无效：10.0.0.300"},
      {{{"only_clients", {"aa:bb:cc"}}}, "透明代理仅代理的客户端（only_clients）无效：aa:bb:cc"},
      {{{"mark", 0}}, "透明代理标记（mark）无效（1-0xffffffff）"},
      {{{"core_mark", 1}}, "透明代理标记（mark）与核心标记（core_mark）不能相同"},
      {{{"table", 254}}, "透明代理路由表（table）无效（1-4294967295，253-255 除外）"},
      {{{"enabled", "yes"}}, "请求格式错误"},
      {json::array(), "请求格式错误"},
  };
  for (const auto& tc : cases) {
    auto r = c->putJSON("/api/tproxy", tc.body);
    // A taken port is answered with 400 like a malformed value, not with a conflict status.
    EXPECT_EQ(r.status, 400) << tc.body.dump();
    EXPECT_EQ(r.json()["error"], tc.message) << tc.body.dump();
  }
  // None of the refused bodies may leave a partial record behind.
  EXPECT_FALSE(fileOf(api).contains("tproxy"));
  // Without the DNS hijack the port above is free to be taken by others.
  auto ok = c->putJSON("/api/tproxy", {{"port", 1079}, {"dns_hijack", false}});
  // Port 1079 was refused above. It passes here because both fields of the body are merged before
  // the check, so 1080 is no longer needed.
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// No interception is handed to the server here, and the status must still be a complete reply
// instead of an error.
TEST(TProxyAPI, StatusWithoutAnInterception) {
  ApiServer api;
  api.start();
  auto c = api.login();
  auto r = c->get("/api/tproxy/status");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = r.json();
  EXPECT_EQ(j["enabled"], false);
  EXPECT_EQ(j["status"]["applied"], false);
  EXPECT_EQ(j["status"]["families"], json({{"ipv4", false}, {"ipv6", false}}));
  // The counters keep their shape while nothing is applied, so a reader finds the same keys in
  // either state.
  EXPECT_TRUE(j["status"]["counters"]["ipv4"].contains("intercepted"));
}

// While applied, the status names the ten clients that sent the most bytes
// to the core, both families together, from the table's client sets (filled
// here by hand, in a kernel of this test's own).
TEST(TProxyAPI, StatusNamesTheTopClients) {
  // Has to come before anything that touches nftables or routes; a run that gets false here ends
  // without changing them.
  if (!insideLoopbackNamespace()) return;
  if (!process::lookPath("nft") || !process::lookPath("ip")) GTEST_SKIP() << "nft and ip are needed";
  // Declared before the server, which keeps a pointer to it: locals are destroyed in reverse
  // order, so the server goes first.
  tproxy::Interception ic;
  ApiServer api;
  api.deps().tproxy = &ic;
  api.start();
  auto c = api.login();
  // With an interception present but not started, the list is empty rather than missing or null.
  EXPECT_EQ(c->get("/api/tproxy/status").json()["status"]["clients"], json::array());

  // Must precede the nft calls below, since elements can only be added to a table and sets that
  // already exist.
  ASSERT_TRUE(ic.start(tproxy::Settings{}, tproxy::Inputs{}));
  std::string v4 = "{ ";
  for (int i = 1; i <= 8; ++i) {
    v4 += fmt::format("{}192.0.2.{} counter packets {} bytes {}", i > 1 ? ", " : "", i, i, i * 1000);
  }
  v4 += " }";
  // The byte counts are chosen to interleave with the IPv4 ones: 9000 leads them all, 4500 falls
  // between 5000 and 4000, and 500 and 100 lie below the smallest, 1000.
  const std::string v6 =
      "{ 2001:db8::1 counter packets 1 bytes 4500, 2001:db8::2 counter packets 2 bytes 9000, "
      "2001:db8::3 counter packets 3 bytes 500, 2001:db8::4 counter packets 1 bytes 100 }";
  for (const auto& [set, elems] : {std::pair{"clients4", v4}, std::pair{"clients6", v6}}) {
    process::Options o;
    o.argv = {"nft", "add", "element", "inet", "vostrel", set, elems};
    auto r = process::runWithTimeout(o, std::chrono::seconds(30));
    // Tells apart a command that could not be run, which has an error message, from one that nft
    // refused, which has output.
    ASSERT_TRUE(r && r->status.success()) << (r ? r->output : r.error().message());
  }

  auto r = c->get("/api/tproxy/status");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = r.json();
  ASSERT_EQ(j["status"]["applied"], true) << r.body;
  const json want = json::array({
      {{"address", "2001:db8::2"}, {"packets", 2}, {"bytes", 9000}},
      {{"address", "192.0.2.8"}, {"packets", 8}, {"bytes", 8000}},
      {{"address", "192.0.2.7"}, {"packets", 7}, {"bytes", 7000}},
      {{"address", "192.0.2.6"}, {"packets", 6}, {"bytes", 6000}},
      {{"address", "192.0.2.5"}, {"packets", 5}, {"bytes", 5000}},
      {{"address", "2001:db8::1"}, {"packets", 1}, {"bytes", 4500}},
      {{"address", "192.0.2.4"}, {"packets", 4}, {"bytes", 4000}},
      {{"address", "192.0.2.3"}, {"packets", 3}, {"bytes", 3000}},
      {{"address", "192.0.2.2"}, {"packets", 2}, {"bytes", 2000}},
      {{"address", "192.0.2.1"}, {"packets", 1}, {"bytes", 1000}},
  });
  EXPECT_EQ(j["status"]["clients"], want);

  ASSERT_TRUE(ic.stop());
  // The same server answers with an empty list again, so the clients filled in earlier do not
  // outlive the interception.
  EXPECT_EQ(c->get("/api/tproxy/status").json()["status"]["clients"], json::array());
}

}  // namespace
}  // namespace vostrel::testing
