// Server instance validation and the server store over real files.
#include "server/store.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/files.h"
#include "base/ids.h"
#include "support/daemon.h"

namespace vostrel::server {
namespace {

using testing::TempDir;

// The baseline passes Validate, so a case that changes one thing is refused for that thing alone.
// It holds exactly one user, which the ss-rust cases rely on: unchanged it gives the single user
// that core wants, and one push_back gives two.
Instance valid() {
  Instance in;
  in.Name = "srv";
  in.Enabled = true;
  in.Core = "xray";
  in.Protocol = "vless";
  in.Port = 8443;
  in.Users = std::vector<User>{{"user1", "pw", "b831381d-6324-4d53-ad4f-8cda48b30811"}};
  return in;
}

// The table fixes precedence as well as wording. Where a case carries two faults, the expected
// message belongs to the check that must run first: a blank name beats port 0, missing users beat
// an unknown core, and the ss-rust protocol check beats its user count. Reordering the checks in
// Validate breaks these cases.
TEST(ServerValidate, EveryMessageInItsOrder) {
  struct Case {
    const char* name;
    std::function<void(Instance&)> change;  // applied to valid()
    const char* want;                        // nullptr: accepted
  };
  // The returned closure keeps the two pointers and not copies of the text, so the arguments must
  // outlive it. String literals do.
  auto core = [](const char* c, const char* p) {
    return [c, p](Instance& in) {
      in.Core = c;
      in.Protocol = p;
    };
  };
  auto noUsers = [](Instance& in) { in.Users.reset(); };
  const Case cases[] = {
      {"valid", [](Instance&) {}, nullptr},
      {"blank name, bad port too", [](Instance& in) { in.Name = " \t\u3000"; in.Port = 0; }, "参数无效: 名称不能为空"},
      {"port 0", [](Instance& in) { in.Port = 0; }, "参数无效: 端口无效"},
      {"port 65536", [](Instance& in) { in.Port = 65536; }, "参数无效: 端口无效"},
      {"port 65535", [](Instance& in) { in.Port = 65535; }, nullptr},
      {"no users on xray", noUsers, "参数无效: 至少一个用户"},
      {"empty user list on xray", [](Instance& in) { in.Users = std::vector<User>{}; }, "参数无效: 至少一个用户"},
      {"no users on socks",
       [&](Instance& in) {
         // Both changes are needed for acceptance: the baseline core, xray, refuses an instance
         // without users, while socks takes one.
         noUsers(in);
         core("socks", "socks")(in);
       },
       nullptr},
      {"no users before a bad core", [&](Instance& in) { noUsers(in); in.Core = "other"; }, "参数无效: 至少一个用户"},
      {"xray hysteria2", core("xray", "hysteria2"), "参数无效: xray 核心不支持 hysteria2 服务端，请改用 hysteria 核心"},
      {"xray tuic", core("xray", "tuic"), "参数无效: xray 不支持 tuic"},
      {"xray vmess", core("xray", "vmess"), nullptr},
      {"xray trojan", core("xray", "trojan"), nullptr},
      {"xray shadowsocks", core("xray", "shadowsocks"), nullptr},
      {"singbox naive", core("singbox", "naive"), nullptr},
      {"singbox anytls", core("singbox", "anytls"), nullptr},
      {"singbox wireguard", core("singbox", "wireguard"), "参数无效: sing-box 不支持 wireguard"},
      {"hysteria hysteria2", core("hysteria", "hysteria2"), nullptr},
      {"hysteria vless", core("hysteria", "vless"), "参数无效: hysteria 核心仅支持 hysteria2"},
      {"ss-rust one user", core("ss-rust", "shadowsocks"), nullptr},
      {"ss-rust vless, two users",
       [&](Instance& in) {
         core("ss-rust", "vless")(in);
         // Dereferencing Users is valid here because valid() filled the optional and the core
         // change leaves it alone.
         in.Users->push_back({"b", "pw2", ""});
       },
       "参数无效: ss-rust 核心仅支持 shadowsocks"},
      {"ss-rust two users",
       [&](Instance& in) {
         core("ss-rust", "shadowsocks")(in);
         in.Users->push_back({"b", "pw2", ""});
       },
       "参数无效: ss-rust 服务端需恰好一个用户"},
      {"ssr without obfs",
       [&](Instance& in) {
         core("ssr", "shadowsocks")(in);
         // One of the two ssr fields is set here and the other in the next case. Both expect the
         // same message, so either field missing is enough for a refusal.
         in.SSRProtocol = "origin";
       },
       "参数无效: ssr 服务端需配置 protocol 与 obfs"},
      {"ssr without protocol",
       [&](Instance& in) {
         core("ssr", "shadowsocks")(in);
         in.SSRObfs = "plain";
       },
       "参数无效: ssr 服务端需配置 protocol 与 obfs"},
      {"ssr vless before the ssr fields", core("ssr", "vless"), "参数无效: ssr 核心仅支持 shadowsocks"},
      {"ssr complete",
       [&](Instance& in) {
         core("ssr", "shadowsocks")(in);
         in.SSRProtocol = "origin";
         in.SSRObfs = "plain";
       },
       nullptr},
      {"socks http", core("socks", "http"), "参数无效: microsocks 核心仅支持 socks"},
      {"unknown core", core("v2fly", "vless"), "参数无效: 未知核心 v2fly"},
      {"empty core", core("", "vless"), "参数无效: 未知核心 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = valid();
    c.change(in);
    auto st = in.Validate();
    // The text after << is evaluated when the expectation fails, so error() is not called on a
    // successful result.
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      // This must be fatal, because the next lines read error(), which an accepted instance does
      // not have. It also ends the whole test, so later cases do not run.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_TRUE(Is(st.error(), kInvalid));
    }
  }
}

class ServerStore : public ::testing::Test {
 protected:
  TempDir tmp;
  // Opens a new store over the same directory each time, so a second call shows what is on disk,
  // whatever an earlier store holds in memory. EXPECT is used because ASSERT cannot appear in a
  // function that returns a value.
  std::unique_ptr<Store> open() {
    auto s = OpenStore(tmp.path());
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  std::string file() const { return tmp.file("servers.json"); }
};

TEST_F(ServerStore, AddUpdateDeleteAndReopen) {
  auto s = open();
  EXPECT_TRUE(s->List().empty());  // a missing file is an empty store

  auto in = valid();
  // Add must replace both values set by the caller. The checks below want an id that passes
  // validID and a time that is neither empty nor this one.
  in.ID = "caller-given-id";
  in.CreatedAt = "2001-01-01T00:00:00Z";
  auto a = s->Add(in);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_TRUE(ids::validID(a->ID));
  EXPECT_NE(a->CreatedAt, "2001-01-01T00:00:00Z");
  EXPECT_FALSE(a->CreatedAt.empty());

  auto socks = valid();
  socks.Name = "s";
  socks.Core = socks.Protocol = "socks";
  socks.Users.reset();
  socks.Port = 1090;
  auto b = s->Add(socks);
  ASSERT_TRUE(b.has_value());

  // Whole replacement: the id and creation time stay, every other field is the new one.
  auto changed = valid();
  changed.Name = "renamed";
  changed.Core = "hysteria";
  changed.Protocol = "hysteria2";
  // This differs from the stored time, so the comparison after Update shows that the stored value
  // won over the incoming one.
  changed.CreatedAt = "2001-01-01T00:00:00Z";
  auto u = s->Update(a->ID, changed);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->ID, a->ID);
  EXPECT_EQ(u->CreatedAt, a->CreatedAt);
  EXPECT_EQ(u->Core, "hysteria");

