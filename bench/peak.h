// The extra memory of one configuration build and encoding, measured in a
// forked child so that resetting the resident high-water mark touches no
// other benchmark of the binary:
// - hwm_MiB: the rise of the resident high-water mark (VmHWM, reset through
//   /proc/self/clear_refs) over the build and encoding: the true peak, any
//   transient buffer included; -1 when the reset is not allowed;
// - heap_MiB: heap bytes in use (mallinfo2) after encoding, while the
//   configuration and the text are both alive, minus those in use before;
// - text_MiB: the size of the encoded text.
#pragma once

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace vostrel::bench {

struct Peak {
  double heapMiB = -1;
  double hwmMiB = -1;
  double textMiB = 0;
};

// What a measured build leaves: the configuration and its text, kept alive
// for the heap reading, and the text's size. `ok` false when the build failed.
struct Built {
  std::shared_ptr<void> keep;
  size_t textBytes = 0;
  bool ok = false;
};

inline size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// VmHWM in KiB, or -1.
inline long highWaterKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

inline Peak measurePeak(const std::function<Built()>& build) {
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
      Built b = build();
      if (b.ok) {
        p.heapMiB = static_cast<double>(heapInUse() - before) / (1 << 20);
        p.textMiB = static_cast<double>(b.textBytes) / (1 << 20);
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

// Reports a measurement as the benchmark's counters.
inline void reportPeak(benchmark::State& state, const Peak& p) {
  if (p.heapMiB < 0) state.SkipWithError("measuring child failed");
  state.counters["heap_MiB"] = p.heapMiB;
  state.counters["hwm_MiB"] = p.hwmMiB;
  state.counters["text_MiB"] = p.textMiB;
}

}  // namespace vostrel::bench
