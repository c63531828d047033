#include "api/proxy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/hooks.h"
#include "base/files.h"
#include "core/xray/manager.h"
#include "node/node.h"
#include "routing/rules.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "support/proxy_harness.h"

namespace vostrel::testing {
namespace {

node::Node makeNode(const std::string& name, const std::string& protocol, const std::string& core = "") {
  node::Node n;
  n.Name = name;
  n.Protocol = protocol;
  n.Core = core;
  n.Address = "127.0.0.1";
  n.Port = 443;
  n.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  n.Password = "pw";
  n.Method = "aes-256-gcm";
  n.Username = "u";
  n.PublicKey = "k";
  n.WGAddress = "10.0.0.2/32";
  n.SSRProtocol = "origin";
  n.SSRObfs = "plain";
  return n;
}

class ProxyAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    installFakeCore(h_.dataDir());
    h_.start();
    c_ = h_.login();
  }
  Reply startWith(const nlohmann::json& body) { return c_->postJSON("/api/proxy/start", body); }
  void expectError(const Reply& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    auto j = r.json();
    EXPECT_EQ(j, (nlohmann::json{{"error", message}, {"ok", false}})) << r.body;
  }
  ProxyHarness h_;
  std::unique_ptr<TestClient> c_;
};

// The custom rules and the rule files the settings call for reach the core's
// configuration at the start.
TEST_F(ProxyAPI, StartReadsCustomRulesAndListFiles) {
  writeFileMode(h_.dataDir() + "/rules/proxy_host", "p.example.test # mine\n", 0644);
  {
    WriterLock lk(h_.config().mutex());
    h_.config().ListUsage.UseProxy = true;
  }
  routing::Rule r;
  r.Kind = "ip";
  r.Action = "block";
  r.Entries = {"192.0.2.7"};
  ASSERT_TRUE(h_.rules().Add(r).has_value());
  std::string id = h_.addNode(makeNode("alpha", "vless"));
  ASSERT_EQ(startWith({{"node_id", id}}).status, 200);
  auto text = files::readFile(h_.dataDir() + "/run/config.json");
  ASSERT_TRUE(text.has_value());
  auto cfg = nlohmann::json::parse(*text);
  bool custom = false, list = false;
  for (const auto& rule : cfg["routing"]["rules"]) {
    if (rule.value("ip", nlohmann::json::array()) == nlohmann::json{"192.0.2.7"}) custom = rule["outboundTag"] == "block";
    if (rule.value("domain", nlohmann::json::array()) == nlohmann::json{"domain:p.example.test"}) list = rule["outboundTag"] == "proxy";
  }
  EXPECT_TRUE(custom) << *text;
  EXPECT_TRUE(list) << *text;
}

TEST(ProxyEngineChoice, Table) {
  struct Case {
    const char* protocol;
    const char* core;
    api::Engine want;
  };
  const std::vector<Case> cases = {
      {"vless", "", api::Engine::Xray},          {"vmess", "", api::Engine::Xray},
      {"trojan", "", api::Engine::Xray},         {"shadowsocks", "", api::Engine::Xray},
      {"_balancing", "", api::Engine::Xray},     {"vless", "singbox", api::Engine::Singbox},
      {"tuic", "", api::Engine::Singbox},        {"ssh", "", api::Engine::Singbox},
      {"naive", "", api::Engine::Singbox},       {"anytls", "", api::Engine::Singbox},
      {"ss-rust", "", api::Engine::Singbox},     {"_urltest", "", api::Engine::Singbox},
      {"hysteria", "", api::Engine::Singbox},    {"wireguard", "", api::Engine::Singbox},
      {"hysteria2", "", api::Engine::Hysteria},  {"hysteria2", "singbox", api::Engine::Singbox},
      {"hysteria2", "xray", api::Engine::Hysteria}, {"ssr", "", api::Engine::SSR},
      {"tuic", "xray", api::Engine::Xray},
  };
  for (const auto& c : cases) {
    node::Node n;
    n.Protocol = c.protocol;
    n.Core = c.core;
    EXPECT_EQ(api::engineFor(n), c.want) << c.protocol << "/" << c.core;
  }
}

