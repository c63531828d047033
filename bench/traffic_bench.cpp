// The traffic collector's cost per poll against a loopback listener that
// answers like Xray's metrics listener, and the routing explainer's per-query
// cost and memory over a configuration with the full China lists.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/engine/traffic.h"
#include "core/xray/config_builder.h"
#include "core/xray/explain.h"
#include "xray_build.h"

namespace {

using vostrel::engine::TrafficCollector;
using vostrel::engine::TrafficSource;

// Adds the bytes in use inside the malloc arenas to those in blocks mapped on their own. Large
// strings usually land in the second group, so the first figure alone would miss them.
size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Answers every connection with one fixed reply, then closes it.
class FixedServer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then writes back into a. The socket
  // listens before the thread starts, so a client may connect as soon as the constructor returns;
  // the kernel queues it until accept.
  explicit FixedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Shutdown ends the loop in one of two ways: accept fails on the shut-down socket, or it
        // returns the destructor's own connection while stop_ is set.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        std::string req;
        char buf[4096];
        // Reads up to the blank line that ends a request's headers. Searching the whole of req
        // also finds an end mark split over two reads. Closing with unread bytes could reset the
        // connection and cost the client its reply.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        size_t off = 0;
        // send may take only part of the reply, so off marks where to go on. MSG_NOSIGNAL turns a
        // client that has already gone into an error return; otherwise SIGPIPE would end the
        // process.
        while (off < reply_.size()) {
          ssize_t n = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        ::close(c);
      }
    });
  }
  // The order matters: stop_ is set before anything wakes the thread, and the shutdown and the
  // connection to its own port both serve to get it out of accept. fd_ is closed only after the
  // join, so the thread never calls accept on a closed or reused descriptor.
  ~FixedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(c);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destroying thread writes it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A /debug/vars as large as Xray's: memstats with its 61 size classes, and
