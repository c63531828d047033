/*
 * Polls the running core's statistics interface over loopback, turns its counters into totals and
 * per-second rates by exit group and inbound, and renders them as JSON. A background thread runs
 * loop(), which calls pollOnce(); pollXray() or pollClash() then gathers new totals, and
 * recordLocked() derives rates and fills a ring of samples. view() encodes what earlier polls
 * left, while connections() makes its own request and stores nothing. The figures are guarded by
 * mu_, which is not held during a request, so a slow core does not block readers. They belong to
 * one run of one core; resetLocked() clears them when the run changes.
 */
#include "core/engine/traffic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"
#include "core/engine/engine.h"

namespace vostrel::engine {

const ErrorKind kTrafficTimeout{"流量统计接口无响应"};
const ErrorKind kTrafficMalformed{"流量统计格式错误"};

namespace {

using Clock = std::chrono::steady_clock;

// Positions match the indexes of groups_ and inbounds_, and kColumns in encodeLocked() uses the
// same group numbers, so a reordering here has to be made in those places too.
constexpr const char* kGroupNames[3] = {"proxy", "direct", "block"};
constexpr const char* kInboundNames[3] = {"socks", "http", "transparent"};

// Wall time stamps the samples and the "since" and "updated" members; waits use the steady clock
// instead. If the wall clock is set back between two polls, recordLocked() sees a negative step,
// gives zero rates and adds no sample.
int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Owns one descriptor, so each early return in loopbackGet() closes the socket. Keep it in one
// place: a copy would close the same descriptor a second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for `events` on fd until the deadline; false on time-out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out anew on each turn, so a signal that interrupts poll() does not
    // extend the wait. The cast rounds down: less than one millisecond left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    // Also reached for POLLERR and POLLHUP without the requested event; the caller's next socket
    // call then meets the error or the end of the stream.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the next call report the error
  }
}

// What the reply's header block says about the body.
struct Head {
  int status = 0;
  bool chunked = false;
  // Unset when the header is absent or is not a plain number; the body then ends with its last
  // chunk or with the connection.
  std::optional<size_t> length;
};

// Expects the header block without its closing blank line, as loopbackGet() cuts it. The last
// field therefore has no line end after it: find() gives npos, the field is taken to the end of
// the text, and the loop stops after handling it.
std::optional<Head> parseHead(std::string_view head) {
  Head h;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // "HTTP/1.1 200 OK"
  size_t sp = line.find(' ');
  // Three characters must follow the first space. In the line above the space is at 8, so the
  // status is read from positions 9 to 11 and the line needs at least 12 characters.
  if (!line.starts_with("HTTP/") || sp == std::string_view::npos || line.size() < sp + 4) return std::nullopt;
  auto [p, ec] = std::from_chars(line.data() + sp + 1, line.data() + sp + 4, h.status);
  if (ec != std::errc()) return std::nullopt;
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view field = head.substr(0, eol);
    size_t colon = field.find(':');
    // Jumps to the loop condition with the new eol, so a line without a colon is passed over and
    // the fields after it are still read.
    if (colon == std::string_view::npos) continue;
    std::string name = strings::lowerASCII(strings::trimBlanks(field.substr(0, colon)));
    std::string_view value = strings::trimBlanks(field.substr(colon + 1));
    if (name == "transfer-encoding" && strings::lowerASCII(value).find("chunked") != std::string::npos) h.chunked = true;
    if (name == "content-length") {
      size_t n = 0;
      auto [q, e2] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The number must fill the whole value; otherwise the length stays unset instead of cutting
      // the body at a half-read figure.
      if (e2 == std::errc() && q == value.data() + value.size()) h.length = n;
    }
  }
  return h;
}

// Decodes as much of a chunked body as has arrived into `out`; true when the
// last chunk was seen.
bool dechunk(std::string_view raw, std::string& out) {
  // Decoding starts over from the beginning of the body on each call, so `out` must be emptied
  // first or earlier chunks would appear twice. For "5\r\nhello\r\n0\r\n" the size 5 is read,
  // "hello" is appended, its line end is dropped, and the size 0 gives true.
  out.clear();
  for (;;) {
    size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return false;
    size_t n = 0;
    std::string_view sizeText = raw.substr(0, eol);
    // A chunk extension after ';' is not part of the size; without a ';' find() gives npos and the
    // text stays whole.
    sizeText = sizeText.substr(0, sizeText.find(';'));
    auto [p, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), n, 16);
    if (ec != std::errc()) return true;  // not chunked after all: stop here
    if (n == 0) return true;
    raw.remove_prefix(eol + 2);
    if (raw.size() < n) {
      out.append(raw);  // a chunk in progress: what arrived counts for a first line
      return false;
    }
    out.append(raw.substr(0, n));
    raw.remove_prefix(n);
    // The chunk is complete but the line end behind it has not fully arrived, so the next size
    // cannot be looked for yet.
    if (raw.size() < 2) return false;
    raw.remove_prefix(2);
  }
}

