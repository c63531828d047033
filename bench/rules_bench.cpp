// Rule lists: updating a 120,000-line dnsmasq-style China domain list from a
// loopback source (download, cleaning, normalising, de-duplicating, writing),
// and validating a 120,000-line editor save.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/http/server.h"
#include "rules/store.h"
#include "rules/updater.h"

namespace {

using namespace vostrel;

constexpr int kLines = 120000;

std::string domain(int i) {
  static const char* tlds[] = {"cn", "com", "net", "com.cn", "org"};
  return fmt::format("d{:x}-{}.example{}.{}", i * 2654435761u % 0xfffffff, i % 13, i % 29, tlds[i % 5]);
}

std::string chinaList() {
  std::string out = "# dnsmasq-china-list style\n";
  for (int i = 0; i < kLines; ++i) out += fmt::format("server=/{}/114.114.114.114\n", domain(i));
  return out;
}

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "vostrel-rules-bench-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

// A memory figure of /proc/self/status in KiB: "VmHWM:" (the peak since the
// last reset) or "VmRSS:".
long statusKiB(std::string_view field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return 0;
}
void resetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd >= 0) {
    (void)!::write(fd, "5", 1);
    ::close(fd);
  }
}

void BM_UpdateChinaList(benchmark::State& state) {
  const std::string body = chinaList();
  http::ServerOptions opts;
  opts.listen = "127.0.0.1:0";
  http::Server server(opts, [&body](http::Request&, http::Response& res) {
    res.status = 200;
    res.body = body;
  });
  if (!server.listen()) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread serving([&server] { (void)server.serve(); });
  const std::string dir = tempDir();
  auto store = rules::OpenStore(dir);
  rules::Updater updater(**store, "");
  const std::vector<std::string> urls = {"http://" + server.address() + "/accelerated-domains.china.conf"};

  long extraKiB = 0;
  for (auto _ : state) {
    long before = statusKiB("VmRSS:");
    resetPeak();
    auto n = updater.updateList(rules::Context{}, "chnlist", rules::kDomain, urls);
    extraKiB = std::max(extraKiB, statusKiB("VmHWM:") - before);
    if (!n || *n != kLines) state.SkipWithError("update failed");
  }
  state.counters["extra_peak_MiB"] = static_cast<double>(extraKiB) / 1024.0;
  server.shutdown(std::chrono::seconds(1));
  serving.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UpdateChinaList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ValidateSave(benchmark::State& state) {
  std::string content;
  for (int i = 0; i < kLines; ++i) content += (i % 50 == 0 ? "# group\n" : domain(i) + "\n");
  for (auto _ : state) {
    int bad = 0;
    for (const auto& line : rules::splitLines(content)) bad += rules::validateLine(rules::kDomain, line) ? 0 : 1;
    if (bad != 0) state.SkipWithError("invalid line");
  }
}
BENCHMARK(BM_ValidateSave)->Unit(benchmark::kMillisecond);

// The whole editor save: validation plus the durable replacement of the file.
void BM_WriteSave(benchmark::State& state) {
  std::string content;
  for (int i = 0; i < kLines; ++i) content += domain(i) + "\n";
  const std::string dir = tempDir();
  auto store = rules::OpenStore(dir);
  for (auto _ : state) {
    if (!(*store)->Write("direct_host", content)) state.SkipWithError("write failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteSave)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
