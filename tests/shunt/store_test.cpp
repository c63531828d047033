/*
 * Tests the line and port validators, rule validation, and the store that keeps rules and split
 * nodes together in shunt.json. The table tests at the start need no disk; the fixture tests work
 * on a store opened in a temporary directory of their own. Rules are added before nodes there,
 * because a node's assignments are keyed by the ids the store gives out and must name rules of the
 * node's group. Tests of failed saves compare the encoded memory and the file with snapshots taken
 * before the failure, and reopening the store shows what was really saved.
 */
#include "shunt/shunt.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>


#include "base/files.h"
#include "base/store.h"
#include "support/daemon.h"

namespace vostrel::shunt {
namespace {

using testing::TempDir;

// Network is filled in because validateRule refuses an empty one.
ShuntRule domainRule(std::string remarks, std::string group, std::vector<std::string> domains) {
  ShuntRule r;
  r.Remarks = std::move(remarks);
  r.Group = std::move(group);
  r.Network = "tcp,udp";
  r.Domains = std::move(domains);
  return r;
}

// The one domain gives the rule the condition that validation demands. Tests of other conditions
// must clear Domains first.
ShuntRule rule(std::string remarks, std::string group = "") {
  return domainRule(std::move(remarks), std::move(group), {"geosite:netflix"});
}

// Nodes "n1" and "n2" exist in the node store.
const ExistsFn kExists = [](std::string_view id) { return id == "n1" || id == "n2"; };

// Strategy, matcher, default exit and assignments are left untouched, so a test sets just what it
// is about and the store fills in the defaults.
ShuntNode splitNode(std::string name, std::string group) {
  ShuntNode n;
  n.Name = std::move(name);
  n.Group = std::move(group);
  return n;
}

// The same line can be judged differently by each validator: blank lines and comments pass as
// domain or IP lines but not as sources. The prefix counts as well, since "xn--abc" passes bare
// and fails after "domain:".
TEST(ShuntLines, Validators) {
  struct Case {
    bool (*check)(std::string_view);
    const char* line;
    bool ok;
  };
  // The port cases sit on the edges: 1 and 65535 are in range, 0 and 65536 are out, and a range
  // must not run backwards. The twenty-digit number does not fit in 64 bits, so it must be refused
  // and not wrapped into some valid port.
  const Case cases[] = {
      {validDomainLine, "", true},
      {validDomainLine, "  # a comment", true},
      {validDomainLine, "geosite:netflix", true},
      {validDomainLine, "geosite:", false},
      {validDomainLine, "regexp:^a+\\.example\\.test$", true},
      {validDomainLine, "regexp:(", false},
      {validDomainLine, "domain:example.test", true},
      {validDomainLine, "full:www.example.test", true},
      {validDomainLine, "domain:full:www.example.test", true},
      {validDomainLine, "domain:xn--abc", false},
      {validDomainLine, "xn--abc", true},
      {validDomainLine, " Example.TEST ", true},
      {validDomainLine, "localhost", false},
      {validDomainLine, "*.example.test", false},
      {validIPLine, "", true},
      {validIPLine, "# note", true},
      {validIPLine, "geoip:", false},
      {validIPLine, "geoip:cn", true},
      {validIPLine, "10.0.0.0/8", true},
      {validIPLine, " 2001:db8::1 ", true},
      {validIPLine, "2001:db8::/32", true},
      {validIPLine, "10.0.0.0/33", false},
      {validIPLine, "example.test", false},
      {validSourceLine, "", false},
      {validSourceLine, "# note", false},
      {validSourceLine, "geoip:private", true},
      {validSourceLine, "192.168.1.0/24", true},
      {validSourceLine, "192.168.1.300", false},
      {validPort, "443", true},
      {validPort, "80,443", true},
      {validPort, "1000-2000", true},
      {validPort, "1000:2000", true},
      {validPort, "53, 80-90", true},
      {validPort, "1-65535", true},
      {validPort, "", false},
      {validPort, "  ", false},
      {validPort, "0", false},
      {validPort, "65536", false},
      {validPort, "2000-1000", false},
      {validPort, "80,,443", false},
      {validPort, "1-2-3", false},
      {validPort, "80,", false},
      {validPort, "+80", false},
      {validPort, "0-10", false},
      {validPort, "99999999999999999999", false},
  };
  // The quotes in the failure text make empty lines and outer blanks visible.
  for (const auto& c : cases) EXPECT_EQ(c.check(c.line), c.ok) << "'" << c.line << "'";
}

// Forms that no core takes are refused where they are entered, with the line
// named, rather than reaching a core that then exits; a range written with a
// colon is taken and reaches the core with a dash.
TEST(ShuntRuleValidation, FormsNoCoreTakes) {
  // Each call changes a fresh valid rule, so no case inherits a change from another.
  auto with = [](auto change) {
    ShuntRule r = rule("r");
    change(r);
    return r;
  };
  struct Case {
    const char* label;
    ShuntRule r;
    const char* message;  // "" when taken
  };
  const Case cases[] = {
      {"range with a colon", with([](ShuntRule& r) { r.Port = "1000:2000"; }), ""},
      {"leading zero", with([](ShuntRule& r) { r.Port = "0443"; }), "参数无效: port 0443 无效"},
      {"leading zero in a range", with([](ShuntRule& r) { r.Port = "80,1000-02000"; }),
       "参数无效: port 80,1000-02000 无效"},
      {"geoip without a country", with([](ShuntRule& r) { r.IPs = {"geoip:"}; }), "参数无效: IP geoip: 无效"},
      {"geoip source without a country", with([](ShuntRule& r) { r.Source = {"geoip:"}; }),
       "参数无效: source geoip: 无效"},
      {"signed prefix length", with([](ShuntRule& r) { r.IPs = {"10.0.0.0/-0"}; }), "参数无效: IP 10.0.0.0/-0 无效"},
      {"plus-signed prefix length", with([](ShuntRule& r) { r.IPs = {"10.0.0.0/+8"}; }),
       "参数无效: IP 10.0.0.0/+8 无效"},
      {"source with a signed prefix", with([](ShuntRule& r) { r.Source = {"192.168.0.0/-16"}; }),
       "参数无效: source 192.168.0.0/-16 无效"},
  };
  for (const auto& c : cases) {
    auto st = validateRule(c.r);
    // An empty message marks an accepted rule. The first character is tested because comparing a
    // const char* with "" would compare addresses.
    if (*c.message == '\0') {
      EXPECT_TRUE(st) << c.label << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.label;
      EXPECT_EQ(st.error().message(), c.message) << c.label;
      EXPECT_TRUE(Is(st.error(), kInvalid)) << c.label;
    }
  }

  // corePorts drops blanks around the items and turns a colon into a dash: " 53 , 80:90,1000-2000
  // " becomes "53,80-90,1000-2000".
  const struct {
    const char* in;
    const char* out;
  } ports[] = {
      {"443", "443"},
      {"1000:2000", "1000-2000"},
      {" 53 , 80:90,1000-2000 ", "53,80-90,1000-2000"},
  };
  for (const auto& p : ports) EXPECT_EQ(corePorts(p.in), p.out) << p.in;
}

// The message names the item at fault and not the first in its list: protocols "tls" and "ssh"
// report ssh. Network is order-sensitive, so "udp,tcp" is refused although "tcp,udp" passes.
TEST(ShuntRuleValidation, FirstFaultWithItsMessage) {
  auto with = [](auto change) {
    ShuntRule r = rule("r");
    change(r);
    return r;
  };
  struct Case {
    ShuntRule r;
    const char* message;  // "" when valid
  };
  const Case cases[] = {
      {rule("r"), ""},
      {with([](ShuntRule& r) { r.Remarks = "  "; }), "参数无效: 备注不能为空"},
      {with([](ShuntRule& r) { r.Network = ""; }), "参数无效: network 无效"},
      {with([](ShuntRule& r) { r.Network = "udp,tcp"; }), "参数无效: network 无效"},
      {with([](ShuntRule& r) { r.Protocol = {"tls", "ssh"}; }), "参数无效: protocol ssh 无效"},
      {with([](ShuntRule& r) { r.Inbound = {"socks", "tun"}; }), "参数无效: inbound tun 无效"},
      {with([](ShuntRule& r) { r.Source = {"geoip:cn", "nowhere"}; }), "参数无效: source nowhere 无效"},
      {with([](ShuntRule& r) { r.Port = "0"; }), "参数无效: port 0 无效"},
      {with([](ShuntRule& r) { r.Domains = {"ok.example.test", "bad domain"}; }), "参数无效: 域名 bad domain 无效"},
      {with([](ShuntRule& r) { r.IPs = {"10.0.0.1", "10.0.0.0/99"}; }), "参数无效: IP 10.0.0.0/99 无效"},
      // Only comments, or only an inbound and a network: no condition.
      {with([](ShuntRule& r) { r.Domains = {"# only a comment", ""}; }), "参数无效: 至少需要域名/IP/协议条件之一"},
      {with([](ShuntRule& r) {
         // The domain that rule() supplies would satisfy the condition check by itself, so it must
         // go before the case can show that network and inbound do not count.
         r.Domains.clear();
         r.Network = "tcp";
         r.Inbound = {"socks"};
       }),
       "参数无效: 至少需要域名/IP/协议条件之一"},
      {with([](ShuntRule& r) {
         r.Domains.clear();
         r.Protocol = {"bittorrent"};
       }),
       ""},
      {with([](ShuntRule& r) {
         // A port alone is condition enough, and so is a source in the next case, although the
         // refusal text lists just domain, IP and protocol.
         r.Domains.clear();
         r.Port = "443";
       }),
       ""},
      {with([](ShuntRule& r) {
         r.Domains.clear();
         r.Source = {"10.0.0.0/8"};
       }),
       ""},
  };
  for (const auto& c : cases) {
    auto st = validateRule(c.r);
    if (*c.message == '\0') {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.message;
      EXPECT_EQ(st.error().message(), c.message);
      EXPECT_TRUE(Is(st.error(), kInvalid));
    }
  }
}

class ShuntStore : public ::testing::Test {
 protected:
  // A fatal failure during SetUp keeps the test body from running, so tests may use store without
  // checking it.
  void SetUp() override { open(); }
  // Calling this again in a test replaces the store with one read from disk, which is how the
  // tests check what was saved.
  void open() {
    auto s = OpenStore(dir.path());
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
  }
  std::string file() const { return dir.file("shunt.json"); }
  // Returns the rule as stored, with the ID and Order the store gave it; tests need that ID for
  // later calls. A refusal is recorded as a test failure and yields a default rule.
  ShuntRule add(ShuntRule r) {
    auto added = store->AddRule(std::move(r));
    EXPECT_TRUE(added) << added.error().message();
    return added.value_or(ShuntRule{});
  }
  // Node references are checked with kExists, so "n1" and "n2" are the ordinary nodes an
  // assignment may use here.
  ShuntNode addNode(ShuntNode n) {
    auto added = store->AddNodeValidated(std::move(n), kExists);
    EXPECT_TRUE(added) << added.error().message();
    return added.value_or(ShuntNode{});
  }
  std::vector<int> orders(const std::vector<RulePtr>& rules) {
    std::vector<int> out;
    for (const auto& r : rules) out.push_back(r->Order);
    return out;
  }
  std::vector<std::string> remarks(const std::vector<RulePtr>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r->Remarks);
    return out;
  }
  // Joins all rules and nodes, in list order, into one string, so a single comparison notices a
  // change in any encoded field.
  std::string state() { return json::encode(store->ListRules()) + json::encode(store->ListNodes()); }

