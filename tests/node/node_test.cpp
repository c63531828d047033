// The node record's validation and the node store over real files.
#include "node/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/files.h"
#include "base/time.h"
#include "support/daemon.h"

namespace vostrel::node {
namespace {

using testing::TempDir;

// A record that passes validation as it stands, so a test that changes one field knows what caused
// a refusal. ID and CreatedAt stay empty because the store assigns them.
Node vless(std::string name = "n") {
  Node n;
  n.Name = std::move(name);
  n.Protocol = "vless";
  n.Address = "proxy.example";
  n.Port = 443;
  n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  return n;
}

// The names in list order, for checking positions as well as contents.
std::vector<std::string> names(const std::vector<Store::Ptr>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name.str());
  return out;
}

// Turns a list into one text, a line for each record, so that comparing two stores covers the
// order and every written field at once.
std::string encodeAll(const std::vector<Store::Ptr>& list) {
  std::string out;
  for (const auto& p : list) out += json::encode(*p) + "\n";
  return out;
}

// The form of an id the store hands out: exactly 16 lowercase hex digits.
bool isID(std::string_view id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(NodeValidate, Table) {
  struct Case {
    const char* name;
    std::function<void(Node&)> change;  // applied to a valid vless node
    const ErrorKind* want;              // nullptr: accepted
  };
  auto set = [](CompactString Node::*f, const char* v) { return [f, v](Node& n) { n.*f = v; }; };
  const Case cases[] = {
      {"valid vless", [](Node&) {}, nullptr},
      {"empty name", set(&Node::Name, ""), &kNoAddress},
      {"empty address", set(&Node::Address, ""), &kNoAddress},
      {"port 0", [](Node& n) { n.Port = 0; }, &kNoAddress},
      {"port 65536", [](Node& n) { n.Port = 65536; }, &kNoAddress},
      {"port 65535", [](Node& n) { n.Port = 65535; }, nullptr},
      {"vless without uuid", set(&Node::UUID, ""), &kIncomplete},
      {"balancing group without members or address",
       [](Node& n) {
         n.Protocol = "_balancing";
         n.Address = "";
         n.Port = 0;
         n.UUID = "";
       },
       nullptr},
      {"balancing group without a name", [](Node& n) { n.Protocol = "_balancing", n.Name = ""; }, &kNoAddress},
      {"urltest group without members",
       [](Node& n) {
         n.Protocol = "_urltest";
         n.Address = "";
       },
       &kIncomplete},
      {"urltest group with members, bad core",
       [](Node& n) {
         n.Protocol = "_urltest";
         n.Address = "";
         n.UrltestNodes = {"a"};
         n.Core = "other";
       },
       nullptr},
      {"ss-rust needs only a password",
       [](Node& n) {
         n.Protocol = "ss-rust";
         n.UUID = "";
         n.Password = "p";
       },
       nullptr},
      {"shadowsocks without method",
       [](Node& n) {
         n.Protocol = "shadowsocks";
         n.Password = "p";
       },
       &kIncomplete},
      {"shadowsocks with method",
       [](Node& n) {
         n.Protocol = "shadowsocks";
         n.Password = "p";
         n.Method = "aes-128-gcm";
       },
       nullptr},
      {"ssr without obfs",
       [](Node& n) {
         n.Protocol = "ssr";
         n.Password = "p";
         n.SSRProtocol = "origin";
       },
       &kIncomplete},
      {"tuic needs uuid and password", set(&Node::Protocol, "tuic"), &kIncomplete},
      {"naive needs username",
       [](Node& n) {
         n.Protocol = "naive";
         n.Password = "p";
       },
       &kIncomplete},
      {"wireguard complete",
       [](Node& n) {
         n.Protocol = "wireguard";
         n.Password = "priv";
         n.PublicKey = "pub";
         n.WGAddress = "10.0.0.2/32";
       },
       nullptr},
      {"wireguard without local address",
       [](Node& n) {
         n.Protocol = "wireguard";
         n.Password = "priv";
         n.PublicKey = "pub";
       },
       &kIncomplete},
      {"unknown protocol", set(&Node::Protocol, "socks"), &kIncomplete},
      {"vless with unknown security", set(&Node::Security, "xtls"), &kIncomplete},
      {"vless reality without public key",
       [](Node& n) {
         n.Security = "reality";
         n.SNI = "sni.example";
       },
       &kIncomplete},
      {"vless reality without sni",
       [](Node& n) {
         n.Security = "reality";
         n.PublicKey = "k";
       },
       &kIncomplete},
      {"vless reality complete",
       [](Node& n) {
         n.Security = "reality";
         n.PublicKey = "k";
         n.SNI = "sni.example";
       },
       nullptr},
      {"hysteria2 security is not checked",
       [](Node& n) {
         n.Protocol = "hysteria2";
         n.Password = "p";
         n.Security = "anything";
       },
       nullptr},
      {"unknown core", set(&Node::Core, "clash"), &kIncomplete},
      {"core singbox on vless", set(&Node::Core, "singbox"), nullptr},
      {"core xray on vless", set(&Node::Core, "xray"), nullptr},
  };
  for (const auto& tc : cases) {
    Node n = vless();
    tc.change(n);
    auto st = n.Validate();
    if (tc.want == nullptr) {
      EXPECT_TRUE(st) << tc.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << tc.name;
    EXPECT_TRUE(Is(st.error(), *tc.want)) << tc.name << ": " << st.error().message();
    EXPECT_EQ(st.error().message(), tc.want->text) << tc.name;
  }

  Node h2 = vless();
  h2.Protocol = "hysteria2";
  h2.Password = "p";
  h2.Core = "xray";
  auto st = validate(h2);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kIncomplete));
  EXPECT_EQ(st.error().message(), "节点参数不完整: xray 引擎不支持 hysteria2（可选 singbox）");

  // The balancing strategy is the core's word: an unknown one fails its load.
  Node group = vless();
  group.Protocol = "_balancing";
  for (const char* ok : {"", "random", "leastPing", "roundRobin", "leastLoad"}) {
    group.BalancingStrategy = ok;
    EXPECT_TRUE(validate(group)) << ok;
  }
  group.BalancingStrategy = "fastest";
  st = validate(group);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kIncomplete));
  EXPECT_EQ(st.error().message(),
            "节点参数不完整: 负载均衡策略（balancing_strategy）无效: fastest（可选 random、leastPing、roundRobin、leastLoad）");
  EXPECT_STREQ(kNoAddress.text, "缺少地址或端口");
  EXPECT_STREQ(kNotFound.text, "节点不存在");
}

