// Building and encoding the sing-box configuration of a latency-test group of
// 500 members of mixed protocols, with the DNS servers on.
//
// Time: BM_SingboxConfigUrltest500 and BM_SingboxConfigChinaList (CPU time is the figure to read on a
// loaded machine). Memory: BM_SingboxConfigPeakMemory runs one build in a
// forked child and reports the counters of bench/peak.h.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/singbox/config.h"
#include "peak.h"

namespace {

using vostrel::node::Node;

constexpr int kMembers = 500;

struct Group {
  Node group;
  std::vector<Node> members;
  vostrel::config::DNSEnhanced dns;
};

// Members cycle through the protocols a group typically holds, each with the
// fields a subscription fills in.
Group makeGroup() {
  Group g;
  g.group.ID = "0123456789abcdef";
  g.group.Name = "auto";
  g.group.Protocol = "_urltest";
  static const char* kProtocols[] = {"vless", "vmess", "trojan", "shadowsocks", "hysteria2", "tuic", "anytls", "hysteria"};
  for (int i = 0; i < kMembers; ++i) {
    Node n;
    n.ID = fmt::format("{:016x}", i + 1);
    n.Name = fmt::format("香港 {:03d} | 专线", i);
    n.Protocol = kProtocols[i % 8];
    n.Address = fmt::format("node{}.example.net", i);
    n.Port = 10000 + i;
    n.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
    n.Password = fmt::format("password-{}", i);
    n.Method = "aes-256-gcm";
    n.Security = n.Protocol == "shadowsocks" ? "" : "tls";  // sing-box has no TLS on shadowsocks
    n.SNI = n.Address;
    n.Obfs = i % 3 == 0 ? "obfs-pw" : "";
    n.Hop = n.Protocol == "hysteria" ? "20000-30000" : "";
    n.ALPN = "h3";
    n.Mux = i % 5 == 0;
    g.group.UrltestNodes.push_back(n.ID.str());
    g.members.push_back(std::move(n));
  }
  return g;
}

const Group& group() {
  static const Group g = makeGroup();
  return g;
}

vostrel::Result<vostrel::singbox::Config> build(const Group& g) {
  return vostrel::singbox::BuildConfig(g.group, 1080, 1081, "warning", g.members, true, &g.dns, "127.0.0.1",
                                       "127.0.0.1");
}

void BM_SingboxConfigUrltest500(benchmark::State& state) {
  const Group& g = group();
  size_t bytes = 0;
  for (auto _ : state) {
    auto cfg = build(g);
    if (!cfg) {
      state.SkipWithError(cfg.error().message().c_str());
      return;
    }
    std::string text = vostrel::singbox::EncodeConfig(*cfg);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["config_KiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_SingboxConfigUrltest500)->Unit(benchmark::kMillisecond);

void BM_SingboxConfigPeakMemory(benchmark::State& state) {
  const Group& g = group();
  vostrel::bench::Peak p;
  for (auto _ : state) {
    p = vostrel::bench::measurePeak([&] {
      vostrel::bench::Built b;
      auto cfg = build(g);
      if (!cfg) return b;
      auto text = std::make_shared<std::string>(vostrel::singbox::EncodeConfig(*cfg));
      benchmark::DoNotOptimize(text->data());
      b.textBytes = text->size();
      b.keep = std::make_shared<std::pair<vostrel::singbox::Config, std::shared_ptr<std::string>>>(std::move(*cfg),
                                                                                                  text);
      b.ok = true;
      return b;
    });
  }
  vostrel::bench::reportPeak(state, p);
}
BENCHMARK(BM_SingboxConfigPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// One node with DNS anti-pollution over a China list of 120,000 domains: the
// list becomes an inline rule set of the file.
void BM_SingboxConfigChinaList(benchmark::State& state) {
  static const vostrel::singbox::DNSLists lists = [] {
    vostrel::singbox::DNSLists l;
    l.Mode = "bypass_mainland";
    l.ChnDomains.reserve(120000);
    for (int i = 0; i < 120000; ++i) l.ChnDomains.push_back(fmt::format("domain-{}.example.cn", i));
    return l;
  }();
  const Group& g = group();
  size_t bytes = 0;
  for (auto _ : state) {
    auto cfg = vostrel::singbox::BuildConfig(g.members[0], 1080, 1081, "warning", {}, true, &g.dns, "127.0.0.1",
                                             "127.0.0.1", {}, &lists);
    if (!cfg) {
      state.SkipWithError(cfg.error().message().c_str());
      return;
    }
    std::string text = vostrel::singbox::EncodeConfig(*cfg);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["config_KiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_SingboxConfigChinaList)->Unit(benchmark::kMillisecond);

}  // namespace