TEST_F(ProxyAPI, RefusedStartsTouchNothing) {
  // A running proxy that none of the refused requests may stop.
  std::string good = h_.addNode(makeNode("good", "vless"));
  ASSERT_EQ(startWith({{"node_id", good}}).status, 200);
  pid_t pid = h_.xray().Status().PID;

  std::string tuic = h_.addNode(makeNode("tuic", "tuic"));
  std::string hy2 = h_.addNode(makeNode("hy2", "hysteria2"));
  std::string hy2sb = h_.addNode(makeNode("hy2sb", "hysteria2", "singbox"));
  std::string ssr = h_.addNode(makeNode("ssr", "ssr"));
  auto urltest = makeNode("ut", "_urltest");
  urltest.UrltestNodes = {good, "missing-ut"};
  std::string ut = h_.addNode(urltest);
  auto emptyGroup = makeNode("lb-empty", "_balancing");
  std::string lbEmpty = h_.addNode(emptyGroup);
  auto group = makeNode("lb", "_balancing");
  group.BalancingNodes = {good, "missing-lb"};
  std::string lb = h_.addNode(group);

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{oops", 400, "请求格式错误"},
      {"wrong type", R"({"node_ids":"x"})", 400, "请求格式错误"},
      {"no id", "{}", 400, "缺少 node_id"},
      {"empty list and id", R"({"node_id":"","node_ids":[]})", 400, "缺少 node_id"},
      {"unknown main", R"({"node_id":"nope"})", 404, "主节点不存在: nope"},
      {"fail-over on sing-box", R"({"node_ids":[")" + tuic + R"(",")" + tuic + R"("]})", 400,
       "故障转移暂仅支持 Xray 引擎节点"},
      {"fail-over on Hysteria", R"({"node_ids":[")" + hy2 + R"(",")" + good + R"("]})", 400,
       "故障转移暂仅支持 Xray 引擎节点"},
      {"urltest member missing", R"({"node_id":")" + ut + R"("})", 404, "urltest 成员不存在: missing-ut"},
      {"sing-box not available", R"({"node_id":")" + tuic + R"("})", 500,
       "sing-box 引擎尚未提供，暂不能启动此节点"},
      {"hysteria2 on sing-box", R"({"node_id":")" + hy2sb + R"("})", 500,
       "sing-box 引擎尚未提供，暂不能启动此节点"},
      {"Hysteria not available", R"({"node_id":")" + hy2 + R"("})", 500,
       "Hysteria 引擎尚未提供，暂不能启动此节点"},
      {"ShadowsocksR not available", R"({"node_id":")" + ssr + R"("})", 500,
       "ShadowsocksR 引擎尚未提供，暂不能启动此节点"},
      {"group without members", R"({"node_id":")" + lbEmpty + R"("})", 400, "负载均衡节点没有成员"},
      {"group member missing", R"({"node_id":")" + lb + R"("})", 404, "负载成员不存在: missing-lb"},
      {"fail-over member missing", R"({"node_ids":[")" + good + R"(","gone"]})", 404, "备用节点不存在: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(c_->post("/api/proxy/start", c.body, {{"Content-Type", "application/json"}}), c.status, c.message);
  }
  auto s = h_.xray().Status();
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.PID, pid);
  EXPECT_EQ(h_.diaryText().find("代理已停止"), std::string::npos);
}