  // Declared before store so that it is destroyed after it: members go in reverse order, and the
  // directory outlasts the store that uses it.
  TempDir dir;
  std::unique_ptr<Store> store;
};

TEST_F(ShuntStore, OrdersFollowGroupsWithoutRegardToCase) {
  EXPECT_FALSE(files::exists(file()));
  add(rule("a1", "A"));
  add(rule("a2", "A"));
  add(rule("b1", "B"));
  add(rule("a3", "A"));
  add(rule("lower", "a"));
  add(rule("d1"));
  // Each group counts from 0 by itself. a1, a2 and a3 get 0, 1 and 2 although b1 came between
  // them; "lower" gets 3 because group "a" is group "A"; b1 and d1 start their own groups at 0.
  EXPECT_EQ(orders(store->ListRules()), (std::vector<int>{0, 1, 0, 2, 3, 0}));
  EXPECT_EQ(remarks(store->ListRulesByGroup("a")), (std::vector<std::string>{"a1", "a2", "a3", "lower"}));
  EXPECT_EQ(remarks(store->ListRulesByGroup("")), (std::vector<std::string>{"d1"}));
  // The group keeps the spelling "A" of its first rule, not the later "a", and the empty group is
  // left out.
  EXPECT_EQ(store->Groups(), (std::vector<std::string>{"A", "B"}));
  auto ids = store->ListRules();
  for (const auto& r : ids) EXPECT_EQ(r->ID.size(), 16u);
}

TEST_F(ShuntStore, RemarksAreUniqueAcrossGroups) {
  auto netflix = add(rule("Netflix", "A"));
  // The clash is found despite a different case, outer blanks and another group.
  auto clash = store->AddRule(rule(" netflix ", "B"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "备注已存在");
  EXPECT_TRUE(Is(clash.error(), kDuplicate));

  // Its own remarks are no collision; another rule's are.
  auto other = add(rule("Other", "A"));
  // A rule must be left out of its own uniqueness check, or it could not be updated without
  // renaming it. The update also keeps its ID and Order.
  auto same = store->UpdateRule(netflix.ID, domainRule("Netflix", "A", {"netflix.com"}));
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->ID, netflix.ID);
  EXPECT_EQ(same->Order, netflix.Order);
  auto taken = store->UpdateRule(other.ID, rule("NETFLIX", "A"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "备注已存在");

  auto missing = store->UpdateRule("0000000000000000", rule("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "不存在");
  // Validation comes first: an invalid rule is refused even for a missing id.
  auto invalid = store->UpdateRule("0000000000000000", rule(""));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(Is(invalid.error(), kInvalid));
}

// The table the console's tests read as well: both sides must fold alike, or
// the console shows one tab where the service keeps two groups.
TEST_F(ShuntStore, GroupsAndRemarksFoldAsTheConsoleFoldsThem) {
  auto text = files::readFile(std::string(VOSTREL_SOURCE_DIR) + "/tests/fixtures/group-fold.json");
  ASSERT_TRUE(text) << text.error().message();
  auto table = nlohmann::json::parse(*text);
  // With no cases the loop would pass without having checked anything.
  ASSERT_FALSE(table["cases"].empty());
  int n = 0;
  for (const auto& c : table["cases"]) {
    std::string a = c[0];
    std::string b = c[1];
    bool same = c[2];
    SCOPED_TRACE(a + " / " + b);
    EXPECT_EQ(sameGroup(a, b), same);
    // Checked both ways round, since the comparison must not depend on which name comes first.
    EXPECT_EQ(sameGroup(b, a), same);

    // A rule of group `a` is listed under `b` only when they are one group,
    // and a second rule whose remarks are `b` then clashes with the first.
    std::string tag = "-" + std::to_string(n++);
    auto first = add(rule(a + tag, a));
    auto listed = store->ListRulesByGroup(b);
    // Rules from earlier cases would spoil this count, so each case deletes what it added before
    // the next one starts.
    EXPECT_EQ(listed.size() == 1 && listed[0]->ID == first.ID, same);
    auto second = store->AddRule(rule(b + tag, b));
    EXPECT_EQ(!second, same);
    // The second rule was stored just when the names differ, so there is something to delete only
    // then.
    if (second) ASSERT_TRUE(store->DeleteRule(second->ID));
    ASSERT_TRUE(store->DeleteRule(first.ID));
  }
}

TEST_F(ShuntStore, MovingARuleDropsItsAssignmentsAndAFailedSaveBringsThemBack) {
  auto r1 = add(rule("r1", "A"));
  auto r2 = add(rule("r2", "A"));
  // The node says "a" and its rules say "A"; the assignments are accepted because the two are one
  // group.
  auto n = splitNode("split", "a");
  n.Assignments[r1.ID] = ShuntAssign{"n1", true, "chain"};
  n.Assignments[r2.ID] = ShuntAssign{"_direct", false, ""};
  auto split = addNode(n);

  // The save fails: assignments and rule stay as they were, in memory and on disk.
  const std::string before = state();
  const std::string fileBefore = *files::readFile(file());
  // The directory occupies the name a save writes to first, so the save fails. Removing it below
  // lets saves work again.
  ASSERT_TRUE(files::mkdirAll(file() + ".tmp"));
  // Moving r1 changes both the rule and the node's assignments, so a failed save has to restore
  // both together.
  EXPECT_FALSE(store->UpdateRule(r1.ID, rule("r1", "B")));
  EXPECT_EQ(state(), before);
  EXPECT_EQ(*files::readFile(file()), fileBefore);
  ASSERT_EQ(::rmdir((file() + ".tmp").c_str()), 0);

  auto moved = store->UpdateRule(r1.ID, rule("r1", "B"));
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->Group, "B");
  auto after = store->GetNode(split.ID);
  ASSERT_TRUE(after);
  // r1 now belongs to group "B" while the node stays in "a", so its assignment had to go. r2 did
  // not move and keeps its own.
  EXPECT_FALSE(after->Assignments.contains(r1.ID));
  EXPECT_TRUE(after->Assignments.contains(r2.ID));

  // A change of case is no move.
  auto recased = store->UpdateRule(r2.ID, rule("r2", "a"));
  ASSERT_TRUE(recased);
  EXPECT_TRUE(store->GetNode(split.ID)->Assignments.contains(r2.ID));
}

TEST_F(ShuntStore, DeletingAnAssignedRuleIsRefused) {
  auto r1 = add(rule("r1", "G"));
  auto r2 = add(rule("r2", "G"));
  auto n = splitNode("Split \"one\"", "G");
  n.Assignments[r1.ID] = ShuntAssign{};  // an empty exit still holds the rule
  addNode(n);

  auto st = store->DeleteRule(r1.ID);
  ASSERT_FALSE(st);
  // Quotes inside the node's name are escaped in the message.
  EXPECT_EQ(st.error().message(), R"(仍被分流节点引用: 分流节点 "Split \"one\"")");
  EXPECT_TRUE(Is(st.error(), kInUse));
  EXPECT_EQ(store->ListRules().size(), 2u);

  // Being in the node's group does not hold a rule; r2 has no assignment and can be deleted.
  ASSERT_TRUE(store->DeleteRule(r2.ID));
  EXPECT_EQ(remarks(store->ListRules()), (std::vector<std::string>{"r1"}));
  auto gone = store->DeleteRule(r2.ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "不存在");
}

TEST_F(ShuntStore, ReorderTouchesOnlyTheGroup) {
  auto a0 = add(rule("a0", "A"));
  auto b0 = add(rule("b0", "B"));
  auto a1 = add(rule("a1", "A"));
  auto a2 = add(rule("a2", "a"));
  auto b1 = add(rule("b1", "B"));

  // A list that omits a rule of the group is refused as a whole: a1 is named and no order changes,
  // not even those of the rules listed.
  auto missing = store->ReorderRules("A", {a2.ID, a0.ID});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "参数无效: 缺少规则 " + a1.ID);
  EXPECT_EQ(orders(store->ListRules()), (std::vector<int>{0, 0, 1, 2, 1}));

  // Ids of another group or of no rule are ignored.
  ASSERT_TRUE(store->ReorderRules("a", {b1.ID, a2.ID, "nothing", a0.ID, a1.ID, b0.ID}));
  // Reordering changes the Order fields and not the stored sequence; byOrder gives the sorted
  // view.
  EXPECT_EQ(remarks(store->ListRules()), (std::vector<std::string>{"a0", "b0", "a1", "a2", "b1"}));
  EXPECT_EQ(orders(store->ListRules()), (std::vector<int>{3, 0, 4, 1, 1}));
  EXPECT_EQ(remarks(byOrder(store->ListRulesByGroup("A"))), (std::vector<std::string>{"a2", "a0", "a1"}));

  // The next rule of the group comes after the highest order.
  EXPECT_EQ(add(rule("a3", "A")).Order, 5);
  open();
  EXPECT_EQ(orders(store->ListRules()), (std::vector<int>{3, 0, 4, 1, 1, 5}));
}

TEST_F(ShuntStore, SplitNodeValidation) {
  auto a = add(rule("a", "A"));
  auto b = add(rule("b", "B"));
  auto with = [&](auto change) {
    ShuntNode n = splitNode("split", "A");
    change(n);
    return n;
  };
  struct Case {
    ShuntNode n;
    const char* message;
  };
  const Case cases[] = {
      {with([](ShuntNode& n) { n.Name = " "; }), "参数无效: 名称不能为空"},
      {with([](ShuntNode& n) { n.DomainStrategy = "UseIP"; }), "参数无效: domain_strategy 无效"},
      {with([](ShuntNode& n) { n.DomainMatcher = "mph"; }), "参数无效: domain_matcher 无效"},
      {with([](ShuntNode& n) { n.DefaultNode = "n9"; }), "参数无效: default_node 引用的节点不存在"},
      {with([&](ShuntNode& n) { n.Assignments[b.ID] = ShuntAssign{"n1"}; }),
       "参数无效: 分配引用了不属于分组 \"A\" 的规则 "},
      {with([](ShuntNode& n) { n.Assignments["0000000000000000"] = ShuntAssign{"n1"}; }),
       "参数无效: 分配引用了不属于分组 \"A\" 的规则 0000000000000000"},
      {with([&](ShuntNode& n) { n.Assignments[a.ID] = ShuntAssign{"n9"}; }), "参数无效: 规则 "},
  };
  for (const auto& c : cases) {
    auto added = store->AddNodeValidated(c.n, kExists);
    ASSERT_FALSE(added) << c.message;
    // Only the start is compared, because some messages go on with an id that the store generated.
    EXPECT_TRUE(added.error().message().starts_with(c.message)) << added.error().message();
    EXPECT_TRUE(Is(added.error(), kInvalid));
  }
  EXPECT_TRUE(store->ListNodes().empty());

  // Empty strategy and default exit get their defaults; reserved exits need no node.
  auto n = with([&](ShuntNode& n) {
    // The assignment's exit is unknown to kExists and is still accepted, because it is a reserved
    // one.
    n.Assignments[a.ID] = ShuntAssign{"_blackhole"};
    n.DomainMatcher = "hybrid";
  });
  auto stored = store->AddNodeValidated(n, kExists);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->DomainStrategy, "IPOnDemand");
  EXPECT_EQ(stored->DefaultNode, "_direct");
  EXPECT_EQ(stored->ID.size(), 16u);
  EXPECT_FALSE(stored->CreatedAt.empty());
}

TEST_F(ShuntStore, SplitNodeUpdateAndDelete) {
  auto r = add(rule("r", "G"));
  auto first = addNode(splitNode("first", "G"));
  auto second = addNode(splitNode("second", "G"));

  // Not found comes before validation.
  auto missing = store->UpdateNodeValidated("0000000000000000", splitNode("", "G"), kExists);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "不存在");