// counters of 2 main inbounds, 8 instance ports, 10 node outbounds, direct, block.
std::string debugVars(uint64_t n) {
  // n sets the size of the numbers, and so the length of the reply. Entry i has Size 16 * i and i
  // more Mallocs than Frees: entry 60 reads 960, n + 60 and n.
  std::string bySize;
  for (int i = 0; i < 61; ++i) bySize += fmt::format("{}{{\"Size\":{},\"Mallocs\":{},\"Frees\":{}}}", i ? "," : "", i * 16, n + i, n);
  std::string memstats = fmt::format(
      R"("memstats":{{"Alloc":{0},"TotalAlloc":{0},"Sys":{0},"Lookups":0,"Mallocs":{0},"Frees":{0},"HeapAlloc":{0},)"
      R"("HeapSys":{0},"HeapIdle":{0},"HeapInuse":{0},"PauseNs":[{1}],"BySize":[{2}]}})",
      n, std::string(255, '0').replace(0, 255, [] {
        // Joins 256 equal pause values with commas; the result replaces all 255 characters of the
        // placeholder string.
        std::string s;
        for (int i = 0; i < 256; ++i) s += i ? ",123456" : "123456";
        return s;
      }()),
      bySize);
  std::string in = fmt::format(R"("socks-in":{{"uplink":{0},"downlink":{0}}},"http-in":{{"uplink":{0},"downlink":{0}}})", n);
  // Two entries share each hexadecimal number: i = 5 gives inst-00000002-1. Each starts with a
  // comma because the two fixed inbounds come before it.
  for (int i = 0; i < 8; ++i) in += fmt::format(R"(,"inst-{:08x}-{}":{{"uplink":{},"downlink":{}}})", i / 2, i % 2, n, n);
  std::string out = fmt::format(R"("direct":{{"uplink":{0},"downlink":{0}}},"block":{{"uplink":0,"downlink":0}})", n);
  // The totals differ by node: node-0 stays at zero, and with n = 123456789 node-9 has 1111111101
  // up and 2222222202 down. The product is computed in 64 bits, as n is a uint64_t.
  for (int i = 0; i < 10; ++i) out += fmt::format(R"(,"node-{}":{{"uplink":{},"downlink":{}}})", i, n * i, n * 2 * i);
  // In a format string doubled braces stand for one literal brace, so {{{}}} puts the inserted
  // text between a pair of braces.
  std::string body = fmt::format(R"({{"cmdline":["xray","run","-c","config.json"],{},"observatory":null,"stats":{{"inbound":{{{}}},"outbound":{{{}}},"user":{{}}}}}})",
                                 memstats, in, out);
  // Content-Length is taken from the finished body, so it stays right when the body's make-up
  // changes.
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

void BM_TrafficPollXray(benchmark::State& state) {
  FixedServer server(debugVars(123456789));
  TrafficSource src;
  src.kind = TrafficSource::Kind::xrayMetrics;
  src.running = true;
  src.port = server.port();
  src.startID = "run";
  // The callback reads src by reference, so src and the server are declared before the collector
  // and outlive it.
  TrafficCollector c([&] { return src; });
  // A made-up clock: every poll moves it on by 2000, so no real waiting between polls enters the
  // measurement.
  int64_t t = 0;
  // Fill the ring first: from then on the memory must stay where it is.
  for (size_t i = 0; i <= TrafficCollector::kRingSlots; ++i) (void)c.pollOnce(t += 2000);
  size_t before = heapInUse();
  for (auto _ : state) {
    auto st = c.pollOnce(t += 2000);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  // Both sizes become doubles before the subtraction, so a heap that shrank shows as a negative
  // number instead of wrapping round.
  state.counters["heap_growth_KiB"] = (static_cast<double>(heapInUse()) - static_cast<double>(before)) / 1024;
  state.counters["reply_KiB"] = static_cast<double>(debugVars(123456789).size()) / 1024;
  state.counters["view_KiB"] = static_cast<double>(c.view().stats.size()) / 1024;
}
BENCHMARK(BM_TrafficPollXray)->Unit(benchmark::kMicrosecond);

// Built once: the lists are 135,000 strings.
const vostrel::xray::BuildOptions& chinaOptions() {
  static const vostrel::xray::BuildOptions o = vostrel::bench::bypassMainlandOptions();
  return o;
}

// Encoded on the first call and kept for the life of the process, so callers may hold the
// reference. A failed build yields an empty string, not an error.
const std::string& chinaConfig() {
  static const std::string text = [] {
    auto c = vostrel::xray::BuildConfig(chinaOptions());
    return c ? vostrel::xray::EncodeConfig(*c) : std::string();
  }();
  return text;
}

// Each query: an unmatched name (every rule, both passes, the DNS servers),
// a China list entry near the end, and an address.
void BM_ExplainChinaLists(benchmark::State& state) {
  // Fetched before the first heap reading, so that neither the options nor the encoded text count
  // as memory of the explainer.
  const std::string& text = chinaConfig();
  // The resolver answers every name with one fixed address, so no DNS traffic enters the timings.
  vostrel::xray::RouteExplainer ex(vostrel::xray::ExplainDeps{
      .geoDir = "/nonexistent",
      .resolve = [](const std::string&) { return std::vector<std::string>{"203.0.113.9"}; },
      .nodeName = {},
      .ruleSource = {},
  });
  auto load = [&] { return vostrel::Result<std::string>(text); };
  size_t before = heapInUse();
  auto t0 = std::chrono::steady_clock::now();
  (void)ex.Explain({"first.example.org", 443, "tcp"}, "v1", load);
  double firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // The first answer is already destroyed here, so the difference is what the explainer itself
  // keeps. Later queries pass the same "v1", and the loop therefore times queries on an already
  // compiled configuration.
  size_t compiled = heapInUse() - before;
  // The list entries as the builder holds them: the bytes of their text.
  size_t listBytes = 0;
  for (const auto& s : chinaOptions().ChnDomains) listBytes += s.size();
  for (const auto& s : chinaOptions().ChnIPs) listBytes += s.size();
  for (const auto& s : chinaOptions().GFWDomains) listBytes += s.size();
  const char* targets[] = {"unmatched.example.org", "www.example119999.cn", "198.51.100.1"};
  size_t i = 0;
  size_t peakExtra = 0;
  for (auto _ : state) {
    size_t h = heapInUse();
    auto a = ex.Explain({targets[i++ % 3], 443, "tcp"}, "v1", load);
    if (!a) state.SkipWithError(a.error().message().c_str());
    benchmark::DoNotOptimize(a);
    size_t after = heapInUse();
    // The second reading is taken while the answer is still alive, so it counts the answer and
    // whatever the explainer newly kept, but not memory freed again inside Explain. The test keeps
    // the unsigned difference from wrapping when the heap shrank.
    if (after > h) peakExtra = std::max(peakExtra, after - h);
  }
  state.counters["first_ms"] = firstMs;
  state.counters["compiled_MiB"] = static_cast<double>(compiled) / (1 << 20);
  state.counters["list_text_MiB"] = static_cast<double>(listBytes) / (1 << 20);
  state.counters["query_extra_KiB"] = static_cast<double>(peakExtra) / 1024;
}
BENCHMARK(BM_ExplainChinaLists)->Unit(benchmark::kMillisecond);

}  // namespace

#include "peak.h"

namespace {

// The first query reads and compiles the configuration: its transient peak
// (the parsed JSON of the whole file) in a forked child.
void BM_ExplainFirstQueryPeak(benchmark::State& state) {
  // Built here in the parent, so that the cost of making the text does not fall into the measured
  // function.
  const std::string& text = chinaConfig();
  vostrel::bench::Peak p;
  for (auto _ : state) {
    p = vostrel::bench::measurePeak([&] {
      vostrel::bench::Built b;
      auto ex = std::make_shared<vostrel::xray::RouteExplainer>(vostrel::xray::ExplainDeps{
          .geoDir = "/nonexistent", .resolve = {}, .nodeName = {}, .ruleSource = {}});
      auto a = ex->Explain({"first.example.org", 443, "tcp"}, "v1", [&] { return vostrel::Result<std::string>(text); });
      b.ok = a.has_value();
      // Sharing ownership through keep lets the compiled configuration outlive this function's
      // return, so it can still be counted.
      b.keep = ex;
      return b;
    });
  }
  vostrel::bench::reportPeak(state, p);
}
BENCHMARK(BM_ExplainFirstQueryPeak)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "api/proxy.h"
#include "api/router.h"
#include "base/files.h"
#include "config/config.h"
#include "node/node.h"
#include "routing/rules.h"
#include "shunt/shunt.h"
#include "socks/socks.h"

namespace {

// The explainer while no core runs: what a start of the last chosen node
// would build now, from real stores and rule files on disk (the full China
// lists in bypass-mainland mode, DNS on), in a data directory of its own.
struct PreviewFixture {
  // Stays empty until the directory exists, which tells the destructor whether there is anything
  // to remove.
  std::string dir;
  std::unique_ptr<vostrel::config::Config> config;
  std::unique_ptr<vostrel::node::Store> nodes;
  std::unique_ptr<vostrel::routing::Store> rules;
  std::unique_ptr<vostrel::shunt::Store> shunt;
  std::unique_ptr<vostrel::socks::Store> socks;
  // Holds plain pointers to the objects owned by the members above, so it must not be used after
  // the fixture is gone.
  vostrel::api::Deps deps;
  // Set as the constructor's last step. Every failure returns early and leaves it false, so check
  // it before using deps.
  bool ok = false;

  PreviewFixture() {
    using namespace vostrel;
    // mkdtemp overwrites the X characters in place, which is why this is a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/vostrel-bench-preview-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    ::setenv("VOSTREL_DATA", dir.c_str(), 1);
    // Load takes no path, so the data directory is put into the environment before this call.
    auto c = config::Load();
    if (!c) return;
    config = std::move(*c);
    // The attribute turns off Clang's thread safety analysis for this lambda, which writes the
    // settings without taking a lock itself.
    if (!config::Change(*config, [](config::Config& s) NO_THREAD_SAFETY_ANALYSIS {
          s.RoutingMode = "bypass_mainland";
          s.DNS = true;
        })) {
      return;
    }
    std::string chn, route, gfw;
    for (int i = 0; i < 120000; ++i) chn += fmt::format("example{}.cn\n", i);
    for (int i = 0; i < 9000; ++i) route += fmt::format("{}.{}.{}.0/24\n", 1 + i / 65536, (i / 256) % 256, i % 256);
    for (int i = 0; i < 6000; ++i) gfw += fmt::format("blocked{}.example.com\n", i);
    if (!files::mkdirAll(dir + "/rules", 0755) || !files::atomicWrite(dir + "/rules/chnlist", chn, 0644, false) ||
        !files::atomicWrite(dir + "/rules/chnroute", route, 0644, false) ||
        !files::atomicWrite(dir + "/rules/gfwlist", gfw, 0644, false)) {
      return;
    }
    auto n = node::OpenStore(dir);
    auto r = routing::OpenStore(dir);
    auto sh = shunt::OpenStore(dir);
    auto so = socks::OpenStore(dir);
    // All four results are checked before any is moved out, so the members are either all filled
    // or all null.
    if (!n || !r || !sh || !so) return;
    nodes = std::move(*n);
    rules = std::move(*r);
    shunt = std::move(*sh);
    socks = std::move(*so);
    node::Node main = chinaOptions().Primary;
    auto added = nodes->Add(main);
    if (!added) return;
    // Uses the ID of the node the store returned, so the file names a node that is really in the
    // store.
    if (!files::atomicWrite(dir + "/last_start.json", fmt::format(R"({{"node_ids":["{}"]}})", added->ID.str()), 0600,
                            false)) {
      return;
    }
    deps.config = config.get();
    deps.nodes = nodes.get();
    deps.routing = rules.get();
    deps.shunt = shunt.get();
    deps.socks = socks.get();
    ok = true;
  }
  ~PreviewFixture() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::unique_ptr<vostrel::xray::RouteExplainer> previewExplainer() {
  return std::make_unique<vostrel::xray::RouteExplainer>(vostrel::xray::ExplainDeps{
      .geoDir = "/nonexistent",
      .resolve = [](const std::string&) { return std::vector<std::string>{"203.0.113.9"}; },
      .nodeName = {},
      .ruleSource = {},
  });
}

// Each query as the endpoint asks: the preview (its key, or a build when the
// key moved), then the explainer on it.
void explainNotRunning(benchmark::State& state, bool cached) {
  // Declared first and so destroyed last: the preview and the explainer work on stores that this
  // fixture owns.
  PreviewFixture f;
  if (!f.ok) {
    state.SkipWithError("data directory");
    return;
  }
  vostrel::api::RoutePreview preview;
  auto ex = previewExplainer();
  auto query = [&](const char* target) -> bool {
    // The cached form asks the one preview object kept across queries; the other builds the
    // configuration anew each time. Both yield a stamp and a loader, which go to the explainer
    // together.
    auto cfg = cached ? preview.get(f.deps) : vostrel::api::previewRouteConfig(f.deps);
    if (!cfg) return false;
    auto a = ex->Explain({target, 443, "tcp"}, cfg->stamp, cfg->load);
    benchmark::DoNotOptimize(a);
    return a.has_value();
  };
  // Timed apart from the loop: this query pays for the first preview build and the compile, so in
  // the cached case the loop starts with both done.
  auto t0 = std::chrono::steady_clock::now();
  if (!query("first.example.org")) {
    state.SkipWithError("first query");
    return;
  }
  state.counters["first_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // The second name lies below example119999.cn, the last line written to chnlist; the address is
  // outside all the blocks written to chnroute.
  const char* targets[] = {"unmatched.example.org", "www.example119999.cn", "198.51.100.1"};
  size_t i = 0;
  for (auto _ : state) {
    if (!query(targets[i++ % 3])) {
      state.SkipWithError("query");
      break;
    }
  }
}

void BM_ExplainNotRunning(benchmark::State& state) { explainNotRunning(state, true); }
BENCHMARK(BM_ExplainNotRunning)->Unit(benchmark::kMillisecond);

// The same without the kept preview: a build at every query, as before.
void BM_ExplainNotRunningUncached(benchmark::State& state) { explainNotRunning(state, false); }
// A fixed ten iterations bound the run time, since each one builds the whole configuration.
BENCHMARK(BM_ExplainNotRunningUncached)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
