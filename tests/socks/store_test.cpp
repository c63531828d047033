// SOCKS instance validation, the store over real files (the older layout
// migrated), and probing with fail-over against real loopback endpoints.
#include "socks/socks.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/ids.h"
#include "node/node.h"
#include "support/daemon.h"
#include "support/endpoint.h"

namespace vostrel::socks {
namespace {

using namespace std::chrono_literals;
using testing::Endpoint;
using testing::TempDir;

// Exercises a SOCKS instance in three stages: validation on its own, the store that keeps
// instances in socks.json, and probing that may move an instance to a backup node. The tests start
// from valid(), change a little and check the returned value, the error's text and kind, or the
// file on disk. Store tests run against a fresh temporary directory and often open a second store
// on it to see what was really written. The probe tests add nodes pointing at loopback endpoints,
// add instances bound to them, and read the results of ProbeAll in the order the instances were
// added.
InboundPort port(int32_t p, std::string protocol = "socks5", std::string listen = "127.0.0.1") {
  return InboundPort{p, std::move(protocol), std::move(listen), std::nullopt};
}

// The flag is separate from the list so that a test can build authentication that is on with no
// users, which is refused, or off with no users, which is accepted.
InboundAuth users(std::vector<InboundUser> list, bool enabled = true) { return InboundAuth{enabled, std::move(list)}; }

// The baseline passes Validate as it stands, so a refusal comes from what the test changed. It
// uses port 2100, so two unchanged copies cannot be added to one store; tests that add several
// give each its own port.
Instance valid() {
  Instance in;
  in.Name = "kid";
  in.Enabled = true;
  in.NodeID = "n1";
  in.Ports = {port(2100)};
  return in;
}

TEST(SocksValidate, EveryMessageInItsOrder) {
  struct Case {
    const char* name;
    std::function<void(Instance&)> change;  // applied to valid()
    const char* want;                        // nullptr: accepted
  };
  // The port is captured by value because the returned function runs later, from the table loop,
  // when the argument is long gone. It replaces the whole port list, so the row's port is the only
  // one checked.
  auto withPort = [](InboundPort p) { return [p](Instance& in) { in.Ports = {p}; }; };
  // Works on the port that valid() already has, which is why the expected messages of these rows
  // name port 2100.
  auto authed = [](std::vector<InboundUser> u, bool enabled = true) {
    return [u, enabled](Instance& in) { in.Ports[0].Auth = users(u, enabled); };
  };
  // The second row has two faults and expects the name message, which fixes the order of the
  // checks; its name holds only a space and the ideographic space U+3000, and still counts as
  // blank. Ports are tried on both sides of the limits: 0 and 65536 fail, 65535 passes. Port 1080
  // twice is a duplicate even though one is socks5 and the other http. A colon is refused in a
  // user name but not in a password: HTTP Basic credentials are split at the first colon, so "a:b"
  // with "pw" would read as user "a" with password "b:pw".
  const Case cases[] = {
      {"valid", [](Instance&) {}, nullptr},
      {"blank name before a bad core", [](Instance& in) { in.Name = " \u3000"; in.Core = "v2"; }, "参数无效: 名称不能为空"},
      {"bad core", [](Instance& in) { in.Core = "v2"; }, "参数无效: 驱动核心 v2 无效（xray/singbox）"},
      {"core xray", [](Instance& in) { in.Core = "xray"; }, nullptr},
      {"core singbox", [](Instance& in) { in.Core = "singbox"; }, nullptr},
      {"no node", [](Instance& in) { in.NodeID.clear(); }, "参数无效: 未绑定节点"},
      {"no ports", [](Instance& in) { in.Ports.clear(); }, "参数无效: 至少配置一个端口"},
      {"port 0", withPort(port(0)), "参数无效: 端口 0 无效"},
      {"port 65536", withPort(port(65536)), "参数无效: 端口 65536 无效"},
      {"port 65535", withPort(port(65535)), nullptr},
      {"duplicate", [](Instance& in) { in.Ports = {port(1080), port(1080, "http")}; }, "参数无效: 端口 1080 重复"},
      {"protocol socks", withPort(port(1080, "socks")), "参数无效: 协议 socks 无效（socks5/http）"},
      {"listen localhost", withPort(port(1080, "http", "localhost")), "参数无效: 监听地址 localhost 无效"},
      {"listen ::", withPort(port(1080, "http", "::")), nullptr},
      {"auth without users", authed({}), "参数无效: 端口 2100 启用认证但未配置用户"},
      {"auth off without users", authed({}, false), nullptr},
      {"empty user name", authed({{"", "pw"}}), "参数无效: 端口 2100 用户名/密码不能为空"},
      {"empty password", authed({{"u", ""}}), "参数无效: 端口 2100 用户名/密码不能为空"},
      {"colon in a name", authed({{"a:b", "pw"}}), "参数无效: 端口 2100 用户名不能包含冒号"},
      {"colon in a password", authed({{"ab", "p:w"}}), nullptr},
  };
  for (const Case& c : cases) {
    Instance in = valid();
    c.change(in);
    auto st = in.Validate();
    if (c.want == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so st.error() is not
      // touched for an accepted instance.
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      // This must be an ASSERT, since the next lines read an error that exists only when
      // validation failed.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
      // The kind is checked besides the text, because code that calls Validate can branch on the
      // kind through Is without comparing messages.
      EXPECT_TRUE(Is(st.error(), kInvalid)) << c.name;
    }
  }
}

TEST(SocksValidate, FillsDefaults) {
  Instance in = valid();
  // An empty listen address is accepted and replaced by loopback. Validate writes its defaults
  // into the instance it is called on, so the checks below look at the same object.
  in.Ports = {port(1080, "socks5", "")};
  ASSERT_TRUE(in.Validate().has_value());
  EXPECT_EQ(in.Ports[0].Listen, "127.0.0.1");
  // The probe settings stay unset as long as auto-switch is off.
  EXPECT_TRUE(in.ProbeURL.empty());
  EXPECT_EQ(in.Interval, 0);

  // The same instance is validated a second time; turning auto-switch on is the only difference,
  // so it alone brings in the probe URL and turns the interval from 0 into 30.
  in.AutoSwitch = true;
  ASSERT_TRUE(in.Validate().has_value());
  // Only the scheme and the ending are pinned, which leaves the host free to change.
  EXPECT_TRUE(in.ProbeURL.starts_with("https://")) << in.ProbeURL;
  EXPECT_TRUE(in.ProbeURL.ends_with("/generate_204")) << in.ProbeURL;
  EXPECT_EQ(in.Interval, 30);
}

TEST(SocksValidate, InsecureWarning) {
  Instance in = valid();
  in.Ports = {port(2100), port(2101, "http", "0.0.0.0"), port(2102, "socks5", "0.0.0.0")};
  EXPECT_EQ(in.InsecureWarning(), "端口 2101 公网监听(0.0.0.0)且未启用认证，存在被扫描滥用风险");
  in.Ports[1].Auth = users({{"u", "p"}});
  EXPECT_EQ(in.InsecureWarning(), "端口 2102 公网监听(0.0.0.0)且未启用认证，存在被扫描滥用风险");
  in.Ports[2].Listen = "::";  // all interfaces too, but no warning is given for it
  EXPECT_EQ(in.InsecureWarning(), "");
}

// One store is carried through the whole test, and later counts and port lists depend on the
// earlier steps: by the end of the adds it holds two instances, on ports 1080 and 2100.
TEST(SocksStore, AddUpdateDeleteAndPortConflicts) {
  TempDir dir;
  auto s = OpenStore(dir.path());
  ASSERT_TRUE(s.has_value());
  Store& store = **s;
  // Stands in for the node store: Add and Update ask it whether the bound node exists.
  auto exists = [](std::string_view id) { return id == "n1" || id == "n2"; };

  Instance a = valid();
  a.Ports = {port(1080, "socks5", "")};
  auto added = store.Add(a, exists);
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_TRUE(ids::validID(added->ID));
  EXPECT_EQ(added->Ports[0].Listen, "127.0.0.1");

  Instance missingNode = valid();
  missingNode.NodeID = "gone";
  auto refused = store.Add(missingNode, exists);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "参数无效: 绑定节点不存在");
  // This add succeeds and leaves a second instance on port 2100, which the list sizes and the
  // Ports check below count.
  EXPECT_TRUE(store.Add(missingNode).has_value()) << "without a predicate the node is not tested";