// Reads a counter leniently: a negative number or a value that is not a number becomes 0, and a
// fraction is cut off. One odd field therefore does not fail the poll.
uint64_t asCount(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    return n < 0 ? 0 : static_cast<uint64_t>(n);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    return d < 0 ? 0 : static_cast<uint64_t>(d);
  }
  return 0;
}

void writePair(json::Writer& w, const TrafficPair& p) {
  w.beginObject();
  w.key("down");
  w.integer(static_cast<int64_t>(p.down));
  w.key("up");
  w.integer(static_cast<int64_t>(p.up));
  w.endObject();
}

TrafficPair operator+(TrafficPair a, TrafficPair b) { return {a.up + b.up, a.down + b.down}; }

// Bytes per second between two readings, rounded down: 5000 then 8000 after 2000 ms gives 3000 *
// 1000 / 2000 = 1500. A counter that fell would wrap around in the unsigned subtraction, and a
// zero step would divide by zero, so both give 0.
uint64_t perSecond(uint64_t now, uint64_t before, int64_t dtMs) {
  if (now < before || dtMs <= 0) return 0;
  return (now - before) * 1000 / static_cast<uint64_t>(dtMs);
}

}  // namespace

Result<LoopbackReply> loopbackGet(uint16_t port, std::string_view path, std::string_view bearer,
                                  std::chrono::milliseconds timeout, size_t maxBody, bool firstLine) {
  // One deadline covers connecting, sending and receiving, so `timeout` bounds the waiting of the
  // request as a whole and not of each step.
  auto deadline = Clock::now() + timeout;
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return Fail(ErrnoError("socket", "", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Fail(ErrnoError("connect", fmt::format("127.0.0.1:{}", port), errno));
    // A non-blocking connect becomes writable when it has finished, whether it worked or not;
    // SO_ERROR below tells which.
    if (!waitFor(s.fd, POLLOUT, deadline)) return Fail(kTrafficTimeout);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(ErrnoError("connect", fmt::format("127.0.0.1:{}", port), err));
  }
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nAccept: application/json\r\n",
                                path, port);
  if (!bearer.empty()) req += fmt::format("Authorization: Bearer {}\r\n", bearer);
  req += "\r\n";
  size_t sent = 0;
  while (sent < req.size()) {
    // MSG_NOSIGNAL makes a connection closed by the core come back as an EPIPE error; without it
    // SIGPIPE would by default end the process.
    ssize_t n = ::send(s.fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Fail(ErrnoError("send", "", errno));
    if (!waitFor(s.fd, POLLOUT, deadline)) return Fail(kTrafficTimeout);
  }

  std::string raw;
  std::optional<Head> head;
  size_t bodyAt = 0;
  std::string decoded;
  char buf[16384];
  // May be called only once `head` is set. The view points into `raw` or `decoded`, so it is stale
  // after the next recv() or decoding; results are copied into a string before returning.
  auto body = [&]() -> std::string_view {
    if (head->chunked) {
      dechunk(std::string_view(raw).substr(bodyAt), decoded);
      return decoded;
    }
    return std::string_view(raw).substr(bodyAt);
  };
  // What has arrived is judged before more is read. A reply with "Content-Length: 0" thus returns
  // right after its header instead of waiting for the connection to close.
  for (;;) {
    if (head) {
      std::string_view b = body();
      // Comes before the checks for a finished body because a streaming reply may never finish:
      // its first complete line is the answer, returned without the newline.
      if (firstLine) {
        size_t nl = b.find('\n');
        if (nl != std::string_view::npos) return LoopbackReply{head->status, std::string(b.substr(0, nl))};
      }
      // Checked on each turn as data comes in, so an overlong reply is given up early instead of
      // being collected in memory to its end.
      if (b.size() > maxBody) return Fail(kTrafficMalformed.text + std::string(": 回复过长"));
      if (head->length && raw.size() - bodyAt >= *head->length) {
        return LoopbackReply{head->status, std::string(b.substr(0, *head->length))};
      }
      if (head->chunked && dechunk(std::string_view(raw).substr(bodyAt), decoded)) {
        return LoopbackReply{head->status, decoded};
      }
    }
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<size_t>(n));
      if (!head) {
        size_t end = raw.find("\r\n\r\n");
        if (end != std::string::npos) {
          head = parseHead(std::string_view(raw).substr(0, end));
          if (!head) return Fail(Error(kTrafficMalformed, "流量统计格式错误: 不是 HTTP 回复"));
          // Skips the four bytes of the blank line: a header block of 100 bytes puts the body at
          // 104. Bytes of the body that came in the same read are already in `raw`.
          bodyAt = end + 4;
        } else if (raw.size() > 64 * 1024) {
          return Fail(Error(kTrafficMalformed, "流量统计格式错误: 回复头过长"));
        }
      }
      continue;
    }
    // This is also the regular end of a reply that has neither a length nor chunks, which the
    // "Connection: close" in the request allows for.
    if (n == 0) {  // closed: the body is what arrived
      if (!head) return Fail(Error(kTrafficMalformed, "流量统计格式错误: 连接已关闭"));
      std::string_view b = body();
      if (firstLine) return LoopbackReply{head->status, std::string(b.substr(0, b.find('\n')))};
      return LoopbackReply{head->status, std::string(b)};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("recv", "", errno));
    if (!waitFor(s.fd, POLLIN, deadline)) return Fail(kTrafficTimeout);
  }
}

