// The node endpoints over real HTTP. Every node points at a loopback address,
// so the delay test, which probes all nodes, stays on this machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/node_routes_server.h"
#include "api/nodelist.h"
#include "support/daemon.h"

namespace vostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// The defaults make a node that the create endpoint accepts; dropping the address or the uuid is
// answered with 400, as the table of bad bodies shows.
json vless(const std::string& name, const std::string& address = "127.0.0.1", int port = 443) {
  return {{"name", name}, {"protocol", "vless"}, {"address", address}, {"port", port}, {"uuid", "u-1"}};
}

// Takes the object by value, so the caller's JSON keeps its members and one base node can serve
// several variants.
json with(json j, const char* key, json value) {
  j[key] = std::move(value);
  return j;
}

// A bound loopback socket: listening or, when `listen` is false, refusing.
struct LoopbackPort {
  // The port is free because the kernel picks it. The socket stays bound for the object's
  // lifetime, so no other program can start listening on the port that is meant to refuse.
  explicit LoopbackPort(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0 and bind chooses a port; getsockname then writes the chosen one
    // back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    // Nobody calls accept: the kernel completes connections into the backlog, which is enough for
    // a probe that only measures the connect.
    if (listening) ::listen(fd, 64);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopbackPort() { ::close(fd); }
  int fd;
  int port;
};

// One server and one logged-in client serve the whole suite, so nodes created by one test are
// still stored when the next runs. Tests therefore look nodes up by id or compare against a size
// taken at their own start, never against an absolute count.
class NodeAPI : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new NodeRoutesServer();
    // The static pointer takes over ownership from the smart pointer that login returns;
    // TearDownTestSuite deletes it.
    client_ = server_->login().release();
  }
  static void TearDownTestSuite() {
    // The client goes first, while the server it talks to still exists.
    delete client_;
    delete server_;
    client_ = nullptr;
    server_ = nullptr;
  }

  // Returns the new node's id. The status is checked with EXPECT because ASSERT can only be used
  // in functions returning void.
  static std::string create(const json& node) {
    auto r = client_->postJSON("/api/nodes", node);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["node"].value("id", "");
  }
  // Compares the raw text, final newline included. nlohmann::json dumps object keys in sorted
  // order, so the expected form is {"error":"...","ok":false}.
  static void expectError(const Reply& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, json({{"error", message}, {"ok", false}}).dump() + "\n");
  }
  // Asks the store directly, so the answer does not depend on the endpoints under test.
  static bool exists(const std::string& id) { return server_->nodes().Get(id).has_value(); }

  static NodeRoutesServer* server_;
  static TestClient* client_;
};

NodeRoutesServer* NodeAPI::server_ = nullptr;
TestClient* NodeAPI::client_ = nullptr;

TEST_F(NodeAPI, GateGuardsTheGroupAndItsRootAnswersWithAndWithoutSlash) {
  auto anon = server_->client();
  expectError(anon->get("/api/nodes"), 401, "未登录");
  expectError(anon->get("/api/nodes/x/y"), 401, "未登录");  // the group's gate runs before not-found

  // A valid session without the CSRF header may read but not change.
  auto noCSRF = server_->client();
  // Sharing the cookies gives this client the same session; what it lacks is the header that the
  // logged-in client sends with its requests.
  noCSRF->cookies() = client_->cookies();
  EXPECT_EQ(noCSRF->get("/api/nodes").status, 200);
  // The body is a valid node, so 403 can only come from the missing header; without a session the
  // answer was 401.
  EXPECT_EQ(noCSRF->postJSON("/api/nodes", vless("x")).status, 403);

  std::string id = create(vless("listed <a&b>"));
  for (const char* path : {"/api/nodes", "/api/nodes/"}) {
    auto r = client_->get(path);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_THAT(r.body, StartsWith("{\"nodes\":["));
    EXPECT_THAT(r.body, HasSubstr("\"name\":\"listed <a&b>\""));  // never \u003c escapes
    // The tail ,"ok":true} and its newline are exactly 12 characters, so this checks that nothing,
    // such as a total, stands between the list and ok.
    EXPECT_EQ(r.body.substr(r.body.size() - 12), ",\"ok\":true}\n");
    auto nodes = r.json()["nodes"];
    ASSERT_TRUE(nodes.is_array());
    EXPECT_EQ(nodes.size(), server_->nodes().Size());
    // New nodes are appended, so the one just created is last however many the other tests left.
    EXPECT_EQ(nodes.back()["id"], id);
  }
}

