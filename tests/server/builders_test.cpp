// The server cores' files and command lines, read back as the cores read
// them: JSON parsed, YAML through a real YAML parser.
#include "server/builders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/schema_typed.h"
#include "support/xray_schema.h"
#include "support/yaml_reader.h"

namespace vostrel::server {
namespace {

using json::Value;
using testing::readYAML;

// The last part is the ID that make gives its instances, as a real instance directory would have
// it.
constexpr const char* kDir = "/data/server/0123456789abcdef";

// One complete user by default. A test that needs none passes an empty list, and one that needs
// several names them.
Instance make(const char* core, const char* protocol, std::vector<User> users = {{"u1", "p1", "id-1"}}) {
  Instance in;
  in.ID = "0123456789abcdef";
  in.Name = "srv";
  in.Enabled = true;
  in.Core = core;
  in.Protocol = protocol;
  in.Port = 8443;
  in.Users = std::move(users);
  return in;
}

// The paths are kDir with fixed file names, so this has to change together with kDir.
Value tlsXray() {
  return Value::parse(R"({"certificates":[{"certificateFile":"/data/server/0123456789abcdef/server.crt",
                                          "keyFile":"/data/server/0123456789abcdef/server.key"}]})");
}

TEST(XrayServer, WholeFileAndSettingsPerProtocol) {
  // Two users show that each gets a client entry of its own, holding the id and neither the name
  // nor the password.
  auto in = make("xray", "vless", {{"a", "pa", "id-a"}, {"b", "pb", "id-b"}});
  in.Listen = "127.0.0.1";  // not used: Xray listens on every address
  auto cfg = BuildXrayServerConfig(in, kDir);
  ASSERT_TRUE(cfg.has_value());
  Value want = Value::parse(R"({
    "log": {"access": "none", "loglevel": "warning"},
    "inbounds": [{"port": 8443, "protocol": "vless",
                  "settings": {"clients": [{"id": "id-a"}, {"id": "id-b"}],
                               "decryption": "none"},
                  "streamSettings": {"network": "tcp", "security": "none"}}],
    "outbounds": [{"protocol": "freedom"}]})");
  // Compares the whole document, so an added member fails the test just as a missing one does.
  EXPECT_EQ(*cfg, want);
  EXPECT_TRUE(testing::XrayConformsText(json::encode(*cfg)));

  struct Case {
    const char* protocol;
    const char* settings;
    bool tls;
  };
  for (const auto& c : std::vector<Case>{
           {"vmess", R"({"clients":[{"id":"id-1"}]})", false},
           {"trojan", R"({"clients":[{"password":"p1"}]})", true},
           // The instance's cipher is not used by this core.
           {"shadowsocks", R"({"method":"aes-256-gcm","password":"p1","network":"tcp,udp"})", false},
       }) {
    SCOPED_TRACE(c.protocol);
    auto i = make("xray", c.protocol);
    // Set to something other than the expected aes-256-gcm, so that using it would show up as a
    // difference.
    i.Method = "chacha20-ietf-poly1305";
    auto got = BuildXrayServerConfig(i, kDir);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(testing::XrayConformsText(json::encode(*got)));
    const Value& inbound = (*got)["inbounds"][0];
    EXPECT_EQ(inbound["settings"], Value::parse(c.settings));
    EXPECT_EQ(inbound["streamSettings"]["security"], c.tls ? "tls" : "none");
    // A plain protocol must leave the TLS member out altogether; security "none" beside a
    // certificate would not pass.
    EXPECT_EQ(inbound["streamSettings"].contains("tlsSettings"), c.tls);
    EXPECT_FALSE(inbound.contains("listen"));
  }

  // The Shadowsocks password is taken from a user, so there is nothing to write when the list is
  // empty.
  auto ss = make("xray", "shadowsocks", {});
  auto err = BuildXrayServerConfig(ss, kDir);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "参数无效");
  // A protocol this core does not serve is named in the message and carries the kInvalid kind.
  err = BuildXrayServerConfig(make("xray", "tuic"), kDir);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "参数无效: tuic");
  EXPECT_TRUE(Is(err.error(), kInvalid));
}

