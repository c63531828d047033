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

void BM_XrayConfigPeakMemory(benchmark::State& state) { vostrel::bench::peakOfXrayBuild(state, options()); }
BENCHMARK(BM_XrayConfigPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_XrayConfigBypassMainland(benchmark::State& state) { vostrel::bench::timeXrayBuild(state, options()); }
BENCHMARK(BM_XrayConfigBypassMainland)->Unit(benchmark::kMillisecond);

}  // namespace