TEST_F(NodeAPI, CreateUpdateDeleteAndTheirErrors) {
  auto created = client_->postJSON("/api/nodes", vless("first"));
  ASSERT_EQ(created.status, 201) << created.body;
  json node = created.json()["node"];
  std::string id = node["id"];
  // Ids have 16 characters, which is why the made-up ones in these tests, such as
  // 0000000000000000, have that length too.
  EXPECT_EQ(id.size(), 16u);
  EXPECT_FALSE(node["created_at"].get<std::string>().empty());
  EXPECT_EQ(created.json()["ok"], true);

  struct Bad {
    const char* what;
    std::string body;
    int status;
    const char* message;
  };
  // Both parse failures and missing fields answer 400, but with different messages: a string where
  // port should be a number counts as a malformed request, while an absent address or uuid is
  // named as a missing part.
  const Bad bad[] = {
      {"not JSON", "{nope", 400, "请求格式错误"},
      {"wrong member type", R"({"name":"x","port":"443"})", 400, "请求格式错误"},
      {"no address", json{{"name", "x"}, {"protocol", "vless"}, {"port", 443}, {"uuid", "u"}}.dump(), 400,
       "缺少地址或端口"},
      {"no uuid", json{{"name", "x"}, {"protocol", "vless"}, {"address", "127.0.0.1"}, {"port", 443}}.dump(), 400,
       "节点参数不完整"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    // The bodies go out as raw strings because one of them is not JSON. Create and update must
    // refuse each with the same status and message.
    expectError(client_->post("/api/nodes", b.body, {{"Content-Type", "application/json"}}), b.status, b.message);
    expectError(client_->put("/api/nodes/" + id, b.body, {{"Content-Type", "application/json"}}), b.status, b.message);
  }

  // The new body carries neither id nor created_at, yet the node must keep both; the name and port
  // are replaced.
  auto updated = client_->putJSON("/api/nodes/" + id, vless("renamed", "127.0.0.2", 8443));
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json()["node"]["id"], id);
  EXPECT_EQ(updated.json()["node"]["name"], "renamed");
  EXPECT_EQ(updated.json()["node"]["created_at"], node["created_at"]);
  EXPECT_EQ(server_->nodes().Get(id)->Port, 8443);

  // The body is valid, so the 404 is about the id alone.
  expectError(client_->putJSON("/api/nodes/0000000000000000", vless("x")), 404, "节点不存在");

  auto removed = client_->del("/api/nodes/" + id);
  ASSERT_EQ(removed.status, 200) << removed.body;
  // The reply carries the node that was removed, in its last stored form.
  EXPECT_EQ(removed.json()["node"]["name"], "renamed");
  EXPECT_FALSE(exists(id));
  // A second deletion of the same id is an error, not a silent success.
  expectError(client_->del("/api/nodes/" + id), 404, "节点不存在");
}

