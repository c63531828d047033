// The two measurements of an Xray configuration build that the benchmarks
// share: its time with the encoding (CPU time is the figure to read on a
// loaded machine), and its extra peak memory in a forked child (bench/peak.h).
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>

#include "core/xray/config_builder.h"
#include "peak.h"

namespace vostrel::bench {

inline void peakOfXrayBuild(benchmark::State& state, const xray::BuildOptions& o) {
  Peak p;
  for (auto _ : state) {
    p = measurePeak([&] {
      Built b;
      auto cfg = xray::BuildConfig(o);
      if (!cfg) return b;
      auto text = std::make_shared<std::string>(xray::EncodeConfig(*cfg));
      benchmark::DoNotOptimize(text->data());
      b.textBytes = text->size();
      b.keep = std::make_shared<std::pair<xray::Config, std::shared_ptr<std::string>>>(std::move(*cfg), text);
      b.ok = true;
      return b;
    });
  }
  reportPeak(state, p);
}

inline void timeXrayBuild(benchmark::State& state, const xray::BuildOptions& o) {
  size_t bytes = 0;
  size_t outbounds = 0;
  for (auto _ : state) {
    auto cfg = xray::BuildConfig(o);
    if (!cfg) {
      state.SkipWithError(cfg.error().message().c_str());
      return;
    }
    std::string text = xray::EncodeConfig(*cfg);
    bytes = text.size();
    outbounds = cfg->Outbounds.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["config_KiB"] = static_cast<double>(bytes) / 1024;
  state.counters["outbounds"] = static_cast<double>(outbounds);
}

}  // namespace vostrel::bench
