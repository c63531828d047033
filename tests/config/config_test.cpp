// The settings file: defaults, decoding over them, repairs, the listen
// override, saving, and the shared helpers.
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "config/presets.h"
#include "support/daemon.h"

namespace vostrel::config {
namespace {

using testing::TempDir;

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // Saves the current value before changing it. The pointer from getenv may stop being valid once
  // setenv runs on the same name, so the text is copied into old_ first.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back what the constructor found. Objects for the same variable may nest, because C++
  // destroys locals in reverse order: the inner one restores the outer one's setting, then the
  // outer one restores the original.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, at the end of some other scope, so copying is
  // ruled out.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Borrowed, not copied: the name must outlive the object. The callers here pass string literals.
  const char* name_;
  // nullopt means the variable was not set at all, which differs from being set to an empty
  // string; the destructor unsets it in the first case and sets it to "" in the second.
  std::optional<std::string> old_;
};

// A data directory for Load, with the other variables cleared.
struct LoadEnv {
  // Must be built before Load is called, since Load finds its directory through VOSTREL_DATA. The
  // listen and mirror variables are unset through their member initialisers, so a value in the
  // shell that runs the tests cannot change the result.
  explicit LoadEnv(const std::string& dir) : data("VOSTREL_DATA", dir) {}
  ScopedEnv data;
  ScopedEnv listen{"VOSTREL_LISTEN", std::nullopt};
  ScopedEnv mirror{"VOSTREL_GH_MIRROR", std::nullopt};
};

// A failed read is recorded as a test failure and yields an empty string, so the caller can go on.
// EXPECT is used because the ASSERT macros need a function that returns void.
std::string readAll(const std::string& path) {
  auto t = files::readFile(path);
  EXPECT_TRUE(t) << path;
  return t ? *t : std::string();
}

// The mask drops the file type bits that stat puts in st_mode and keeps the permission, set-id and
// sticky bits. If stat fails, the zeroed struct makes the result 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Builds a fresh record per call, so a test can edit its expected values without affecting the
// next case.
std::unique_ptr<Config> defaults() {
  auto c = std::make_unique<Config>();
  ApplyDefaults(*c);
  return c;
}

// Compared byte for byte, so member order, the two-space indent and the missing final newline all
// count. Members such as mirror_url, week_day and health_interval do not appear because the
// encoder leaves them out at their defaults. Such a default need not be zero: health_interval is
// written when it is 0. A new member that is written at its default has to be added here.
const char* const kDefaultFile = R"({
  "listen": "127.0.0.1:8080",
  "socks_port": 1080,
  "http_port": 1081,
  "socks_listen": "127.0.0.1",
  "http_listen": "127.0.0.1",
  "routing_mode": "global",
  "dns_antipollution": true,
  "log_level": "warning",
  "rule_sources": {
    "gfwlist_url": [
      "https://gitlab.com/gfwlist/gfwlist/raw/master/gfwlist.txt",
      "https://cdn.jsdelivr.net/gh/Loyalsoldier/v2ray-rules-dat@release/gfw.txt"
    ],
    "chnroute_url": [
      "https://ispip.clang.cn/all_cn.txt"
    ],
    "chnroute6_url": [
      "https://ispip.clang.cn/all_cn_ipv6.txt"
    ],
    "chnlist_url": [
      "https://cdn.jsdelivr.net/gh/felixonmars/dnsmasq-china-list@master/accelerated-domains.china.conf",
      "https://cdn.jsdelivr.net/gh/felixonmars/dnsmasq-china-list@master/apple.china.conf",
      "https://cdn.jsdelivr.net/gh/felixonmars/dnsmasq-china-list@master/google.china.conf"
    ],
    "geoip_url": "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geoip.dat",
    "geosite_url": "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geosite.dat"
  },
  "rule_update": {
    "mode": "off",
    "time": "03:00",
    "flags": {
      "chnlist": true,
      "chnroute": true,
      "chnroute6": true,
      "geoip": false,
      "geosite": false,
      "gfwlist": true
    },
    "geo2rule": false,
    "enable_geoview": false
  },
  "xray_extra": {
    "fragment": {
      "enabled": false,
      "packets": "tlshello",
      "length": "3-5,6-8,10-20",
      "delay": "10-20",
      "max_split": "3-6"
    },
    "noise": {
      "enabled": false,
      "items": []
    },
    "sniffing_override_dest": false
  },
  "list_usage": {
    "use_direct": true,
    "use_proxy": true,
    "use_block": true
  },
  "tun": {
    "enabled": false,
    "auto_route": false
  },
  "dns_enhanced": {
    "fakedns": false
  },
  "persist_log": false,
  "mirror_enabled": false
})";

