// ParseSubscription on a 5 MiB body (the most Fetch keeps) of share links in
// the mix providers publish, plain and as Base64 (target: at most 150 ms),
// and on a 10 MiB YAML document of 20,000 proxies (target: at most 400 ms,
// at most 30 MiB extra peak, measured in a forked child).
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "base/ids.h"
#include "peak.h"
#include "subscribe/subscription.h"

namespace {

constexpr size_t kBody = 5 * 1024 * 1024;

// The index picks the protocol, so the four kinds come in equal shares. It also goes into the UUID
// and the node name, which keeps every link different from the others.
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
      // A vmess link is a JSON object in Base64. The two raw strings join before formatting, so
      // the doubled braces at either end come out as the single ones JSON needs.
      return "vmess://" + vostrel::ids::base64(fmt::format(
                              R"({{"v":"2","ps":"日本 {:04}","add":"node{}.example.com","port":"443","id":"{}",)"
                              R"("aid":"0","scy":"auto","net":"ws","type":"none","host":"cdn.example.com",)"
                              R"("path":"/ray?ed=2048","tls":"tls","sni":"","alpn":"","fp":"chrome"}})",
                              i, i, uuid));
    case 2:
      return fmt::format("trojan://{}@node{}.example.com:443?security=tls&sni=node{}.example.com&type=ws&path=%2Ftr#US%20{:04}",
                         uuid, i, i, i);
    default:
      // Dividing by 250 keeps both octets within 0 to 249: i = 1003 gives 10.0.4.3. Addresses
      // repeat after 62,500 steps, but the UUID in the password part still differs.
      return fmt::format("ss://{}@10.0.{}.{}:8388#SG%20{:04}",
                         vostrel::ids::base64URL(fmt::format("aes-256-gcm:{}", uuid)), i / 250 % 250, i % 250, i);
  }
}

const std::string& plainBody() {
  // Built on the first call and kept for the process. The benchmarks pass it as an argument to
  // run(), so it is complete before the timed loop starts.
  static const std::string body = [] {
    std::string b;
    // The loop stops after the link that crosses kBody. The spare 1 KiB holds that overshoot, so
    // the string need not grow a second time.
    b.reserve(kBody + 1024);
    for (int i = 0; b.size() < kBody; ++i) b += link(i) + "\n";
    b.resize(kBody);  // cut as Fetch cuts, mid-line
    return b;
  }();
  return body;
}

const std::string& base64Body() {
  static const std::string body = [] {
    // Base64 turns 3 bytes into 4 characters, so 3,932,160 bytes of links become 5,242,880
    // characters, which is kBody again. The input length divides by 3, so no padding is needed.
    std::string b = vostrel::ids::base64(plainBody().substr(0, kBody / 4 * 3));
    return b;
  }();
  return body;
}

// One YAML entry of about 520 bytes, in the types and options panels write.
std::string yamlEntry(int i) {
  const std::string uuid = fmt::format("b831381d-6324-4d53-ad4f-{:012x}", i);
  switch (i % 4) {
    case 0:
      // Written as a block mapping with a nested block, while the vmess case puts the whole proxy
      // into one flow mapping. The document thus makes the parser handle both styles. Doubled
      // braces stand for literal ones.
      return fmt::format(
          "  - name: \"香港 {:05} | vless reality\"\n    type: vless\n    server: node{}.example.com\n    port: 443\n"
          "    uuid: {}\n    network: tcp\n    tls: true\n    udp: true\n    flow: xtls-rprx-vision\n"
          "    servername: www.example.com\n    client-fingerprint: chrome\n    reality-opts:\n"
          "      public-key: jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0\n      short-id: 6ba85179e30d4fc2\n"
          "    skip-cert-verify: false\n    tfo: false\n    smux: {{enabled: false}}\n",
          i, i, uuid);
    case 1:
      return fmt::format(
          "  - {{name: \"日本 {:05} | vmess ws\", type: vmess, server: node{}.example.com, port: 443, uuid: {}, "
          "alterId: 0, cipher: auto, udp: true, tls: true, skip-cert-verify: false, servername: cdn.example.com, "
          "network: ws, ws-opts: {{path: \"/ray?ed=2048\", headers: {{Host: cdn.example.com}}}}, "
          "client-fingerprint: chrome, tfo: false}}\n",
          i, i, uuid);
    case 2:
      return fmt::format(
          "  - name: \"美国 {:05} | hysteria2\"\n    type: hysteria2\n    server: node{}.example.com\n    port: 8443\n"
          "    password: {}\n    sni: node{}.example.com\n    skip-cert-verify: false\n    obfs: salamander\n"
          "    obfs-password: {}\n    up: \"50 Mbps\"\n    down: \"300 Mbps\"\n    alpn:\n      - h3\n",
          i, i, uuid, i, uuid);
    default:
      return fmt::format(
          "  - name: \"新加坡 {:05} | ss\"\n    type: ss\n    server: 10.0.{}.{}\n    port: 8388\n"
          "    cipher: 2022-blake3-aes-128-gcm\n    password: \"c2l1gUBcnjGcdOOhQAtvgE==:{}\"\n    udp: true\n"
          "    udp-over-tcp: false\n    ip-version: dual\n    tfo: false\n    smux: {{enabled: false}}\n",
          i, i / 250 % 250, i % 250, uuid);
  }
}

