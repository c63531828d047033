// Traffic counters of the running core, read from its own loopback interface:
// Xray's metrics listener (`/debug/vars`, whose "stats" member holds the byte
// counters of every inbound and outbound tag) or sing-box's clash API
// (`/connections` for the per-connection counters, one line of the streaming
// `/traffic` for the current rate).
//
// One collector thread polls: every 2 s while a console watches (the API bumps
// a "watched until" time at every read), every 60 s otherwise. Each exchange is
// bounded by a time-out on a non-blocking socket, so a listener that hangs
// holds the thread for at most that long and no thread is ever left behind.
//
// Memory is fixed: three outbound groups (proxy = every node outbound, direct,
// block), three main inbounds (socks, http, transparent) and at most
// kMaxInstances SOCKS instances, each two totals and two rates; a ring of
// kRingSlots samples (5 minutes at 2 s) of the groups' rates, reused in place;
// for sing-box, a table of at most kMaxConnections open connections' last
// counters (id, up, down, group, inbound: about 96 bytes each, ≤ 200 KiB). A
// reply body is capped (kMaxBody) before it is parsed, and /debug/vars is
// parsed keeping only its "stats" member.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"

namespace vostrel::engine {

extern const ErrorKind kTrafficTimeout;    // the core's listener did not answer in time
extern const ErrorKind kTrafficMalformed;  // the reply was not the documented JSON

// The reason given when the running core has no statistics interface.
inline constexpr std::string_view kNoTrafficStats = "当前核心不提供流量统计";
inline constexpr std::string_view kCoreNotRunning = "核心未运行";

// Where the running core serves its counters.
struct TrafficSource {
  enum class Kind { none, xrayMetrics, clashAPI };
  Kind kind = Kind::none;
  bool running = false;  // false: no core runs (kind is then ignored)
  uint16_t port = 0;     // on 127.0.0.1
  std::string secret;    // clash API bearer secret
  std::string startID;   // changes with every start of the core
  // The tag of the metrics handler, left out of the groups.
  std::string metricsTag = "metrics";
};
using TrafficSourceFn = std::function<TrafficSource()>;

class Engines;
// The source of whichever engine runs: its counters' endpoint, or none.
TrafficSource trafficSourceOf(const Engines& engines);

// One GET to 127.0.0.1:port. With `firstLine`, the exchange ends as soon as
// the body holds a line feed (for streaming endpoints) and the body is that
// line. Chunked and plain bodies; the body is capped at maxBody.
struct LoopbackReply {
  int status = 0;
  std::string body;
};
Result<LoopbackReply> loopbackGet(uint16_t port, std::string_view path, std::string_view bearer,
                                  std::chrono::milliseconds timeout, size_t maxBody, bool firstLine = false);

struct TrafficPair {
  uint64_t up = 0;
  uint64_t down = 0;
};

// The groups a tag falls into; exposed for tests.
enum class OutGroup { proxy, direct, block, none };
OutGroup outboundGroupOf(std::string_view tag, std::string_view metricsTag);
enum class InKind { socks, http, transparent, instance, none };
// An instance tag ("inst-<id>-<port index>") gives its id in *instance.
InKind inboundKindOf(std::string_view tag, std::string* instance);

// Parses Xray's /debug/vars into raw counters per tag (exposed for tests).
struct XrayCounters {
  std::map<std::string, TrafficPair, std::less<>> inbound;
  std::map<std::string, TrafficPair, std::less<>> outbound;
};
Result<XrayCounters> parseDebugVars(std::string_view body);

class TrafficCollector {
 public:
  static constexpr size_t kRingSlots = 150;  // 5 minutes of 2 s samples
  static constexpr size_t kMaxInstances = 32;
  static constexpr size_t kMaxConnections = 2048;
  static constexpr size_t kMaxBody = 2 << 20;
  static constexpr std::chrono::milliseconds kFastInterval{2000};
  static constexpr std::chrono::milliseconds kSlowInterval{60000};
  static constexpr std::chrono::milliseconds kWatchFor{10000};