TEST(Config, MissingFileIsCreatedWithEveryDefault) {
  TempDir tmp;
  const std::string data = tmp.file("a/b/data");  // parents are created too
  LoadEnv env(data);
  auto c = Load();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->DataDir, data);
  EXPECT_EQ((*c)->GetDataDir(), data);
  // Requires the owner's three bits and ignores those of group and others, unlike the settings
  // file below, whose mode must be exactly 0600.
  EXPECT_EQ(modeOf(data) & 0700, 0700u);
  const std::string path = data + "/config.json";
  EXPECT_EQ(readAll(path), kDefaultFile);
  EXPECT_EQ(modeOf(path), 0600u);
  // The write goes through this temporary name, and nothing may be left under it after a
  // successful save. The "first write fails" case in LoadErrors relies on the same name.
  EXPECT_FALSE(files::exists(path + ".tmp"));
  // The file holds exactly what the encoder gives for the record in memory at indent 2, with
  // nothing added around it.
  EXPECT_EQ(json::encode(**c, 2), kDefaultFile);

  // Loading the file it wrote gives the same record and leaves the file alone.
  auto again = Load();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(json::encode(**again, 2), kDefaultFile);
  EXPECT_EQ(readAll(path), kDefaultFile);
}

// ApplyDefaults over a record whose every member was changed gives the
// default file again: no member keeps a value from before.
TEST(Config, ApplyDefaultsResetsEveryMember) {
  auto c = defaults();
  // Each top-level value here has to differ from its default, even where it looks like an empty
  // one: health_interval is 0 because that is not its default. A new top-level member missing from
  // this text fails the loop below, but a new nested one does not, because a block such as tun
  // counts as changed once one of its members differs. Nested members must therefore be added with
  // care.
  ASSERT_TRUE(json::decode(R"({
    "listen": "0.0.0.0:9", "socks_port": 2, "http_port": 3, "socks_listen": "::1", "http_listen": "::1",
    "routing_mode": "gfwlist", "dns_antipollution": false, "log_level": "debug",
    "rule_sources": {"gfwlist_url": ["g"], "chnroute_url": null, "chnroute6_url": null, "chnlist_url": null,
                     "geoip_url": "i", "geosite_url": "s"},
    "rule_update": {"mode": "daily", "time": "04:00", "week_day": 3, "interval_hours": 2, "flags": {"geoip": true},
                    "geo2rule": true, "enable_geoview": true},
    "xray_extra": {"fragment": null, "noise": {"enabled": true, "items": [{"type": "rand"}]},
                   "sniffing_override_dest": true, "buffer_size_kb": 64},
    "list_usage": {"use_direct": false, "use_proxy": false, "use_block": false},
    "tun": {"enabled": true, "device": "tun9", "cidr": "10.9.0.0/24", "mtu": 1400, "auto_route": true},
    "dns_enhanced": {"domestic_dns1": "a", "domestic_dns2": "b", "domestic_proto": "udp", "remote_dns": "c",
                     "remote_proto": "doh", "edns_client_ip": "192.0.2.1", "fakedns": true},
    "persist_log": true, "log_event_filter": "x", "log_event_cmd": "y", "restart_mode": "weekly",
    "restart_time": "05:00", "restart_weekday": 4, "restart_interval_hours": 6, "mirror_enabled": true,
    "mirror_url": "m.example.test", "latency_test_url": "http://192.0.2.1/204", "core_memory_limit_mib": 0,
    "health_interval": 0, "health_failures": 7, "tproxy": {"enabled": true, "port": 7890}})",
                           *c));
  // The change reached every member the file has, so the reset below is a
  // test of each of them.
  const json::Value changed = json::Value::parse(json::encode(*c));
  const json::Value fresh = json::Value::parse(json::encode(*defaults()));
  std::vector<std::string> names;
  json::detail::NameCollector names_of{&names};
  // The names come from the record's own field visitor, not from a list kept here, so a newly
  // added member joins the check without an edit to the loop.
  visitFields(names_of, *c);
  for (const auto& name : names) {
    ASSERT_TRUE(changed.contains(name)) << name;
    // A member that the encoder omits at its default is missing from fresh, so null stands in for
    // it. That still differs from the changed value: health_interval compares 0 with null.
    EXPECT_NE(changed[name], fresh.value(name, json::Value())) << name;
  }
  ApplyDefaults(*c);
  // The reset also has to bring back what the text removed, such as the fragment block and the
  // source lists set to null, and to drop members like week_day from the output again.
  EXPECT_EQ(json::encode(*c, 2), kDefaultFile);
}

