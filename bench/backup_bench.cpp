// Backup and restore of a data directory with 10,000 nodes and rule lists of
// their usual sizes (China domain list of ~110,000 lines, address lists,
// gfwlist), through the same functions as the endpoints.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "api/backup.h"
#include "base/files.h"
#include "nodes.h"
#include "peak.h"

namespace {

using vostrel::bench::Dir;

void writeLines(const std::string& path, int n, const std::function<std::string(int)>& line) {
  std::ofstream out(path);
  for (int i = 0; i < n; ++i) out << line(i) << '\n';
}

// A populated data directory: the node store's own file and full rule lists.
void populate(const std::string& dir) {
  auto store = vostrel::node::OpenStore(dir);
  if (!store || !(*store)->AddMany(vostrel::bench::manyNodes(10000))) std::abort();
  const std::string rules = dir + "/rules";
  std::filesystem::create_directories(rules);
  writeLines(rules + "/chnlist", 110000, [](int i) { return fmt::format("domain-{}.example-{}.cn", i, i % 997); });
  writeLines(rules + "/chnroute", 8500, [](int i) { return fmt::format("{}.{}.{}.0/24", 1 + i % 223, i / 223 % 256, i % 256); });
  writeLines(rules + "/chnroute6", 3000, [](int i) { return fmt::format("2400:{:x}::/32", i); });
  writeLines(rules + "/gfwlist", 6000, [](int i) { return fmt::format("blocked-{}.example.org", i); });
  for (const char* f : {"direct_host", "direct_ip", "proxy_host", "proxy_ip", "block_host", "block_ip"}) {
    writeLines(rules + "/" + f, 20, [](int i) { return fmt::format("user-{}.example.net", i); });
  }
  std::ofstream(dir + "/config.json") << "{\"socks_port\": 1080}\n";
  std::ofstream(dir + "/auth_state.json") << "{}\n";
}

void BM_Backup10kNodesFullRules(benchmark::State& state) {
  Dir dir;
  populate(dir.path);
  size_t bytes = 0;
  for (auto _ : state) {
    auto zip = vostrel::api::makeBackup(dir.path);
    if (!zip) state.SkipWithError(zip.error().message().c_str());
    bytes = zip ? zip->size() : 0;
  }
  state.counters["zip_MiB"] = static_cast<double>(bytes) / (1 << 20);
  vostrel::bench::reportPeak(state, vostrel::bench::measurePeak([&] {
    auto zip = std::make_shared<vostrel::Result<std::string>>(vostrel::api::makeBackup(dir.path));
    return vostrel::bench::Built{zip, *zip ? (*zip)->size() : 0, zip->has_value()};
  }));
}
BENCHMARK(BM_Backup10kNodesFullRules)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Restore10kNodesFullRules(benchmark::State& state) {
  Dir src;
  populate(src.path);
  auto zip = vostrel::api::makeBackup(src.path);
  if (!zip) std::abort();
  Dir dst;
  for (auto _ : state) {
    auto n = vostrel::api::restoreBackup(dst.path, *zip);
    if (!n) state.SkipWithError(n.error().message().c_str());
  }
  vostrel::bench::reportPeak(state, vostrel::bench::measurePeak([&] {
    auto n = vostrel::api::restoreBackup(dst.path, *zip);
    return vostrel::bench::Built{nullptr, zip->size(), n.has_value()};
  }));
}
BENCHMARK(BM_Restore10kNodesFullRules)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