// Takes the first running engine that offers statistics. `running` is set even when none does,
// which lets view() tell a core without statistics from no core at all.
TrafficSource trafficSourceOf(const Engines& engines) {
  TrafficSource src;
  for (Engine* e : engines.all()) {
    if (!e->Running()) continue;
    src.running = true;
    StatsEndpoint st = e->Stats();
    // A core that stopped between the two calls gives none.
    if (st.kind == StatsEndpoint::Kind::none) continue;
    src.kind = st.kind == StatsEndpoint::Kind::xrayMetrics ? TrafficSource::Kind::xrayMetrics
                                                           : TrafficSource::Kind::clashAPI;
    src.port = st.port;
    src.secret = std::move(st.secret);
    // Name and start together identify the run, so a restart of the same engine, as well as a
    // switch to another one, makes the collector drop its old figures.
    src.startID = fmt::format("{}:{}", e->Name(), st.start);
    break;
  }
  return src;
}

OutGroup outboundGroupOf(std::string_view tag, std::string_view metricsTag) {
  // Internal outbounds, and connections without a tag, are kept out of the groups, so they do not
  // count in the sum of the three either.
  if (tag.empty() || tag == metricsTag || tag == "api" || tag == "dns-out") return OutGroup::none;
  if (tag == "direct") return OutGroup::direct;
  if (tag == "block") return OutGroup::block;
  return OutGroup::proxy;  // node-N, proxy, shunt-N, socks-out-…: every node outbound
}

// Sorts an inbound by its tag. `instance` is written only when InKind::instance is returned, and
// may be null when the caller needs just the kind.
InKind inboundKindOf(std::string_view tag, std::string* instance) {
  if (tag == "socks-in" || tag == "mixed-in") return InKind::socks;
  if (tag == "http-in") return InKind::http;
  if (tag.starts_with("tproxy") || tag.starts_with("redir") || tag.starts_with("transparent")) {
    return InKind::transparent;
  }
  if (tag.starts_with("inst-")) {
    std::string_view rest = tag.substr(5);
    // The last dash ends the instance name, so the name may itself contain dashes:
    // "inst-a-b-socks" leaves "a-b-socks" and gives "a-b". "inst-a" has no second dash and
    // "inst--socks" has an empty name; both give none.
    size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos || dash == 0) return InKind::none;
    if (instance != nullptr) *instance = std::string(rest.substr(0, dash));
    return InKind::instance;
  }
  return InKind::none;
}

