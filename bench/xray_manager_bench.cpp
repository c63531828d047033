// The Xray manager's own costs, with a stand-in core script that opens its
// SOCKS port at once (it becomes Debian's microsocks), so that a real core's
// start-up is not measured:
//   - Status() while running, 100 calls per iteration: the version command
//     may run at most once a minute (counter "version_runs");
//   - Start() with an installed core: configuration built and written, child
//     spawned, reader started, the wait until the core listens on its SOCKS
//     port (target: under 20 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"
#include "config/config.h"
#include "core/xray/manager.h"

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

constexpr int kSocksPort = 21080;

// A core that counts its "version" runs and otherwise listens on the SOCKS
// port until it is killed; false without microsocks.
bool installCore(const std::string& dataDir) {
  auto microsocks = process::lookPath("microsocks");
  if (!microsocks) return false;
  std::filesystem::create_directories(dataDir + "/bin");
  std::string path = dataDir + "/bin/xray";
  std::ofstream(path) << "#!/bin/sh\n"
                         "if [ \"$1\" = version ]; then echo x >> \"$(dirname \"$0\")/../version-runs\";"
                         " echo 'Xray 1.8.24 (Xray)'; exit 0; fi\n"
                         "exec '" << *microsocks << "' -i 127.0.0.1 -p " << kSocksPort << "\n";
  ::chmod(path.c_str(), 0755);
  return true;
}

int versionRuns(const std::string& dataDir) {
  std::ifstream in(dataDir + "/version-runs");
  int n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

xray::BuildOptions options() {
  xray::BuildOptions o;
  o.Primary.ID = "0123456789abcdef";
  o.Primary.Name = "bench";
  o.Primary.Protocol = "vless";
  o.Primary.Address = "127.0.0.1";
  o.Primary.Port = 443;
  o.Primary.UUID = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  o.SocksPort = kSocksPort;
  o.HTTPPort = 21081;
  o.Mode = "global";
  o.XrayExtra = config::XrayExtra{};
  return o;
}

void BM_StatusWhileRunning(benchmark::State& state) {
  Dir dir;
  if (!installCore(dir.path)) {
    state.SkipWithError("microsocks is not installed (Debian package microsocks)");
    return;
  }
  xray::Manager m(dir.path, 1080, 1081, "");
  if (!m.Start(options())) {
    state.SkipWithError("start failed");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(m.Status());
  }
  state.counters["version_runs"] = versionRuns(dir.path);
  (void)m.Stop();
}
BENCHMARK(BM_StatusWhileRunning)->Unit(benchmark::kMicrosecond);

void BM_StartInstalledCore(benchmark::State& state) {
  Dir dir;
  if (!installCore(dir.path)) {
    state.SkipWithError("microsocks is not installed (Debian package microsocks)");
    return;
  }
  xray::Manager m(dir.path, 1080, 1081, "");
  for (auto _ : state) {
    if (!m.Start(options())) {
      state.SkipWithError("start failed");
      break;
    }
    state.PauseTiming();
    (void)m.Stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartInstalledCore)->Unit(benchmark::kMillisecond);

}  // namespace
