// The node endpoints under load, on the real HTTP server and the real gate:
//   BM_ListNodes/N     GET /api/nodes with N nodes, wrk with 50 kept-alive
//                      connections for 10 s; requests/s and resident memory.
//   BM_ImportLinks     POST /api/nodes/import-links with 10,000 links, the
//                      store write included.
//   BM_DelayHalfSilent POST /api/nodes/delay over 2,000 nodes at distinct
//                      127.0.0.0/8 addresses, half on a port that never
//                      answers; wall time and threads alive during the run.
// Traffic stays on 127.0.0.0/8.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/auth.h"
#include "api/nodes.h"
#include "api/router.h"
#include "auth/auth.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/json.h"
#include "node/node.h"
#include "listener.h"

namespace {

using namespace vostrel;

long statusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size() + 1));
  }
  return -1;
}

long threadCount() {
  long n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A node as providers publish them (the mix of bench/gen_nodes.py).
node::Node sampleNode(int i, const std::string& address, int port) {
  static const char* kinds[] = {"vless", "vmess", "trojan", "shadowsocks"};
  node::Node n;
  n.ID = fmt::format("{:016x}", 0x1000000000LL + i);
  n.Name = fmt::format("香港 {:05d} <节点>", i);
  n.Protocol = kinds[i % 4];
  n.Address = address;
  n.Port = port;
  n.CreatedAt = "2026-12-14T05:06:41.123456789Z";
  n.Group = fmt::format("sub-{}", i % 7);
  if (n.Protocol == "vless" || n.Protocol == "vmess") {
    n.UUID = fmt::format("b831381d-6324-4d53-ad4f-{:012d}", i);
    n.Network = "ws";
    n.WSPath = fmt::format("/ray{}", i);
    n.WSHost = fmt::format("cdn{}.example.net", i);
    n.Security = "tls";
    n.SNI = fmt::format("sni{}.example.net", i);
  } else {
    n.Password = fmt::format("pw-{}-secret", i);
    if (n.Protocol == "shadowsocks") {
      n.Method = "aes-256-gcm";
    } else {
      n.Security = "tls";
    }
  }
  return n;
}

// The service's node routes behind the real gate, over a nodes.json written
// beforehand (as the service finds it at start-up).
class Service {
 public:
  explicit Service(const std::vector<node::Node>& initial) {
    char tmpl[] = "/tmp/vostrel-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    if (!initial.empty()) {
      if (!files::atomicWrite(files::join(dir_, "nodes.json"), json::encode(initial, 2))) {
        throw std::runtime_error("write nodes.json");
      }
    }
    ::setenv("VOSTREL_INITIAL_PASSWORD", "bench-password", 1);
    auto a = auth::OpenStore(dir_);
    auto n = node::OpenStore(dir_);
    if (!a || !n) throw std::runtime_error("open stores");
    auth_ = std::move(*a);
    nodes_ = std::move(*n);
    (void)auth_->EnsureAdmin();
    auto s = auth_->Login("admin", "bench-password");
    if (!s) throw std::runtime_error("login: " + s.error().message());
    session_ = *s;

    const api::Deps deps{.auth = auth_.get(), .nodes = nodes_.get()};
    api::mount(router_, *auth_, api::authRoutes(deps));
    api::mountGroup(router_, *auth_, "/api/nodes", api::nodeRoutes(deps));
    http::ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(opts, [this](http::Request& q, http::Response& r) { router_.serve(q, r); });
    if (!server_->listen()) throw std::runtime_error("listen");
    serving_ = std::thread([this] { (void)server_->serve(); });
  }
  ~Service() {
    server_->shutdown(std::chrono::seconds(2));
    serving_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string url(std::string_view path) const { return "http://" + server_->address() + std::string(path); }
  std::string cookie() const { return fmt::format("{}={}", auth::kCookieName, session_.Token); }
  node::Store& nodes() { return *nodes_; }

  Result<http::ClientResponse> post(std::string_view path, std::string body, std::chrono::milliseconds timeout) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url(path);
    req.body = std::move(body);
    req.timeout = timeout;
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Cookie", cookie());
    req.headers.set("X-CSRF-Token", session_.CSRF);
    return http::fetch(req);
  }

 private:
  std::string dir_;
  std::unique_ptr<auth::Store> auth_;
  std::unique_ptr<node::Store> nodes_;
  auth::Session session_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

void BM_ListNodes(benchmark::State& state) {
  const int n = int(state.range(0));
  std::unique_ptr<Service> svc;
  {
    std::vector<node::Node> initial;
    initial.reserve(size_t(n));
    for (int i = 0; i < n; ++i) initial.push_back(sampleNode(i, fmt::format("node{:05d}.example.net", i), 443 + i % 1000));
    svc = std::make_unique<Service>(initial);
  }
  state.counters["rss_idle_kib"] = double(statusKiB("VmRSS"));
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // restart the peak from here

  double rps = 0;
  for (auto _ : state) {
    std::string cmd = fmt::format("wrk -t2 -c50 -d10s -H 'Cookie: {}' '{}' 2>&1", svc->cookie(), svc->url("/api/nodes"));
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("wrk did not start");
      return;
    }
    char buf[512];
    std::string out;
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    auto at = out.find("Requests/sec:");
    if (at == std::string::npos) {
      state.SkipWithError(("wrk: " + out).c_str());
      return;
    }
    rps = std::stod(out.substr(at + 13));
    if (out.find("Non-2xx") != std::string::npos) state.SkipWithError(("non-2xx replies: " + out).c_str());
  }
  state.counters["req_per_s"] = rps;
  state.counters["rss_after_kib"] = double(statusKiB("VmRSS"));
  state.counters["rss_peak_kib"] = double(statusKiB("VmHWM"));
}
BENCHMARK(BM_ListNodes)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ImportLinks(benchmark::State& state) {
  const int n = int(state.range(0));
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += fmt::format("vless://b831381d-6324-4d53-ad4f-{:012d}@node{:05d}.example.net:{}?type=ws&security=tls"
                        "&sni=sni{}.example.net&path=%2Fray{}&host=cdn{}.example.net#%E9%A6%99%E6%B8%AF%20{:05d}\n",
                        i, i, 443 + i % 1000, i, i, i, i);
  }
  std::string body;
  {
    json::Obj o;
    o.set("text", text);
    body = o.str();
  }
  int added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto svc = std::make_unique<Service>(std::vector<node::Node>{});
    state.ResumeTiming();
    auto r = svc->post("/api/nodes/import-links", body, std::chrono::seconds(60));
    state.PauseTiming();
    if (!r || r->status != 200) {
      state.SkipWithError(r ? r->body.c_str() : r.error().message().c_str());
      return;
    }
    added = int(svc->nodes().Size());
    svc.reset();
    state.ResumeTiming();
  }
  state.counters["added"] = added;
}
BENCHMARK(BM_ImportLinks)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A socket on every loopback address at an ephemeral port: listening with a
// deep queue, or a "black hole" whose one-place queue is already full, so that
// the kernel drops further handshakes unanswered.
using AnyLoopback = ::vostrel::bench::ProbeListener;

