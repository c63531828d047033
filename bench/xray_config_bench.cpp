// Building and encoding the Xray configuration of a "bypass_mainland" start
// with full China and gfwlist rule lists.
//
// Time: BM_XrayConfigBypassMainland (CPU time is the figure to read on a
// loaded machine). Memory: BM_XrayConfigPeakMemory runs one build in a forked
// child and reports the counters of bench/peak.h.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/xray/config_builder.h"
#include "xray_build.h"

namespace {

using vostrel::xray::BuildOptions;

const BuildOptions& options() {
  static const BuildOptions o = vostrel::bench::bypassMainlandOptions();
  return o;
}

void BM_XrayConfigPeakMemory(benchmark::State& state) { vostrel::bench::peakOfXrayBuild(state, options()); }
BENCHMARK(BM_XrayConfigPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_XrayConfigBypassMainland(benchmark::State& state) { vostrel::bench::timeXrayBuild(state, options()); }
BENCHMARK(BM_XrayConfigBypassMainland)->Unit(benchmark::kMillisecond);

}  // namespace
