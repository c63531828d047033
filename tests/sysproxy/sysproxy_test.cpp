// The desktop proxy through fake settings tools placed alone on PATH: they
// record every argument list, and the fake gsettings keeps what was set so
// that it can be read back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "support/apiserver.h"
#include "support/cores.h"
#include "support/daemon.h"

namespace vostrel::testing {
namespace {

using json = nlohmann::json;

// Each test must add its tools with addTool before it calls the API, since an empty tools
// directory stands for a machine without a supported desktop.
class SysProxyAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the setenv below may invalidate the pointer that
    // getenv returned.
    const char* p = ::getenv("PATH");
    oldPath_ = p != nullptr ? p : "";
    ::setenv("PATH", tools.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // A tool that logs "name|arg|arg…" per run; `get` answers from what `set` stored.
  void addTool(const std::string& name) {
    // With PATH reduced to this directory, the script can use only shell builtins, hence `read` in
    // place of `cat`. A `set` writes its fourth argument to a file named after schema and key,
    // such as state.org.gnome.system.proxy.http.port. A `get` of a key never set exits with 1;
    // otherwise it prints the port bare and other values in single quotes. The kwriteconfig tools
    // get `--file` first, so they match neither branch and are just logged.
    const std::string d = tools.path();
    writeFileMode(tools.file(name),
                  "#!/bin/sh\n"
                  "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf '|%s' \"$a\"; done; printf '\\n'; } >> " +
                      d + "/calls\n"
                      "if [ \"$1\" = set ]; then printf '%s' \"$4\" > \"" + d + "/state.$2.$3\"; fi\n"
                      "if [ \"$1\" = get ]; then\n"
                      "  f=\"" + d + "/state.$2.$3\"; [ -f \"$f\" ] || exit 1; read -r v < \"$f\"\n"
                      "  if [ \"$3\" = port ]; then echo \"$v\"; else echo \"'$v'\"; fi\n"
                      "fi\n",
                  0755);
  }
  // Returns the runs logged since the previous call and deletes the log, so each check sees only
  // its own step. No log file means no runs and gives an empty list. Only text ended by a newline
  // counts: "a\nb\n" gives "a" and "b", then the search from position 4 finds nothing.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    auto text = files::readFile(tools.file("calls"));
    if (!text) return out;
    size_t pos = 0, nl;
    while ((nl = text->find('\n', pos)) != std::string::npos) {
      out.push_back(text->substr(pos, nl - pos));
      pos = nl + 1;
    }
    ::unlink(tools.file("calls").c_str());
    return out;
  }

  TempDir tools;
  std::string oldPath_;
};

TEST_F(SysProxyAPI, GnomeGetsEveryProxyKeyAndReadsItBack) {
  addTool("gsettings");
  addTool("kwriteconfig5");  // gsettings wins
  ApiServer api;
  api.start();
  auto c = api.login();
  // A port other than the 1081 seen in the KDE test shows that the proxy address follows this
  // setting.
  ASSERT_EQ(c->putJSON("/api/settings", {{"http_port", 8081}}).status, 200);

  auto on = c->postJSON("/api/sysproxy", {{"enable", true}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json()["sysproxy"], json({{"supported", true}, {"enabled", true}, {"server", "127.0.0.1:8081"}}));
  // The comparison covers order as well as content: ten writes, then three reads. Those reads
  // supply the mode, host and port behind the "server" value in the reply. The two adjacent
  // literals for ignore-hosts join into one entry, as the whole list is a single argument.
  std::vector<std::string> want = {
      "gsettings|set|org.gnome.system.proxy|mode|manual",
      "gsettings|set|org.gnome.system.proxy.http|host|127.0.0.1",
      "gsettings|set|org.gnome.system.proxy.http|port|8081",
      "gsettings|set|org.gnome.system.proxy.https|host|127.0.0.1",
      "gsettings|set|org.gnome.system.proxy.https|port|8081",
      "gsettings|set|org.gnome.system.proxy.ftp|host|127.0.0.1",
      "gsettings|set|org.gnome.system.proxy.ftp|port|8081",
      "gsettings|set|org.gnome.system.proxy.socks|host|127.0.0.1",
      "gsettings|set|org.gnome.system.proxy.socks|port|8081",
      "gsettings|set|org.gnome.system.proxy|ignore-hosts|"
      "['localhost','127.0.0.0/8','::1','10.0.0.0/8','172.16.0.0/12','192.168.0.0/16']",
      "gsettings|get|org.gnome.system.proxy|mode",
      "gsettings|get|org.gnome.system.proxy.http|host",
      "gsettings|get|org.gnome.system.proxy.http|port",
  };
  EXPECT_EQ(calls(), want);

  // Whatever this request logs is dropped by the next line, so the check after disabling starts
  // from an empty log.
  EXPECT_EQ(c->get("/api/sysproxy").json()["sysproxy"]["server"], "127.0.0.1:8081");
  (void)calls();
  // Turning the proxy off changes only the mode. The stored hosts and ports remain, yet the reply
  // carries no "server", and one read of the mode is enough.
  auto off = c->postJSON("/api/sysproxy", {{"enable", false}});
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.json()["sysproxy"], json({{"supported", true}, {"enabled", false}}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"gsettings|set|org.gnome.system.proxy|mode|none",
                                               "gsettings|get|org.gnome.system.proxy|mode"}));