TEST(Config, DecodesOverDefaultsAndRepairs) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(Config& want)> expect;  // applied to the defaults
  };
  // An expectation that does nothing to w says that the loaded record must equal the plain
  // defaults, either because bad values were repaired or because the block was reset.
  const Case cases[] = {
      {"zero socks port", R"({"socks_port":0})", [](Config& w) { (void)w; }},
      {"empty and negative values",
       R"({"listen":"","socks_port":-1,"http_port":-5,"socks_listen":"","http_listen":"",
           "routing_mode":"","log_level":"","rule_update":{"mode":""}})",
       [](Config& w) { (void)w; }},
      {"names without regard to case, unknown members ignored",
       R"({"LISTEN":"0.0.0.0:9","Routing_Mode":"gfwlist","whatever":[1,2]})",
       [](Config& w) {
         w.Listen = "0.0.0.0:9";
         w.RoutingMode = "gfwlist";
       }},
      {"flags merge key by key", R"({"rule_update":{"flags":{"geoip":true,"extra":true}}})",
       [](Config& w) {
         (*w.Update.Flags)["geoip"] = true;
         (*w.Update.Flags)["extra"] = true;
       }},
      {"health check out of range", R"({"health_interval":1,"health_failures":0})", [](Config& w) { (void)w; }},
      {"health check off, most failures", R"({"health_interval":0,"health_failures":10})",
       [](Config& w) {
         // Zero is accepted here as "off", while the case before shows an interval of 1 going back
         // to the default. For the failure count it is the other way round: 0 is repaired and 10
         // is kept.
         w.HealthInterval = 0;
         w.HealthFailures = 10;
       }},
      {"null flags take the default map", R"({"rule_update":{"flags":null}})", [](Config& w) { (void)w; }},
      {"week day and time out of range", R"({"rule_update":{"mode":"daily","week_day":9,"time":"25:00"}})",
       [](Config& w) { w.Update.Mode = "daily"; }},
      {"negative week day, malformed time", R"({"rule_update":{"week_day":-1,"time":"3:7"}})",
       [](Config& w) { (void)w; }},
      {"one-digit hour is a valid time", R"({"rule_update":{"week_day":6,"time":"4:30"}})",
       [](Config& w) {
         // 6 is kept, where 9 and -1 were replaced in the cases before. The time stays as typed,
         // "4:30", and is not padded to "04:30".
         w.Update.WeekDay = 6;
         w.Update.Time = "4:30";
       }},
      {"both main source lists null reset the whole block",
       R"({"rule_sources":{"gfwlist_url":null,"chnroute_url":null,"chnlist_url":["x"],"geoip_url":"g"}})",
       [](Config& w) { (void)w; }},
      {"one null list stays null", R"({"rule_sources":{"gfwlist_url":null,"geoip_url":"g"}})",
       [](Config& w) {
         // chnroute_url is not mentioned and keeps its default list, so the two main lists are not
         // both null and the block survives. In the case before they were, and the given
         // chnlist_url and geoip_url were discarded with the rest.
         w.Sources.GFWList.reset();
         w.Sources.GeoIP = "g";
       }},
      {"an empty list stays empty", R"({"rule_sources":{"gfwlist_url":[]}})",
       [](Config& w) { w.Sources.GFWList = std::vector<std::string>{}; }},
      {"a list replaces the default list", R"({"rule_sources":{"chnlist_url":["a","b"]}})",
       [](Config& w) { w.Sources.ChnList = std::vector<std::string>{"a", "b"}; }},
      {"a fragment keeps the defaults it does not mention", R"({"xray_extra":{"fragment":{"enabled":true}}})",
       [](Config& w) { w.XrayExtra.Fragment->Enabled = true; }},
      {"a fragment member replaces only its default",
       R"({"xray_extra":{"fragment":{"enabled":true,"length":"1-2"},"buffer_size_kb":64}})",
       [](Config& w) {
         // The values are enabled, packets, length, delay and max_split in that order. The file
         // gave the first and third; the other three are the defaults seen in kDefaultFile.
         w.XrayExtra.Fragment = FragmentSettings{true, "tlshello", "1-2", "10-20", "3-6"};
         w.XrayExtra.BufferSizeKB = 64;
       }},
      {"noise keeps its defaults", R"({"xray_extra":{"noise":{"enabled":true}}})",
       [](Config& w) { w.XrayExtra.Noise->Enabled = true; }},
      {"a schedule keeps the defaults it does not mention", R"({"rule_update":{"mode":"daily","geo2rule":true}})",
       [](Config& w) {
         w.Update.Mode = "daily";
         w.Update.Geo2Rule = true;
       }},
      {"DNS and TUN blocks keep what they leave out",
       R"({"dns_enhanced":{"remote_dns":"1.1.1.1"},"tun":{"mtu":1400}})",
       [](Config& w) {
         w.DNSEnhanced.RemoteDNS = "1.1.1.1";
         w.Tun.MTU = 1400;
       }},
      {"null fragment and noise are absent", R"({"xray_extra":{"fragment":null,"noise":null}})",
       [](Config& w) {
         // Null is not the same as leaving the member out: a member left out keeps its default
         // block, while null removes it.
         w.XrayExtra.Fragment.reset();
         w.XrayExtra.Noise.reset();
       }},
      {"a nested record keeps the defaults it does not mention", R"({"list_usage":{"use_block":false}})",
       [](Config& w) { w.ListUsage.UseBlock = false; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir tmp;
    // The file has to exist before Load runs, otherwise Load would create one with the defaults
    // and the case would test nothing.
    ASSERT_TRUE(files::atomicWrite(tmp.file("config.json"), tc.file, 0600));
    LoadEnv env(tmp.path());
    auto c = Load();
    ASSERT_TRUE(c) << c.error().message();
    auto want = defaults();
    tc.expect(*want);
    // Comparing the encoded text covers the whole settings record at once. DataDir, which Load
    // fills in, is not part of that text, so it does not disturb the comparison.
    EXPECT_EQ(json::encode(**c, 2), json::encode(*want, 2));
    // Repairs live in memory only.
    EXPECT_EQ(readAll(tmp.file("config.json")), tc.file);
  }
}

