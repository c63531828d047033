// Building and encoding the Xray configuration of a split-node start: 200
// rules of 500 domain lines each (100,000 lines) spread over 50 exit nodes,
// DNS handling on so that the domains are also listed for the resolvers.
//
// Time: BM_ShuntConfig (split routing, outbounds, whole build, encoding).
// Memory: BM_ShuntConfigPeakMemory runs one build in a forked child and
// reports the counters of bench/peak.h.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/xray/config_builder.h"
#include "xray_build.h"
#include "shunt/shunt.h"

namespace {

using vostrel::xray::BuildOptions;

vostrel::node::Node vlessNode(int i) {
  vostrel::node::Node n;
  n.ID = fmt::format("{:016x}", 0x1000 + i);
  n.Name = fmt::format("exit-{}", i);
  n.Protocol = "vless";
  n.Address = fmt::format("exit{}.example.net", i);
  n.Port = 443;
  n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  n.Security = "tls";
  n.SNI = n.Address;
  return n;
}

struct Fixture {
  std::unordered_map<std::string, vostrel::node::Node> nodes;
  BuildOptions options;

  Fixture() {
    for (int i = 0; i < 50; ++i) {
      auto n = vlessNode(i);
      nodes.emplace(n.ID.str(), n);
    }
    vostrel::shunt::ShuntNode split;
    split.ID = "5555555555555555";
    split.Name = "split";
    split.Group = "bench";
    split.DomainStrategy = "IPIfNonMatch";
    split.DefaultNode = vlessNode(0).ID.str();
    for (int r = 0; r < 200; ++r) {
      vostrel::shunt::ShuntRule rule;
      rule.ID = fmt::format("{:016x}", 0x9000 + r);
      rule.Remarks = fmt::format("rule {}", r);
      rule.Group = "bench";
      rule.Network = "tcp,udp";
      rule.Order = r;
      rule.Domains.reserve(500);
      for (int d = 0; d < 500; ++d) rule.Domains.push_back(fmt::format("domain:site{}-{}.example.com", r, d));
      split.Assignments[rule.ID] = vostrel::shunt::ShuntAssign{vlessNode(r % 50).ID.str()};
      options.ShuntRules.push_back(std::make_shared<const vostrel::shunt::ShuntRule>(std::move(rule)));
    }
    options.Primary = vlessNode(0);
    options.SocksPort = 1080;
    options.HTTPPort = 1081;
    options.Mode = "global";
    options.DNS = true;
    options.XrayExtra = vostrel::config::XrayExtra{};
    options.DNSEnhanced = vostrel::config::DNSEnhanced{};
    options.ShuntNode = std::move(split);
    options.ResolveShuntNode = [this](std::string_view id, std::string_view) -> vostrel::Result<vostrel::node::Node> {
      auto it = nodes.find(std::string(id));
      if (it == nodes.end()) return vostrel::Fail(vostrel::node::kNotFound);
      return it->second;
    };
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_ShuntConfigPeakMemory(benchmark::State& state) { vostrel::bench::peakOfXrayBuild(state, fixture().options); }
BENCHMARK(BM_ShuntConfigPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ShuntConfig(benchmark::State& state) { vostrel::bench::timeXrayBuild(state, fixture().options); }
BENCHMARK(BM_ShuntConfig)->Unit(benchmark::kMillisecond);

}  // namespace
