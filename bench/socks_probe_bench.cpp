// One probe round of the SOCKS instances:
//   BM_SocksProbeAll  ProbeAll over 200 instances with auto-switch, each on
//                     a node of its own with 3 backups of its own (800 nodes
//                     at distinct loopback addresses), half of the nodes
//                     silent: their handshakes are dropped unanswered, so
//                     each of those probes runs into the time-out (3 s, as
//                     the probe endpoint uses). Target: one round within
//                     about one time-out plus 20%, and a handful of threads.
//
// The benchmark moves itself into a network namespace of its own (loopback
// only) before it dials anything; without the right to do so it is skipped.
// A silent node is a listener whose one-place queue is already full, so the
// kernel drops further handshakes.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/files.h"
#include "node/node.h"
#include "socks/socks.h"
#include "listener.h"

namespace vostrel::bench {
namespace {

// Leaves the machine's network for a namespace whose only device is
// loopback, brought up here. False when that is not allowed.
bool ownLoopbackNamespace() {
  static const bool ok = [] {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return up;
  }();
  return ok;
}

// The process's thread count, from the kernel's own line.
long threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// A listener on every loopback address at an ephemeral port: answering, or
// silent (a full one-place queue).
using Listener = ::vostrel::bench::ProbeListener;

void BM_SocksProbeAll(benchmark::State& state) {
  const int instances = int(state.range(0));
  constexpr int kBackups = 3;
  if (!ownLoopbackNamespace()) {
    state.SkipWithError("no network namespace of its own (needs root or CAP_SYS_ADMIN)");
    return;
  }
  Listener open(false), silent(true);
  char tmpl[] = "/tmp/vostrel-socks-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  auto nodes = node::OpenStore(dir);
  auto store = socks::OpenStore(dir);
  if (!nodes || !store) {
    state.SkipWithError("stores");
    return;
  }
  // 127.0.1.0 upwards, one address per node; every other node silent, so
  // that half the instances find their node gone and look at their backups.
  std::vector<node::Node> all;
  const int total = instances * (1 + kBackups);
  for (int i = 0; i < total; ++i) {
    node::Node n;
    n.Name = fmt::format("n{}", i);
    n.Protocol = "shadowsocks";
    n.Method = "aes-128-gcm";
    n.Password = "pw";
    const int host = 256 + i;
    n.Address = fmt::format("127.0.{}.{}", host / 256, host % 256);
    n.Port = i % 2 == 0 ? silent.port() : open.port();
    all.push_back(std::move(n));
  }
  auto added = (*nodes)->AddMany(std::move(all));
  if (!added) {
    state.SkipWithError(added.error().message().c_str());
    return;
  }
  for (int i = 0; i < instances; ++i) {
    socks::Instance in;
    in.Name = fmt::format("inst{}", i);
    in.Enabled = true;
    in.AutoSwitch = true;
    const int base = i * (1 + kBackups);
    in.NodeID = (*added)[base]->ID.str();
    for (int b = 1; b <= kBackups; ++b) in.BackupIDs.push_back((*added)[base + b]->ID.str());
    in.Ports = {{10000 + i, "socks5", "127.0.0.1", std::nullopt}};
    if (auto st = (*store)->Add(in); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }

  const long before = threads();
  std::atomic<long> peak{before};
  int ok = 0, switched = 0, failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every round starts from the bound nodes again.
    for (const auto& in : (*store)->List()) (void)(*store)->SetCurrent(in->ID, "");
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), threads() - 1);  // not counting the sampler
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    state.ResumeTiming();
    auto results = (*store)->ProbeAll(**nodes, std::chrono::seconds(3));
    state.PauseTiming();
    done = true;
    sampler.join();
    ok = switched = failed = 0;
    for (const auto& r : results) {
      ok += r.OK;
      switched += r.Switched;
      failed += !r.OK;
    }
    state.ResumeTiming();
  }
  state.counters["ok"] = ok;
  state.counters["switched"] = switched;
  state.counters["failed"] = failed;
  state.counters["threads_before"] = double(before);
  state.counters["threads_peak"] = double(peak.load());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SocksProbeAll)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vostrel::bench
