// The settings, mirror, DNS-preset and connectivity endpoints over real HTTP.
// The probe and the connectivity check reach loopback servers only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/settings.h"
#include "config/settings.h"
#include "base/files.h"
#include "support/apiserver.h"
#include "support/fake_http_server.h"

namespace vostrel::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// Reads the settings, sends a partial PUT, reads them again, then opens config.json in the data
// directory. A member counts as sent because its key is present, not because its value is
// non-empty: an empty string or false is applied, and an absent key keeps the old value.
TEST(SettingsAPI, ChangesOnlyPresentMembersAndSavesThem) {
  ApiServer api;
  api.start();
  auto c = api.login();

  auto before = c->get("/api/settings");
  ASSERT_EQ(before.status, 200);
  json s = before.json()["settings"];
  // Every member is there, empty texts and zeros included.
  for (const char* k : {"routing_mode", "socks_port", "http_port", "socks_listen", "http_listen", "dns_antipollution",
                        "persist_log", "log_event_filter", "log_event_cmd", "restart_mode", "restart_time",
                        "restart_weekday", "restart_interval_hours"}) {
    EXPECT_TRUE(s.contains(k)) << k;
  }
  // Two domestic addresses, domestic_proto, remote_dns, remote_proto, edns_client_ip and fakedns
  // make up the seven. A new member changes this number and both full GET texts in
  // RepliesWordForWord.
  EXPECT_EQ(s["dns_enhanced"].size(), 7u);
  EXPECT_EQ(s["dns_enhanced"]["remote_dns"], "");

  // The DNS members travel flat in the request, beside the ports, but come back nested under
  // dns_enhanced in the GET reply and in the file. A client can't send back what it read without
  // flattening that object first.
  auto put = c->putJSON("/api/settings", {{"routing_mode", "gfwlist"},
                                          {"socks_port", 2080},
                                          {"socks_listen", ""},
                                          {"remote_dns", "8.8.8.8"},
                                          {"remote_proto", "doh"},
                                          {"fakedns", true},
                                          {"restart_mode", "interval"},
                                          {"restart_interval_hours", 6},
                                          {"dns_antipollution", false}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json()["hint"], "变更在下次启动代理时生效");
  // The PUT reply holds these four settings whether or not they were sent: http_port was not in
  // the body and shows its default 1081. The other changes need a fresh GET. The explicit
  // json(...) is required because a bare braced list can't be deduced as an argument of the
  // assertion macro.
  EXPECT_EQ(put.json()["settings"],
            json({{"routing_mode", "gfwlist"}, {"socks_port", 2080}, {"http_port", 1081}, {"dns_antipollution", false}}));

  json after = c->get("/api/settings").json()["settings"];
  EXPECT_EQ(after["socks_listen"], "");  // present and empty: applied
  EXPECT_EQ(after["http_listen"], "127.0.0.1");  // missing: untouched
  EXPECT_EQ(after["dns_enhanced"]["remote_proto"], "doh");
  EXPECT_EQ(after["dns_enhanced"]["fakedns"], true);
  EXPECT_EQ(after["restart_interval_hours"], 6);
  // Read straight after the replies with no waiting, so the save has to be finished before the PUT
  // is answered.
  auto file = json::parse(*files::readFile(api.dataDir() + "/config.json"));
  EXPECT_EQ(file["socks_port"], 2080);
  EXPECT_EQ(file["dns_enhanced"]["remote_dns"], "8.8.8.8");
}

// The replies as text: members, their order inside dns_enhanced, the
// latency URL in force while the setting is empty, the final newline.
TEST(SettingsAPI, RepliesWordForWord) {
  // The default depends on the memory of the machine that runs the test, so it is computed here
  // and spliced into the expected text. A fixed number would pass on some hosts and fail on
  // others.
  const std::string hostLimit = std::to_string(config::DefaultCoreMemoryLimit());
  ApiServer api;
  api.start();
  auto c = api.login();
  // Compared as raw text because parsing into nlohmann::json sorts the keys and would hide their
  // order. The outer members are alphabetical, while dns_enhanced keeps its own order:
  // edns_client_ip comes after remote_proto.
  EXPECT_EQ(c->get("/api/settings").body, R"({"ok":true,"settings":{"core_memory_limit_mib":)" + hostLimit + R"(,"dns_antipollution":true,"dns_enhanced":{"domestic_dns1":"","domestic_dns2":"",)"
            R"("domestic_proto":"","remote_dns":"","remote_proto":"","edns_client_ip":"","fakedns":false},)"
            R"("health_failures":3,"health_interval":60,"http_listen":"127.0.0.1","http_port":1081,"latency_test_url":"http://www.gstatic.com/generate_204",)"
            R"("log_event_cmd":"","log_event_filter":"","persist_log":false,"restart_interval_hours":0,)"
            R"("restart_mode":"","restart_time":"","restart_weekday":0,"routing_mode":"global",)"
            R"("socks_listen":"127.0.0.1","socks_port":1080}})" "\n");
  auto put = c->putJSON("/api/settings", {{"http_port", 2081}, {"fakedns", true}, {"remote_dns", "8.8.8.8"},
                                          {"latency_test_url", "http://192.0.2.1/204"}});
  EXPECT_EQ(put.body, R"({"hint":"变更在下次启动代理时生效","ok":true,"settings":{"dns_antipollution":true,"http_port":2081,)"
            R"("routing_mode":"global","socks_port":1080}})" "\n");
  // Against the first GET only remote_dns, fakedns, http_port and latency_test_url differ; all
  // other text has to be the same byte for byte.
  EXPECT_EQ(c->get("/api/settings").body, R"({"ok":true,"settings":{"core_memory_limit_mib":)" + hostLimit + R"(,"dns_antipollution":true,"dns_enhanced":{"domestic_dns1":"","domestic_dns2":"",)"
            R"("domestic_proto":"","remote_dns":"8.8.8.8","remote_proto":"","edns_client_ip":"","fakedns":true},)"
            R"("health_failures":3,"health_interval":60,"http_listen":"127.0.0.1","http_port":2081,"latency_test_url":"http://192.0.2.1/204",)"
            R"("log_event_cmd":"","log_event_filter":"","persist_log":false,"restart_interval_hours":0,)"
            R"("restart_mode":"","restart_time":"","restart_weekday":0,"routing_mode":"global",)"
            R"("socks_listen":"127.0.0.1","socks_port":1080}})" "\n");
}

// Shared by the cases 15, -1 and 65537, which sit just outside the accepted values. Zero is
// allowed on its own, so the range has a gap from 1 to 15.
const std::string kMemoryLimitBad = "core_memory_limit_mib 无效（0 表示不限制，或 16-65536 MiB）";

// Runs the refused bodies one after another against the same server, then checks once at the end
// that neither memory nor file moved. The accepted values follow that check, since they do change
// the file.
TEST(SettingsAPI, RefusesEachInvalidMemberAndChangesNothing) {
  ApiServer api;
  api.start();
  auto c = api.login();
  const std::string listenBad = "无效（应为 IP，如 127.0.0.1 或 0.0.0.0）";
  struct Case {
    json body;
    std::string error;
  };
  // Numeric cases mostly probe the nearest value outside a range, such as port 0, port 65536,
  // weekday 7 and interval 25. A value of the wrong JSON type, such as the port as the string
  // "1080", fails while the body is read and gets the general format error instead of the member's
  // own message.
  const Case cases[] = {
      {{{"routing_mode", "everything"}}, "无效的分流模式"},
      {{{"socks_port", 0}}, "SOCKS 端口无效"},
      {{{"http_port", 65536}}, "HTTP 端口无效"},
      {{{"socks_listen", "localhost"}}, "SOCKS 监听地址" + listenBad},
      {{{"http_listen", "[::1]"}}, "HTTP 监听地址" + listenBad},
      {{{"restart_mode", ""}}, "无效的重启模式"},
      {{{"restart_time", "24:00"}}, "无效的重启时间（应为 HH:MM）"},
      {{{"restart_time", "4:5"}}, "无效的重启时间（应为 HH:MM）"},
      {{{"restart_weekday", 7}}, "无效的重启星期（0-6）"},
      {{{"restart_interval_hours", 25}}, "无效的重启间隔（1-24 小时）"},
      {{{"restart_interval_hours", 0}}, "无效的重启间隔（1-24 小时）"},
      {{{"log_event_filter", "(unclosed"}}, "无效的事件过滤正则"},
      {{{"remote_proto", "DoH"}}, "无效的 DNS 协议（tcp/udp/doh/dot/doq）"},
      {{{"domestic_proto", "https"}}, "无效的 DNS 协议（tcp/udp/doh/dot/doq）"},
      {{{"edns_client_ip", "1.2.3"}}, "EDNS Client IP 无效"},
      {{{"health_interval", 1}}, "无效的健康检查间隔 health_interval（0 关闭，或 2-3600 秒）"},
      {{{"health_interval", 3601}}, "无效的健康检查间隔 health_interval（0 关闭，或 2-3600 秒）"},
      {{{"health_interval", -1}}, "无效的健康检查间隔 health_interval（0 关闭，或 2-3600 秒）"},
      {{{"health_failures", 0}}, "无效的健康检查失败次数 health_failures（1-10）"},
      {{{"health_failures", 11}}, "无效的健康检查失败次数 health_failures（1-10）"},
      {{{"socks_port", "1080"}}, "请求格式错误"},
      {{{"core_memory_limit_mib", 15}}, kMemoryLimitBad},
      {{{"core_memory_limit_mib", -1}}, kMemoryLimitBad},
      {{{"core_memory_limit_mib", 65537}}, kMemoryLimitBad},
      {{{"core_memory_limit_mib", "256"}}, "请求格式错误"},
      // The first broken rule in the documented order answers.
      {{{"edns_client_ip", "x"}, {"routing_mode", "x"}}, "无效的分流模式"},
      // A valid member beside a broken one is not applied either.
      {{{"http_port", 3000}, {"restart_weekday", -1}}, "无效的重启星期（0-6）"},
  };
  // The whole text is kept, not a parsed copy, so that a rewrite differing only in layout or key
  // order is noticed too.
  const std::string fileBefore = *files::readFile(api.dataDir() + "/config.json");
  for (const auto& k : cases) {
    auto r = c->putJSON("/api/settings", k.body);
    EXPECT_EQ(r.status, 400) << k.body.dump();
    EXPECT_EQ(r.json()["error"], k.error) << k.body.dump();
  }
  // The last case sends http_port 3000 beside weekday -1. Were members applied one by one as they
  // are checked, 3000 would show here instead of 1081.
  EXPECT_EQ(c->get("/api/settings").json()["settings"]["http_port"], 1081);
  EXPECT_EQ(*files::readFile(api.dataDir() + "/config.json"), fileBefore);
  // The lower-case protocol and a bracket-free IPv6 listen address pass.
  EXPECT_EQ(c->putJSON("/api/settings", {{"remote_proto", "doh"}, {"http_listen", "::1"}, {"restart_time", "4:05"}}).status,
            200);
  // The health check's bounds pass; off is 0. Left out of the file while default.
  for (int32_t interval : {0, 2, 3600}) {
    // Failures stay at 10, the upper bound, in each round. An interval of 0 has to be written to
    // the file as well: a member is left out when it equals its default, which is 60 here, not
    // when it is zero.
    EXPECT_EQ(c->putJSON("/api/settings", {{"health_interval", interval}, {"health_failures", 10}}).status, 200);
    auto file = json::parse(*files::readFile(api.dataDir() + "/config.json"));
    EXPECT_EQ(file["health_interval"], interval);
    EXPECT_EQ(file["health_failures"], 10);
  }
  // Going back to 60 and 3 has to remove both keys from the file rather than store the default
  // numbers.
  EXPECT_EQ(c->putJSON("/api/settings", {{"health_interval", 60}, {"health_failures", 3}}).status, 200);
  auto file = json::parse(*files::readFile(api.dataDir() + "/config.json"));
  EXPECT_FALSE(file.contains("health_interval"));
  EXPECT_FALSE(file.contains("health_failures"));
  // A client that has not logged in gets 401, even for a read.
  EXPECT_EQ(api.client()->get("/api/settings").status, 401);
}

// The Go cores' memory limit: unset, GET shows the host's default and the
// file leaves it out; set (0 = none, 16..65536), the file keeps it and GET
// shows it. The default is a quarter of the host's memory within 64..512 MiB.
TEST(SettingsAPI, CoreMemoryLimit) {
  // The input is in KiB and the result in MiB, so the divisor for a quarter is 4 * 1024.
  struct Default {
    uint64_t memTotalKiB;
    int32_t mib;
  };
  // For 1024 * 1024 KiB, which is 1024 MiB, a quarter is 256. For 128 MiB a quarter is 32 and is
  // raised to 64; for 64 GiB it is 16384 and is cut to 512. A total of 0 gives the lower bound 64.
  // The 256 MiB and 2048 MiB rows land exactly on the bounds.
  for (const auto& d : {Default{0, 64}, Default{128 * 1024, 64}, Default{256 * 1024, 64}, Default{512 * 1024, 128},
                        Default{1024 * 1024, 256}, Default{2048 * 1024, 512}, Default{64 * 1024 * 1024, 512}}) {
    EXPECT_EQ(config::DefaultCoreMemoryLimitFor(d.memTotalKiB), d.mib) << d.memTotalKiB;
  }
  ApiServer api;
  api.start();
  auto c = api.login();
  const std::string file = api.dataDir() + "/config.json";
  EXPECT_EQ(c->get("/api/settings").json()["settings"]["core_memory_limit_mib"], config::DefaultCoreMemoryLimit());
  // Searches the text for the key, so the default may not be stored under that name at any depth.
  // Storing it would pin one host's number in a file that may move to another.
  EXPECT_EQ(files::readFile(file)->find("core_memory_limit_mib"), std::string::npos);
  // Another setting's change leaves the file without it.
  ASSERT_EQ(c->putJSON("/api/settings", {{"persist_log", true}}).status, 200);
  EXPECT_EQ(files::readFile(file)->find("core_memory_limit_mib"), std::string::npos);
  // Zero is the value that needs care: it means no limit and must be stored, whereas an unset
  // member falls back to the host's default. Code that treats 0 as unset would fail the first
  // round. 16 and 65536 are the two ends of the range.
  for (int32_t mib : {0, 16, 300, 65536}) {
    auto r = c->putJSON("/api/settings", {{"core_memory_limit_mib", mib}});
    ASSERT_EQ(r.status, 200) << mib << r.body;
    EXPECT_EQ(c->get("/api/settings").json()["settings"]["core_memory_limit_mib"], mib);
    auto stored = json::parse(*files::readFile(file));
    EXPECT_EQ(stored["core_memory_limit_mib"], mib) << *files::readFile(file);
  }
}

// A save the disk refuses (here: a directory where the temporary file must
// go) leaves each group of settings as it was, in memory and in the file;
// "log_event_cmd" is left out of the file while empty, so a restore that
// only re-read the old text would keep the refused value.
TEST(SettingsAPI, RefusedSaveLeavesEverySettingAsItWas) {
  ApiServer api;
  api.start();
  auto c = api.login();
  const std::string file = api.dataDir() + "/config.json";
  const auto fileBefore = *files::readFile(file);
  // The write and read endpoints are kept apart because they can differ, as /api/mirror and
  // /api/mirrors do, and the members may sit at different depths in the replies.
  struct Case {
    std::string put;
    json body;
    std::string get;
    std::vector<std::string> members;  // JSON pointers into the GET reply
  };
  const Case cases[] = {
      {"/api/settings",
       {{"socks_port", 3456}, {"log_event_cmd", "echo hi"}, {"remote_dns", "9.9.9.9"}},
       "/api/settings",
       {"/settings/socks_port", "/settings/log_event_cmd", "/settings/dns_enhanced/remote_dns"}},
      {"/api/mirror", {{"enabled", true}, {"url", "gh.example.test"}}, "/api/mirrors", {"/enabled", "/url"}},
      {"/api/rule-settings",
       {{"log_level", "debug"}, {"list_usage", {{"use_direct", false}, {"use_proxy", false}, {"use_block", false}}}},
       "/api/rule-settings",
       {"/log_level", "/list_usage"}},
  };
  // A directory at that path makes opening the temporary file fail even for root, which a change
  // of permission bits would not. It is created after the file text was taken and removed again
  // further down.
  ASSERT_TRUE(files::mkdirAll(file + ".tmp", 0755));
  for (const auto& k : cases) {
    // Taken anew for each group, so a failure is reported for the group that caused it and not for
    // those after it.
    json before = c->get(k.get).json();
    auto r = c->putJSON(k.put, k.body);
    // The bodies are valid, so the refusal is a 500 and not the 400 that a bad value gets.
    EXPECT_EQ(r.status, 500) << k.put << " " << r.body;
    json after = c->get(k.get).json();
    for (const auto& m : k.members) {
      EXPECT_EQ(after[json::json_pointer(m)], before[json::json_pointer(m)]) << k.put << " " << m;
    }
  }
  EXPECT_EQ(*files::readFile(file), fileBefore);
  // Room again: the same changes go through and stay.
  ASSERT_EQ(::rmdir((file + ".tmp").c_str()), 0);
  for (const auto& k : cases) EXPECT_EQ(c->putJSON(k.put, k.body).status, 200) << k.put;
  EXPECT_EQ(c->get("/api/settings").json()["settings"]["log_event_cmd"], "echo hi");
}

// Covers the two fixed tables and the mirror setting between them. The mirror part is one
// sequence: the address stored by the valid PUT is what the later switch-only PUT must leave
// alone.
TEST(SettingsAPI, MirrorSettingsAndTables) {
  ApiServer api;
  api.start();
  auto c = api.login();
  auto m = c->get("/api/mirrors").json();
  // Asserted, not just expected, because the next lines index the first and the last entry.
  ASSERT_EQ(m["presets"].size(), 14u);
  EXPECT_EQ(m["presets"][0]["note"], "前缀式，实测可用");
  EXPECT_EQ(m["presets"][13]["note"], "raw 专用，需自测");
  for (const auto& p : m["presets"]) EXPECT_EQ(p["url"], "https://" + p["name"].get<std::string>());
  EXPECT_EQ(m["enabled"], false);
  EXPECT_EQ(m["url"], "");

  // An object with neither url nor enabled is refused as malformed; enabled alone is enough, as
  // the switch-only request below shows.
  EXPECT_EQ(c->putJSON("/api/mirror", json::object()).json()["error"], "请求格式错误");
  auto noDot = c->putJSON("/api/mirror", {{"url", "mirror"}});
  EXPECT_EQ(noDot.status, 400);
  EXPECT_EQ(noDot.json()["error"], "镜像地址应为 https:// 前缀式或主机名替换式");
  // Spaces and the newline around the address are trimmed before it is stored, so the reply and
  // the file hold "gh.example.test".
  auto host = c->putJSON("/api/mirror", {{"url", "  gh.example.test \n"}, {"enabled", true}});
  ASSERT_EQ(host.status, 200) << host.body;
  EXPECT_EQ(host.json()["url"], "gh.example.test");
  // Only the switch: the address stays.
  auto off = c->putJSON("/api/mirror", {{"enabled", false}});
  EXPECT_EQ(off.json()["url"], "gh.example.test");
  EXPECT_EQ(off.json()["enabled"], false);
  // The file calls the address mirror_url while the API calls it url. It is kept there while the
  // mirror is switched off, so switching on again needs no address.
  EXPECT_EQ(json::parse(*files::readFile(api.dataDir() + "/config.json"))["mirror_url"], "gh.example.test");

  auto dns = c->get("/api/dns-presets").json()["presets"];
  ASSERT_EQ(dns.size(), 11u);
  EXPECT_EQ(dns[0]["name"], "阿里 DNS");
  // A preset without DoH lacks the key altogether; it is not an empty string or null. That is why
  // the loop below asks contains() before it reads doh or dot.
  EXPECT_EQ(dns[1].contains("doh"), false);
  EXPECT_EQ(dns[10]["addr"], "185.222.222.222");
  for (const auto& p : dns) {
    EXPECT_EQ(p["tcp"], p["addr"]);
    EXPECT_EQ(p["udp"], p["addr"]);
    if (p.contains("doh")) EXPECT_TRUE(p["doh"].get<std::string>().ends_with("/dns-query")) << p;
    if (p.contains("dot")) EXPECT_TRUE(p["dot"].get<std::string>().starts_with("tls://")) << p;
  }
}

// A loopback port that listens but never completes a handshake: its one
// backlog slot is taken, so further connection attempts go unanswered.
struct SilentPort {
  // The order of calls matters. The zeroed address asks bind for port 0, so the kernel picks a
  // free one; getsockname then writes that port back into the same struct, which the fillers use
  // as their target.
  SilentPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd, 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Nothing here calls accept, so what enters the queue stays there. One filler takes the slot
    // and the others make sure it is full before a test connects.
    for (int& f : fillers) {
      // Non-blocking, because a connect to a full queue waits for an answer that does not come and
      // would hang the constructor.
      f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(f, reinterpret_cast<sockaddr*>(&a), len);
    }
  }
  ~SilentPort() {
    for (int f : fillers) ::close(f);
    ::close(fd);
  }
  // The object owns this descriptor and the fillers and closes them in its destructor, so use it
  // in place and don't copy it.
  int fd;
  int port;
  int fillers[3];
};

