// Twenty server instances on Debian's microsocks, started through the server
// manager as the endpoints start them, on loopback ports. Run it inside a
// loopback-only network namespace (see README.md). Counters:
//   - start_ms: the twenty Start() calls (files, spawns, bookkeeping);
//   - listening_ms: from the first call until all twenty ports accept;
//   - threads_initial: threads of this process before the first start ever;
//     threads_before / threads_running: before the last round's starts and
//     with its twenty running (the shared reactor reads and reaps every
//     child, so no thread per instance);
//   - own_rss_KiB: the largest growth over the rounds of this process's
//     anonymous resident memory (RssAnon) with the twenty running, the
//     children not counted.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "core/serverengine/manager.h"

namespace {

using namespace vostrel;

struct Dir {
  std::string path;
  Dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vostrel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A field of /proc/self/status in KiB (or a plain count), -1 when absent.
long statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void BM_TwentyMicrosocksServers(benchmark::State& state) {
  auto microsocks = process::lookPath("microsocks");
  if (!microsocks) {
    state.SkipWithError("microsocks is not installed (Debian package microsocks)");
    return;
  }
  Dir dir;
  std::filesystem::create_directories(dir.path + "/bin");
  std::filesystem::create_symlink(*microsocks, dir.path + "/bin/microsocks");
  serverengine::Manager m(dir.path);

  std::vector<server::Instance> instances(20);
  for (size_t i = 0; i < instances.size(); ++i) {
    auto& in = instances[i];
    char id[17];
    std::snprintf(id, sizeof id, "%016zx", i + 1);
    in.ID = id;
    in.Name = "bench-" + std::to_string(i);
    in.Enabled = true;
    in.Core = in.Protocol = "socks";
    in.Listen = "127.0.0.1";
    in.Users = std::vector<server::User>{{"user" + std::to_string(i), "bench-password", ""}};
  }

  const double threadsInitial = static_cast<double>(statusField("Threads"));
  double startMs = 0, listenMs = 0, threadsBefore = 0, threadsRunning = 0, rssKiB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& in : instances) in.Port = freePort();
    threadsBefore = static_cast<double>(statusField("Threads"));
    const long rss0 = statusField("RssAnon");
    state.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& in : instances) {
      if (auto st = m.Start(in); !st) {
        state.SkipWithError(("start failed: " + st.error().message()).c_str());
        return;
      }
    }
    const auto t1 = std::chrono::steady_clock::now();

    state.PauseTiming();
    for (const auto& in : instances) {
      const auto deadline = t1 + std::chrono::seconds(10);
      while (!accepts(in.Port) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const auto t2 = std::chrono::steady_clock::now();
    threadsRunning = static_cast<double>(statusField("Threads"));
    rssKiB = std::max(rssKiB, static_cast<double>(statusField("RssAnon") - rss0));
    startMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    listenMs = std::chrono::duration<double, std::milli>(t2 - t0).count();
    m.StopAll();
    state.ResumeTiming();
  }
  state.counters["start_ms"] = startMs;
  state.counters["listening_ms"] = listenMs;
  state.counters["threads_initial"] = threadsInitial;
  state.counters["threads_before"] = threadsBefore;
  state.counters["threads_running"] = threadsRunning;
  state.counters["own_rss_KiB"] = rssKiB;
}
BENCHMARK(BM_TwentyMicrosocksServers)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