  // A missing field, a value of the wrong type and unparsable text must all give the same status
  // and message.
  for (const char* body : {"{}", "{\"enable\":\"yes\"}", "not json"}) {
    auto bad = c->post("/api/sysproxy", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.json()["error"], "请求格式错误（需要 enable 字段）");
  }
}

TEST_F(SysProxyAPI, KdeIsWrittenButNotReadBack) {
  addTool("kwriteconfig6");
  ApiServer api;
  api.start();
  auto c = api.login();
  auto on = c->postJSON("/api/sysproxy", {{"enable", true}});
  ASSERT_EQ(on.status, 200) << on.body;
  // This reply says enabled although nothing can be read back; the later GET, with only the tools
  // to go by, says disabled.
  EXPECT_EQ(on.json()["sysproxy"], json({{"supported", true}, {"enabled", true}, {"server", "127.0.0.1:1081"}}));
  const std::string kde = "kwriteconfig6|--file|kioslaverc|--group|Proxy Settings|--key|";
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         kde + "ProxyType|1",
                         kde + "httpProxy|http://127.0.0.1:1081",
                         kde + "httpsProxy|http://127.0.0.1:1081",
                         kde + "NoProxyFor|localhost,127.0.0.0/8,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16",
                     }));
  EXPECT_EQ(c->get("/api/sysproxy").json()["sysproxy"], json({{"supported", true}, {"enabled", false}}));
  ASSERT_EQ(c->postJSON("/api/sysproxy", {{"enable", false}}).status, 200);
  // The log was last emptied before the GET above, so this single entry also proves that the GET
  // ran no tool.
  EXPECT_EQ(calls(), (std::vector<std::string>{kde + "ProxyType|0"}));
}

// No tool is added, so the lookup on PATH finds nothing. Reading the state still answers with
// supported false, while both enabling and disabling fail with 500.
TEST_F(SysProxyAPI, NoDesktopToolIsReported) {
  ApiServer api;
  api.start();
  auto c = api.login();
  EXPECT_EQ(c->get("/api/sysproxy").json()["sysproxy"], json({{"supported", false}, {"enabled", false}}));
  auto on = c->postJSON("/api/sysproxy", {{"enable", true}});
  EXPECT_EQ(on.status, 500);
  EXPECT_EQ(on.json()["error"], "未检测到受支持的桌面环境（gsettings/kwriteconfig），请手动配置系统代理");
  EXPECT_EQ(c->postJSON("/api/sysproxy", {{"enable", false}}).status, 500);
}

}  // namespace
}  // namespace vostrel::testing