TEST(NodeRecord, FileOrderAndOmissions) {
  Node n = vless("a");
  n.ID = "0123456789abcdef";
  n.CreatedAt = "2024-05-06T07:08:09.5+08:00";
  n.Security = "tls";
  n.Insecure = true;
  n.RealmSTUN = {"stun.example:3478"};
  n.PreproxyNode = "fedcba9876543210";
  // The order of members is fixed by the record and not by the assignments above. Optional members
  // that are unset, such as remark or sni, are left out entirely.
  EXPECT_EQ(json::encode(n),
            R"({"id":"0123456789abcdef","name":"a","protocol":"vless","address":"proxy.example","port":443,)"
            R"("created_at":"2024-05-06T07:08:09.5+08:00","uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
            R"("security":"tls","insecure":true,"realm_stun":["stun.example:3478"],)"
            R"("preproxy_node":"fedcba9876543210"})");
  Node group;
  group.Protocol = "_balancing";
  // These six members are written even when empty or zero, so a reader can count on finding them.
  EXPECT_EQ(json::encode(group), R"({"id":"","name":"","protocol":"_balancing","address":"","port":0,"created_at":""})");
  EXPECT_TRUE(group.IsBalancing());
  EXPECT_FALSE(group.IsUrltest());

  // Every member reads back into its own field.
  Node full = n;
  // The integers set below run from 1 to 14 without a repeat, so a number read into the wrong
  // integer field would change the re-encoded text.
  full.Remark = "r", full.Flow = "xtls-rprx-vision", full.Password = "p", full.Method = "m";
  full.Network = "ws", full.WSPath = "/w", full.WSHost = "h", full.GRPCService = "g", full.SNI = "s";
  full.Fingerprint = "chrome", full.PublicKey = "pk", full.ShortID = "ab", full.PinnedCertSHA256 = "c";
  full.Obfs = "o", full.ObfsType = "salamander", full.UpMBPS = 1, full.DownMBPS = 2;
  full.DisableMTUDiscovery = true, full.InsecureConcurrency = 3, full.Congestion = "bbr", full.UoT = true;
  full.WGAddress = "w", full.Username = "u", full.Timeout = 4, full.ShadowTLS = true, full.ShadowTLSVersion = "3";
  full.ShadowTLSPassword = "sp", full.Mux = true, full.MuxType = "smux", full.MuxConcurrency = 5;
  full.MuxPadding = true, full.Brutal = true, full.BrutalUpMBPS = 6, full.BrutalDownMBPS = 7;
  full.TLSFragment = true, full.TLSRecordFragment = true, full.Hop = "20000-30000", full.HopInterval = 8;
  full.RecvWindowConn = 9, full.RecvWindow = 10, full.CongestionControl = "cubic", full.UDPRelayMode = "quic";
  full.ZeroRTT = true, full.Heartbeat = 11, full.ALPN = "h3", full.Realms = true, full.RealmURL = "https://r";
  full.RealmUPnP = true, full.ObfsMinPacket = 12, full.ObfsMaxPacket = 13, full.UrltestNodes = {"x"};
  full.UrltestURL = "https://t", full.UrltestInterval = "3m", full.UrltestTolerance = 14;
  full.UrltestIdleTimeout = "30m", full.SSRProtocol = "origin", full.SSRProtoParam = "pp", full.SSRObfs = "plain";
  full.SSRObfsParam = "op", full.Group = "grp", full.Core = "singbox", full.BalancingNodes = {"y"};
  full.BalancingStrategy = "random", full.FallbackNode = "f";
  std::string text = json::encode(full, 2);
  Node back;
  ASSERT_TRUE(json::decode(text, back));
  // Comparing the encoded forms covers all written members without listing them a second time.
  EXPECT_EQ(json::encode(back, 2), text);
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  // An unset member would be missing from the text, so the count shows that the list above is
  // complete. A member added to the record needs a value up there and a higher number here.
  EXPECT_EQ(parsed->size(), 75u) << "every member is written once it is set";
}

