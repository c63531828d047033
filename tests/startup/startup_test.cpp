// The real executable: first start, fatal start-up errors and orderly shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "config/settings.h"
#include "node/node.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "support/testclient.h"

namespace vostrel::testing {
namespace {

// Runs the service as a separate process on a temporary data directory and judges it from outside,
// by its exit status, log, files and HTTP replies. A test first prepares the directory, because
// the service reads it while starting, then waits until it is ready or has ended. Tests that need
// a session log in and send the returned CSRF token with later requests. Stopping comes before the
// final checks of status and log, so that the shutdown lines are included.
TEST(Startup, FirstStartCreatesSettingsAndAccountOnceAndStopsOnSignals) {
  TempDir dir;
  std::string data = dir.file("data");  // does not exist yet: created with its parents
  {
    Daemon d(data, {{"VOSTREL_INITIAL_PASSWORD", "first-secret-pw"}});
    ASSERT_TRUE(d.waitReady()) << d.log();
    struct stat st {};
    ASSERT_EQ(::stat((data + "/config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    ASSERT_TRUE(files::exists(data + "/auth_state.json"));
    EXPECT_FALSE(files::exists(data + "/nodes.json"));  // written at the first change only
    auto start = std::chrono::steady_clock::now();
    auto status = d.stop(SIGTERM);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // Bounds the shutdown, so a stop that hangs until it is killed does not pass as an orderly
    // one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    std::string log = d.log();
    // The log names the variable the password came from but not its value, which the check on the
    // secret below confirms.
    EXPECT_NE(log.find("VOSTREL_INITIAL_PASSWORD"), std::string::npos) << log;
    EXPECT_NE(log.find("admin"), std::string::npos);
    EXPECT_EQ(log.find("first-secret-pw"), std::string::npos) << "the password must never be logged";
    EXPECT_NE(log.find("vostrel 已启动: http://127.0.0.1:" + std::to_string(d.port())), std::string::npos);
    EXPECT_NE(log.find("正在关闭……"), std::string::npos);
  }
  {
    // Starts on the same directory, after the first process has ended, and without the password
    // variable. The account already exists, so it is neither created nor announced again. SIGINT
    // must end the service as cleanly as SIGTERM did.
    Daemon d(data);
    ASSERT_TRUE(d.waitReady()) << d.log();
    auto status = d.stop(SIGINT);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(d.log().find("VOSTREL_INITIAL_PASSWORD"), std::string::npos) << "account line only once";
  }
}

TEST(Startup, FatalErrorsEndWithStatusOne) {
  struct Case {
    const char* file;
    const char* content;
    const char* message;
  };
  // Each row spoils one entry of an otherwise empty directory, either with broken text, with valid
  // JSON of the wrong type, or with a plain file where a directory is needed. The messages are
  // only the beginnings of the log lines, since the details after them depend on the error.
  const Case cases[] = {
      {"nodes.json", "[{\"id\": 5}]", "初始化节点存储失败: "},
      {"nodes.json", "{not json", "初始化节点存储失败: "},
      {"config.json", "{\"socks_port\": \"x\"}", "加载配置失败: "},
      {"auth_state.json", "garbage", "初始化认证存储失败: "},
      {"rules", "a file where the directory belongs", "初始化规则列表失败: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before the service starts.
    std::ofstream(dir.file(c.file)) << c.content;
    Daemon d(dir.path());
    // No signal is sent; the service has to end by itself.
    auto status = d.wait();
    ASSERT_TRUE(status.has_value()) << c.file;
    EXPECT_EQ(*status, 1) << c.file;
    EXPECT_NE(d.log().find(c.message), std::string::npos) << d.log();
  }
}

TEST(Startup, TakenPortIsReportedAfterTheStartLine) {
  TempDir dir;
  Daemon first(dir.file("a"));
  ASSERT_TRUE(first.waitReady()) << first.log();
  // The second service has its own data directory, so the port is the only thing the two compete
  // for.
  Daemon second(dir.file("b"), {{"VOSTREL_LISTEN", "127.0.0.1:" + std::to_string(first.port())}});
  auto status = second.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  std::string log = second.log();
  auto started = log.find("vostrel 已启动");
  auto failed = log.find("HTTP 服务异常退出: ");
  ASSERT_NE(started, std::string::npos) << log;
  // Needed before the comparison: npos is the largest value, so a missing failure line would
  // otherwise count as coming after the start line.
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_LT(started, failed);
}

// A core started through the API never outlives the service, whichever
// engine runs it: an orderly stop kills it before the process ends, and so
// does the service being killed.
TEST(Startup, RunningCoreEndsWithTheService) {
  struct Case {
    int sig;
    const char* protocol;
    std::string engine;
  };
  // The protocol of the node decides the engine. SIGKILL gives the service no chance to run its
  // own shutdown, so those rows show that the core's end does not depend on it.
  const std::vector<Case> cases = {
      {SIGTERM, "vless", "xray"},       {SIGKILL, "vless", "xray"}, {SIGTERM, "tuic", "singbox"},
      {SIGTERM, "hysteria2", "hysteria"}, {SIGTERM, "ssr", "ssr"},  {SIGKILL, "ssr", "ssr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " signal " + std::to_string(c.sig));
    TempDir dir;
    installFakeCore(dir.path());
    for (const char* core : {"sing-box", "hysteria", "ssr-local"}) installFakeEngine(dir.path(), core);
    std::string id;
    {
      // The store lives only in this block, so it is closed before the service opens the same
      // directory.
      auto store = node::OpenStore(dir.path());
      ASSERT_TRUE(store.has_value());
      node::Node n;
      n.Name = "alpha";
      n.Protocol = c.protocol;
      n.Address = "127.0.0.1";
      n.Port = 1;
      // One record carries the credentials and options of several protocols, so the same code
      // serves every row.
      n.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
      n.Password = "pw";
      n.SSRProtocol = "origin";
      n.SSRObfs = "plain";
      auto added = (*store)->Add(n);
      ASSERT_TRUE(added.has_value()) << added.error().message();
      id = added->ID;
    }
    Daemon d(dir.path(), {{"VOSTREL_INITIAL_PASSWORD", "core-test-pw-1"}});
    ASSERT_TRUE(d.waitReady()) << d.log();
    TestClient cl(d.port());
    auto login = cl.postJSON("/api/login", {{"username", "admin"}, {"password", "core-test-pw-1"}});
    ASSERT_EQ(login.status, 200) << login.body;
    cl.setHeader("X-CSRF-Token", login.json()["csrf_token"].get<std::string>());
    auto started = cl.postJSON("/api/proxy/start", {{"node_id", id}});
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.json()["status"]["engine"], c.engine);
    pid_t core = started.json()["status"]["pid"].get<pid_t>();
    ASSERT_GT(core, 0);
    ASSERT_TRUE(processAlive(core));
    // The service's memory bounds reach the core: GOMEMLIMIT (the host's
    // default while the setting is unset) for a Go core, the raised score for all.
    const std::string environ = files::readFile("/proc/" + std::to_string(core) + "/environ").value_or("");
    const std::string limit = "GOMEMLIMIT=" + std::to_string(config::DefaultCoreMemoryLimit()) + "MiB";
    // Compares two truth values: the limit must be present for every engine but ssr, and absent
    // for ssr.
    EXPECT_EQ(environ.find(limit) != std::string::npos, c.engine != "ssr") << c.engine;
    EXPECT_EQ(files::readFile("/proc/" + std::to_string(core) + "/oom_score_adj").value_or(""), "500\n");

    auto status = d.stop(c.sig);
    ASSERT_TRUE(status.has_value());
    // A process killed with SIGKILL has no exit status of 0 and writes no closing line, so these
    // checks apply to SIGTERM only.
    if (c.sig == SIGTERM) {
      EXPECT_EQ(*status, 0);
      EXPECT_NE(d.log().find("代理进程已停止"), std::string::npos) << d.log();
    }
    // Polls instead of checking once, as the core may take a moment longer to disappear than the
    // service.
    EXPECT_TRUE(waitFor([&] { return !processAlive(core); }, std::chrono::seconds(5)));
  }
}

// A request without a session gets no room for a large body: announcing
// 10 MiB (under the general cap) brings the 401 at once, without waiting for
// the body. With a session the same request is read whole.
TEST(Startup, StrangersCannotSendLargeBodies) {
  TempDir dir;
  Daemon d(dir.path(), {{"VOSTREL_INITIAL_PASSWORD", "body-test-pw-1"}});
  ASSERT_TRUE(d.waitReady()) << d.log();
  // 10 << 20 is 10,485,760 bytes, all spaces. That is a complete body but not a JSON document, so
  // a server that reads it must answer 400.
  const std::string big(10 << 20, ' ');
  // Stops short of the blank line that ends the headers, so the stranger can end them at once and
  // the admin can add a cookie and token first.
  const std::string head = "POST /api/nodes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(big.size()) + "\r\n";

  TestClient stranger(d.port());
  ASSERT_TRUE(stranger.connect());
  ASSERT_TRUE(stranger.sendRaw(head + "\r\n"));
  Reply r = stranger.readReply();
  EXPECT_EQ(r.status, 401) << r.error << r.body;
  // The connection has to close too: the announced body was not read, so bytes arriving later
  // could be mistaken for a new request.
  EXPECT_TRUE(stranger.waitClosed());

  TestClient admin(d.port());
  auto login = admin.postJSON("/api/login", {{"username", "admin"}, {"password", "body-test-pw-1"}});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string csrf = login.json()["csrf_token"].get<std::string>();
  const std::string cookie = "vostrel_session=" + admin.cookie("vostrel_session");
  // The raw request goes out on a new connection, with the session cookie and CSRF token written
  // into it by hand.
  admin.close();
  ASSERT_TRUE(admin.connect());
  ASSERT_TRUE(admin.sendRaw(head + "Cookie: " + cookie + "\r\nX-CSRF-Token: " + csrf + "\r\n\r\n" + big));
  r = admin.readReply();
  // The blank body was read and found to be no node.
  EXPECT_EQ(r.status, 400) << r.error << r.body;
  EXPECT_NE(r.body.find("请求格式错误"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace vostrel::testing