  explicit TrafficCollector(TrafficSourceFn source, std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));
  ~TrafficCollector();
  TrafficCollector(const TrafficCollector&) = delete;
  TrafficCollector& operator=(const TrafficCollector&) = delete;

  // Starts the polling thread (tests call pollOnce themselves instead).
  void start();
  void stop();

  // A console reads: poll every 2 s for the next kWatchFor; the first read
  // after a quiet time wakes the thread at once.
  void watch();

  // One poll at wall time nowMs (milliseconds since the epoch).
  Status pollOnce(int64_t nowMs);

  // The reply member "stats" (encoded JSON, or "null") and, when null, why.
  struct View {
    std::string stats = "null";
    std::string reason;
  };
  View view() const;

  // The open connections the core lists (sing-box), fetched now; an empty
  // list with a reason for a core that has none.
  struct Connections {
    std::string list = "[]";  // encoded JSON array
    std::string reason;
  };
  Connections connections() const;

  // The poll interval in force at `now`.
  std::chrono::milliseconds intervalAt(std::chrono::steady_clock::time_point now) const;

 private:
  struct Series {
    TrafficPair total;
    TrafficPair rate;  // bytes per second over the last interval
  };
  struct Conn {
    TrafficPair last;
    OutGroup group = OutGroup::none;
    InKind in = InKind::none;
    std::string instance;
    int64_t seenAt = 0;
  };
  struct Sample {
    int64_t t = 0;
    TrafficPair rate[3];  // proxy, direct, block
  };

  void loop(std::stop_token st);
  std::chrono::milliseconds intervalAtLocked(std::chrono::steady_clock::time_point now) const REQUIRES(mu_);
  // The "stats" member from the figures of the last poll.
  void encodeLocked(std::string& out) const REQUIRES(mu_);
  void writeFiguresLocked(json::Writer& w, bool rates) const REQUIRES(mu_);
  void resetLocked(const TrafficSource& src) REQUIRES(mu_);
  // Totals now known; rates from the previous totals over the time since.
  void recordLocked(int64_t nowMs, const Series (&groups)[3], const Series (&inbounds)[3],
                    const std::map<std::string, Series, std::less<>>& instances) REQUIRES(mu_);
  Status pollXray(const TrafficSource& src, int64_t nowMs);
  Status pollClash(const TrafficSource& src, int64_t nowMs);

  const TrafficSourceFn source_;
  const std::chrono::milliseconds timeout_;

  mutable Mutex mu_;
  std::condition_variable cv_;  // watch() or stop()
  std::chrono::steady_clock::time_point watchedUntil_ GUARDED_BY(mu_){};
  bool stopping_ GUARDED_BY(mu_) = false;
  bool wake_ GUARDED_BY(mu_) = false;  // poll now: a console started watching

  std::string kind_ GUARDED_BY(mu_);     // "xray" or "sing-box" after the first poll
  std::string startID_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool supported_ GUARDED_BY(mu_) = false;
  bool havePoll_ GUARDED_BY(mu_) = false;
  int64_t startedMs_ GUARDED_BY(mu_) = 0;
  int64_t lastMs_ GUARDED_BY(mu_) = 0;
  std::string lastError_ GUARDED_BY(mu_);
  Series groups_[3] GUARDED_BY(mu_);
  Series inbounds_[3] GUARDED_BY(mu_);
  std::map<std::string, Series, std::less<>> instances_ GUARDED_BY(mu_);
  TrafficPair clashTotal_ GUARDED_BY(mu_);  // sing-box's own totals of the run
  bool haveClashTotal_ GUARDED_BY(mu_) = false;
  TrafficPair lastClash_ GUARDED_BY(mu_);  // the last line of /traffic
  bool haveLastClash_ GUARDED_BY(mu_) = false;
  std::unordered_map<std::string, Conn> conns_ GUARDED_BY(mu_);  // sing-box only
  std::vector<Sample> ring_ GUARDED_BY(mu_);  // kRingSlots, reserved once
  size_t ringHead_ GUARDED_BY(mu_) = 0;       // next slot to write
  size_t ringSize_ GUARDED_BY(mu_) = 0;

  std::jthread thread_;
};

}  // namespace vostrel::engine