  auto n = splitNode("renamed", "G");
  // Both values must be ignored: the checks below want the ID and creation time that the store
  // gave when the node was added.
  n.ID = "caller-id";
  n.CreatedAt = "2001-01-01T00:00:00Z";
  n.DefaultNode = "n2";
  n.DomainStrategy = "IPIfNonMatch";
  n.Assignments[r.ID] = ShuntAssign{"n1"};
  auto updated = store->UpdateNodeValidated(first.ID, n, kExists);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->ID, first.ID);
  EXPECT_EQ(updated->CreatedAt, first.CreatedAt);
  auto list = store->ListNodes();
  ASSERT_EQ(list.size(), 2u);
  // An updated node keeps its place in the list.
  EXPECT_EQ(list[0]->Name, "renamed");

  ASSERT_TRUE(store->DeleteNode(first.ID));
  EXPECT_EQ(store->ListNodes().size(), 1u);
  EXPECT_EQ(store->DeleteNode(first.ID).error().message(), "不存在");
  EXPECT_EQ(store->GetNode(first.ID).error().message(), "不存在");
  // With its assignments gone, the rule may go too.
  EXPECT_TRUE(store->DeleteRule(r.ID));
  EXPECT_EQ(store->GetNode(second.ID)->Name, "second");
}