TEST(SingboxServer, InboundPerProtocol) {
  // The second user has an empty id, which is written out as it stands; the user is not dropped.
  auto in = make("singbox", "vless", {{"a", "pa", "id-a"}, {"b", "pb", ""}});
  auto cfg = BuildSingboxServerConfig(in, kDir);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(*cfg, Value::parse(R"({
    "log": {"level": "info", "timestamp": true},
    "inbounds": [{"type": "vless", "listen": "0.0.0.0", "listen_port": 8443,
                  "users": [{"name": "a", "uuid": "id-a"}, {"name": "b", "uuid": ""}]}],
    "outbounds": [{"type": "direct", "tag": "direct"}]})"));

  struct Case {
    const char* name;
    Instance in;
    std::vector<std::string> keys;  // the inbound's keys beyond type, listen and listen_port
  };
  auto withMethod = [](Instance i, const char* m, const char* param = "") {
    i.Method = m;
    i.SSRProtocolParam = param;
    return i;
  };
  // Their ids are empty, which is enough for the two protocols they are used with, since those
  // identify users by password.
  auto three = std::vector<User>{{"a", "first", ""}, {"b", "second", ""}, {"c", "third", ""}};
  // The keys are listed alphabetically because the comparison below goes by order. Shadowsocks
  // changes shape with the number of users: none leaves the method alone, one puts its password on
  // the inbound, and three add a users list beside the password.
  const Case cases[] = {
      {"socks without users", make("singbox", "socks", {}), {}},
      {"http with a user", make("singbox", "http"), {"users"}},
      {"shadowsocks without users", make("singbox", "shadowsocks", {}), {"method"}},
      {"shadowsocks, one user: its password", make("singbox", "shadowsocks"), {"method", "password"}},
      {"shadowsocks, three users", make("singbox", "shadowsocks", three), {"method", "password", "users"}},
      {"vmess", make("singbox", "vmess"), {"users"}},
      {"trojan", make("singbox", "trojan"), {"tls", "users"}},
      {"naive", make("singbox", "naive"), {"tls", "users"}},
      {"anytls", make("singbox", "anytls"), {"tls", "users"}},
      {"tuic", make("singbox", "tuic"), {"tls", "users"}},
      {"hysteria, three users", make("singbox", "hysteria", three), {"tls", "users"}},
      {"hysteria2", make("singbox", "hysteria2"), {"tls", "users"}},
      {"hysteria2 with obfs", withMethod(make("singbox", "hysteria2"), "salamander", "ob-pw"), {"obfs", "tls", "users"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BuildSingboxServerConfig(c.in, kDir);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> keys;
    for (const auto& [k, _] : (*got)["inbounds"][0].items()) {
      // These three are common to the inbounds, so they are left out to keep the table to what
      // sets a protocol apart.
      if (k != "type" && k != "listen" && k != "listen_port") keys.push_back(k);
    }
    EXPECT_EQ(keys, c.keys);
  }

  // The table checks key names alone; from here on the values are compared. Hysteria puts the
  // password in auth_str, TUIC needs id and password, and HTTP calls the name username.
  auto hy = BuildSingboxServerConfig(make("singbox", "hysteria", three), kDir);
  EXPECT_EQ((*hy)["inbounds"][0]["users"], Value::parse(R"([{"name":"a","auth_str":"first"},
      {"name":"b","auth_str":"second"},{"name":"c","auth_str":"third"}])"));
  auto tuic = BuildSingboxServerConfig(make("singbox", "tuic"), kDir);
  EXPECT_EQ((*tuic)["inbounds"][0]["users"], Value::parse(R"([{"name":"u1","uuid":"id-1","password":"p1"}])"));
  auto http = BuildSingboxServerConfig(make("singbox", "http"), kDir);
  EXPECT_EQ((*http)["inbounds"][0]["users"], Value::parse(R"([{"username":"u1","password":"p1"}])"));
  auto obfs = BuildSingboxServerConfig(withMethod(make("singbox", "hysteria2"), "salamander", "ob-pw"), kDir);
  EXPECT_EQ((*obfs)["inbounds"][0]["obfs"], Value::parse(R"({"type":"salamander","password":"ob-pw"})"));
  // With no method on the record the cipher is aes-256-gcm; the next case shows that a given one
  // is passed on, unlike with Xray.
  auto ss = BuildSingboxServerConfig(make("singbox", "shadowsocks"), kDir);
  EXPECT_EQ((*ss)["inbounds"][0]["method"], "aes-256-gcm");
  ss = BuildSingboxServerConfig(withMethod(make("singbox", "shadowsocks"), "2022-blake3-aes-128-gcm"), kDir);
  EXPECT_EQ((*ss)["inbounds"][0]["method"], "2022-blake3-aes-128-gcm");
  auto listen = make("singbox", "socks");
  listen.Listen = "::1";
  EXPECT_EQ((*BuildSingboxServerConfig(listen, kDir))["inbounds"][0]["listen"], "::1");

  // An empty list is refused for these protocols, while the socks and shadowsocks rows above build
  // without users.
  for (const char* p : {"vless", "vmess", "trojan", "naive", "anytls", "tuic", "hysteria", "hysteria2"}) {
    SCOPED_TRACE(p);
    auto e = BuildSingboxServerConfig(make("singbox", p, {}), kDir);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "参数无效: sing-box 服务端需至少一个用户");
  }
  auto e = BuildSingboxServerConfig(make("singbox", "wireguard"), kDir);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "参数无效: 协议 wireguard");
}