// The memory run compares the parsed node count with this number, so every entry yamlEntry()
// writes has to be one the parser accepts and keeps.
constexpr int kYAMLProxies = 20000;
constexpr size_t kYAMLBody = 10 * 1024 * 1024;

// 20,000 proxies, with the groups and rules that follow them in a real
// document making up the rest of the 10 MiB.
const std::string& yamlBody() {
  static const std::string body = [] {
    std::string b = "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nproxies:\n";
    b.reserve(kYAMLBody + 1024);
    for (int i = 0; i < kYAMLProxies; ++i) b += yamlEntry(i);
    b += "proxy-groups:\n  - name: auto\n    type: url-test\n    url: http://www.example.com/generate_204\n"
         "    interval: 300\n    proxies:\n";
    // Ends at one name per proxy, or sooner if only 64 KiB are left, so that there is room for
    // rules in either case.
    for (int i = 0; b.size() < kYAMLBody - 64 * 1024 && i < kYAMLProxies; ++i) b += fmt::format("      - \"node {:05}\"\n", i);
    b += "rules:\n";
    // A rule line is shorter than the 64 bytes held back (site12345 makes 45), so the last one
    // added cannot carry the body past 10 MiB.
    for (int i = 0; b.size() < kYAMLBody - 64; ++i) b += fmt::format("  - DOMAIN-SUFFIX,site{}.example.org,auto\n", i);
    return b;
  }();
  return body;
}

// Times ParseSubscription on a body that is already built. The result lives inside the loop, so
// freeing it counts towards the time as well. A parse error ends the benchmark with its message
// and no counters.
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
  // Throughput is counted on the body as passed in. For the Base64 case that means the encoded 5
  // MiB, not the smaller decoded text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ParseSubscriptionPlain5MiB(benchmark::State& state) { run(state, plainBody()); }
void BM_ParseSubscriptionYAML10MiB(benchmark::State& state) {
  // Fetched ahead of both measurements: the timing leaves out its construction, and the child
  // inherits the finished text, so that building it is not part of the extra peak.
  const std::string& body = yamlBody();
  run(state, body);
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  vostrel::bench::reportPeak(state, vostrel::bench::measurePeak([&] {
    auto parsed = std::make_shared<vostrel::subscribe::Parsed>();
    auto got = vostrel::subscribe::ParseSubscription(body);
    vostrel::bench::Built b;
    // A parse that fails or loses even one proxy returns before ok is set, so a peak from a
    // partial result is not passed off as a good one.
    if (!got || got->nodes.size() != kYAMLProxies) return b;
    *parsed = std::move(*got);
    // Sharing ownership with b keeps the parsed nodes alive after the lambda returns.
    b.keep = parsed;
    b.ok = true;
    return b;
  }));
}
void BM_ParseSubscriptionBase64_5MiB(benchmark::State& state) { run(state, base64Body()); }

BENCHMARK(BM_ParseSubscriptionPlain5MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSubscriptionBase64_5MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSubscriptionYAML10MiB)->Unit(benchmark::kMillisecond);

}  // namespace