  // A port number belongs to one instance, whatever the protocol or address.
  Instance b = valid();
  // The free port comes first and the taken one second, so the check has to go through the whole
  // list. The refused instance must leave nothing behind, port 2200 included.
  b.Ports = {port(2200), port(1080, "http", "0.0.0.0")};
  auto clash = store.Add(b, exists);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().message(), "端口已被其他实例占用: 端口 1080 已被其他实例占用");
  EXPECT_TRUE(Is(clash.error(), kPortTaken));

  // Its own unchanged port is no conflict; every field comes from the new record.
  Instance changed = *added;
  changed.Name = "renamed";
  changed.CurrentNodeID = "n2";
  // The id passed to Update decides which record is replaced; an id inside the new record has no
  // effect.
  changed.ID = "ignored";
  auto updated = store.Update(added->ID, changed, exists);
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_EQ(updated->ID, added->ID);
  EXPECT_EQ(updated->CurrentNodeID, "n2");
  EXPECT_EQ(store.Update("0000000000000000", changed, exists).error().message(), "实例不存在");
  EXPECT_TRUE(Is(store.Update("0000000000000000", changed).error(), kNotFound));

  // On disk as stored, and read back the same.
  auto again = OpenStore(dir.path());
  ASSERT_TRUE(again.has_value());
  // A second store reads the file while the first is still open, so this sees what was written
  // rather than the first store's memory. The updated instance keeps its place at the front.
  ASSERT_EQ((*again)->List().size(), 2u);
  EXPECT_EQ((*again)->List()[0]->Name, "renamed");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/socks.json").c_str(), &st), 0);
  // Instances can carry user passwords, so only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  ASSERT_TRUE(store.SetCurrent(added->ID, "n1").has_value());
  EXPECT_EQ(store.Get(added->ID)->CurrentNodeID, "n1");
  EXPECT_TRUE(Is(store.SetCurrent("nope", "n1").error(), kNotFound));
  EXPECT_EQ(store.Ports(), (std::vector<int32_t>{1080, 2100}));