Result<XrayCounters> parseDebugVars(std::string_view body) {
  // Only "stats" is kept: memstats and the rest are dropped while parsing.
  json::Value::parser_callback_t keepStats = [](int depth, json::Value::parse_event_t ev, json::Value& v) {
    // Depth 1 is a key of the outermost object. Deeper keys must pass, or the counters inside
    // "stats" would be dropped as well.
    if (ev == json::Value::parse_event_t::key && depth == 1) return v == "stats";
    return true;
  };
  json::Value doc = json::Value::parse(body.begin(), body.end(), keepStats, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Error(kTrafficMalformed, "流量统计格式错误: 不是 JSON 对象"));
  auto it = doc.find("stats");
  if (it == doc.end() || !it->is_object()) return Fail(Error(kTrafficMalformed, "流量统计格式错误: 缺少 stats"));
  XrayCounters out;
  auto side = [&](const char* name, std::map<std::string, TrafficPair, std::less<>>& into) -> Status {
    auto s = it->find(name);
    // An absent or null side means no counters yet and leaves the map empty. A side or an entry of
    // the wrong type fails the whole reply, so a half-read set of counters is never recorded.
    if (s == it->end() || s->is_null()) return {};
    if (!s->is_object()) return Fail(Error(kTrafficMalformed, fmt::format("流量统计格式错误: {} 不是对象", name)));
    for (auto& [tag, counters] : s->items()) {
      if (!counters.is_object()) return Fail(Error(kTrafficMalformed, fmt::format("流量统计格式错误: {}", tag)));
      TrafficPair p;
      if (auto u = counters.find("uplink"); u != counters.end()) p.up = asCount(*u);
      if (auto d = counters.find("downlink"); d != counters.end()) p.down = asCount(*d);
      into[tag] = p;
    }
    return {};
  };
  if (auto st = side("inbound", out.inbound); !st) return Fail(std::move(st.error()));
  if (auto st = side("outbound", out.outbound); !st) return Fail(std::move(st.error()));
  return out;
}

TrafficCollector::TrafficCollector(TrafficSourceFn source, std::chrono::milliseconds timeout)
    : source_(std::move(source)), timeout_(timeout) {
  // The ring has its full size from the start: recordLocked() writes by index and does not grow
  // it.
  ring_.resize(kRingSlots);
}

TrafficCollector::~TrafficCollector() { stop(); }