// TLS where the protocol exists only over TLS, and nowhere else: the record
// has no TLS setting, so a plain protocol must not need a certificate.
TEST(ServerBuilders, TLSOnlyForTheProtocolsThatNeedIt) {
  struct Case {
    const char* core;
    const char* protocol;
    bool tls;
  };
  const Case cases[] = {
      {"xray", "vless", false},        {"xray", "vmess", false},        {"xray", "trojan", true},
      {"xray", "shadowsocks", false},  {"singbox", "vless", false},     {"singbox", "vmess", false},
      {"singbox", "http", false},      {"singbox", "socks", false},     {"singbox", "shadowsocks", false},
      {"singbox", "trojan", true},     {"singbox", "naive", true},      {"singbox", "anytls", true},
      {"singbox", "tuic", true},       {"singbox", "hysteria", true},   {"singbox", "hysteria2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.core) + " " + c.protocol);
    auto in = make(c.core, c.protocol);
    auto launch = BuildLaunch(in, kDir);
    ASSERT_TRUE(launch.has_value()) << launch.error().message();
    // Parsed from the launch content, so the check covers the text written for the core and not an
    // intermediate object.
    const Value file = Value::parse(launch->content);
    const Value& inbound = file["inbounds"][0];
    // Searches the whole text, so a certificate path in an unexpected place is found as well.
    const bool namesCert = launch->content.find("server.crt") != std::string::npos ||
                           launch->content.find("server.key") != std::string::npos;
    EXPECT_EQ(namesCert, c.tls);
    if (std::string_view(c.core) == "xray") {
      EXPECT_EQ(inbound["streamSettings"]["security"], c.tls ? "tls" : "none");
      // For Trojan over Xray the certificate object must match exactly, both paths included.
      if (c.tls) EXPECT_EQ(inbound["streamSettings"]["tlsSettings"], tlsXray());
    } else {
      EXPECT_EQ(inbound.contains("tls"), c.tls);
    }
  }
}

// boundAddress (what the console shows and the open-server warning reads)
// is where each builder makes its core listen.
TEST(ServerBuilders, BoundAddressIsWhereTheCoreListens) {
  // listen is what the record asks for and bound is where the core ends up; they differ when a
  // core's builder ignores the setting.
  struct Case {
    const char* core;
    const char* protocol;
    const char* listen;
    const char* bound;
  };
  const Case cases[] = {
      {"xray", "vless", "127.0.0.1", "0.0.0.0"},      {"ssr", "shadowsocks", "127.0.0.1", "0.0.0.0"},
      {"ss-rust", "shadowsocks", "::1", "0.0.0.0"},   {"singbox", "vmess", "127.0.0.1", "127.0.0.1"},
      {"singbox", "socks", "", "0.0.0.0"},            {"hysteria", "hysteria2", "::1", "::1"},
      {"hysteria", "hysteria2", "", "0.0.0.0"},       {"socks", "socks", "127.0.0.1", "127.0.0.1"},
      {"socks", "socks", "", "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.core) + " listen '" + c.listen + "'");
    auto in = make(c.core, c.protocol);
    in.Listen = c.listen;
    // The record's own answer is checked first, then the address dug out of the built
    // configuration; both must equal the same table value.
    EXPECT_EQ(in.boundAddress(), c.bound);
    auto launch = BuildLaunch(in, kDir);
    ASSERT_TRUE(launch.has_value()) << launch.error().message();
    const std::string core = c.core;
    std::string built;
    if (core == "xray") {
      // No listen member: Xray takes every address.
      EXPECT_FALSE(Value::parse(launch->content)["inbounds"][0].contains("listen"));
      built = "0.0.0.0";
    } else if (core == "singbox") {
      built = Value::parse(launch->content)["inbounds"][0]["listen"];
    } else if (core == "ssr") {
      built = Value::parse(launch->content)["server"];
    } else if (core == "ss-rust") {
      built = Value::parse(launch->content)["servers"][0]["server"];
    } else if (core == "hysteria") {
      auto flat = readYAML(launch->content);
      ASSERT_TRUE(flat.has_value());
      built = flat->at("listen");
      built = built.substr(0, built.rfind(':'));
      if (built.starts_with('[')) built = built.substr(1, built.size() - 2);
    } else {
      built = launch->args.at(1);  // microsocks: -i ADDRESS
    }
    EXPECT_EQ(built, c.bound);
  }
}

// Every sing-box server file, for each protocol and user count, holds only
// keys sing-box 1.12 and 1.13 take.
TEST(SingboxServer, SchemaOfEveryRow) {
  const auto& table = testing::schema::Table::named("singbox");
  // One and three users are both tried because the shape of an inbound can depend on the count, as
  // it does for Shadowsocks.
  auto three = std::vector<User>{{"a", "first", "id-a"}, {"b", "second", "id-b"}, {"c", "third", "id-c"}};
  // Two releases, eleven protocols and two user lists make 44 files, each judged by the rules of
  // its own release.
  for (std::string release : {"1.12.24", "1.13.2"}) {
    for (const char* p : {"socks", "http", "shadowsocks", "vless", "vmess", "trojan", "naive", "anytls", "tuic",
                          "hysteria", "hysteria2"}) {
      for (const auto& users : {std::vector<User>{{"u1", "p1", "id-1"}}, three}) {
        SCOPED_TRACE(release + " " + p + " " + std::to_string(users.size()));
        auto in = make("singbox", p, users);
        if (std::string(p) == "hysteria2") {
          in.Method = "salamander";
          in.SSRProtocolParam = "ob";
        }
        auto cfg = BuildSingboxServerConfig(in, kDir);
        ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
        EXPECT_TRUE(testing::schema::ConformsTyped(table, json::encode(*cfg), release));
      }
    }
  }
}

TEST(HysteriaServer, TextAndUsersKeyedByPassword) {
  // The expected text uses the password as both key and value and leaves the names out, so a
  // client signs in with the password alone.
  auto in = make("hysteria", "hysteria2", {{"a", "pw-a", ""}, {"b", "pw-b", ""}});
  EXPECT_EQ(BuildHysteriaServerYAML(in, kDir),
            "listen: 0.0.0.0:8443\n"
            "auth:\n"
            "  type: user\n"
            "  user:\n"
            "    \"pw-a\": \"pw-a\"\n"
            "    \"pw-b\": \"pw-b\"\n"
            "tls:\n"
            "  cert: /data/server/0123456789abcdef/server.crt\n"
            "  key: /data/server/0123456789abcdef/server.key\n");
  // An IPv6 address needs brackets before the port is added, otherwise "::" and 8443 would run
  // together as ":::8443".
  in.Listen = "::";
  auto flat = readYAML(BuildHysteriaServerYAML(in, kDir));
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->at("listen"), "[::]:8443");
}

TEST(ShadowsocksServers, DefaultsAndNoUsers) {
  auto ssr = make("ssr", "shadowsocks");
  ssr.Listen = "127.0.0.1";  // not used by either
  ssr.SSRProtocol = "auth_aes128_md5";
  ssr.SSRProtocolParam = "32";
  ssr.SSRObfs = "tls1.2_ticket_auth";
  ssr.SSRObfsParam = "example.org";
  // No method is set yet, so this also fixes the default cipher, aes-256-cfb. It differs from the
  // aes-256-gcm that the ss-rust builder falls back to below.
  auto cfg = BuildSSRServerConfig(ssr);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(*cfg, Value::parse(R"({"server":"0.0.0.0","server_port":8443,"password":"p1","method":"aes-256-cfb",
    "protocol":"auth_aes128_md5","protocol_param":"32","obfs":"tls1.2_ticket_auth","obfs_param":"example.org",
    "timeout":300,"reuse_port":true,"fast_open":false})"));
  ssr.Method = "chacha20";
  EXPECT_EQ((*BuildSSRServerConfig(ssr))["method"], "chacha20");

  // The server settings sit inside a one-element servers list, not at the top level as in the ssr
  // file.
  auto rust = make("ss-rust", "shadowsocks");
  EXPECT_EQ(*BuildSSRustServerConfig(rust), Value::parse(R"({"servers":[{"server":"0.0.0.0","server_port":8443,
    "password":"p1","method":"aes-256-gcm","timeout":300}]})"));

  // Both builders have the same signature, so one loop over their addresses covers them. Each
  // takes its password from a user and must refuse an empty list.
  for (auto* build : {&BuildSSRServerConfig, &BuildSSRustServerConfig}) {
    auto none = build(make("ssr", "shadowsocks", {}));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "参数无效");
  }
}