// GoogleTest builds a new fixture for each test, so each one starts with its own directory.
// Calling open() again gives a second store over the same file, which is how the tests check what
// really reached the disk.
class NodeStore : public ::testing::Test {
 protected:
  TempDir tmp;
  std::unique_ptr<Store> open() {
    auto s = OpenStore(tmp.path());
    EXPECT_TRUE(s) << s.error().message();
    // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and null
    // is returned; callers assert on the pointer before using it.
    return s ? std::move(*s) : nullptr;
  }
  std::string file() const { return tmp.file("nodes.json"); }
};

TEST_F(NodeStore, MissingFileCreatesNothingUntilFirstAdd) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->List().empty());
  EXPECT_EQ(*s->CompactJSON(), "[]");
  ASSERT_FALSE(s->Get("0123456789abcdef"));
  EXPECT_TRUE(Is(s->Get("x").error(), kNotFound));
  EXPECT_FALSE(s->Delete("x"));
  EXPECT_FALSE(s->Update("x", vless()));
  // Listing, encoding and the failed lookups, deletion and update above must not have created the
  // file.
  EXPECT_FALSE(files::exists(file()));

  auto added = s->Add(vless());
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_TRUE(files::exists(file()));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file next to the target must be gone once the write has succeeded.
  EXPECT_FALSE(files::exists(file() + ".tmp"));
}

