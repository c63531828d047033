// The SOCKS instance endpoints through the real router and server: bad input
// with its status codes, the infrastructure-port check, the warning, node
// references, and a probe that moves a sing-box-served instance to its backup.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "config/config.h"
#include "core/socksengine/engine.h"
#include "node/node.h"
#include "server/store.h"
#include "socks/socks.h"
#include "support/apiserver.h"
#include "support/cores.h"
#include "support/endpoint.h"

namespace vostrel::testing {
namespace {

using nlohmann::json;

class SocksAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = socks::OpenStore(api.dataDir());
    ASSERT_TRUE(s.has_value());
    store = std::move(*s);
    auto sv = server::OpenStore(api.dataDir());
    ASSERT_TRUE(sv.has_value());
    servers = std::move(*sv);
    server::Instance srv;
    srv.Name = "srv";
    srv.Core = "socks";
    srv.Protocol = "socks";
    srv.Port = 9443;
    ASSERT_TRUE(servers->Add(srv).has_value());
    engine = std::make_unique<socksengine::Engine>(api.dataDir());
    api.deps().socks = store.get();
    api.deps().socksEngine = engine.get();
    api.deps().servers = servers.get();
    api.config().SocksPort = 1080;
    api.config().HTTPPort = 1081;
    tproxy::Settings transparent;
    transparent.Enabled = true;
    transparent.Port = 12000;
    api.config().TProxy = transparent;
    api.start();
    c = api.login();
    nodeA = addNode("a", 1);
    nodeB = addNode("b", 2);
  }
  void TearDown() override { engine->StopAll(); }

  // Adds the node straight to the store, without the HTTP route, and returns the id the store gave
  // it.
  std::string addNode(const std::string& name, int port) {
    node::Node n;
    n.Name = name;
    n.Protocol = "shadowsocks";
    n.Method = "aes-128-gcm";
    n.Password = "pw";
    n.Address = "127.0.0.1";
    n.Port = port;
    auto added = api.nodes().Add(n);
    EXPECT_TRUE(added.has_value());
    return added->ID.str();
  }

  // A body the server accepts: bound to nodeA and listening on loopback, so it draws no warning.
  // Ports are not checked here, which lets tests pass 0 or a duplicate.
  json instance(std::vector<int> ports = {2100}) {
    json p = json::array();
    for (int port : ports) p.push_back({{"port", port}, {"protocol", "socks5"}, {"listen", "127.0.0.1"}});
    return {{"name", "kid"}, {"enabled", true}, {"node_id", nodeA}, {"ports", p}};
  }
  static json with(json j, const json& patch) {
    // A merge patch merges objects key by key but replaces arrays whole, so a patch for ports must
    // bring complete entries. The argument is a copy and the caller's body stays unchanged.
    j.merge_patch(patch);
    return j;
  }

  ApiServer api;
  std::unique_ptr<socks::Store> store;
  std::unique_ptr<server::Store> servers;
  std::unique_ptr<socksengine::Engine> engine;
  std::unique_ptr<TestClient> c;
  std::string nodeA, nodeB;
};