TEST(Config, LoadErrors) {
  {
    SCOPED_TRACE("corrupt file");
    // In order: cut-off JSON, a string where a number belongs, a string where a list belongs, and
    // an array in place of the whole object. A value of the wrong type is an error, whereas one of
    // the right type but out of range is repaired, as DecodesOverDefaultsAndRepairs shows.
    for (const char* text : {"{", R"({"socks_port":"1080"})", R"({"rule_sources":{"gfwlist_url":"x"}})", "[]"}) {
      TempDir tmp;
      ASSERT_TRUE(files::atomicWrite(tmp.file("config.json"), text, 0600));
      LoadEnv env(tmp.path());
      EXPECT_FALSE(Load()) << text;
    }
  }
  {
    SCOPED_TRACE("data directory below a file");
    TempDir tmp;
    ASSERT_TRUE(files::atomicWrite(tmp.file("f"), "x", 0600));
    // "f" is a regular file, so no directory can be created beneath it and Load has to report
    // that.
    LoadEnv env(tmp.file("f/data"));
    EXPECT_FALSE(Load());
  }
  {
    SCOPED_TRACE("config.json is a directory");
    TempDir tmp;
    // The path exists but cannot be read as a file. This must not be taken for a missing file,
    // which would lead to writing the defaults.
    ASSERT_TRUE(files::mkdirAll(tmp.file("config.json")));
    LoadEnv env(tmp.path());
    EXPECT_FALSE(Load());
  }
  {
    SCOPED_TRACE("first write fails");
    TempDir tmp;
    // A directory occupies the temporary name. Since config.json is missing, Load tries to write
    // the defaults and cannot open its temporary file. If that name changes, this case stops
    // provoking a failure and must change with it.
    ASSERT_TRUE(files::mkdirAll(tmp.file("config.json.tmp")));
    LoadEnv env(tmp.path());
    EXPECT_FALSE(Load());
  }
}

