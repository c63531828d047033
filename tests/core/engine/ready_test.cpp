// Whose listener a port is: the readiness of a started core is its own socket
// on the port, never another program's.
#include "core/engine/ready.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/daemon.h"

namespace vostrel::engine {
namespace {

// A loopback socket of `type` bound to a free port (listening for TCP).
struct Bound {
  // The port stays 0 when any call in the constructor fails, which the test asserts against before
  // using it.
  int fd = -1;
  int port = 0;
  explicit Bound(int type) {
    // Close-on-exec keeps the socket out of the spawned sleep; if it were inherited, that process
    // would hold the port too and the "another process" cases would lose their meaning.
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
    // listen is skipped for UDP, which has no such state.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (type != SOCK_STREAM || ::listen(fd, 4) == 0) &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~Bound() { ::close(fd); }
};

TEST(EngineReady, OnlyTheHoldersOwnSocketCounts) {
  Bound tcp(SOCK_STREAM);
  Bound udp(SOCK_DGRAM);
  ASSERT_GT(tcp.port, 0);
  ASSERT_GT(udp.port, 0);
  // A live process that holds neither socket.
  auto other = process::spawn({.argv = {"sleep", "30"}, .output = process::Output::Null});
  ASSERT_TRUE(other.has_value());
  const int nobody = testing::freePort();

  struct Case {
    const char* what;
    pid_t pid;
    ReadyPort port;
    bool held;
  };
  const std::vector<Case> cases = {
      {"own TCP listener", ::getpid(), {.host = "", .port = tcp.port}, true},
      {"own TCP listener, asked as 0.0.0.0", ::getpid(), {.host = "0.0.0.0", .port = tcp.port}, true},
      {"another process's TCP listener", other->pid(), {.host = "", .port = tcp.port}, false},
      {"a bound UDP socket is no TCP listener", ::getpid(), {.host = "", .port = udp.port}, false},
      {"own UDP socket", ::getpid(), {.host = "", .port = udp.port, .udp = true}, true},
      {"another process's UDP socket", other->pid(), {.host = "", .port = udp.port, .udp = true}, false},
      {"a port nobody holds", ::getpid(), {.host = "", .port = nobody}, false},
      {"no port to watch", other->pid(), {.host = "", .port = 0}, true},
  };
  for (const auto& c : cases) {
    // Compared as an optional, so a missing answer fails even where false is expected.
    EXPECT_EQ(heldBy(c.pid, c.port), std::optional<bool>(c.held)) << c.what;
  }
}

TEST(EngineReady, CoreLinesOnOneLine) {
  // The empty line is dropped and the others are joined by newlines with the carriage return kept;
  // oneLine then turns the newline into " | " and removes it.
  Error e = coreExited({"first", "", "second\r"}, std::nullopt);
  EXPECT_TRUE(Is(e, kCoreExited));
  EXPECT_EQ(e.message(), "核心启动失败: first\nsecond\r");
  EXPECT_EQ(oneLine(e.message()), "核心启动失败: first | second");
  process::ExitStatus code{.exited = true, .code = 23, .signal = 0};
  EXPECT_EQ(coreExited({}, code).message(), "核心启动失败: 进程已退出（退出码 23），无输出");
}

}  // namespace
}  // namespace vostrel::engine