  // Stored order, members in declared order, absent users written as null.
  auto text = files::readFile(file());
  ASSERT_TRUE(text.has_value());
  // The updated instance keeps its place ahead of the second one; an update that removed and
  // appended it would reverse the two.
  EXPECT_LT(text->find("\"renamed\""), text->find("\"name\": \"s\""));
  EXPECT_NE(text->find("\"users\": null"), std::string::npos);
  EXPECT_EQ(text->find("\"method\""), std::string::npos);  // omitted when empty
  const char* order[] = {"\"id\"", "\"name\"", "\"enabled\"", "\"core\"", "\"protocol\"", "\"listen\"",
                         "\"port\"", "\"users\"", "\"created_at\""};
  // Each search starts where the previous key was found, so a key written too early in the
  // instance is not matched there.
  size_t at = 0;
  for (const char* k : order) {
    size_t next = text->find(k, at);
    ASSERT_NE(next, std::string::npos) << k;
    at = next;
  }

  auto again = open();
  ASSERT_EQ(again->List().size(), 2u);
  // Comparing encodings covers all the encoded fields at once, including those that are absent or
  // null.
  EXPECT_EQ(json::encode(*again->List()[0]), json::encode(*u));
  EXPECT_EQ(json::encode(*again->List()[1]), json::encode(*b));