TEST(Config, ListenOverrideStaysInMemory) {
  TempDir tmp;
  LoadEnv env(tmp.path());
  // Has to come after env, whose constructor unsets the same variable. On the way out this one is
  // undone first.
  ScopedEnv listen("VOSTREL_LISTEN", "127.0.0.1:19999");
  auto fresh = Load();  // writes the defaults, then overrides
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ((*fresh)->Listen, "127.0.0.1:19999");
  EXPECT_EQ(readAll(tmp.file("config.json")), kDefaultFile);

  // The second half covers the other path through Load, where a file already exists and its own
  // listen value loses to the variable.
  ASSERT_TRUE(files::atomicWrite(tmp.file("config.json"), R"({"listen":"0.0.0.0:1"})", 0600));
  auto existing = Load();
  ASSERT_TRUE(existing) << existing.error().message();
  EXPECT_EQ((*existing)->Listen, "127.0.0.1:19999");
  EXPECT_EQ(readAll(tmp.file("config.json")), R"({"listen":"0.0.0.0:1"})");
}

TEST(Config, SaveWritesTheWholeRecord) {
  TempDir tmp;
  LoadEnv env(tmp.path());
  auto c = Load();
  ASSERT_TRUE(c) << c.error().message();
  Config& cfg = **c;
  {
    // Changes to the record are made under its writer lock. The inner block ends the lock, so Save
    // is called with the mutex free.
    WriterLock lk(cfg.mutex());
    cfg.SocksPort = 2080;
    cfg.MirrorURL = "mirror.example";
    cfg.Sources.ChnRoute6.reset();
    cfg.DNSEnhanced.RemoteProto = "doh";
  }
  ASSERT_TRUE(Save(cfg));
  EXPECT_EQ(modeOf(tmp.file("config.json")), 0600u);
  std::string text = readAll(tmp.file("config.json"));
  // The pattern includes the closing brace in the first column, so mirror_url must be the last
  // member written. This holds while no later member differs from a default that the encoder
  // omits.
  EXPECT_NE(text.find("\n  \"mirror_url\": \"mirror.example\"\n}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"chnroute6_url\": null,"), std::string::npos) << text;
  EXPECT_EQ(text.find("DataDir"), std::string::npos);
  EXPECT_EQ(text.find(tmp.path()), std::string::npos) << "the data directory is never written";
  auto back = Load();
  ASSERT_TRUE(back);
  // Saving and loading is a full round trip: the null chnroute6_url comes back as null and is not
  // repaired to the default list.
  EXPECT_EQ(json::encode(**back, 2), text);

  // A failed write is returned.
  cfg.DataDir = tmp.file("config.json");  // a file, not a directory
  EXPECT_FALSE(Save(cfg));
}

