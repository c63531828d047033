// One round of the fail-over health check:
//   BM_HealthCheckRound  HealthChecker::tick with the exit answering: the
//                        settings read, one request of the latency test's URL
//                        through a SOCKS5 listener on loopback (handshake,
//                        CONNECT by name, the HTTP status line) and the
//                        report. Target: at most 5 ms CPU of the service
//                        (the counter svc_cpu_us: this thread's CPU time per
//                        round; the listener's own thread stands in for the
//                        core and is not counted).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "core/engine/engine.h"
#include "core/xray/realdelay.h"
#include "supervise/health.h"

namespace vostrel::bench {
namespace {

// A SOCKS5 server on 127.0.0.1 that answers every CONNECT as a core whose
// node reached the target would, and every request with "204 No Content".
class SocksAnswerer {
 public:
  SocksAnswerer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("listen");
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SocksAnswerer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  static bool readN(int c, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(c, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[512];
      // Greeting, then CONNECT with a name: 5 bytes, the rest of the name, the port.
      if (readN(c, buf, 3) && ::write(c, "\x05\x00", 2) == 2 && readN(c, buf, 5) &&
          readN(c, buf + 5, static_cast<unsigned char>(buf[4]) + 2)) {
        static const char ok[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
        if (::write(c, ok, sizeof ok) == sizeof ok) {
          std::string req;
          while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t r = ::read(c, buf, sizeof buf);
            if (r <= 0) break;
            req.append(buf, static_cast<size_t>(r));
          }
          static const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
          (void)!::write(c, reply.data(), reply.size());
        }
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double threadCPUMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void BM_HealthCheckRound(benchmark::State& state) {
  SocksAnswerer socks;
  config::Config settings;
  {
    WriterLock lk(settings.mutex());
    settings.HealthInterval = 60;
    settings.HealthFailures = 3;
  }
  engine::Engines engines;
  supervise::HealthDeps d;
  d.settings = &settings;
  d.engines = &engines;
  const xray::HealthView view{{{"id-a", "A", socks.port()}, {"id-b", "B", socks.port()}}, 0, 1};
  d.view = [&view] { return view; };
  d.switchTo = [](size_t) -> Status { throw std::runtime_error("no switch expected"); };
  // The service's own probe: the latency test's request and timing.
  d.probe = supervise::probeThroughSocks;
  supervise::HealthChecker checker(std::move(d));
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = threadCPUMicros();
    checker.tick(timefmt::systemNow());
    cpu += threadCPUMicros() - t0;
  }
  if (!checker.report() || !checker.report()->LastOK) state.SkipWithError("the check failed");
  state.counters["svc_cpu_us"] = benchmark::Counter(cpu / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HealthCheckRound)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
}  // namespace vostrel::bench