TEST_F(SocksAPI, BadInputAndMissingRecordsWithTheirStatusCodes) {
  auto added = c->postJSON("/api/socks", instance({3000}));
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = added.json()["instance"]["id"];

  const std::string infra = "与本地基础设施端口冲突（主引擎 SOCKS/HTTP 或服务端实例）";
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"POST", "/api/socks", "{not json", 400, "请求格式错误"},
      {"POST", "/api/socks", R"({"ports":[{"port":"2100"}]})", 400, "请求格式错误"},
      {"POST", "/api/socks", with(instance(), {{"name", ""}}).dump(), 400, "参数无效: 名称不能为空"},
      {"POST", "/api/socks", instance({0}).dump(), 400, "参数无效: 端口 0 无效"},
      {"POST", "/api/socks", instance({65536}).dump(), 400, "参数无效: 端口 65536 无效"},
      {"POST", "/api/socks", instance({2100, 2100}).dump(), 400, "参数无效: 端口 2100 重复"},
      {"POST", "/api/socks", instance({2100, 1081}).dump(), 400, "端口 1081 " + infra},
      {"POST", "/api/socks", instance({1080}).dump(), 400, "端口 1080 " + infra},
      {"POST", "/api/socks", instance({9443}).dump(), 400, "端口 9443 " + infra},
      // Transparent mode's inbound and its DNS inbound.
      {"POST", "/api/socks", instance({12000}).dump(), 400, "端口 12000 " + infra},
      {"POST", "/api/socks", instance({12001}).dump(), 400, "端口 12001 " + infra},
      {"POST", "/api/socks", instance({2100, 3000}).dump(), 400, "端口已被其他实例占用: 端口 3000 已被其他实例占用"},
      {"POST", "/api/socks", with(instance(), {{"node_id", "ffffffffffffffff"}}).dump(), 400, "参数无效: 绑定节点不存在"},
      {"POST", "/api/socks", with(instance(), {{"ports", {{{"port", 2100}, {"protocol", "socks5"}, {"auth", {{"enabled", true}, {"users", {{{"username", "a:b"}, {"password", "p"}}}}}}}}}}).dump(), 400, "参数无效: 端口 2100 用户名不能包含冒号"},
      {"PUT", "/api/socks/ffffffffffffffff", instance().dump(), 404, "实例不存在"},
      {"PUT", "/api/socks/ffffffffffffffff", instance({0}).dump(), 400, "参数无效: 端口 0 无效"},
      {"PUT", "/api/socks/" + id, instance({1081}).dump(), 400, "端口 1081 " + infra},
      {"DELETE", "/api/socks/ffffffffffffffff", "", 404, "实例不存在"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path + " " + k.body);
    auto r = std::string(k.method) == "POST" ? c->post(k.path, k.body, {{"Content-Type", "application/json"}})
             : std::string(k.method) == "PUT" ? c->put(k.path, k.body, {{"Content-Type", "application/json"}})
                                              : c->del(k.path);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.json(), (json{{"ok", false}, {"error", k.error}}));
  }
  EXPECT_EQ(store->List().size(), 1u);

  // Updating with its own port is fine; the list shows what is stored.
  auto updated = c->putJSON("/api/socks/" + id, with(instance({3000}), {{"name", "renamed"}}));
  ASSERT_EQ(updated.status, 200) << updated.body;
  auto list = c->get("/api/socks").json();
  ASSERT_EQ(list["instances"].size(), 1u);
  EXPECT_EQ(list["instances"][0]["name"], "renamed");
  EXPECT_EQ(list["instances"][0]["ports"][0]["listen"], "127.0.0.1");

  EXPECT_EQ(c->del("/api/socks/" + id).status, 200);
  EXPECT_TRUE(store->List().empty());
}

TEST_F(SocksAPI, WarningOnlyForAnOpenPortWithoutAuthentication) {
  json open = instance({2100, 2101});
  // Opens the second port alone. The first stays on loopback without authentication and must not
  // appear in the warning.
  open["ports"][1]["listen"] = "0.0.0.0";
  auto r = c->postJSON("/api/socks", open);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["warning"], "端口 2101 公网监听(0.0.0.0)且未启用认证，存在被扫描滥用风险");

  // Authentication with a user removes the reason for the warning although the port still listens
  // on 0.0.0.0. The key must then be absent, not empty.
  open["ports"][1]["auth"] = {{"enabled", true}, {"users", {{{"username", "u"}, {"password", "p"}}}}};
  auto id = r.json()["instance"]["id"].get<std::string>();
  auto u = c->putJSON("/api/socks/" + id, open);
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_FALSE(u.json().contains("warning")) << u.body;
  EXPECT_EQ(u.json()["instance"]["ports"][1]["auth"]["users"][0]["username"], "u");
}