void TrafficCollector::start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void TrafficCollector::stop() {
  {
    // Set under mu_ so that loop() cannot check the flag, miss the change and then sleep through
    // the notification. The lock is released before join(), since the thread needs it to finish.
    MutexLock l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void TrafficCollector::watch() {
  auto now = Clock::now();
  bool wake = false;
  {
    MutexLock l(mu_);
    // Only a watch that had lapsed wakes the thread, which may be in the middle of a slow
    // interval. Repeated calls while it is still valid just push the end back and cause no extra
    // polls.
    wake = watchedUntil_ < now;
    watchedUntil_ = now + kWatchFor;
    if (wake) wake_ = true;
  }
  if (wake) cv_.notify_all();
}

std::chrono::milliseconds TrafficCollector::intervalAt(Clock::time_point now) const {
  MutexLock l(mu_);
  return intervalAtLocked(now);
}

// For callers that already hold mu_, such as encodeLocked(); the variant above takes the lock
// itself.
std::chrono::milliseconds TrafficCollector::intervalAtLocked(Clock::time_point now) const {
  return watchedUntil_ >= now ? kFastInterval : kSlowInterval;
}

void TrafficCollector::loop(std::stop_token st) {
  while (!st.stop_requested()) {
    (void)pollOnce(wallMs());
    // Counted from the end of the poll, so the interval is the pause between polls and a slow
    // request does not make them pile up. The result of the poll can be ignored because pollOnce()
    // keeps the error in lastError_.
    auto deadline = Clock::now() + intervalAt(Clock::now());
    MutexLock l(mu_);
    while (!stopping_ && !wake_ && Clock::now() < deadline) l.waitUntil(cv_, deadline);
    // A watch() that came during the poll has left wake_ set, so the wait is skipped and the next
    // poll follows at once; clearing it here uses that request up.
    wake_ = false;
    if (stopping_) return;
  }
}

// Forgets everything that belongs to a run. havePoll_ going false makes the next reading a
// baseline without rates. The old samples stay in ring_, but a size of zero hides them.
void TrafficCollector::resetLocked(const TrafficSource& src) {
  startID_ = src.startID;
  havePoll_ = false;
  startedMs_ = 0;
  lastMs_ = 0;
  lastError_.clear();
  for (auto& g : groups_) g = Series{};
  for (auto& i : inbounds_) i = Series{};
  instances_.clear();
  conns_.clear();
  clashTotal_ = {};
  haveClashTotal_ = false;
  lastClash_ = {};
  haveLastClash_ = false;
  ringHead_ = 0;
  ringSize_ = 0;
}

void TrafficCollector::recordLocked(int64_t nowMs, const Series (&groups)[3], const Series (&inbounds)[3],
                                    const std::map<std::string, Series, std::less<>>& instances) {
  // Zero on the first poll of a run, so whatever the core had counted before then enters the
  // totals without showing up as a burst in the rates.
  int64_t dt = havePoll_ ? nowMs - lastMs_ : 0;
  auto update = [&](Series& into, const Series& now) {
    // The rate needs the previous total, so it has to be worked out before the new one overwrites
    // it.
    into.rate = {perSecond(now.total.up, into.total.up, dt), perSecond(now.total.down, into.total.down, dt)};
    into.total = now.total;
  };
  for (int i = 0; i < 3; ++i) update(groups_[i], groups[i]);
  for (int i = 0; i < 3; ++i) update(inbounds_[i], inbounds[i]);
  // An instance missing from the new reading is dropped. pollClash() carries the known ones over,
  // so there they stay even without open connections.
  for (auto it = instances_.begin(); it != instances_.end();) {
    it = instances.contains(it->first) ? std::next(it) : instances_.erase(it);
  }
  for (const auto& [id, s] : instances) {
    auto it = instances_.find(id);
    if (it == instances_.end()) {
      // The cap limits new names only; instances already known keep being updated.
      if (instances_.size() >= kMaxInstances) continue;
      // An instance that appears later in a run starts from zero, so its first bytes count towards
      // its first rate.
      it = instances_.emplace(id, Series{}).first;
      if (!havePoll_) it->second.total = s.total;
    }
    update(it->second, s);
  }
  if (havePoll_ && dt > 0) {
    // Must follow the updates above, since it copies the fresh group rates. When the ring is full
    // the head is at the oldest sample, which is overwritten while the size stays at kRingSlots.
    Sample& slot = ring_[ringHead_];
    slot.t = nowMs;
    for (int i = 0; i < 3; ++i) slot.rate[i] = groups_[i].rate;
    ringHead_ = (ringHead_ + 1) % kRingSlots;
    ringSize_ = std::min(ringSize_ + 1, kRingSlots);
  }
  // The time of the first successful poll, given out as "since"; it is not the start of the core.
  if (!havePoll_) startedMs_ = nowMs;
  havePoll_ = true;
  lastMs_ = nowMs;
  lastError_.clear();
}

Status TrafficCollector::pollOnce(int64_t nowMs) {
  // Asked before mu_ is taken, so locks the source may need are not nested inside it.
  TrafficSource src = source_ ? source_() : TrafficSource{};
  {
    MutexLock l(mu_);
    bool supported = src.running && src.kind != TrafficSource::Kind::none;
    // Also resets when the previous poll found nothing to read, so figures do not continue across
    // a gap even if the startID is the same.
    if (!supported || !running_ || !supported_ || src.startID != startID_) resetLocked(src);
    running_ = src.running;
    supported_ = supported;
    kind_ = src.kind == TrafficSource::Kind::xrayMetrics ? "xray" : src.kind == TrafficSource::Kind::clashAPI ? "sing-box" : "";
    if (!supported) return {};
  }
  Status st = src.kind == TrafficSource::Kind::xrayMetrics ? pollXray(src, nowMs) : pollClash(src, nowMs);
  if (!st) {
    MutexLock l(mu_);
    // The figures of the last good poll are kept; encodeLocked() sends them along with this error
    // until a poll succeeds and clears it.
    lastError_ = st.error().message();
  }
  return st;
}

Status TrafficCollector::pollXray(const TrafficSource& src, int64_t nowMs) {
  auto reply = loopbackGet(src.port, "/debug/vars", "", timeout_, kMaxBody);
  if (!reply) return Fail(std::move(reply.error()));
  if (reply->status != 200) return Failf("流量统计接口回复 {}", reply->status);
  auto counters = parseDebugVars(reply->body);
  if (!counters) return Fail(std::move(counters.error()));

  Series groups[3];
  Series inbounds[3];
  std::map<std::string, Series, std::less<>> instances;
  for (const auto& [tag, p] : counters->outbound) {
    OutGroup g = outboundGroupOf(tag, src.metricsTag);
    // Several tags share a group and are added up: 100 bytes on one node outbound and 50 on
    // another give 150 for proxy.
    if (g != OutGroup::none) groups[static_cast<int>(g)].total = groups[static_cast<int>(g)].total + p;
  }
  for (const auto& [tag, p] : counters->inbound) {
    std::string id;
    InKind k = inboundKindOf(tag, &id);
    if (k == InKind::instance) {
      instances[id].total = instances[id].total + p;
    } else if (k != InKind::none) {
      inbounds[static_cast<int>(k)].total = inbounds[static_cast<int>(k)].total + p;
    }
  }
  MutexLock l(mu_);
  // mu_ was free during the request, so the run is checked again before the counters are compared
  // with the stored totals.
  if (src.startID != startID_) resetLocked(src);
  // Xray's counters count from its start: a total that went down is a new run.
  bool wentDown = false;
  for (int i = 0; i < 3; ++i) {
    wentDown = wentDown || groups[i].total.up < groups_[i].total.up || groups[i].total.down < groups_[i].total.down;
    wentDown = wentDown || inbounds[i].total.up < inbounds_[i].total.up ||
               inbounds[i].total.down < inbounds_[i].total.down;
  }
  // Has to come before recordLocked(): if a total went from 900 to 40, the 40 becomes the baseline
  // of the new run, with a rate of zero.
  if (wentDown) resetLocked(src);
  recordLocked(nowMs, groups, inbounds, instances);
  return {};
}

// Builds group totals from the counters of single connections, which leave the list when a
// connection closes. Each poll therefore adds only the growth to the totals kept so far. Traffic
// moved after the last look at a connection is not in the groups, so the overall total is taken
// from the core's own figures.
Status TrafficCollector::pollClash(const TrafficSource& src, int64_t nowMs) {
  auto reply = loopbackGet(src.port, "/connections", src.secret, timeout_, kMaxBody);
  if (!reply) return Fail(std::move(reply.error()));
  if (reply->status != 200) return Failf("流量统计接口回复 {}", reply->status);
  json::Value doc = json::Value::parse(reply->body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Error(kTrafficMalformed, "流量统计格式错误: 不是 JSON 对象"));
  TrafficPair all{doc.contains("uploadTotal") ? asCount(doc["uploadTotal"]) : 0,
                  doc.contains("downloadTotal") ? asCount(doc["downloadTotal"]) : 0};
  const json::Value* list = nullptr;
  // Points into `doc`, which must outlive the loop below. Without an array it stays null and all
  // known connections are forgotten.
  if (auto it = doc.find("connections"); it != doc.end() && it->is_array()) list = &*it;

  // One line of the streaming rate; a core that does not send it in time
  // leaves the rate to be worked out from the totals.
  std::optional<TrafficPair> now;
  if (auto line = loopbackGet(src.port, "/traffic", src.secret, timeout_, 4096, /*firstLine=*/true);
      line && line->status == 200) {
    json::Value r = json::Value::parse(line->body, nullptr, false);
    if (r.is_object()) now = TrafficPair{asCount(r.value("up", json::Value(0))), asCount(r.value("down", json::Value(0)))};
  }

  MutexLock l(mu_);
  if (src.startID != startID_) resetLocked(src);
  Series groups[3];
  Series inbounds[3];
  // Starts from the stored totals, read after the possible reset above so that a new run starts
  // from zero.
  for (int i = 0; i < 3; ++i) groups[i].total = groups_[i].total, inbounds[i].total = inbounds_[i].total;
  std::map<std::string, Series, std::less<>> instances;
  for (const auto& [id, s] : instances_) instances[id].total = s.total;

  // Add each connection's growth since the last poll to its group; forget
  // connections that closed.
  for (auto& [id, c] : conns_) c.seenAt = -1;
  if (list != nullptr) {
    for (const json::Value& c : *list) {
      if (!c.is_object()) return Fail(Error(kTrafficMalformed, "流量统计格式错误: 连接不是对象"));
      auto idIt = c.find("id");
      if (idIt == c.end() || !idIt->is_string()) continue;
      TrafficPair cur{asCount(c.value("upload", json::Value(0))), asCount(c.value("download", json::Value(0)))};
      auto known = conns_.find(idIt->get<std::string>());
      if (known == conns_.end()) {
        // Beyond the cap a new connection is left out of the groups, which bounds the memory;
        // known ones go on being counted.
        if (conns_.size() >= kMaxConnections) continue;
        Conn fresh;
        // Group and inbound are settled once, when the connection is first seen, and kept in its
        // record for later polls.
        if (auto ch = c.find("chains"); ch != c.end() && ch->is_array() && !ch->empty() && ch->back().is_string()) {
          fresh.group = outboundGroupOf(ch->back().get<std::string>(), src.metricsTag);
        }
        if (auto md = c.find("metadata"); md != c.end() && md->is_object()) {
          std::string type = md->value("type", std::string());
          size_t slash = type.find('/');
          // The inbound's tag follows the slash: "mixed/mixed-in" gives "mixed-in" and so socks.
          // Without a slash the whole text is tried as a tag.
          fresh.in = inboundKindOf(slash == std::string::npos ? std::string_view(type)
                                                                : std::string_view(type).substr(slash + 1),
                                   &fresh.instance);
        }
        known = conns_.emplace(idIt->get<std::string>(), std::move(fresh)).first;
      }
      Conn& k = known->second;
      // From 500 to 800 adds 300. A counter that fell, say from 500 to 80, is taken as restarted
      // and adds its full 80.
      TrafficPair delta{cur.up >= k.last.up ? cur.up - k.last.up : cur.up,
                        cur.down >= k.last.down ? cur.down - k.last.down : cur.down};
      k.last = cur;
      k.seenAt = nowMs;
      if (k.group != OutGroup::none) groups[static_cast<int>(k.group)].total = groups[static_cast<int>(k.group)].total + delta;
      if (k.in == InKind::instance) {
        if (instances.size() < kMaxInstances || instances.contains(k.instance)) {
          instances[k.instance].total = instances[k.instance].total + delta;
        }
      } else if (k.in != InKind::none) {
        inbounds[static_cast<int>(k.in)].total = inbounds[static_cast<int>(k.in)].total + delta;
      }
    }
  }
  std::erase_if(conns_, [](const auto& kv) { return kv.second.seenAt < 0; });

  // sing-box's totals since its start going down means a new run.
  if (haveClashTotal_ && (all.up < clashTotal_.up || all.down < clashTotal_.down)) {
    // Also clears conns_, which the loop above has just updated, so nothing measured across the
    // two runs is recorded. Until the next poll view() has no figures to give.
    resetLocked(src);
    return {};  // the next poll starts the new run's figures
  }
  recordLocked(nowMs, groups, inbounds, instances);
  clashTotal_ = all;  // kept as the last totals of the run
  haveClashTotal_ = true;
  lastClash_ = now.value_or(TrafficPair{});
  haveLastClash_ = now.has_value();
  return {};
}

TrafficCollector::View TrafficCollector::view() const {
  // The source is asked again rather than trusting the last poll, so a core that has stopped since
  // then is reported at once and not shown with old figures.
  TrafficSource src = source_ ? source_() : TrafficSource{};
  View v;
  if (!src.running) {
    v.reason = std::string(kCoreNotRunning);
    return v;
  }
  if (src.kind == TrafficSource::Kind::none) {
    v.reason = std::string(kNoTrafficStats);
    return v;
  }
  MutexLock l(mu_);
  // Figures of another run are not handed out: until the new run has been polled the caller gets a
  // reason instead.
  if (!havePoll_ || startID_ != src.startID) {
    v.reason = lastError_.empty() ? std::string("正在读取流量统计") : "读取流量统计失败: " + lastError_;
    return v;
  }
  v.stats.clear();
  encodeLocked(v.stats);
  return v;
}

void TrafficCollector::writeFiguresLocked(json::Writer& w, bool rates) const {
  auto pick = [rates](const Series& s) -> const TrafficPair& { return rates ? s.rate : s.total; };
  w.beginObject();
  w.key("all");
  // For sing-box the total is the core's own, which includes connections too short to be seen by a
  // poll. Its rate is the streamed one if the last poll got it; otherwise, as for Xray, the three
  // groups are added up.
  if (kind_ == "sing-box" && !rates) {
    writePair(w, clashTotal_);
  } else if (kind_ == "sing-box" && haveLastClash_) {
    writePair(w, lastClash_);
  } else {
    writePair(w, pick(groups_[0]) + pick(groups_[1]) + pick(groups_[2]));
  }
  w.key("inbound");
  w.beginObject();
  for (int i = 0; i < 3; ++i) {
    if (i == 2) {
      w.key("instances");
      w.beginObject();
      for (const auto& [id, s] : instances_) {
        w.key(id);
        writePair(w, pick(s));
      }
      w.endObject();
    }
    w.key(kInboundNames[i]);
    writePair(w, pick(inbounds_[i]));
  }
  w.endObject();
  w.key("outbound");
  w.beginObject();
  for (int i : {2, 1, 0}) {  // sorted: block, direct, proxy
    w.key(kGroupNames[i]);
    writePair(w, pick(groups_[i]));
  }
  w.endObject();
  w.endObject();
}

void TrafficCollector::encodeLocked(std::string& out) const {
  json::Writer w(out, 0);
  w.beginObject();
  w.key("core");
  w.string(kind_);
  if (!lastError_.empty()) {
    w.key("error");
    w.string(lastError_);
  }
  w.key("interval");
  w.integer(intervalAtLocked(Clock::now()).count() / 1000);
  w.key("rates");
  writeFiguresLocked(w, true);
  // The ring by columns, oldest sample first; members sorted by key.
  struct Column {
    const char* name;
    int group;  // -1: the time
    bool up;
  };
  static constexpr Column kColumns[] = {{"block_down", 2, false}, {"block_up", 2, true},  {"direct_down", 1, false},
                                        {"direct_up", 1, true},   {"proxy_down", 0, false}, {"proxy_up", 0, true},
                                        {"t", -1, false}};
  w.key("ring");
  w.beginObject();
  // Finds the oldest sample. With 10 slots, head 3 and 5 samples it is (3 + 10 - 5) % 10 = 8, read
  // on as 8, 9, 0, 1, 2. Adding kRingSlots first keeps the unsigned subtraction from wrapping.
  size_t first = (ringHead_ + kRingSlots - ringSize_) % kRingSlots;
  for (const Column& c : kColumns) {
    w.key(c.name);
    w.beginArray();
    // Each column walks the samples in the same order, so equal positions in the arrays, "t"
    // included, belong to one sample.
    for (size_t i = 0; i < ringSize_; ++i) {
      const Sample& s = ring_[(first + i) % kRingSlots];
      int64_t v = c.group < 0 ? s.t : static_cast<int64_t>(c.up ? s.rate[c.group].up : s.rate[c.group].down);
      w.integer(v);
    }
    w.endArray();
  }
  w.endObject();
  w.key("since");
  w.integer(startedMs_);
  w.key("totals");
  writeFiguresLocked(w, false);
  w.key("updated");
  w.integer(lastMs_);
  w.endObject();
}

TrafficCollector::Connections TrafficCollector::connections() const {
  TrafficSource src = source_ ? source_() : TrafficSource{};
  Connections out;
  if (!src.running) {
    out.reason = std::string(kCoreNotRunning);
    return out;
  }
  if (src.kind != TrafficSource::Kind::clashAPI) {
    out.reason = src.kind == TrafficSource::Kind::none ? std::string(kNoTrafficStats) : "当前核心不列出连接";
    return out;
  }
  // Fetched live on the caller's thread, which may wait up to timeout_. No collected figure is
  // read or changed, so mu_ is not needed.
  auto reply = loopbackGet(src.port, "/connections", src.secret, timeout_, kMaxBody);
  if (!reply || reply->status != 200) {
    out.reason = reply ? fmt::format("流量统计接口回复 {}", reply->status) : reply.error().message();
    return out;
  }
  json::Value doc = json::Value::parse(reply->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    out.reason = "流量统计格式错误: 不是 JSON 对象";
    return out;
  }
  // A short form of each connection: where it came from, where it goes, which
  // exit carries it and how much it moved.
  out.list.clear();
  json::Writer w(out.list, 0);
  w.beginArray();
  size_t n = 0;
  if (auto it = doc.find("connections"); it != doc.end() && it->is_array()) {
    for (const json::Value& c : *it) {
      // Lists at most 1000 connections. Entries that are not objects are skipped before the count
      // goes up.
      if (!c.is_object() || ++n > 1000) continue;
      json::Value md = c.value("metadata", json::Value::object());
      // value() falls back only when the key is missing; metadata present as null or another type
      // is replaced here so that the lookups below work on an object.
      if (!md.is_object()) md = json::Value::object();
      std::string chain;
      std::vector<std::string> chains;
      if (auto ch = c.find("chains"); ch != c.end() && ch->is_array()) {
        for (const auto& x : *ch) {
          if (x.is_string()) chains.push_back(x.get<std::string>());
        }
      }
      // Gives text for a string or a number, so a port arrives as "443" either way, and empty text
      // for anything else or a missing member.
      auto str = [](const json::Value& o, const char* k) {
        auto f = o.find(k);
        if (f == o.end()) return std::string();
        if (f->is_string()) return f->get<std::string>();
        if (f->is_number()) return f->dump();
        return std::string();
      };
      w.beginObject();
      w.key("chains");
      json::write(w, chains);
      w.key("destination");
      w.string(str(md, "destinationIP") + ":" + str(md, "destinationPort"));
      w.key("download");
      w.integer(static_cast<int64_t>(asCount(c.value("download", json::Value(0)))));
      w.key("host");
      w.string(str(md, "host"));
      w.key("id");
      w.string(str(c, "id"));
      w.key("inbound");
      w.string(str(md, "type"));
      w.key("network");
      w.string(str(md, "network"));
      w.key("outbound");
      w.string(chains.empty() ? std::string() : chains.back());
      w.key("rule");
      w.string(str(c, "rule"));
      w.key("source");
      w.string(str(md, "sourceIP") + ":" + str(md, "sourcePort"));
      w.key("start");
      w.string(str(c, "start"));
      w.key("upload");
      w.integer(static_cast<int64_t>(asCount(c.value("upload", json::Value(0)))));
      w.endObject();
    }
  }
  w.endArray();
  return out;
}

}  // namespace vostrel::engine