  ASSERT_TRUE(s->Delete(a->ID).has_value());
  auto gone = s->Get(a->ID);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(Is(gone.error(), kNotFound));
  EXPECT_EQ(gone.error().message(), "服务不存在");
  // A fresh store shows that the deletion reached the file and not just the memory of s.
  EXPECT_EQ(open()->List().size(), 1u);
}

TEST_F(ServerStore, NotFoundAndInvalidAndTheirOrder) {
  auto s = open();
  auto u = s->Update("0123456789abcdef", valid());
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(Is(u.error(), kNotFound));
  // Validation comes first, whether or not the id exists.
  auto bad = valid();
  bad.Port = 0;
  u = s->Update("0123456789abcdef", bad);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "参数无效: 端口无效");
  EXPECT_FALSE(s->Add(bad).has_value());
  // Neither opening the store nor a refused change may create the file.
  EXPECT_FALSE(files::exists(file()));  // nothing was written
  auto d = s->Delete("0123456789abcdef");
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(Is(d.error(), kNotFound));
}

TEST_F(ServerStore, FailedSaveLeavesMemoryAsTheFile) {
  auto s = open();
  auto a = s->Add(valid());
  ASSERT_TRUE(a.has_value());
  const auto before = files::readFile(file());
  // A directory where the temporary file must go makes every save fail.
  ASSERT_TRUE(files::mkdirAll(file() + ".tmp"));
  auto other = valid();
  other.Name = "other";
  EXPECT_FALSE(s->Add(other).has_value());
  EXPECT_FALSE(s->Update(a->ID, other).has_value());
  EXPECT_FALSE(s->Delete(a->ID).has_value());
  // Three failed changes must leave the single original instance, so a change that cannot be saved
  // must not stay visible in memory.
  ASSERT_EQ(s->List().size(), 1u);
  EXPECT_EQ(s->List()[0]->Name, "srv");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(files::readFile(file()).value_or(""), *before);
  ::rmdir((file() + ".tmp").c_str());
}

TEST_F(ServerStore, OpenRefusesWhatIsNotAnArrayOfInstances) {
  struct Case {
    const char* text;
    bool opens;
  };
  // An empty file is refused although a missing one opens as an empty store. Unknown keys and
  // absent fields are accepted, but a port of the wrong type is not.
  for (const auto& [text, opens] : std::vector<Case>{
           {"", false},
           {"{}", false},
           {"[{\"port\": \"8443\"}]", false},
           {"[", false},
           {"[]", true},
           {"[{\"id\":\"0123456789abcdef\",\"name\":\"x\",\"users\":null,\"unknown\":1}]", true},
       }) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(files::atomicWrite(file(), text, 0600).has_value());
    EXPECT_EQ(OpenStore(tmp.path()).has_value(), opens);
  }
}

}  // namespace
}  // namespace vostrel::server