TEST_F(ProxyAPI, StartStatusLogsStop) {
  std::string a = h_.addNode(makeNode("alpha", "vless"));
  std::string b = h_.addNode(makeNode("beta", "trojan"));
  auto r = startWith({{"node_ids", {a, b}}, {"node_id", "ignored"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["ok"], true);
  auto st = j["status"];
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["engine"], "xray");
  EXPECT_EQ(st["node_id"], a);
  EXPECT_EQ(st["nodes"], nlohmann::json::array({"alpha", "beta"}));
  EXPECT_EQ(st["socks_port"], h_.socksPort());
  EXPECT_EQ(st["http_port"], h_.httpPort());
  EXPECT_EQ(st["core_installed"], true);
  EXPECT_NE(h_.diaryText().find("[状态] 代理启动(xray): alpha"), std::string::npos);

  // The settings reached the configuration.
  auto cfg = nlohmann::json::parse(files::readFile(h_.xray().configPath()).value_or("{}"));
  EXPECT_EQ(cfg["inbounds"][0]["port"], h_.socksPort());
  EXPECT_EQ(cfg["outbounds"][1]["tag"], "node-1");
  EXPECT_FALSE(cfg.contains("dns"));

  auto status = c_->get("/api/proxy/status").json();
  EXPECT_EQ(status["status"]["pid"], st["pid"]);

  ASSERT_TRUE(waitFor([&] { return c_->get("/api/proxy/logs").json()["lines"].size() >= 4; }));
  struct LogCase {
    std::string query;
    size_t want;  // 0: all lines
  };
  size_t all = c_->get("/api/proxy/logs").json()["lines"].size();
  for (const auto& lc : std::vector<LogCase>{{"?tail=2", 2},
                                              {"?tail=0", all},
                                              {"?tail=-3", all},
                                              {"?tail=abc", all},
                                              {"?tail=2&engine=xray", 2},
                                              {"?engine=bogus&tail=1", 1},
                                              {"?engine=singbox", 0},
                                              {"?engine=hysteria&tail=5", 0},
                                              {"?engine=ssr", 0}}) {
    auto lj = c_->get("/api/proxy/logs" + lc.query).json();
    EXPECT_EQ(lj["ok"], true);
    EXPECT_EQ(lj["lines"].size(), lc.want) << lc.query;
  }
  auto first = c_->get("/api/proxy/logs?tail=1000").json()["lines"][0].get<std::string>();
  EXPECT_TRUE(first.ends_with(" 已启动: alpha + beta 模式=global dns=false")) << first;

  auto stop = c_->post("/api/proxy/stop", "");
  ASSERT_EQ(stop.status, 200) << stop.body;
  auto stopped = stop.json()["status"];
  EXPECT_EQ(stopped["running"], false);
  EXPECT_FALSE(stopped.contains("pid"));
  EXPECT_FALSE(stopped.contains("node_id"));
  EXPECT_EQ(stopped["socks_port"], h_.socksPort());
  EXPECT_FALSE(h_.xray().Expected());
}

TEST_F(ProxyAPI, StopWhenNothingRuns) {
  auto r = c_->post("/api/proxy/stop", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["ok"], true);
  EXPECT_NE(h_.diaryText().find("[状态] 代理已停止"), std::string::npos);
}

TEST_F(ProxyAPI, LoadBalancingGroup) {
  std::string m1 = h_.addNode(makeNode("m1", "vless"));
  std::string m2 = h_.addNode(makeNode("m2", "vmess"));
  auto g = makeNode("group", "_balancing");
  g.BalancingNodes = {m1, m2};
  g.BalancingStrategy = "roundRobin";
  std::string gid = h_.addNode(g);
  auto r = startWith({{"node_id", gid}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"]["nodes"], nlohmann::json::array({"group", "m1", "m2"}));
  auto cfg = nlohmann::json::parse(files::readFile(h_.xray().configPath()).value_or("{}"));
  EXPECT_EQ(cfg["outbounds"][0]["tag"], "node-1");
  EXPECT_EQ(cfg["routing"]["balancers"][0]["strategy"]["type"], "roundRobin");
}

TEST_F(ProxyAPI, EngineFailureIsA500) {
  std::filesystem::remove(h_.dataDir() + "/bin/xray");
  std::string a = h_.addNode(makeNode("alpha", "vless"));
  expectError(startWith({{"node_id", a}}), 500, "Xray 核心未安装，请先安装（或手动放置到数据目录 bin/ 下）");
  EXPECT_EQ(h_.diaryText().find("代理启动"), std::string::npos);
}

TEST_F(ProxyAPI, BehindTheGate) {
  auto anon = std::make_unique<TestClient>(h_.port());
  EXPECT_EQ(anon->get("/api/proxy/status").status, 401);
  EXPECT_EQ(anon->post("/api/proxy/stop", "").status, 401);
  auto noCsrf = h_.login();
  noCsrf->setHeader("X-CSRF-Token", "");
  EXPECT_EQ(noCsrf->post("/api/proxy/stop", "").status, 403);
  EXPECT_EQ(c_->get("/api/proxy/status").status, 200);
}

}  // namespace
}  // namespace vostrel::testing

namespace vostrel::testing {
namespace {

TEST_F(ProxyAPI, RulesUpdatedHookReloadsARunningXray) {
  EXPECT_FALSE(api::OnRulesUpdated());  // nothing set yet
  api::SetOnRulesUpdated(api::reloadXrayAfterRulesUpdate(h_.xray()));

  // Not running: nothing is started and nothing recorded.
  EXPECT_TRUE(api::OnRulesUpdated());
  EXPECT_FALSE(h_.xray().Status().Running);
  EXPECT_EQ(h_.diaryText().find("热重载"), std::string::npos);

  std::string a = h_.addNode(makeNode("alpha", "vless"));
  ASSERT_EQ(startWith({{"node_id", a}}).status, 200);
  pid_t before = h_.xray().Status().PID;
  // A reload reads xray_extra afresh from the live settings.
  {
    WriterLock lk(h_.config().mutex());
    h_.config().XrayExtra.BufferSizeKB = 64;
  }
  EXPECT_TRUE(api::OnRulesUpdated());
  auto s = h_.xray().Status();
  EXPECT_TRUE(s.Running);
  EXPECT_NE(s.PID, before);
  EXPECT_NE(h_.diaryText().find("[状态] 代理热重载完成（规则更新后）"), std::string::npos);
  auto cfg = nlohmann::json::parse(files::readFile(h_.xray().configPath()).value_or("{}"));
  EXPECT_EQ(cfg["inbounds"][0]["sockopt"]["bufferSize"], 64);

  // A reload that fails is recorded with its reason.
  std::filesystem::remove(h_.dataDir() + "/bin/xray");
  EXPECT_TRUE(api::OnRulesUpdated());
  EXPECT_NE(h_.diaryText().find("[状态] 代理热重载失败: Xray 核心未安装"), std::string::npos);
  api::SetOnRulesUpdated(nullptr);
}

}  // namespace
}  // namespace vostrel::testing