TEST_F(NodeStore, RoundTripKeepsOrderAndOmissions) {
  auto s = open();
  ASSERT_TRUE(s);
  Node caller = vless("first");
  // Both this id and the date below are made up by the caller, and Add must replace them with its
  // own.
  caller.ID = "ffffffffffffffff";
  caller.CreatedAt = "2000-01-01T00:00:00Z";
  auto before = timefmt::Clock::now();
  auto a = s->Add(caller);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_NE(a->ID, caller.ID) << "the caller's id is ignored";
  EXPECT_TRUE(isID(a->ID)) << a->ID;
  auto created = timefmt::parseRFC3339(a->CreatedAt);
  ASSERT_TRUE(created) << a->CreatedAt;
  // Compared in whole seconds with one second of slack for rounding. The caller's date from 2000
  // would fail this, so it also proves that the time was set by Add.
  EXPECT_GE(created->unixSeconds, std::chrono::duration_cast<std::chrono::seconds>(
                                      before.time_since_epoch()).count() - 1);

  Node group;
  group.Name = "lb";
  group.Protocol = "_balancing";
  group.BalancingNodes = {a->ID.str()};
  auto b = s->Add(group);
  ASSERT_TRUE(b);
  auto c = s->Add(vless("third"));
  ASSERT_TRUE(c);
  EXPECT_NE(a->ID, c->ID);

  // The exact start of the file: two-space indentation, the fixed member order, and the group's
  // empty address and zero port written out. It stops after the comma that follows the second
  // record, so only that much of the file is compared below.
  const std::string want = "[\n  {\n    \"id\": \"" + a->ID +
                           "\",\n    \"name\": \"first\",\n    \"protocol\": \"vless\",\n"
                           "    \"address\": \"proxy.example\",\n    \"port\": 443,\n"
                           "    \"created_at\": \"" + a->CreatedAt +
                           "\",\n    \"uuid\": \"b831381d-6324-4d53-ad4f-8cda48b30811\"\n  },\n"
                           "  {\n    \"id\": \"" + b->ID +
                           "\",\n    \"name\": \"lb\",\n    \"protocol\": \"_balancing\",\n"
                           "    \"address\": \"\",\n    \"port\": 0,\n    \"created_at\": \"" + b->CreatedAt +
                           "\",\n    \"balancing_nodes\": [\n      \"" + a->ID + "\"\n    ]\n  },\n";
  auto text = files::readFile(file());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, want.size()), want);

  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(names(again->List()), (std::vector<std::string>{"first", "lb", "third"}));
  // The reopened store must hold the same records in the same order as the one that wrote them.
  EXPECT_EQ(encodeAll(again->List()), encodeAll(s->List()));
  auto got = again->Get(b->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->BalancingNodes, std::vector<std::string>{a->ID.str()});
}

TEST_F(NodeStore, UpdateAndDeleteKeepPositions) {
  auto s = open();
  ASSERT_TRUE(s);
  std::vector<Node> stored;
  for (const char* n : {"a", "b", "c"}) stored.push_back(*s->Add(vless(n)));
  auto listed = s->List();  // references handed out before the changes

  Node changed = vless("B");
  // An update may not move a record to another id or change its creation time, so both of these
  // values must be ignored.
  changed.ID = "0000000000000000";
  changed.CreatedAt = "2001-01-01T00:00:00Z";
  changed.Remark = "edited";
  auto u = s->Update(stored[1].ID, changed);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->ID, stored[1].ID);
  EXPECT_EQ(u->CreatedAt, stored[1].CreatedAt);
  EXPECT_EQ(names(s->List()), (std::vector<std::string>{"a", "B", "c"}));
  // The list shares its records with the store. An update therefore has to put a new record in the
  // slot instead of editing the old one, or readers holding a list would see it change.
  EXPECT_EQ(listed[1]->Name, "b") << "a listed record never changes under the caller";

  // Validation comes first, whether or not the id exists.
  Node bad = vless("");
  EXPECT_TRUE(Is(s->Update(stored[1].ID, bad).error(), kNoAddress));
  EXPECT_TRUE(Is(s->Update("missing", bad).error(), kNoAddress));
  EXPECT_TRUE(Is(s->Update("missing", vless()).error(), kNotFound));
  // Fifteen characters match a stored id and the last is no hex digit, so a lookup that compared
  // just a prefix would wrongly find the node.
  EXPECT_TRUE(Is(s->Update(stored[1].ID.substr(0, 15) + "X", vless()).error(), kNotFound));

  auto d = s->Delete(stored[0].ID);
  ASSERT_TRUE(d);
  // Delete hands back the removed record, so the caller can still use it after it has left the
  // list.
  EXPECT_EQ((*d)->Name, "a");
  EXPECT_EQ(names(s->List()), (std::vector<std::string>{"B", "c"}));
  EXPECT_TRUE(Is(s->Delete(stored[0].ID).error(), kNotFound));

  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(encodeAll(again->List()), encodeAll(s->List()));
}