TEST_F(NodeAPI, DeleteIsRefusedOnlyWhileAPreProxyOrBalancingGroupRefersToTheNode) {
  std::string chained = create(vless("chained-target"));
  create(with(vless("chain"), "preproxy_node", chained));
  std::string member = create(vless("member"));
  // The first member id belongs to no node. The group is still created, so member references are
  // not checked at this point, and the later refusal is due to the second entry.
  create({{"name", "group"}, {"protocol", "_balancing"}, {"balancing_nodes", {"0000000000000001", member}}});
  // Fallback and url-test references never block a deletion.
  std::string loose = create(vless("loose"));
  create(with(vless("with-fallback"), "fallback_node", loose));
  create({{"name", "urltest"}, {"protocol", "_urltest"}, {"urltest_nodes", {loose}}});
  // A node that is its own pre-proxy.
  std::string self = create(vless("self"));
  // The id is known only after creation, so the reference to itself has to be added by an update.
  // It must not block the node's own deletion below.
  ASSERT_EQ(client_->putJSON("/api/nodes/" + self, with(vless("self"), "preproxy_node", self)).status, 200);

  // The message names both the kind of reference and the node that holds it, so the user knows
  // which one to change.
  expectError(client_->del("/api/nodes/" + chained), 409, "节点被 链式节点前置 chain 引用，请先解除引用再删除");
  EXPECT_TRUE(exists(chained));
  expectError(client_->del("/api/nodes/" + member), 409, "节点被 负载均衡成员 group 引用，请先解除引用再删除");
  EXPECT_TRUE(exists(member));
  EXPECT_EQ(client_->del("/api/nodes/" + loose).status, 200);
  EXPECT_EQ(client_->del("/api/nodes/" + self).status, 200);
  EXPECT_FALSE(exists(loose));
  EXPECT_FALSE(exists(self));
}

TEST_F(NodeAPI, ShareGivesTheLinkAndName) {
  std::string id = create(vless("to share"));
  auto r = client_->get("/api/nodes/" + id + "/share");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["name"], "to share");
  // The uuid takes the place of the user in the link, followed by address and port; these are the
  // defaults of vless().
  EXPECT_THAT(r.json()["url"].get<std::string>(), StartsWith("vless://u-1@127.0.0.1:443?"));
  EXPECT_EQ(r.json()["ok"], true);

  expectError(client_->get("/api/nodes/0000000000000000/share"), 404, "节点不存在");
  // A complete node that the store accepts, so the 400 below comes from making the link and not
  // from the node.
  std::string ssr = create({{"name", "ssr"},
                            {"protocol", "ssr"},
                            {"address", "127.0.0.1"},
                            {"port", 443},
                            {"password", "p"},
                            {"method", "aes-256-cfb"},
                            {"ssr_protocol", "origin"},
                            {"ssr_obfs", "plain"}});
  expectError(client_->get("/api/nodes/" + ssr + "/share"), 400, "协议 ssr 暂不支持生成分享链接");
}

