// The two measurements of an Xray configuration build that the benchmarks
// share: its time with the encoding (CPU time is the figure to read on a
// loaded machine), and its extra peak memory in a forked child (bench/peak.h).
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/xray/config_builder.h"
#include "peak.h"

namespace vostrel::bench {

// A "bypass_mainland" start with China and gfwlist lists of the real
// lists' size: 120,000 domains, 9,000 blocks, 6,000 blocked names.
inline xray::BuildOptions bypassMainlandOptions() {
  xray::BuildOptions o;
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
  o.XrayExtra = config::XrayExtra{};
  o.DNSEnhanced = config::DNSEnhanced{};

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