TEST_F(NodeStore, FailedWriteLeavesMemoryUnchanged) {
  auto s = open();
  ASSERT_TRUE(s);
  auto a = s->Add(vless("a"));
  auto b = s->Add(vless("b"));
  ASSERT_TRUE(a && b);
  // Three views are saved: the records, the compact JSON and the bytes on disk. A change made
  // before the write had succeeded would show up in one of them.
  const std::string before = encodeAll(s->List());
  const std::string json = *s->CompactJSON();
  const std::string fileBefore = *files::readFile(file());

  // A directory in the way of the temporary file makes every write fail
  // (permission bits would not stop a test running as root).
  ASSERT_TRUE(files::mkdirAll(file() + ".tmp"));
  EXPECT_FALSE(s->Add(vless("c")));
  EXPECT_FALSE(s->Update(a->ID, vless("A")));
  EXPECT_FALSE(s->Delete(b->ID));
  auto many = s->AddMany({vless("d"), vless("e")});
  // A failed write fails the whole batch, unlike an invalid node, which fails just its own entry.
  EXPECT_FALSE(many);
  EXPECT_EQ(encodeAll(s->List()), before);
  EXPECT_EQ(*s->CompactJSON(), json);
  EXPECT_EQ(*files::readFile(file()), fileBefore);

  ::rmdir((file() + ".tmp").c_str());
  EXPECT_TRUE(s->Add(vless("c")));
  EXPECT_EQ(names(s->List()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(NodeStore, OpeningReadsOrRefusesTheFile) {
  struct Case {
    const char* text;
    bool ok;
    size_t count;
  };
  // A null counts as an empty list, unknown members are skipped, and records are not validated on
  // opening: the second one in the third row has nothing but an id. A wrong type, a port too large
  // for 32 bits or an empty file refuses the whole file, whereas a missing file opens as an empty
  // store.
  const Case cases[] = {
      {"null", true, 0},
      {"[]", true, 0},
      {R"([{"id":"a","name":"x","protocol":"vless","unknown":1},{"id":"b"}])", true, 2},
      {"[{", false, 0},
      {"{}", false, 0},
      {R"([{"port":"443"}])", false, 0},
      {R"([{"port":70000000000}])", false, 0},
      {"", false, 0},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    ASSERT_TRUE(files::atomicWrite(dir.file("nodes.json"), tc.text, 0600));
    auto s = OpenStore(dir.path());
    ASSERT_EQ(s.has_value(), tc.ok) << tc.text;
    if (s) {
      EXPECT_EQ((*s)->List().size(), tc.count) << tc.text;
    }
  }
  TempDir dir;
  // The path exists but cannot be read as a file. Treating that like a first start would give an
  // empty store, and the next save would aim to replace what is there.
  ASSERT_TRUE(files::mkdirAll(dir.file("nodes.json")));
  EXPECT_FALSE(OpenStore(dir.path())) << "a read error other than a missing file";
}

TEST_F(NodeStore, AddManyStoresTheValidOnesInOneGo) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Add(vless("old")));
  auto res = s->AddMany({vless("a"), vless(""), vless("b")});
  ASSERT_TRUE(res) << res.error().message();
  // One result for each input, in input order, so the refused node in the middle keeps index 1 and
  // the caller can tell which one failed.
  ASSERT_EQ(res->size(), 3u);
  ASSERT_TRUE((*res)[0]);
  EXPECT_EQ((*res)[0]->Name, "a");
  EXPECT_TRUE(isID((*res)[0]->ID));
  EXPECT_TRUE(Is((*res)[1].error(), kNoAddress));
  ASSERT_TRUE((*res)[2]);
  EXPECT_EQ((*res)[2]->Name, "b");
  EXPECT_NE((*res)[0]->ID, (*res)[2]->ID);
  // The valid nodes are appended after the existing one, without a gap for the refused one.
  EXPECT_EQ(names(s->List()), (std::vector<std::string>{"old", "a", "b"}));
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(encodeAll(again->List()), encodeAll(s->List()));

  // Nothing valid: no write at all.
  ::unlink(file().c_str());
  auto none = s->AddMany({vless("")});
  // The call as a whole succeeds even though its single entry was refused.
  ASSERT_TRUE(none);
  EXPECT_FALSE(files::exists(file()));
}

TEST_F(NodeStore, CompactJSONFollowsChanges) {
  auto s = open();
  ASSERT_TRUE(s);
  auto a = s->Add(vless("a"));
  ASSERT_TRUE(a);
  auto first = s->CompactJSON();
  EXPECT_EQ(*first, "[" + json::encode(*a) + "]");
  // Compares addresses, not text: a second call without a change in between must return the very
  // same string object.
  EXPECT_EQ(s->CompactJSON().get(), first.get()) << "kept until the next change";
  auto b = s->Add(vless("b"));
  ASSERT_TRUE(b);
  EXPECT_EQ(*s->CompactJSON(), "[" + json::encode(*a) + "," + json::encode(*b) + "]");
  // The earlier string is still held here, so the store must build a new one after a change and
  // leave this one as it was.
  EXPECT_EQ(*first, "[" + json::encode(*a) + "]") << "a reply already taken is not changed";
}

TEST_F(NodeStore, ConcurrentAddsAreAllKept) {
  auto s = open();
  ASSERT_TRUE(s);
  constexpr int kThreads = 4, kEach = 10;
  {
    // The inner block matters: each jthread joins when the vector is destroyed, so all adds are
    // finished before the list is counted.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing it, while the
      // store outlives the threads and can be shared by reference.
      threads.emplace_back([&s, t] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(s->Add(vless(fmt::format("{}-{}", t, i))));
      });
    }
  }
  // Four threads with ten adds each give 40 records; a lost update between two writers would leave
  // fewer.
  EXPECT_EQ(s->List().size(), size_t{kThreads * kEach});
  auto again = open();
  ASSERT_TRUE(again);
  // The file must match memory too, so a late writer may not have saved an older list over a newer
  // one.
  EXPECT_EQ(encodeAll(again->List()), encodeAll(s->List()));
}


