// Transparent proxying: building and applying the ruleset with China lists
// of the real lists' size (9,000 IPv4 and 3,000 IPv6 blocks), and removing
// it. The kernel work happens in the benchmark's own network namespace:
// run it as
//   unshare -n -- sh -c 'ip link set lo up && exec build/bench/vostrel_bench --benchmark_filter=Tproxy'
// Outside such a namespace it refuses to run (nft runs from the process
// helper's spawner thread, which a per-thread unshare would not move).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "tproxy/kernel.h"
#include "tproxy/ruleset.h"

namespace {

using namespace vostrel;

// Only "lo" in this process's namespace: a namespace of its own, never the host's.
bool loopbackOnly() {
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  int n = 0;
  bool lo = false;
  while (std::getline(dev, line)) {
    if (++n <= 2) continue;
    auto name = line.substr(0, line.find(':'));
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") return false;
    lo = true;
  }
  return lo;
}

// Blocks spread as the China lists are: mostly /16 to /24 for IPv4, /29 to
// /48 for IPv6, sorted neither way, few of them adjacent.
std::vector<std::string> chinaBlocks() {
  std::mt19937 rng(20261231);
  std::vector<std::string> out;
  out.reserve(12000);
  const int v4Prefix[] = {16, 18, 20, 21, 22, 23, 24};
  for (int i = 0; i < 9000; ++i) {
    const int p = v4Prefix[rng() % 7];
    const uint32_t a = (uint32_t(1 + rng() % 222) << 24 | (rng() & 0xffffff)) & ~((1u << (32 - p)) - 1);
    out.push_back(fmt::format("{}.{}.{}.{}/{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, p));
  }
  const int v6Prefix[] = {29, 32, 36, 48};
  for (int i = 0; i < 3000; ++i) {
    const int p = v6Prefix[rng() % 4];
    uint16_t w[3] = {uint16_t(0x2400 + rng() % 0x100), uint16_t(rng()), uint16_t(rng())};
    for (int b = 0; b < 48; ++b) {
      if (b >= p) w[b / 16] &= uint16_t(~(0x8000u >> (b % 16)));
    }
    out.push_back(fmt::format("{:x}:{:x}:{:x}::/{}", w[0], w[1], w[2], p));
  }
  return out;
}

tproxy::Inputs inputs() {
  tproxy::Inputs in;
  in.china = chinaBlocks();
  for (int i = 0; i < 200; ++i) in.servers.push_back(fmt::format("198.51.100.{}", i));
  in.directIPs = {"203.0.113.0/24", "2001:db8::/32"};
  return in;
}

bool ready(benchmark::State& state) {
  if (!loopbackOnly()) {
    state.SkipWithError("run inside `unshare -n` (see the comment at the top of tproxy_bench.cpp)");
    return false;
  }
  if (!process::lookPath("nft")) {
    state.SkipWithError("nft (nftables) is not installed");
    return false;
  }
  return true;
}

void BM_TproxyBuildRuleset(benchmark::State& state) {
  const tproxy::Settings s;
  const tproxy::Inputs in = inputs();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = tproxy::buildRuleset(s, in);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["ruleset_KiB"] = double(bytes) / 1024;
}
BENCHMARK(BM_TproxyBuildRuleset)->Unit(benchmark::kMillisecond);

// The whole start's kernel side: building, nft, both families' rule and
// route. Every round replaces the table the round before loaded.
void BM_TproxyApplyChinaLists(benchmark::State& state) {
  if (!ready(state)) return;
  const tproxy::Settings s;
  const tproxy::Inputs in = inputs();
  for (auto _ : state) {
    auto a = tproxy::apply(s, in);
    if (!a) {
      state.SkipWithError(a.error().message().c_str());
      break;
    }
  }
  (void)tproxy::remove(uint32_t(s.Table));  // the benchmark's namespace ends with it anyway
}
BENCHMARK(BM_TproxyApplyChinaLists)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_TproxyRemoveChinaLists(benchmark::State& state) {
  if (!ready(state)) return;
  const tproxy::Settings s;
  const tproxy::Inputs in = inputs();
  for (auto _ : state) {
    state.PauseTiming();
    auto a = tproxy::apply(s, in);
    state.ResumeTiming();
    if (!a) {
      state.SkipWithError(a.error().message().c_str());
      break;
    }
    if (auto st = tproxy::remove(uint32_t(s.Table)); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_TproxyRemoveChinaLists)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Reading the counters back, as the status does on every refresh.
void BM_TproxyReadCounters(benchmark::State& state) {
  if (!ready(state)) return;
  const tproxy::Settings s;
  if (auto a = tproxy::apply(s, inputs()); !a) {
    state.SkipWithError(a.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto c = tproxy::readCounters();
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      break;
    }
  }
  (void)tproxy::remove(uint32_t(s.Table));
}
BENCHMARK(BM_TproxyReadCounters)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Reading the per-client totals as the status does beside the counters: both
// client sets, 250 clients each (a large LAN with IPv6 privacy addresses),
// keeping the top ten.
void BM_TproxyReadClients(benchmark::State& state) {
  if (!ready(state)) return;
  const tproxy::Settings s;
  if (auto a = tproxy::apply(s, inputs()); !a) {
    state.SkipWithError(a.error().message().c_str());
    return;
  }
  std::string v4 = "add element inet vostrel clients4 { ";
  std::string v6 = "add element inet vostrel clients6 { ";
  for (int i = 0; i < 250; ++i) {
    v4 += fmt::format("{}10.0.{}.{} counter packets {} bytes {}", i ? ", " : "", i / 200, i % 200 + 1, i, i * 1500);
    v6 += fmt::format("{}fd00::{:x} counter packets {} bytes {}", i ? ", " : "", i + 1, i, i * 1400);
  }
  const std::string path = "/tmp/vostrel-bench-clients.nft";
  std::ofstream(path) << v4 << " }\n" << v6 << " }\n";
  process::Options o;
  o.argv = {"nft", "-f", path};
  auto r = process::runWithTimeout(o, std::chrono::seconds(30));
  std::remove(path.c_str());
  if (!r || !r->status.success()) {
    state.SkipWithError("nft add element failed");
    return;
  }
  for (auto _ : state) {
    auto c = tproxy::readClients(true);
    if (!c || c->size() != tproxy::kTopClients) {
      state.SkipWithError(c ? "not ten clients" : c.error().message().c_str());
      break;
    }
  }
  (void)tproxy::remove(uint32_t(s.Table));
}
BENCHMARK(BM_TproxyReadClients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