void BM_DelayHalfSilent(benchmark::State& state) {
  const int n = int(state.range(0));
  long threadsBefore = 0;
  std::atomic<long> threadsPeak{0};
  int measured = 0, failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    AnyLoopback open(false), silent(true);
    std::vector<node::Node> initial;
    for (int i = 0; i < n; ++i) {
      // 127.0.1.0 upwards: a distinct address per node.
      int host = 256 + i;
      initial.push_back(sampleNode(i, fmt::format("127.0.{}.{}", host / 256, host % 256),
                                   i % 2 == 0 ? open.port() : silent.port()));
    }
    auto svc = std::make_unique<Service>(initial);
    threadsBefore = threadCount();
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        threadsPeak = std::max(threadsPeak.load(), threadCount() - 1);  // not counting the sampler
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    state.ResumeTiming();
    auto r = svc->post("/api/nodes/delay", "{}", std::chrono::seconds(30));
    state.PauseTiming();
    done = true;
    sampler.join();
    if (!r || r->status != 200) {
      state.SkipWithError(r ? r->body.c_str() : r.error().message().c_str());
      return;
    }
    auto v = json::parse(r->body);
    measured = failed = 0;
    for (const auto& [id, res] : (*v)["results"].items()) (res.contains("delay_ms") ? measured : failed)++;
    svc.reset();
    state.ResumeTiming();
  }
  state.counters["measured"] = measured;
  state.counters["failed"] = failed;
  state.counters["threads_before"] = double(threadsBefore);
  state.counters["threads_peak"] = double(threadsPeak.load());
}
BENCHMARK(BM_DelayHalfSilent)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