TEST(Config, GHMirror) {
  Config c;
  // Clears any value from the shell first, so the checks up to the next ScopedEnv see the record's
  // own settings.
  ScopedEnv unset("VOSTREL_GH_MIRROR", std::nullopt);
  c.MirrorURL = "https://m.example/";
  EXPECT_EQ(c.GHMirror(), "");  // not enabled
  c.MirrorEnabled = true;
  EXPECT_EQ(c.GHMirror(), "https://m.example/");
  ScopedEnv env("VOSTREL_GH_MIRROR", "env.example");
  // The variable wins over mirror_url, and the checks below show that it applies even with the
  // mirror switched off.
  EXPECT_EQ(c.GHMirror(), "env.example");
  c.MirrorEnabled = false;
  EXPECT_EQ(c.GHMirrorLocked(), "env.example");
}

TEST(Config, ApplyMirror) {
  const std::string rel = "https://github.com/o/r/releases/download/v1/x.zip";
  const std::string raw = "https://raw.githubusercontent.com/o/r/main/README.md";
  struct Case {
    std::string url, mirror, want;
  };
  // The mirror's form decides the method. With a scheme it is put in front of the whole URL, with
  // a slash added if it lacks one. As a bare host it replaces the GitHub domain and keeps the
  // subdomain: raw.githubusercontent.com becomes raw.gh.example, and github.com becomes
  // gh.example. The host of the URL decides, so "github.com" inside a path does not count, and
  // other hosts pass through unchanged.
  const Case cases[] = {
      {rel, "", rel},
      {rel, "https://gh.example/", "https://gh.example/" + rel},
      {rel, "http://gh.example", "http://gh.example/" + rel},
      {raw, "gh.example", "https://raw.gh.example/o/r/main/README.md"},
      {"https://api.github.com/repos/o/r/releases/latest", "gh.example",
       "https://api.gh.example/repos/o/r/releases/latest"},
      {"https://objects.githubusercontent.com/a/b", "gh.example", "https://objects.gh.example/a/b"},
      {rel, "gh.example", "https://gh.example/o/r/releases/download/v1/x.zip"},
      {"https://example.com/github.com/x", "https://gh.example", "https://example.com/github.com/x"},
      {"https://cdn.jsdelivr.net/gh/o/r@main/x.txt", "gh.example", "https://cdn.jsdelivr.net/gh/o/r@main/x.txt"},
      {"https://github.com", "gh.example", "https://github.com"},  // no path: not a GitHub URL
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ApplyMirror(tc.url, tc.mirror), tc.want) << tc.url << " via " << tc.mirror;
  }
}

