// The kernel side of transparent proxying: loading the ruleset (ruleset.h)
// with `nft`, the policy routing (netlink.h), their removal, and the
// counters read back.
//
// All or nothing: apply() either leaves the table and the rule and route of
// every family it intercepts in place, or removes whatever it or an earlier
// run had put there and fails; a LAN whose interception is gone goes direct.
// `nft` runs by argument vector through the process helper (never a shell),
// on a private temporary file holding the ruleset.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "tproxy/clients.h"
#include "tproxy/ruleset.h"
#include "config/tproxy.h"

namespace vostrel::tproxy {

// No `nft`, or a kernel without the TPROXY and socket expressions.
extern const ErrorKind kUnsupported;

// Where the tools are; the defaults serve the service, tests and benchmarks
// point elsewhere.
struct Host {
  std::string nft = "nft";  // looked up in PATH when it holds no '/'
  std::string tempDir;      // for the ruleset file; empty: $TMPDIR, else /tmp
  std::chrono::milliseconds timeout{30000};
};

struct Counter {
  uint64_t packets = 0;
  uint64_t bytes = 0;
};
struct FamilyCounters {
  Counter intercepted;  // sent to the core's transparent port
  Counter dns;          // DNS queries sent to the core's DNS inbound
  Counter bypassed;     // left direct: reserved ranges, node servers, direct IPs, China lists, ports
  Counter blocked;      // IPv6 dropped in "block" mode
};
struct Counters {
  FamilyCounters v4, v6;
};

// The families apply() intercepts.
struct Applied {
  bool v4 = false;
  bool v6 = false;
};

// As the status reply writes them.
VOSTREL_JSON_FIELDS(Counter) {
  v.field("packets", r.packets);
  v.field("bytes", r.bytes);
}
VOSTREL_JSON_FIELDS(FamilyCounters) {
  v.field("intercepted", r.intercepted);
  v.field("dns", r.dns);
  v.field("bypassed", r.bypassed);
  v.field("blocked", r.blocked);
}
VOSTREL_JSON_FIELDS(Counters) {
  v.field("ipv4", r.v4);
  v.field("ipv6", r.v6);
}
VOSTREL_JSON_FIELDS(Applied) {
  v.field("ipv4", r.v4);
  v.field("ipv6", r.v6);
}

// Builds the ruleset for `s` and `in` and applies it with its policy routing
// (whatever `Enabled` says: that choice is the caller's).
// Settings that validate() refuses are refused with its message.
[[nodiscard]] Result<Applied> apply(const Settings& s, const Inputs& in, const Host& host = {});
// apply() with a ruleset text of the caller's (buildRuleset() output).
[[nodiscard]] Result<Applied> applyRuleset(const std::string& ruleset, const Settings& s, const Host& host = {});

// Removes the table, every policy rule that looks up `table` and every route
// in it. Nothing there is success; so is a host without `nft` (then nothing
// can have been loaded). The same call clears what a crashed run left.
[[nodiscard]] Status remove(uint32_t table, const Host& host = {});
// At start-up, before anything is applied: what a run that died (kill -9, a
// crash, a power cut) left under the table number of the settings.
[[nodiscard]] inline Status removeLeftovers(uint32_t table, const Host& host = {}) { return remove(table, host); }

// The counters of the applied table; an error when it is not there.
[[nodiscard]] Result<Counters> readCounters(const Host& host = {});
// The counters in the JSON that `nft -j list table` prints, and in the text
// listing (nft built without JSON, as OpenWrt's nftables-nojson is).
[[nodiscard]] Result<Counters> parseCounters(std::string_view json);
[[nodiscard]] Result<Counters> parseCountersText(std::string_view text);

// The clients with the most bytes sent to the core (kTopClients of them,
// both families together; IPv6 only with `v6`), from the applied table's
// client sets; an error when the table is not there.
[[nodiscard]] Result<std::vector<ClientCounter>> readClients(bool v6, const Host& host = {});

// What the proxy start holds for the lifetime of a transparent run: the
// interception is up only while the core that serves it is ready.
//   start()   the core is ready: apply, and remember what was applied
//   suspend() the core exited (crash, kill, failed reload): remove at once,
//             keep the settings for resume()
//   resume()  the core is ready again (watchdog revival): apply them again
//   stop()    proxy stop or shutdown: remove and forget
// Every call is safe in any state; a removal that fails is reported and
// the state still counts as not applied.
class Interception {
 public:
  struct State {
    bool applied = false;
    std::string reason;  // why not: the last failure, or the suspension's cause
    Applied families;
    int port = 0;  // the transparent port while applied
    Counters counters;
    std::vector<ClientCounter> clients;  // the top clients while applied
  };
  // {"applied":…,"reason":…,"families":{"ipv4":…,"ipv6":…},"port":…,"counters":{"ipv4":{"intercepted":
  // {"packets":…,"bytes":…},"dns":…,"bypassed":…,"blocked":…},"ipv6":…},
  // "clients":[{"address":…,"packets":…,"bytes":…},…]}
  static std::string encode(const State& s);

  explicit Interception(Host host = {}) : host_(std::move(host)) {}

  [[nodiscard]] Status start(const Settings& s, const Inputs& in) EXCLUDES(mu_);
  [[nodiscard]] Status suspend(std::string reason) EXCLUDES(mu_);
  [[nodiscard]] Status resume() EXCLUDES(mu_);
  [[nodiscard]] Status stop() EXCLUDES(mu_);
  // With the counters and the top clients read from the kernel while applied.
  State state() const EXCLUDES(mu_);

 private:
  Status applyLocked() REQUIRES(mu_);

  const Host host_;
  mutable Mutex mu_;
  bool armed_ GUARDED_BY(mu_) = false;  // between start() and stop()
  Settings settings_ GUARDED_BY(mu_);
  Inputs inputs_ GUARDED_BY(mu_);
  State state_ GUARDED_BY(mu_);
};

}  // namespace vostrel::tproxy
