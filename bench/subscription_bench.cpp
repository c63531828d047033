// ParseSubscription on a 5 MiB body (the most Fetch keeps) of share links in
// the mix providers publish, plain and as Base64. Target: at most 150 ms.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "base/ids.h"
#include "subscribe/subscription.h"

namespace {

constexpr size_t kBody = 5 * 1024 * 1024;

std::string link(int i) {
  const std::string uuid = fmt::format("b831381d-6324-4d53-ad4f-{:012x}", i);
  switch (i % 4) {
    case 0:
      return fmt::format(
          "vless://{}@node{}.example.com:443?encryption=none&flow=xtls-rprx-vision&security=reality"
          "&sni=www.microsoft.com&fp=chrome&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=6ba85179e30d4fc2"
          "&type=tcp&headerType=none#%E9%A6%99%E6%B8%AF%20{:04}",
          uuid, i, i);
    case 1:
      return "vmess://" + vostrel::ids::base64(fmt::format(
                              R"({{"v":"2","ps":"日本 {:04}","add":"node{}.example.com","port":"443","id":"{}",)"
                              R"("aid":"0","scy":"auto","net":"ws","type":"none","host":"cdn.example.com",)"
                              R"("path":"/ray?ed=2048","tls":"tls","sni":"","alpn":"","fp":"chrome"}})",
                              i, i, uuid));
    case 2:
      return fmt::format("trojan://{}@node{}.example.com:443?security=tls&sni=node{}.example.com&type=ws&path=%2Ftr#US%20{:04}",
                         uuid, i, i, i);
    default:
      return fmt::format("ss://{}@10.0.{}.{}:8388#SG%20{:04}",
                         vostrel::ids::base64URL(fmt::format("aes-256-gcm:{}", uuid)), i / 250 % 250, i % 250, i);
  }
}

const std::string& plainBody() {
  static const std::string body = [] {
    std::string b;
    b.reserve(kBody + 1024);
    for (int i = 0; b.size() < kBody; ++i) b += link(i) + "\n";
    b.resize(kBody);  // cut as Fetch cuts, mid-line
    return b;
  }();
  return body;
}

const std::string& base64Body() {
  static const std::string body = [] {
    std::string b = vostrel::ids::base64(plainBody().substr(0, kBody / 4 * 3));
    return b;
  }();
  return body;
}

void run(benchmark::State& state, const std::string& body) {
  size_t nodes = 0;
  for (auto _ : state) {
    auto parsed = vostrel::subscribe::ParseSubscription(body);
    if (!parsed) {
      state.SkipWithError(parsed.error().message().c_str());
      return;
    }
    nodes = parsed->nodes.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ParseSubscriptionPlain5MiB(benchmark::State& state) { run(state, plainBody()); }
void BM_ParseSubscriptionBase64_5MiB(benchmark::State& state) { run(state, base64Body()); }

BENCHMARK(BM_ParseSubscriptionPlain5MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSubscriptionBase64_5MiB)->Unit(benchmark::kMillisecond);

}  // namespace