// Lets the kernel choose a free loopback port, notes the number and closes the socket. The socket
// never listened, so a connection to that port is refused at once, in contrast to SilentPort,
// where the attempt runs into the timeout.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Checks that a target's failure is data in a 200 reply and not an HTTP error. Each kind of
// failure has its own target: refused, unanswered and unparsable. Only a bad request, such as a
// blank url, gets a 400.
TEST(SettingsAPI, ProbeAndConnectivityReportInsideOkReplies) {
  FakeHTTPServer up;
  ASSERT_TRUE(up.error().empty()) << up.error();
  SilentPort silent;
  const int refused = closedPort();
  // The server is given a pointer to this object, so it is declared before the ApiServer and is
  // destroyed after it.
  api::OutsideTargets targets;
  targets.connectivity = {{"up", up.url("/")},
                          {"refused", "https://127.0.0.1:" + std::to_string(refused) + "/"},
                          {"silent", "https://127.0.0.1:" + std::to_string(silent.port) + "/"},
                          {"broken", "not a url"}};
  // Bounds the wait for the silent port. Without it the check would last as long as the system's
  // own connect timeout.
  targets.dialTimeout = std::chrono::milliseconds(500);
  targets.probeFile = "https://raw.githubusercontent.com/owner/repo/main/README.md";
  targets.probeTimeout = std::chrono::milliseconds(1000);

  ApiServer api;
  // Set before start(), so the server has the loopback targets from its first request and does not
  // contact real hosts.
  api.deps().outside = &targets;
  api.start();
  auto c = api.login();

  auto conn = c->get("/api/connectivity");
  ASSERT_EQ(conn.status, 200);
  auto results = conn.json()["results"];
  // Results keep the order of the targets, so the indexes below match the list above.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["name"], "up");
  EXPECT_EQ(results[0]["ok"], true);
  EXPECT_EQ(results[1]["ok"], false);
  EXPECT_THAT(results[1]["error"].get<std::string>(), HasSubstr("connection refused"));
  EXPECT_EQ(results[2]["ok"], false);
  EXPECT_THAT(results[2]["error"].get<std::string>(), HasSubstr("timeout"));
  EXPECT_EQ(results[3]["error"], "URL 无效");
  EXPECT_TRUE(conn.json()["checked_at"].is_string());
  EXPECT_EQ(up.count("/"), 0u);  // a dial only: no request is sent

  // The probe asks the mirror, prefix style, for the file.
  up.on("/" + targets.probeFile, FakeReply::text("not here", 404));
  // The address ends in a slash, and the file's full URL is appended to it. The count below proves
  // the join gives one slash, not two: a doubled slash would be another path and leave the count
  // at 0.
  auto found = c->postJSON("/api/mirror/probe", {{"url", up.base() + "/"}});
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(found.json()["reachable"], true);
  // A 404 still counts as reachable because the mirror itself answered; the 502 further down does
  // not.
  EXPECT_EQ(found.json()["status"], 404);
  EXPECT_TRUE(found.json()["ms"].is_number_integer());
  EXPECT_EQ(up.count("/" + targets.probeFile), 1u);

  up.on("/" + targets.probeFile, FakeReply::text("bad gateway", 502));
  EXPECT_EQ(c->postJSON("/api/mirror/probe", {{"url", up.base()}}).json()["reachable"], false);

  auto down = c->postJSON("/api/mirror/probe", {{"url", "http://127.0.0.1:" + std::to_string(refused)}});
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.json()["reachable"], false);
  EXPECT_FALSE(down.json()["error"].get<std::string>().empty());
  // The connection is never answered, so this returns only when probeTimeout, one second here,
  // runs out.
  auto quiet = c->postJSON("/api/mirror/probe", {{"url", "http://127.0.0.1:" + std::to_string(silent.port)}});
  EXPECT_EQ(quiet.json()["reachable"], false);

  // Two spaces are trimmed to nothing, and an empty url is treated like a missing one.
  auto none = c->postJSON("/api/mirror/probe", {{"url", "  "}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json()["error"], "需要 url 字段");
}

}  // namespace
}  // namespace vostrel::testing
