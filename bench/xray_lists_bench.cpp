// Reading the rule files of a "bypass_mainland" start into the build options:
// 120,000 China domains (dnsmasq-cleaned form, one per line), 9,000 China
// CIDR blocks, 6,000 gfwlist domains and small user lists with comments.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "core/xray/lists.h"

namespace {

// Owns a temporary directory of generated rule files: the constructor fills it and the destructor
// deletes it, so the object has to outlive every read of its path.
class RulesDir {
 public:
  RulesDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vostrel-lists-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable string, and returns a pointer
    // into it, which is copied to path_.
    path_ = ::mkdtemp(tmpl.data());
    // This stream, route and gfw stay open until the constructor ends, and only then is their last
    // data sure to be flushed. The unnamed streams further down close at the end of their own
    // statement.
    std::ofstream chn(path_ + "/chnlist");
    for (int i = 0; i < 120000; ++i) chn << "example" << i << ".cn\n";
    std::ofstream route(path_ + "/chnroute");
    for (int i = 0; i < 9000; ++i) route << fmt::format("{}.{}.{}.0/24\n", 1 + i / 65536, (i / 256) % 256, i % 256);
    std::ofstream gfw(path_ + "/gfwlist");
    for (int i = 0; i < 6000; ++i) gfw << "blocked" << i << ".example.com\n";
    std::ofstream(path_ + "/chnroute6") << "2001:db8::/32\n";
    std::ofstream(path_ + "/lanlist_ipv4") << "10.0.0.0/8\n172.16.0.0/12\n192.168.0.0/16\n";
    std::ofstream(path_ + "/lanlist_ipv6") << "fd00::/8\n";
    for (const char* f : {"direct_host", "proxy_host", "block_host"}) {
      // One line for each form a host list can hold: a whole-line comment, a trailing comment, a
      // prefixed entry and a CIDR block.
      std::ofstream(path_ + "/" + f) << "# user list\nexample.test # mine\nfull:a.example.test\n10.1.0.0/16\n";
    }
    for (const char* f : {"direct_ip", "proxy_ip", "block_ip"}) std::ofstream(path_ + "/" + f) << "192.0.2.0/24\n";
  }
  ~RulesDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_ApplyListFilesBypassMainland(benchmark::State& state) {
  RulesDir dir;
  vostrel::config::Config c;
  vostrel::config::ApplyDefaults(c);
  c.RoutingMode = "bypass_mainland";
  c.ListUsage = {.UseDirect = true, .UseProxy = true, .UseBlock = true};
  size_t entries = 0;
  for (auto _ : state) {
    // Fresh options in each round, so entries cannot pile up from one round to the next.
    vostrel::xray::BuildOptions o;
    vostrel::xray::ApplyListFiles(&o, dir.path(), dir.path() + "/geo", c, {});
    // The three large generated files hold 135,000 lines together. The user and LAN lists have no
    // field of their own in this sum.
    entries = o.ChnDomains.size() + o.ChnIPs.size() + o.GFWDomains.size();
    benchmark::DoNotOptimize(o);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ApplyListFilesBypassMainland)->Unit(benchmark::kMillisecond);

// What a start adds to keep its lists for a reload (compressing them), what
// a reload pays to get them back, and the bytes kept.
void BM_KeepListsBypassMainland(benchmark::State& state) {
  RulesDir dir;
  vostrel::config::Config c;
  vostrel::config::ApplyDefaults(c);
  c.RoutingMode = "bypass_mainland";
  c.ListUsage = {.UseDirect = true, .UseProxy = true, .UseBlock = true};
  vostrel::xray::BuildOptions loaded;
  // Loaded once, outside the timing. Each round works on a copy, because takeFrom() gets its
  // options by reference and the next round needs the lists complete.
  vostrel::xray::ApplyListFiles(&loaded, dir.path(), dir.path() + "/geo", c, {});
  const size_t packed = loaded.ChnDomains.packed().size() + loaded.ChnIPs.packed().size() +
                        loaded.GFWDomains.packed().size();
  for (auto _ : state) {
    // The copy is made inside the loop, so its cost is part of the reported time.
    vostrel::xray::BuildOptions o = loaded;
    auto kept = vostrel::xray::KeptLists::takeFrom(o);
    if (!kept.restoreInto(o)) state.SkipWithError("restore failed");
    benchmark::DoNotOptimize(o);
  }
  vostrel::xray::BuildOptions o = loaded;
  // The kept lists of the timed rounds are gone by now, so one more set is made, untimed, to read
  // its size.
  auto kept = vostrel::xray::KeptLists::takeFrom(o);
  state.counters["packed_KiB"] = static_cast<double>(packed) / 1024;
  state.counters["kept_KiB"] = static_cast<double>(kept.keptBytes()) / 1024;
}
BENCHMARK(BM_KeepListsBypassMainland)->Unit(benchmark::kMillisecond);

}  // namespace