  ASSERT_TRUE(store.Delete(added->ID).has_value());
  EXPECT_TRUE(Is(store.Delete(added->ID).error(), kNotFound));
  EXPECT_EQ(store.List().size(), 1u);
}

TEST(SocksStore, FailedWriteLeavesEverythingAsItWas) {
  TempDir dir;
  auto s = OpenStore(dir.path());
  ASSERT_TRUE(s.has_value());
  Store& store = **s;
  // Added before writes are blocked, so there is a stored record that the failing calls could
  // damage.
  auto first = store.Add(valid());
  ASSERT_TRUE(first.has_value());
  // The temporary file's place is taken by a directory: every write fails.
  ASSERT_TRUE(files::mkdirAll(dir.path() + "/socks.json.tmp").has_value());
  Instance other = valid();
  other.Ports = {port(3000)};
  // Each kind of change must report the failure and also undo its effect in memory. Otherwise the
  // list would show a state that is lost at the next start.
  EXPECT_FALSE(store.Add(other).has_value());
  EXPECT_FALSE(store.SetCurrent(first->ID, "x").has_value());
  EXPECT_FALSE(store.Delete(first->ID).has_value());
  ASSERT_EQ(store.List().size(), 1u);
  EXPECT_EQ(store.List()[0]->CurrentNodeID, "");
}

