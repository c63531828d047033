// Building and encoding the Xray configuration of a "bypass_mainland" start
// with full China and gfwlist rule lists.
//
// Time: BM_XrayConfigBypassMainland (CPU time is the figure to read on a
// loaded machine). Memory: BM_XrayConfigPeakMemory runs one build in a forked
// child and reports
// - hwm_MiB: the rise of the resident high-water mark (VmHWM, reset through
//   /proc/self/clear_refs) over the build and encoding: the true peak, any
//   transient buffer included; -1 when the reset is not allowed;
// - heap_MiB: heap bytes in use (mallinfo2) after encoding, while the
//   configuration and the text are both alive, minus those in use before;
// - text_MiB: the size of the encoded text.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/xray/config_builder.h"

namespace {

using vostrel::xray::BuildOptions;

BuildOptions bypassMainlandOptions() {
  BuildOptions o;
  o.Primary.ID = "1111111111111111";
  o.Primary.Name = "main";
  o.Primary.Protocol = "vless";
  o.Primary.Address = "vless.example.net";
  o.Primary.Port = 443;
  o.Primary.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  o.Primary.Security = "tls";
  o.Primary.SNI = "vless.example.net";
  o.SocksPort = 1080;
  o.HTTPPort = 1081;
  o.Mode = "bypass_mainland";
  o.DNS = true;
  o.XrayExtra = vostrel::config::XrayExtra{};
  o.DNSEnhanced = vostrel::config::DNSEnhanced{};

  std::vector<std::string> chn;
  chn.reserve(120000);
  for (int i = 0; i < 120000; ++i) chn.push_back(fmt::format("domain:example{}.cn", i));
  std::vector<std::string> cidr;
  cidr.reserve(9000);
  for (int i = 0; i < 9000; ++i) cidr.push_back(fmt::format("{}.{}.{}.0/24", 1 + i / 65536, (i / 256) % 256, i % 256));
  std::vector<std::string> gfw;
  gfw.reserve(6000);
  for (int i = 0; i < 6000; ++i) gfw.push_back(fmt::format("domain:blocked{}.example.com", i));
  o.ChnDomains = std::move(chn);
  o.ChnIPs = std::move(cidr);
  o.GFWDomains = std::move(gfw);
  o.LanIPs = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
  return o;
}

const BuildOptions& options() {
  static const BuildOptions o = bypassMainlandOptions();
  return o;
}

size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// VmHWM in KiB, or -1.
long highWaterKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Peak {
  double heapMiB = -1;
  double hwmMiB = -1;
  double textMiB = 0;
};

// One build and encoding, measured in a forked child so that resetting the
// high-water mark touches no other benchmark of this binary.
Peak measureOnce(const BuildOptions& o) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    Peak p;
    bool reset = false;
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";
      clear.flush();
      reset = clear.good();
    }
    long hwm0 = highWaterKiB();
    size_t before = heapInUse();
    {
      auto cfg = vostrel::xray::BuildConfig(o);
      if (cfg) {
        std::string text = vostrel::xray::EncodeConfig(*cfg);
        benchmark::DoNotOptimize(text.data());
        p.heapMiB = static_cast<double>(heapInUse() - before) / (1 << 20);
        p.textMiB = static_cast<double>(text.size()) / (1 << 20);
      }
    }
    long hwm1 = highWaterKiB();
    if (reset && hwm0 >= 0 && hwm1 >= 0) p.hwmMiB = static_cast<double>(hwm1 - hwm0) / 1024;
    ssize_t n = write(fds[1], &p, sizeof p);
    _exit(n == static_cast<ssize_t>(sizeof p) ? 0 : 1);
  }
  close(fds[1]);
  Peak p;
  ssize_t n = read(fds[0], &p, sizeof p);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n != static_cast<ssize_t>(sizeof p)) return {};
  return p;
}

void BM_XrayConfigPeakMemory(benchmark::State& state) {
  const BuildOptions& o = options();
  Peak p;
  for (auto _ : state) p = measureOnce(o);
  if (p.heapMiB < 0) state.SkipWithError("measuring child failed");
  state.counters["heap_MiB"] = p.heapMiB;
  state.counters["hwm_MiB"] = p.hwmMiB;
  state.counters["text_MiB"] = p.textMiB;
}
BENCHMARK(BM_XrayConfigPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_XrayConfigBypassMainland(benchmark::State& state) {
  const BuildOptions& o = options();
  size_t bytes = 0;
  for (auto _ : state) {
    auto cfg = vostrel::xray::BuildConfig(o);
    if (!cfg) {
      state.SkipWithError(cfg.error().message().c_str());
      return;
    }
    std::string text = vostrel::xray::EncodeConfig(*cfg);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["config_KiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_XrayConfigBypassMainland)->Unit(benchmark::kMillisecond);

}  // namespace