TEST(ServerLaunch, FileAndArgumentsPerCore) {
  // file is the bare name, while args carry the full path. The microsocks rows have no file
  // because that core gets its settings from the command line.
  struct Case {
    Instance in;
    const char* file;
    std::vector<std::string> args;
  };
  auto listen = [](Instance i, const char* l) {
    i.Listen = l;
    return i;
  };
  auto ssr = make("ssr", "shadowsocks");
  ssr.SSRProtocol = "origin";
  ssr.SSRObfs = "plain";
  const std::string d = kDir;
  const Case cases[] = {
      {make("xray", "vmess"), "config.json", {"run", "-c", d + "/config.json"}},
      {make("singbox", "socks"), "singbox.json", {"run", "-c", d + "/singbox.json"}},
      {make("hysteria", "hysteria2"), "config.yaml", {"server", "-c", d + "/config.yaml"}},
      {ssr, "ssr.json", {"-c", d + "/ssr.json"}},
      {make("ss-rust", "shadowsocks"), "ssrust.json", {"-c", d + "/ssrust.json"}},
      {make("socks", "socks", {}), "", {"-i", "0.0.0.0", "-p", "8443"}},
      // microsocks takes one account: the first.
      {listen(make("socks", "socks", {{"alice", "s3cret", ""}, {"bob", "x", ""}}), "127.0.0.1"),
       "",
       {"-i", "127.0.0.1", "-p", "8443", "-u", "alice", "-P", "s3cret"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.Core);
    auto l = BuildLaunch(c.in, kDir);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    EXPECT_EQ(l->file, c.file);
    EXPECT_EQ(l->args, c.args);
    if (!l->file.empty() && l->file.ends_with(".json")) {
      // Two-space indentation, members in alphabetical order.
      EXPECT_TRUE(l->content.starts_with("{\n  \"")) << l->content;
      // Parsing and encoding again must give back the same text, which pins down indentation and
      // member order without spelling out each file.
      EXPECT_EQ(json::encode(Value::parse(l->content), 2), l->content);
    }
  }
  // An unknown core is refused by name and nothing is built for it.
  auto unknown = make("v2fly", "vless");
  auto l = BuildLaunch(unknown, kDir);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), "未知核心 v2fly");
}