TEST(SocksStore, OlderLayoutIsMigratedOnceAndKept) {
  TempDir dir;
  const std::string path = dir.path() + "/socks.json";
  // Two instances of the older layout (one without an id, one with a member
  // nothing reads), and one already in the new layout.
  const std::string old = R"([
  {"name": "a", "enabled": true, "node_id": "n1", "socks_port": 1080, "http_port": 8118, "bind_local": true},
  {"id": "00000000000000ab", "name": "b", "node_id": "n1", "socks_port": 0, "http_port": 3128, "note": "keep me"},
  {"id": "00000000000000cd", "name": "c", "node_id": "n1", "ports": [{"port": 4000, "protocol": "http", "listen": "::"}]}
])";
  ASSERT_TRUE(files::atomicWrite(path, old, 0600).has_value());

  // Opening the store is what migrates. In the first record both old ports are set and bind_local
  // is true, giving two ports on 127.0.0.1. In the second, socks_port 0 means no SOCKS port, and
  // without bind_local the remaining port 3128 listens on 0.0.0.0. The third already has ports and
  // keeps its "::" address.
  auto s = OpenStore(dir.path());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto list = (*s)->List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(ids::validID(list[0]->ID));
  ASSERT_EQ(list[0]->Ports.size(), 2u);
  // Both sides are parsed before comparing, so member order and spacing do not matter. The
  // expected objects have no member for authentication, so a port without it must leave that out.
  EXPECT_EQ(nlohmann::json::parse(json::encode(list[0]->Ports)),
            nlohmann::json::parse(R"([{"port":1080,"protocol":"socks5","listen":"127.0.0.1"},
                                      {"port":8118,"protocol":"http","listen":"127.0.0.1"}])"));
  ASSERT_EQ(list[1]->Ports.size(), 1u);
  EXPECT_EQ(list[1]->Ports[0].Port, 3128);
  EXPECT_EQ(list[1]->Ports[0].Listen, "0.0.0.0");
  EXPECT_EQ(list[2]->Ports[0].Listen, "::");

  // Rewritten in the new layout; the file as it was is kept beside it.
  const std::string rewritten = files::readFile(path).value();
  auto doc = nlohmann::json::parse(rewritten);
  for (const auto& rec : doc) {
    EXPECT_FALSE(rec.contains("socks_port")) << rec;
    EXPECT_TRUE(rec.contains("ports")) << rec;
  }
  // Compared byte for byte, so the copy also keeps the "note" member that nothing reads.
  EXPECT_EQ(files::readFile(path + ".bak").value(), old);

  // A second load changes nothing, not even the ids.
  auto s2 = OpenStore(dir.path());
  ASSERT_TRUE(s2.has_value());
  EXPECT_EQ(files::readFile(path).value(), rewritten);
  // If a later load wrote the backup again, the older layout would be replaced by the migrated one
  // and lost.
  EXPECT_EQ(files::readFile(path + ".bak").value(), old);
}

// Covers text that is not JSON and JSON of the wrong shape. Opening has to fail in both cases,
// since a store that started empty instead would overwrite the file at its next change.
TEST(SocksStore, UnreadableFileIsAnError) {
  TempDir dir;
  ASSERT_TRUE(files::atomicWrite(dir.path() + "/socks.json", "{not json", 0600).has_value());
  EXPECT_FALSE(OpenStore(dir.path()).has_value());
  ASSERT_TRUE(files::atomicWrite(dir.path() + "/socks.json", R"([{"ports": 5}])", 0600).has_value());
  EXPECT_FALSE(OpenStore(dir.path()).has_value());
}

// Gives each probe test a node store and an instance store on one temporary directory. The
// directory is declared before the stores, so it is destroyed after them.
class SocksProbe : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use both pointers
  // without checking them.
  void SetUp() override {
    auto n = node::OpenStore(dir_.path());
    ASSERT_TRUE(n.has_value());
    nodes_ = std::move(*n);
    auto s = OpenStore(dir_.path());
    ASSERT_TRUE(s.has_value());
    store_ = std::move(*s);
  }

  // Returns the id the store gave the node, or an empty string after recording a failure. EXPECT
  // is used because ASSERT works only in functions that return void.
  std::string addNode(const std::string& name, int port, const std::string& address = "127.0.0.1") {
    node::Node n;
    n.Name = name;
    n.Protocol = "shadowsocks";
    n.Method = "aes-128-gcm";
    n.Password = "pw";
    n.Address = address;
    n.Port = port;
    auto added = nodes_->Add(n);
    EXPECT_TRUE(added.has_value()) << added.error().message();
    return added ? added->ID.str() : "";
  }

  // Replaces the ports with the next unused number, from 2100 up, so that several copies of
  // valid() fit in one store. Returns the new id, or an empty string on failure.
  std::string addInstance(Instance in) {
    in.Ports = {port(next_++)};
    auto added = store_->Add(in);
    EXPECT_TRUE(added.has_value()) << added.error().message();
    return added ? added->ID : "";
  }

  TempDir dir_;
  std::unique_ptr<node::Store> nodes_;
  std::unique_ptr<Store> store_;
  int32_t next_ = 2100;
};