TEST_F(NodeAPI, ImportSkipsBlankAndCommentLinesAndNamesUnnamedLinks) {
  size_t before = server_->nodes().Size();
  std::string text =
      "vless://u-2@127.0.0.3:443?security=tls#Imported%20one\r\n"
      "\r\n"
      "# my nodes, pasted from somewhere\r\n"
      "   trojan://secret@127.0.0.4:8443   \r\n";
  auto r = client_->postJSON("/api/nodes/import-links", {{"text", text}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The blank line and the comment count neither as added nor as failed.
  EXPECT_EQ(r.body, R"({"added":2,"errors":[],"existing":[],"failed":0,"failed_lines":[],"ok":true})" "\n");

  auto list = server_->nodes().List();
  ASSERT_EQ(list.size(), before + 2);
  // Nodes are stored in the order of the text, right after those already there.
  EXPECT_EQ(list[before]->Name, "Imported one");
  EXPECT_EQ(list[before]->Address, "127.0.0.3");
  EXPECT_EQ(list[before + 1]->Name, "127.0.0.4:8443");
  EXPECT_EQ(list[before + 1]->Protocol, "trojan");
}

TEST_F(NodeAPI, ImportReportsEachFailedLineInOrderAndStoresTheRest) {
  size_t before = server_->nodes().Size();
  // 46 characters: the report keeps the first 40 characters, not bytes.
  const std::string start = "foo://节点节点节点节点节点节点节点节点节点节点";
  // The start has 6 + 20 = 26 characters, so adding 20 gives 46. Cut to 40, the report keeps the
  // start and 14 of the x's, as expected below; a cut at 40 bytes would fall inside the Chinese
  // part.
  std::string longLine = start + std::string(20, 'x');
  // Three failures of different kinds surround one good line: a link that parses into an invalid
  // node, an unknown scheme, and a payload that cannot be decoded.
  std::string text = "vless://u@127.0.0.5:443?security=bogus#Refused\n" + longLine +
                     "\nvless://u@127.0.0.6:443#Kept\nvmess://%%%\n";
  auto r = client_->postJSON("/api/nodes/import-links", {{"text", text}});
  ASSERT_EQ(r.status, 200) << r.body;
  json body = r.json();
  EXPECT_EQ(body["added"], 1);
  EXPECT_EQ(body["failed"], 3);
  ASSERT_EQ(body["errors"].size(), 3u);
  // Once a link has parsed, its error is labelled with the node's name; the other two failures are
  // labelled with the beginning of the line.
  EXPECT_EQ(body["errors"][0], "Refused: 节点参数不完整");
  EXPECT_EQ(body["errors"][1], start + std::string(14, 'x') + ": 不支持的链接格式");
  EXPECT_THAT(body["errors"][2].get<std::string>(), StartsWith("vmess://%%%: vmess 链接 base64 解码失败: "));

  auto list = server_->nodes().List();
  ASSERT_EQ(list.size(), before + 1);
  EXPECT_EQ(list.back()->Name, "Kept");

  // A body that is not JSON refuses the whole request, unlike a bad line inside the text.
  expectError(client_->post("/api/nodes/import-links", "text=abc"), 400, "请求格式错误");
}

// Importing the same text again after a partly failed import: the lines whose
// node is already stored (or appears earlier in the text) are reported as
// existing and added no second time; the failed lines come back as sent.
TEST_F(NodeAPI, ImportSkipsLinksOfStoredNodesAndReturnsTheFailedLines) {
  const std::string good = "vless://u-3@127.0.0.10:443?security=tls#Good";
  const std::string bad = "vless://u@127.0.0.11:443?security=bogus#Bad";
  const std::string other = "trojan://pw@127.0.0.12:8443#Other";
  size_t before = server_->nodes().Size();

  auto first = client_->postJSON("/api/nodes/import-links", {{"text", good + "\n" + bad + "\n"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["added"], 1);
  // The failed line comes back whole, not shortened as in errors, so it can be corrected and sent
  // again.
  EXPECT_EQ(first.json()["failed_lines"], json::array({bad}));
  ASSERT_EQ(server_->nodes().Size(), before + 1);

  struct Case {
    const char* what;
    std::string text;
    int added;
    json existing;
    json failedLines;
  };
  const Case cases[] = {
      {"the same text again", good + "\n" + bad + "\n", 0, {"Good"}, {bad}},
      {"spaces around a stored link", "  " + good + "\u3000\n", 0, {"Good"}, json::array()},
      {"a new link twice in one text", other + "\n" + other + "\n" + good, 1, {"Other", "Good"}, json::array()},
      // Another name is another node.
      {"a stored node under a new name", "vless://u-3@127.0.0.10:443?security=tls#Good2", 1, json::array(), json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t count = server_->nodes().Size();
    auto r = client_->postJSON("/api/nodes/import-links", {{"text", c.text}});
    ASSERT_EQ(r.status, 200) << r.body;
    json body = r.json();
    EXPECT_EQ(body["added"], c.added) << r.body;
    EXPECT_EQ(body["existing"], c.existing) << r.body;
    EXPECT_EQ(body["failed_lines"], c.failedLines) << r.body;
    EXPECT_EQ(body["failed"], c.failedLines.size());
    // Existing and failed lines must leave the store's size alone, so it grows by added only.
    EXPECT_EQ(server_->nodes().Size(), count + c.added);
  }
}

TEST_F(NodeAPI, ImportWhoseOneWriteFailsKeepsNothing) {
  // A directory where the store writes its temporary file makes the write fail.
  std::string blocker = server_->dataDir() + "/nodes.json.tmp";
  ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
  size_t before = server_->nodes().Size();
  // The blocking directory is removed right after the request, before an assertion can leave the
  // test: the server is shared, and later tests need to write to the same store.
  auto r = client_->postJSON("/api/nodes/import-links",
                             {{"text", "vless://u@127.0.0.7:443#a\nvless://u@127.0.0.8:443?security=bogus#bad\n"
                                       "foo://x\nvless://u@127.0.0.9:443#c\n"}});
  ::rmdir(blocker.c_str());
  // The reply keeps its usual form: every line that was to be stored reports
  // the failed write (an invalid node still its own error), nothing is added.
  ASSERT_EQ(r.status, 200) << r.body;
  json body = r.json();
  EXPECT_EQ(body["added"], 0);
  // All four lines fail: two valid nodes by the write, one by its own parameters and one by its
  // scheme.
  EXPECT_EQ(body["failed"], 4);
  ASSERT_EQ(body["errors"].size(), 4u) << r.body;
  EXPECT_THAT(body["errors"][0].get<std::string>(), StartsWith("a: "));
  EXPECT_THAT(body["errors"][0].get<std::string>(), HasSubstr("nodes.json.tmp"));
  EXPECT_EQ(body["errors"][1], "bad: 节点参数不完整");
  EXPECT_EQ(body["errors"][2], "foo://x: 不支持的链接格式");
  // Skipping three characters drops the labels "a: " and "c: "; what remains is the same write
  // error for both lines.
  EXPECT_EQ(body["errors"][3].get<std::string>().substr(3), body["errors"][0].get<std::string>().substr(3));
  // The nodes must not linger in memory either, or the store would show what its file does not
  // hold.
  EXPECT_EQ(server_->nodes().Size(), before);
}

TEST_F(NodeAPI, DelayMeasuresNamedNodesOrEveryNode) {
  // Both sockets stay bound until the test ends: one completes connections, the other refuses
  // them.
  LoopbackPort open(true), closed(false);
  std::string up = create(vless("up", "127.0.0.1", open.port));
  std::string down = create(vless("down", "127.0.0.1", closed.port));

  // Results are keyed by node id, so four entries with one repeated give three results. An unknown
  // id gets an error of its own and does not fail the request.
  auto r = client_->postJSON("/api/nodes/delay", {{"ids", {up, "0000000000000000", down, up}}});
  ASSERT_EQ(r.status, 200) << r.body;
  json results = r.json()["results"];
  ASSERT_EQ(results.size(), 3u) << r.body;
  ASSERT_TRUE(results[up].contains("delay_ms")) << r.body;
  // A measured node has delay_ms and nothing else; an error member would make this two.
  EXPECT_EQ(results[up].size(), 1u);
  EXPECT_GE(results[up]["delay_ms"].get<int64_t>(), 0);
  EXPECT_EQ(results["0000000000000000"], json({{"error", "节点不存在"}}));
  EXPECT_EQ(results[down],
            json({{"error", "dial tcp 127.0.0.1:" + std::to_string(closed.port) + ": connect: connection refused"}}));

  // No list, or a body that is not JSON at all, means every node.
  for (const char* body : {"{}", "this is not json"}) {
    // Unlike the other endpoints here, this one does not answer 400 to a malformed body.
    SCOPED_TRACE(body);
    auto all = client_->post("/api/nodes/delay", body, {{"Content-Type", "application/json"}});
    ASSERT_EQ(all.status, 200) << all.body;
    json res = all.json()["results"];
    EXPECT_EQ(res.size(), server_->nodes().Size());
    for (const auto& n : server_->nodes().List()) EXPECT_TRUE(res.contains(n->ID)) << n->ID;
    EXPECT_TRUE(res[up].contains("delay_ms"));
  }
}

// The list's query parameters over a known set of nodes: what each query
// keeps, in stored order, and the count before the page was cut.
TEST(NodeListQuery, EachQueryKeepsItsNodesInStoredOrder) {
  // Uses its own server, not the suite's, because the totals below are exact and need a store that
  // holds these four nodes only.
  NodeRoutesServer srv;
  auto c = srv.login();
  auto add = [&](json node) {
    auto r = c->postJSON("/api/nodes", node);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["node"].value("id", "");
  };
  std::string a = add(vless("HK Premium 01", "hk.example.com"));
  std::string b = add({{"name", "hk-lite"}, {"protocol", "trojan"}, {"address", "10.0.0.1"}, {"port", 443}, {"password", "p"}});
  std::string j = add(vless("Japan", "JP.Example.NET"));
  std::string t = add({{"name", "东京 ÄB"}, {"protocol", "hysteria2"}, {"address", "127.0.0.2"}, {"port", 8443}, {"password", "p"}});
  // Written straight to the store, so nothing is fetched from these URLs. Nodes a and j belong to
  // the first subscription, b to the second and t to none.
  auto s1 = srv.subs().Add(subscribe::Sub{.Name = "one", .URL = "https://example.com/a", .NodeIDs = {a, j}});
  auto s2 = srv.subs().Add(subscribe::Sub{.Name = "two", .URL = "https://example.com/b", .NodeIDs = {b}});
  ASSERT_TRUE(s1 && s2);

  // Filters apply before paging. With protocol=vless&offset=1&limit=5 the filter leaves a and j,
  // the offset skips a, and the reply holds j with a total of 2. An offset past the end is no
  // error: it gives an empty page and the full count.
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    size_t total;
  } cases[] = {
      {"q=hk", {a, b}, 2},
      {"q=HK", {a, b}, 2},                  // A-Z fold both ways
      {"q=example.net", {j}, 1},            // the address, folded
      {"q=%E4%B8%9C%E4%BA%AC", {t}, 1},     // 东京
      {"q=%C3%84", {t}, 1},                 // Ä as written
      {"q=%C3%A4", {}, 0},                  // ä: no folding beyond A-Z, as in the console
      {"q=", {a, b, j, t}, 4},
      {"protocol=vless", {a, j}, 2},
      {"protocol=VLESS", {}, 0},
      {"subscription=" + s1->ID, {a, j}, 2},
      {"subscription=", {t}, 1},            // hand-made: in no subscription
      {"subscription=ffffffffffffffff", {}, 0},
      {"q=hk&protocol=trojan", {b}, 1},
      {"subscription=" + s1->ID + "&q=japan", {j}, 1},
      {"offset=1&limit=2", {b, j}, 4},
      {"offset=3", {t}, 4},
      {"offset=10", {}, 4},
      {"limit=0", {}, 4},
      {"protocol=vless&offset=1&limit=5", {j}, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    auto r = c->get("/api/nodes?" + k.query);
    ASSERT_EQ(r.status, 200) << r.body;
    json body = r.json();
    std::vector<std::string> got;
    for (const auto& n : body["nodes"]) got.push_back(n["id"]);
    EXPECT_EQ(got, k.ids);
    EXPECT_EQ(body["total"], k.total);
    EXPECT_EQ(body["ok"], true);
  }

  // Only plain digits are accepted. "%2B2" decodes to "+2" and is refused, and an empty limit is
  // an error although an empty q simply filters nothing.
  for (const char* bad : {"offset=-1", "limit=x", "limit=", "offset=1e3", "limit=%2B2"}) {
    SCOPED_TRACE(bad);
    auto r = c->get(std::string("/api/nodes?") + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, json({{"error", "无效的分页参数"}, {"ok", false}}).dump() + "\n");
  }

  // Without the list's parameters (or with others only) the reply is the
  // whole list as it always was.
  std::string whole = "{\"nodes\":" + *srv.nodes().CompactJSON() + ",\"ok\":true}\n";
  // These replies have no total member; an unknown parameter does not switch to the filtered form.
  for (const char* path : {"/api/nodes", "/api/nodes?", "/api/nodes?x=1"}) {
    SCOPED_TRACE(path);
    auto r = c->get(path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, whole);
  }
}

// The unfiltered body is built once per version of the store: every reader
// until the next change gets the same buffer, concurrent ones included.
TEST(NodeListBody, OneBufferPerStoreVersion) {
  TempDir dir;
  node::Store store(dir.file("nodes.json"));
  // The file does not exist yet, and loading must still succeed with an empty store.
  ASSERT_TRUE(store.Load());
  api::NodeListBody cache;

  auto empty = cache.get(store);
  EXPECT_EQ(*empty, "{\"nodes\":[],\"ok\":true}\n");
  node::Node n;
  n.Name = "a";
  n.Protocol = "vless";
  n.Address = "127.0.0.1";
  n.Port = 443;
  n.UUID = "u";
  auto first = store.Add(n);
  ASSERT_TRUE(first);
  auto one = cache.get(store);
  // Compares addresses, not text. The earlier buffer is still held here, so a new one cannot
  // happen to reuse its address.
  EXPECT_NE(one.get(), empty.get());
  // The full qualification is needed because the alias json of this namespace hides the project's
  // own namespace of that name.
  EXPECT_EQ(*one, "{\"nodes\":[" + ::vostrel::json::encode(*first) + "],\"ok\":true}\n");

  // All slots exist before the threads start, so each thread writes its own element and the vector
  // never reallocates under them.
  std::vector<std::shared_ptr<const std::string>> seen(8);
  {
    // The inner scope joins the threads when it ends, so the slots are complete before they are
    // read.
    std::vector<std::jthread> readers;
    for (auto& slot : seen) readers.emplace_back([&] { slot = cache.get(store); });
  }
  for (const auto& p : seen) EXPECT_EQ(p.get(), one.get());

  // A refused change leaves the version, and so the buffer, as it was.
  node::Node bad;
  // With nothing but a name the node is invalid, so Add must refuse it.
  bad.Name = "b";
  ASSERT_FALSE(store.Add(bad));
  EXPECT_EQ(cache.get(store).get(), one.get());

  ASSERT_TRUE(store.Delete(first->ID.str()));
  auto after = cache.get(store);
  // The store is empty again and the text is the same as at the start, but the version has moved
  // on, so the old list must not be served.
  EXPECT_NE(after.get(), one.get());
  EXPECT_EQ(*after, "{\"nodes\":[],\"ok\":true}\n");
  EXPECT_EQ(cache.get(store).get(), after.get());
}

// Deleting many nodes at once: one write; a node still referred to by a node
// that stays is kept and reported; a group goes together with its members.
TEST(NodeListDelete, ManyGoInOneCallAndReferencedOnesStay) {
  NodeRoutesServer srv;
  auto c = srv.login();
  auto add = [&](json node) {
    auto r = c->postJSON("/api/nodes", node);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["node"].value("id", "");
  };
  std::string m1 = add(vless("m1")), m2 = add(vless("m2")), m3 = add(vless("m3")), keep = add(vless("keep"));
  std::string group = add({{"name", "G"}, {"protocol", "_balancing"}, {"balancing_nodes", {m1, m2}}});
  add(with(vless("chain"), "preproxy_node", m3));

  // m1 and m2 are referred to by the group, which is deleted in the same call, so they may go. m3
  // is kept because chain stays. The repeated m1 is neither counted twice nor reported as missing,
  // which leaves three deletions.
  auto r = c->postJSON("/api/nodes/delete", {{"ids", {m1, m2, group, m3, "ffffffffffffffff", m1}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Errors follow the order of the request and are labelled with the node's name, or with the id
  // when there is no such node.
  EXPECT_EQ(r.json(), json({{"deleted", 3},
                            {"errors",
                             {"m3: 节点被 链式节点前置 chain 引用，请先解除引用再删除", "ffffffffffffffff: 节点不存在"}},
                            {"ok", true}}));
  std::vector<std::string> left;
  for (const auto& n : srv.nodes().List()) left.push_back(n->Name.str());
  EXPECT_EQ(left, (std::vector<std::string>{"m3", "keep", "chain"}));

  // Nothing to delete writes nothing and says so.
  auto none = c->postJSON("/api/nodes/delete", {{"ids", json::array()}});
  EXPECT_EQ(none.json(), json({{"deleted", 0}, {"errors", json::array()}, {"ok", true}}));
  // Here a malformed body is refused, so it can never be taken for a list of nodes.
  EXPECT_EQ(c->post("/api/nodes/delete", "nope", {{"Content-Type", "application/json"}}).status, 400);
}

}  // namespace
}  // namespace vostrel::testing