TEST_F(ShuntStore, FileRoundTripAndFailedWrites) {
  // The comment and the blank line are part of the stored rule, so the round trip must bring them
  // back too.
  auto r = add(domainRule("r", "G", {"# comment", "", "example.test"}));
  auto n = splitNode("split", "G");
  n.Assignments[r.ID] = ShuntAssign{"n1", true, "p"};
  auto split = addNode(n);

  const std::string text = *files::readFile(file());
  EXPECT_TRUE(text.starts_with("{\n  \"rules\": [\n    {\n      \"id\": ")) << text;
  EXPECT_NE(text.find("\"nodes\": ["), std::string::npos);
  EXPECT_NE(text.find(R"("node": "n1",)"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string before = state();
  ASSERT_TRUE(files::mkdirAll(file() + ".tmp"));
  EXPECT_FALSE(store->AddRule(rule("x", "G")));
  EXPECT_FALSE(store->UpdateRule(r.ID, rule("r2", "G")));
  EXPECT_FALSE(store->DeleteRule("0000000000000000"));
  // r is the group's one rule and already has order 0, so this reorder changes nothing; it fails
  // all the same because it still saves.
  EXPECT_FALSE(store->ReorderRules("G", {r.ID}));
  EXPECT_FALSE(store->AddNodeValidated(splitNode("x", "G"), kExists));
  EXPECT_FALSE(store->UpdateNodeValidated(split.ID, splitNode("y", "G"), kExists));
  EXPECT_FALSE(store->DeleteNode(split.ID));
  EXPECT_EQ(state(), before);
  EXPECT_EQ(*files::readFile(file()), text);
  ASSERT_EQ(::rmdir((file() + ".tmp").c_str()), 0);

  open();
  // The reopened store must encode exactly as the one in memory did, which covers both rules and
  // nodes.
  EXPECT_EQ(state(), before);
  auto back = store->GetNode(split.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Assignments.at(r.ID).Preproxy, "p");
  EXPECT_TRUE(back->Assignments.at(r.ID).Fakedns);
}

TEST(ShuntStoreOpen, ReadsOrRefusesTheFile) {
  struct Case {
    const char* text;
    bool ok;
    size_t rules;
  };
  // "null" and a null list count as empty, but a list of the wrong type is refused. The rule with
  // network "bogus" still loads, so opening does not hold stored rules to the check that AddRule
  // applies.
  const Case cases[] = {
      {"null", true, 0},
      {"{}", true, 0},
      {R"({"rules":[{"id":"1","remarks":"x","network":"bogus"}],"nodes":null})", true, 1},
      {"{", false, 0},
      {R"({"rules":{}})", false, 0},
  };
  for (const auto& c : cases) {
    // Each case has its own directory, so no file is left over from the one before.
    TempDir dir;
    ASSERT_TRUE(files::atomicWrite(dir.file("shunt.json"), c.text));
    auto s = OpenStore(dir.path());
    EXPECT_EQ(s.has_value(), c.ok) << c.text;
    if (s) EXPECT_EQ((*s)->ListRules().size(), c.rules) << c.text;
  }
  TempDir dir;
  // A path that exists but cannot be read as a file must be an error; treating it like a missing
  // file would open an empty store.
  ASSERT_TRUE(files::mkdirAll(dir.file("shunt.json")));
  EXPECT_FALSE(OpenStore(dir.path()));
}

}  // namespace
}  // namespace vostrel::shunt