TEST_F(SocksProbe, FailsOverToTheFirstBackupThatAnswers) {
  Endpoint up(Endpoint::Listening), down(Endpoint::Closed), down2(Endpoint::Closed);
  ASSERT_TRUE(up.ok() && down.ok() && down2.ok());
  const std::string dead = addNode("dead", down.port());
  const std::string deadToo = addNode("dead-too", down2.port());
  const std::string alive = addNode("alive", up.port());
  const std::string gone = "ffffffffffffffff";

  Instance sw = valid();
  sw.NodeID = dead;
  sw.AutoSwitch = true;
  sw.BackupIDs = {gone, dead, deadToo, alive};  // a missing id and the node itself are passed over
  const std::string switching = addInstance(sw);

  Instance stuck = valid();
  stuck.NodeID = dead;
  stuck.AutoSwitch = false;
  stuck.BackupIDs = {alive};  // not used without auto-switch
  const std::string noSwitch = addInstance(stuck);

  Instance allDown = valid();
  allDown.NodeID = dead;
  allDown.AutoSwitch = true;
  allDown.BackupIDs = {deadToo};
  const std::string hopeless = addInstance(allDown);

  Instance off = valid();
  off.NodeID = alive;
  off.Enabled = false;
  const std::string disabled = addInstance(off);

  Instance orphan = valid();
  // Possible because addInstance calls Add without a predicate, so an instance bound to a missing
  // node is stored and only the probe notices.
  orphan.NodeID = gone;
  const std::string orphaned = addInstance(orphan);

  Instance fine = valid();
  fine.NodeID = alive;
  const std::string healthy = addInstance(fine);

  auto results = store_->ProbeAll(*nodes_, 2s);
  // Guards the fixed indexes below, which follow the order of the addInstance calls.
  ASSERT_EQ(results.size(), 6u);
  auto json = nlohmann::json::parse(json::encode(results));
  // Whole objects are compared, so extra members fail too: a success carries current_node_id and
  // no error, a failure the reverse.
  EXPECT_EQ(json[0], (nlohmann::json{{"instance_id", switching}, {"ok", true}, {"switched", true}, {"current_node_id", alive}}));
  EXPECT_EQ(json[1], (nlohmann::json{{"instance_id", noSwitch}, {"ok", false}, {"switched", false},
                                     {"error", "当前节点不可达且无可用备用节点"}}));
  // Here a backup was tried and failed, so the message differs from the one above, where the
  // backup was not considered at all.
  EXPECT_EQ(json[2], (nlohmann::json{{"instance_id", hopeless}, {"ok", false}, {"switched", false},
                                     {"error", "当前与备用节点均不可达"}}));
  EXPECT_EQ(json[3]["error"], "未启用");
  EXPECT_EQ(json[4]["error"], "节点不存在");
  EXPECT_EQ(json[5], (nlohmann::json{{"instance_id", healthy}, {"ok", true}, {"switched", false}, {"current_node_id", alive}}));

  // The switch is recorded, and the next round starts from the backup.
  EXPECT_EQ(store_->Get(switching)->CurrentNodeID, alive);
  EXPECT_EQ(store_->Get(noSwitch)->CurrentNodeID, "");
  // NodeID still names the dead node at this point, yet the probe succeeds without a switch
  // because the recorded current node is tested first.
  auto next = store_->ProbeAll(*nodes_, 2s);
  EXPECT_TRUE(next[0].OK);
  EXPECT_FALSE(next[0].Switched);
  EXPECT_EQ(next[0].Current, alive);
}

// The node's address contains colons itself, so it cannot simply be joined to the port as
// host:port. A machine without an IPv6 loopback skips the test instead of failing it.
TEST_F(SocksProbe, IPv6NodeAddress) {
  Endpoint up(Endpoint::Listening, "::1");
  if (!up.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  Instance in = valid();
  in.NodeID = addNode("v6", up.port(), "::1");
  addInstance(in);
  auto results = store_->ProbeAll(*nodes_, 2s);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].OK) << results[0].Error;
}

}  // namespace
}  // namespace vostrel::socks
