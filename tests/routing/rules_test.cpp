/*
 * Checks which routing rules pass validation and how the rule store keeps them on disk. The
 * validation table calls Validate directly, while the store tests open a store on a fresh
 * temporary directory and change it through Add, Update and Delete. What was kept is then read
 * through List, in one test from a second store opened on the same directory, which proves that
 * the changes reached the file. Failed writes and an unparsable file cover the error side.
 */
#include "routing/rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.h"
#include "support/daemon.h"

namespace vostrel::routing {
namespace {

using testing::TempDir;

Rule rule(std::string kind, std::string action, std::vector<std::string> entries) {
  Rule r;
  r.Kind = std::move(kind);
  r.Action = std::move(action);
  r.Entries = std::move(entries);
  return r;
}

TEST(RoutingRule, Validate) {
  struct Case {
    Rule r;
    bool ok;
  };
  // A bare "regexp:" or "geosite:" passes, so the text after the prefix is not checked for being
  // empty. Prefix lengths must be plain decimals within the address family's limit: /33 for IPv4
  // and /129 for IPv6 fail, as do an empty, signed or zero-padded length. Kind and action are
  // case-sensitive.
  const Case cases[] = {
      {rule("domain", "proxy", {"full:a.example.test", "geosite:category-ads-all"}), true},
      {rule("domain", "direct", {"regexp:"}), true},
      {rule("domain", "block", {"geosite:"}), true},
      {rule("domain", "proxy", {"Example.TEST", "xn--fiqs8s", "a.xn--fiqs8s"}), true},
      {rule("domain", "proxy", {"localhost"}), false},
      {rule("domain", "proxy", {" example.test"}), false},
      {rule("domain", "proxy", {"*.example.test"}), false},
      {rule("domain", "proxy", {"example.t3st"}), false},
      {rule("ip", "direct", {"192.168.0.0/16", "2001:db8::1", "10.1.2.3"}), true},
      {rule("ip", "direct", {"geoip:cn"}), false},
      {rule("ip", "direct", {"10.0.0.0/33"}), false},
      {rule("ip", "direct", {"1.2.3"}), false},
      {rule("ip", "direct", {"2001:db8::/129"}), false},
      {rule("ip", "direct", {"10.0.0.0/"}), false},
      {rule("ip", "direct", {"10.0.0.0/-0"}), false},
      {rule("ip", "direct", {"10.0.0.0/+8"}), false},
      {rule("ip", "direct", {"2001:db8::/032"}), false},
      {rule("IP", "direct", {"10.0.0.1"}), false},
      {rule("ip", "Proxy", {"10.0.0.1"}), false},
      {rule("ip", "proxy", {}), false},
      {rule("port", "proxy", {"80"}), false},
  };
  for (const auto& c : cases) {
    auto st = c.r.Validate();
    EXPECT_EQ(st.has_value(), c.ok) << c.r.Kind << " " << c.r.Action << " "
                                    << (c.r.Entries.empty() ? "" : c.r.Entries[0]);
    // Whatever made the rule invalid, the message is the same.
    if (!st) {
      EXPECT_EQ(st.error().message(), "规则参数无效");
    }
  }
}

TEST(RoutingStore, KeepsOrderIdsAndCreationTimes) {
  TempDir dir;
  auto s = OpenStore(dir.path());
  ASSERT_TRUE(s.has_value());
  Store& store = **s;
  // The caller's ID and creation time must be replaced by the store's own, so both are set to
  // values that are easy to recognise.
  Rule sent = rule("domain", "proxy", {"a.example.test"});
  sent.ID = "chosen-by-caller";
  sent.CreatedAt = "2001-01-01T00:00:00Z";
  auto a = store.Add(sent);
  auto b = store.Add(rule("ip", "direct", {"10.0.0.0/8"}));
  auto c = store.Add(rule("domain", "block", {"geosite:category-ads-all"}));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->ID.size(), 16u);
  EXPECT_NE(a->ID, "chosen-by-caller");
  EXPECT_NE(a->CreatedAt, "2001-01-01T00:00:00Z");

  // An update may change the kind, but ID and CreatedAt sent in the body are ignored in favour of
  // the stored ones.
  Rule changed = rule("ip", "block", {"2001:db8::/32"});
  changed.Comment = "now an address rule";
  changed.ID = "other";
  changed.CreatedAt = "2001-01-01T00:00:00Z";
  auto u = store.Update(a->ID, changed);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->ID, a->ID);
  EXPECT_EQ(u->CreatedAt, a->CreatedAt);
  EXPECT_EQ(u->Kind, "ip");

  ASSERT_TRUE(store.Delete(b->ID).has_value());
  // A second store on the same directory has just the file to go by: the middle rule is gone and
  // the other two keep their order.
  auto reopened = OpenStore(dir.path());
  ASSERT_TRUE(reopened.has_value());
  auto list = (*reopened)->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->ID, a->ID);
  EXPECT_EQ(list[0]->Comment, "now an address rule");
  EXPECT_EQ(list[1]->ID, c->ID);

  // An invalid body is refused before the id is looked up; an unknown id with a valid body is not found.
  EXPECT_EQ(store.Update("missing", rule("ip", "x", {"1.1.1.1"})).error().message(), "规则参数无效");
  EXPECT_EQ(store.Update("missing", rule("ip", "block", {"1.1.1.1"})).error().message(), "规则不存在");
  EXPECT_EQ(store.Delete("missing").error().message(), "规则不存在");

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/routing_rules.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RoutingStore, FailedWriteChangesNothingAndBadFilesAreRefused) {
  TempDir dir;
  auto s = OpenStore(dir.path());
  ASSERT_TRUE(s.has_value());
  auto kept = (*s)->Add(rule("domain", "proxy", {"a.example.test"}));
  ASSERT_TRUE(kept.has_value());
  // A directory in the temporary file's place makes the write fail.
  ASSERT_EQ(::mkdir((dir.path() + "/routing_rules.json.tmp").c_str(), 0755), 0);
  EXPECT_FALSE((*s)->Add(rule("ip", "block", {"10.0.0.1"})).has_value());
  EXPECT_FALSE((*s)->Delete(kept->ID).has_value());
  // Had memory been changed before the write succeeded, the list would now hold two rules or none.
  ASSERT_EQ((*s)->List().size(), 1u);
  EXPECT_EQ((*s)->List()[0]->ID, kept->ID);

  TempDir bad;
  std::ofstream(bad.path() + "/routing_rules.json") << "{not json";
  EXPECT_FALSE(OpenStore(bad.path()).has_value());
}

}  // namespace
}  // namespace vostrel::routing