TEST(Config, DNSForms) {
  struct Case {
    const char* address;
    const char* proto;
    const char* xray;
    const char* singbox;
  };
  const Case cases[] = {
      {"dns.example", "doh", "https://dns.example/dns-query", "https://dns.example/dns-query"},
      {"https://d.example/q", "doh", "https://d.example/q", "https://d.example/q"},
      {"h2c://d.example/q", "doh", "h2c://d.example/q", "h2c://d.example/q"},
      {"", "doh", "", ""},
      // Xray has no DoT: the same host over DoH; DoQ only as a direct query.
      {"1.1.1.1", "dot", "https://1.1.1.1/dns-query", "tls://1.1.1.1"},
      {"1.1.1.1", "doq", "quic+local://1.1.1.1", "quic://1.1.1.1"},
      {"1.1.1.1", "tcp", "tcp://1.1.1.1", "tcp://1.1.1.1"},
      {"1.1.1.1", "udp", "1.1.1.1", "udp://1.1.1.1"},
      {"1.1.1.1", "", "1.1.1.1", "udp://1.1.1.1"},
      {"1.1.1.1", "DoT", "1.1.1.1", "udp://1.1.1.1"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(DNSProtoOf(tc.address, tc.proto), tc.xray) << tc.address << " " << tc.proto;
    EXPECT_EQ(DNSProtoOfSingbox(tc.address, tc.proto), tc.singbox) << tc.address << " " << tc.proto;
  }
}

// The presets name DoT and DoQ servers with their scheme; Xray's forms take the host.
TEST(Config, XrayDNSFormsOfPresetAddresses) {
  EXPECT_EQ(DNSProtoOf("tls://dns.google", "dot"), "https://dns.google/dns-query");
  EXPECT_EQ(DNSProtoOf("quic://dns.alidns.com", "doq"), "quic+local://dns.alidns.com");
  EXPECT_EQ(DNSProtoOf("tcp://1.1.1.1", "tcp"), "tcp://1.1.1.1");
  for (const auto& p : DNSPresets()) {
    if (!p.DoT.empty()) EXPECT_TRUE(DNSProtoOf(p.DoT, "dot").starts_with("https://")) << p.DoT;
    if (!p.DoQ.empty()) EXPECT_TRUE(DNSProtoOf(p.DoQ, "doq").starts_with("quic+local://")) << p.DoQ;
    if (!p.DoQ.empty()) EXPECT_EQ(DNSProtoOf(p.DoQ, "doq").find("quic://"), std::string::npos) << p.DoQ;
  }
}

// What every core release refuses in the Xray tuning, named by field.
TEST(Config, XrayExtraViolations) {
  struct Case {
    const char* name;
    XrayExtra x;
    const char* want;  // "" = valid
  };
  // Leaves noise absent, so that a reported violation can come from the fragment alone; the noise
  // helper below does the reverse. Both switch their block on, because a block that is off is not
  // checked.
  auto frag = [](const char* packets, const char* length, const char* delay, const char* split) {
    return XrayExtra{FragmentSettings{true, packets, length, delay, split}, std::nullopt, false, 0};
  };
  auto noise = [](std::vector<NoiseItem> items) {
    return XrayExtra{std::nullopt, NoiseSettings{true, std::move(items)}, false, 0};
  };
  // The expected texts are compared in full. In noise messages the wording counts items from 1 and
  // the field path from 0, so a fault in the second item reads "第 2 项" and "noise.items[1]". The
  // faulty values mark the limits: a length may not start at 0, a range may not run backwards as
  // in "5-1", hex needs an even number of digits, and 256 does not fit in a byte.
  const std::vector<Case> cases = {
      {"defaults", XrayExtra{DefaultFragment(), DefaultNoise(), false, 0}, ""},
      {"default fragment switched on", frag("tlshello", "3-5,6-8,10-20", "10-20", "3-6"), ""},
      {"fragment without a length", frag("tlshello", "", "10-20", ""), "TLS 分片长度（fragment.length）无效：应为正整数或范围，如 100-200"},
      {"fragment length from 0", frag("tlshello", "0-5", "", ""), "TLS 分片长度（fragment.length）无效：应为正整数或范围，如 100-200"},
      {"fragment length not a range", frag("1-3", "abc", "", ""), "TLS 分片长度（fragment.length）无效：应为正整数或范围，如 100-200"},
      {"switched off: not checked", XrayExtra{FragmentSettings{false, "", "", "", ""}, std::nullopt, false, 0}, ""},
      {"fragment packets", frag("hello", "1-2", "", ""), "TLS 分片的分片对象（fragment.packets）无效：应为 tlshello 或范围，如 1-3"},
      {"fragment delay", frag("tlshello", "1-2", "x", ""), "TLS 分片间隔（fragment.delay）无效：应为整数或范围，如 10-20"},
      {"fragment max split", frag("tlshello", "1-2", "", "5-1"), "TLS 分片最大段数（fragment.max_split）无效：应为整数或范围，如 3-6"},
      {"noise of every type", noise({{"rand", "10-20", "5"}, {"str", "hi", ""}, {"hex", "0a0B", ""}, {"base64", "aGk=", ""},
                                      {"array", "[1, 2, 255]", "1-2"}}), ""},
      {"hex packet", noise({{"hex", "0g", ""}}), "噪声第 1 项的数据包（noise.items[0].packet）不是有效的 hex 内容"},
      {"odd hex packet", noise({{"str", "x", ""}, {"hex", "abc", ""}}), "噪声第 2 项的数据包（noise.items[1].packet）不是有效的 hex 内容"},
      {"base64 packet", noise({{"base64", "a*b", ""}}), "噪声第 1 项的数据包（noise.items[0].packet）不是有效的 base64 内容"},
      {"array packet", noise({{"array", "1,256", ""}}), "噪声第 1 项的数据包（noise.items[0].packet）不是有效的 array 内容"},
      {"rand packet", noise({{"rand", "", ""}}), "噪声第 1 项的数据包（noise.items[0].packet）不是有效的 rand 内容"},
      {"unknown type", noise({{"bytes", "1", ""}}), "噪声第 1 项的类型（noise.items[0].type）无效：bytes（可选 rand、str、hex、base64、array）"},
      {"noise delay", noise({{"str", "x", "soon"}}), "噪声第 1 项的延迟（noise.items[0].delay）无效：应为整数或范围，如 10-16"},
  };
  // No violation comes back as an empty optional, which value_or turns into the "" that marks a
  // valid case.
  for (const auto& c : cases) EXPECT_EQ(XrayExtraViolation(c.x).value_or(""), c.want) << c.name;
  // Brackets and blanks around the numbers are accepted, but an empty place between two commas
  // makes the whole list invalid.
  EXPECT_EQ(NoiseArrayBytes(" [0, 7,255] "), (std::vector<int>{0, 7, 255}));
  EXPECT_FALSE(NoiseArrayBytes("1,,2"));
}

TEST(Config, IsPrivateHost) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"[::1]", true},
      {"::1", true},
      {"127.0.0.1", true},
      {"127.200.1.1", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"224.0.0.251", true},
      {"224.0.1.1", false},
      {"0.0.0.0", true},
      {"::", true},
      {"fd12::1", true},
      {"fe80::1", true},
      {"ff02::1", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:10.0.0.1]", true},
      {"8.8.8.8", false},
      {"2001:4860:4860::8888", false},
      {"localhost", true},
      {"LocalHost.", true},
      {"a.localhost", true},
      {"notlocalhost", false},
      {"localhost.example", false},
      // Names are not looked up: the address connected to is judged instead.
      {"no-such-host.invalid", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsPrivateHost(tc.host), tc.want) << tc.host;
}

TEST(Config, ModesAndClockTimes) {
  for (const char* m : {"global", "bypass_mainland", "gfwlist", "whitelist"}) EXPECT_TRUE(ValidMode(m)) << m;
  // Matching is exact, so "Global" with a capital is refused.
  for (const char* m : {"", "Global", "direct", "gfw"}) EXPECT_FALSE(ValidMode(m)) << m;
  for (const char* t : {"00:00", "4:30", "04:30", "23:59"}) EXPECT_TRUE(ValidClockTime(t)) << t;
  // The hour may have one or two digits and the minute needs exactly two, so "004:30", "4:5" and
  // "12:345" fail on length, and "24:00" and "12:60" fail on range. Load replaces a schedule time
  // of this kind with the default, as the "3:7" case above shows.
  for (const char* t : {"", "24:00", "12:60", "4:5", "004:30", "12:345", ":30", "ab:cd", "12-30"}) {
    EXPECT_FALSE(ValidClockTime(t)) << t;
  }
}

}  // namespace
}  // namespace vostrel::config