TEST_F(SocksAPI, NodesInUseByAnInstanceAreNotDeleted) {
  const std::string nodeC = addNode("c", 3);
  const std::string free = addNode("free", 4);
  auto r = c->postJSON("/api/socks", with(instance(), {{"backup_ids", {nodeC}}}));
  ASSERT_EQ(r.status, 201) << r.body;
  // Makes nodeB the current exit although it is neither the bound node nor a backup. Each of the
  // three nodes is thus held by a single kind of reference.
  ASSERT_TRUE(store->SetCurrent(r.json()["instance"]["id"].get<std::string>(), nodeB).has_value());

  // Pairs each node with the wording for its role, so a refusal that gives the wrong reason fails
  // too.
  const std::pair<std::string, std::string> refused[] = {
      {nodeA, "Socks 实例 kid"}, {nodeB, "Socks 实例当前出口 kid"}, {nodeC, "Socks 实例备用节点 kid"}};
  for (const auto& [id, ref] : refused) {
    auto d = c->del("/api/nodes/" + id);
    EXPECT_EQ(d.status, 409) << d.body;
    EXPECT_EQ(d.json()["error"], "节点被 " + ref + " 引用，请先解除引用再删除");
  }
  // Nothing refers to this node, which shows that the refusals come from the references and not
  // from the instance merely existing.
  EXPECT_EQ(c->del("/api/nodes/" + free).status, 200);
}

TEST_F(SocksAPI, ProbeMovesASingboxInstanceToItsBackupAndRestartsIt) {
  installFakeEngine(api.dataDir(), "sing-box");
  Endpoint dead(Endpoint::Closed), alive(Endpoint::Listening);
  ASSERT_TRUE(dead.ok() && alive.ok());
  const std::string deadNode = addNode("dead", dead.port());
  const std::string aliveNode = addNode("alive", alive.port());

  // The bound node points at the closed endpoint and the backup at the listening one, so the probe
  // has a reason to switch and a place to go.
  json in = with(instance(), {{"node_id", deadNode}, {"backup_ids", {aliveNode}}, {"auto_switch", true},
                              {"core", "singbox"}});
  auto r = c->postJSON("/api/socks", in);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = r.json()["instance"]["id"];
  // The request sends no interval, so 30 is the default filled in on creation.
  EXPECT_EQ(r.json()["instance"]["interval_sec"], 30);
  // Started here directly so that the probe meets a running process. Its pid is kept to tell a
  // restart from a process that simply went on.
  ASSERT_TRUE(engine->Start(id, *store->Get(id), *api.nodes().Get(deadNode)).has_value());
  const pid_t before = engine->pid(id);

  auto p = c->post("/api/socks/probe", "");
  ASSERT_EQ(p.status, 200) << p.body;
  // The whole array is compared, so there must be exactly one result. It reports ok because the
  // backup answered, with switched marking the change.
  EXPECT_EQ(p.json()["results"],
            (json{{{"instance_id", id}, {"ok", true}, {"switched", true}, {"current_node_id", aliveNode}}}));
  EXPECT_EQ(store->Get(id)->CurrentNodeID, aliveNode);
  EXPECT_TRUE(engine->Running(id));
  // A new pid shows that the process was replaced, since sing-box has to load the new exit from
  // its config file.
  EXPECT_NE(engine->pid(id), before);
  auto cfg = json::parse(files::readFile(api.dataDir() + "/run/socks-inst/" + id + "/config.json").value());
  // The config on disk must already point at the backup; a restart with the old file would keep
  // using the dead port.
  EXPECT_EQ(cfg["outbounds"][0]["server_port"], alive.port());

  // A deleted instance stops serving.
  const pid_t running = engine->pid(id);
  // The pid was saved before the deletion because the engine may no longer report it afterwards.
  // The engine's own view and the operating system's process are then checked separately.
  ASSERT_EQ(c->del("/api/socks/" + id).status, 200);
  EXPECT_FALSE(engine->Running(id));
  EXPECT_FALSE(processExists(running));
}

}  // namespace
}  // namespace vostrel::testing