// Nodes read together hold a repeated text once, whether they come from the
// file or from one batch (a subscription's refresh); unequal texts and the
// records' values stay as they were.
TEST_F(NodeStore, RecordsReadTogetherShareRepeatedTexts) {
  std::vector<Node> batch;
  for (int i = 0; i < 6000; ++i) {  // past the interner's table size
    Node n = vless();
    n.Name = "node-" + std::to_string(i);
    n.SNI = "www.example-cdn.org";
    n.Flow = "xtls-rprx-vision";
    n.PublicKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS" + std::to_string(i % 3);
    batch.push_back(std::move(n));
  }
  auto check = [](const std::vector<Store::Ptr>& all) {
    ASSERT_EQ(all.size(), 6000u);
    size_t sniBlocks = 0;
    std::unordered_set<const char*> keys;
    for (size_t i = 0; i < all.size(); ++i) {
      const Node& n = *all[i];
      EXPECT_EQ(n.Name, "node-" + std::to_string(i));
      EXPECT_EQ(n.PublicKey, "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS" + std::to_string(i % 3));
      EXPECT_EQ(n.SNI, "www.example-cdn.org");
      if (i == 0 || n.SNI.data() != all[i - 1]->SNI.data()) ++sniBlocks;
      keys.insert(n.PublicKey.data());
      if (i > 0) EXPECT_NE(n.Name.data(), all[i - 1]->Name.data()) << i;
    }
    // Once each, again wherever the table started afresh (every thousand
    // nodes or so, with their unique ids, names and times): not 6,000 times.
    EXPECT_LE(sniBlocks, 10u);
    EXPECT_LE(keys.size(), 30u);
  };
  auto s = open();
  ASSERT_TRUE(s);
  auto stored = s->AddMany(batch);
  ASSERT_TRUE(stored);
  check(s->List());
  auto again = open();
  ASSERT_TRUE(again);
  check(again->List());
}

}  // namespace
}  // namespace vostrel::node