// Names and passwords with quotes, line breaks, YAML and JSON syntax and
// non-ASCII reach every core as they were typed, and add nothing to a file.
TEST(ServerBuilders, HostileUserFieldsReachTheCoreUnchanged) {
  // Several of these change meaning when YAML is written without quotes: "true" would be a
  // boolean, "~" a null, and "# hash" a comment. The line separator and next-line characters count
  // as line breaks in YAML 1.1, so they must be escaped as well.
  const std::vector<std::string> values = {
      R"(quo"te)", R"(back\slash)", "new\nline", "cr\r\nlf", "tab\t", "colon: space", "# hash", "- dash",
      "{\"json\": 1}", "[a, b]", "中文 ✓ 😀", "line\xe2\x80\xa8sep", "true", "~", "", "  padded  ",
      "'single'", "&a *b !c", "next\xc2\x85line",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(json::encode(v));
    // The first user carries the value behind a prefix. The second has it bare as the password,
    // because a value such as "true" or "- dash" is at risk just when nothing stands before it.
    // The prefix also keeps the two passwords distinct, which the Hysteria file relies on.
    const std::vector<User> users = {{"name|" + v, "pw|" + v, "id|" + v}, {"second", v, ""}};

    // JSON files: read back, every user field is what the record held.
    for (const char* core : {"xray", "singbox", "ssr", "ss-rust"}) {
      SCOPED_TRACE(core);
      auto in = make(core, "shadowsocks", {users.front()});
      // ss-rust stays with one user; the other cores get both.
      if (std::string(core) != "ss-rust") in.Users = users;
      // Trojan is used where the core offers it because its file lists a password per user, so the
      // second user's can be read back too.
      in.Protocol = std::string(core) == "xray" || std::string(core) == "singbox" ? "trojan" : "shadowsocks";
      in.SSRProtocol = "origin";
      in.SSRObfs = "plain";
      auto l = BuildLaunch(in, kDir);
      ASSERT_TRUE(l.has_value());
      const std::string text = l->content;
      Value back = Value::parse(text);
      // Looks for the whole password in its JSON form, quotes included. For ssr and ss-rust this
      // is the check on the value, since the read-back below covers the other two.
      EXPECT_NE(text.find(json::encode(Value("pw|" + v))), std::string::npos) << text;
      if (std::string(core) == "singbox") {
        EXPECT_EQ(back["inbounds"][0]["users"][0]["name"], "name|" + v);
        EXPECT_EQ(back["inbounds"][0]["users"][1]["password"], v);
      } else if (std::string(core) == "xray") {
        EXPECT_EQ(back["inbounds"][0]["settings"]["clients"][1]["password"], v);
      }
    }

    // The Hysteria file: one user per distinct password, nothing else added.
    auto hy = make("hysteria", "hysteria2", users);
    auto flat = readYAML(BuildHysteriaServerYAML(hy, kDir));
    ASSERT_TRUE(flat.has_value()) << BuildHysteriaServerYAML(hy, kDir);
    // The reader joins nested keys with dots, so the password appears here as the last part of the
    // key and again as the value.
    EXPECT_EQ(flat->at("auth.user.pw|" + v), "pw|" + v);
    EXPECT_EQ(flat->at("auth.user." + v), v);
    // An injected line break or colon would show up as an extra key, even if both passwords were
    // still found.
    EXPECT_EQ(flat->size(), 6u);  // listen, auth.type, two users, tls.cert, tls.key

    // microsocks: one argument each, whatever they hold.
    auto socks = make("socks", "socks", users);
    auto args = BuildLaunch(socks, kDir);
    ASSERT_TRUE(args.has_value());
    // The list is compared argument by argument, so a value with blanks or quotes must not be
    // split or quoted. The second user does not appear.
    EXPECT_EQ(args->args, (std::vector<std::string>{"-i", "0.0.0.0", "-p", "8443", "-u", "name|" + v, "-P", "pw|" + v}));
  }

  // A NUL would cut an argument short: refused instead of passed on.
  auto nul = make("socks", "socks", {{"a", std::string("p\0w", 3), ""}});
  auto l = BuildLaunch(nul, kDir);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(Is(l.error(), kInvalid));
}

}  // namespace
}  // namespace vostrel::server
