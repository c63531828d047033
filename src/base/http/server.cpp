#include "base/http/server.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/log.h"
#include "base/net/address.h"
#include "base/sync.h"
#include "base/uri.h"

namespace vostrel::http {

// Internal to this file; named only so that Server::Impl can derive from it.
namespace serverimpl {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr size_t kHeaderLimit = 64 * 1024;  // request line and header fields together
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kFileChunk = 64 * 1024;
// After a reply that leaves request bytes unread, the input is drained for at
// most this long before closing, so the peer sees the reply rather than a reset.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// A connection's send buffer, fixed instead of grown by the kernel (up to
// 4 MiB here): a reply of megabytes then waits in the process, where it is
// one shared body, rather than in a deep queue per reader. Under 50 readers
// of the 4.3 MB node list this cut the 99th-percentile latency from 160-500
// ms to about 60 ms and raised the replies a second by about a fifth; 512
// KiB still fills a link of 50 MB/s at a 10 ms round trip.
constexpr int kSendBuffer = 512 * 1024;
// Input read away after such a reply when the request never said how much
// was to come (a chunked body past the cap, a malformed request): enough
// for the peer to see the reply, too little to keep a hostile sender busy.
constexpr unsigned long long kDrainUnknown = 1ull << 20;
// An unannounced (chunked) body is kept in blocks up to this size until it
// is complete: growing one string by doubling would hold up to twice the
// body while it arrives, and copy it at every step.
constexpr size_t kFirstBlock = 16 * 1024;
constexpr size_t kLargestBlock = 1 << 20;

// A request body that holds no more than the body needs: an announced
// length is reserved once (the cap is checked before), an unannounced body
// grows in blocks and becomes one string when it is complete.
struct BodyStore {
  struct value_type {
    std::string text;
    std::vector<std::string> blocks;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : body_(b) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (length) body_.text.reserve(static_cast<size_t>(*length));
      announced_ = length.has_value();
    }

    template <class Buffers>
    size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      size_t total = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
        net::const_buffer b = *it;
        append(static_cast<const char*>(b.data()), b.size());
        total += b.size();
      }
      return total;
    }

    void finish(error_code& ec) {
      ec = {};
      auto& blocks = body_.blocks;
      if (blocks.empty()) return;
      if (blocks.size() == 1) {
        body_.text = std::move(blocks.front());
      } else {
        size_t size = 0;
        for (const auto& b : blocks) size += b.size();
        body_.text.reserve(size);
        for (auto& b : blocks) {
          body_.text.append(b);
          std::string().swap(b);  // freed as it is copied
        }
      }
      blocks.clear();
      blocks.shrink_to_fit();
    }

   private:
    void append(const char* p, size_t n) {
      if (announced_) {
        body_.text.append(p, n);
        return;
      }
      auto& blocks = body_.blocks;
      while (n > 0) {
        if (blocks.empty() || blocks.back().size() == blocks.back().capacity()) {
          size_t next = blocks.empty() ? kFirstBlock : std::min(blocks.back().capacity() * 2, kLargestBlock);
          blocks.emplace_back().reserve(next);
        }
        std::string& last = blocks.back();
        size_t take = std::min(n, last.capacity() - last.size());
        last.append(p, take);
        p += take;
        n -= take;
      }
    }

    value_type& body_;
    bool announced_ = false;
  };
};

std::string endpointText(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6()) {
    net::ip::address_v6 v6 = a.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// "Date" header text, computed once a second per thread.
const std::string& cachedDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = httpDate(now);
  }
  return text;
}

bool tokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// Appends a header value with line breaks and NUL replaced, so that no handler
// can split the reply.
void appendFieldValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back((c == '\r' || c == '\n' || c == '\0') ? ' ' : c);
}

void appendNumber(std::string& out, unsigned long long n) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, n);
  out.append(tmp, r.ptr);
}

class Conn;

// The processors this process may run on.
size_t processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Handler slots and the threads that run the event loop. Every loop thread
// also runs handlers, inline, for the requests it reads: no hand-off between
// threads on the common path. When every loop thread has been inside a
// handler for a moment (kJoinDelay) without any handler finishing, a new
// thread joins the loop (up to the bound), so a handler that blocks for
// seconds never stalls the other connections for long. The delay keeps
// short handlers that merely overlap, or a thread preempted on a busy CPU,
// from adding threads: under load that made dozens of threads take turns on
// two cores. Shared with the detached threads so that their last steps touch
// valid memory.
struct Sched {
  Mutex mu;
  std::condition_variable helperLeft;
  std::condition_variable watch;          // wakes the watcher when armed or stopping
  size_t busy GUARDED_BY(mu) = 0;         // handlers running (each holds a slot)
  size_t loopThreads GUARDED_BY(mu) = 0;  // threads inside the event loop
  size_t helpers GUARDED_BY(mu) = 0;      // detached threads alive (loop threads and the watcher)
  uint64_t finished GUARDED_BY(mu) = 0;   // handlers ended so far
  bool watching GUARDED_BY(mu) = false;   // the watcher thread is alive
  bool armed GUARDED_BY(mu) = false;      // every loop thread was seen inside a handler
  bool stopping GUARDED_BY(mu) = false;   // the server is going away
  std::deque<std::shared_ptr<Conn>> pending GUARDED_BY(mu);  // requests waiting for a slot
};

constexpr auto kJoinDelay = std::chrono::milliseconds(5);

// The server's state; Server::Impl is this type, named outside the class so
// the connection class can refer to it.
struct ServerState {
  ServerState(ServerOptions o, Handler h)
      : opts(std::move(o)), handler(std::move(h)), sched(std::make_shared<Sched>()), strand(io.get_executor()),
        acceptor(strand), acceptRetry(strand), graceTimer(strand), sweepTimer(strand) {
    if (opts.maxWorkers == 0) opts.maxWorkers = 1;
    // Deadlines are checked by one periodic sweep instead of a timer per
    // connection: arming a timer for every request phase costs system calls.
    auto shortest = std::min({opts.readHeaderTimeout, opts.readTimeout, opts.idleTimeout});
    tick = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(shortest) / 10,
                      std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  }

  // On the server strand:
  void startAccept();
  void onAccept(error_code ec, tcp::socket sock);
  void beginShutdown(std::chrono::milliseconds grace);
  void startSweep();
  void sweep();
  void stopTimersIfDone();

  // From any connection:
  void connClosed(Conn* c);
  // At the cap with a client knocking: the waiting connection nearest its
  // time-out ends, so that idle or silent clients cannot keep new ones out
  // (the accept resumes when it is gone).
  void evictIdle();
  // Takes a handler slot for `c` (true), or queues it until one is free.
  bool acquireSlot(const std::shared_ptr<Conn>& c);
  // Gives the slot to the next queued request, or frees it.
  void releaseSlot();
  void startHelper();
  void startWatcher();
  void markLoopDone();

  std::vector<std::shared_ptr<Conn>> connSnapshot();

  ServerOptions opts;
  Handler handler;
  std::shared_ptr<Sched> sched;
  std::atomic<bool> draining{false};  // shutdown begun: no more keep-alive

  Mutex connsMu;
  // Declared before the io_context, so it outlives the connections destroyed
  // with it.
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns GUARDED_BY(connsMu);

  net::io_context io;
  // Server-wide work (accepting, the sweep, shutdown) runs on this strand.
  net::strand<net::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  net::steady_timer acceptRetry;
  net::steady_timer graceTimer;
  net::steady_timer sweepTimer;  // runs while there are connections
  // On the strand:
  bool acceptPaused = false;  // at maxConnections
  bool evictArmed = false;    // waiting for a client to knock while at the cap
  bool sweeping = false;
  std::chrono::milliseconds tick{1000};
  size_t cpus = processors();

  // Taken after sched->mu when both are needed.
  mutable Mutex mu;
  std::condition_variable loopEnded;
  bool listening GUARDED_BY(mu) = false;
  bool running GUARDED_BY(mu) = false;         // serve() is inside the event loop
  bool shutdownCalled GUARDED_BY(mu) = false;  // shutdown() was called (serve() returns at once)
  bool loopDone GUARDED_BY(mu) = false;        // the event loop has stopped
  std::string boundAddress GUARDED_BY(mu);
};

// One client connection. Its socket's executor is a strand of its own, so
// all of its completion handlers (and the request handler, which runs inline
// in the read completion) run one at a time, on whichever loop thread. Other
// threads reach it only through the atomics below, closeIf…() and abort().
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class State { Waiting, Reading, Handling, Writing, Closing, Closed };

  Conn(ServerState& srv, tcp::socket sock, std::string remote)
      : srv_(srv), sock_(std::move(sock)), fd_(sock_.native_handle()), remote_(std::move(remote)) {
    acceptedAt_ = SteadyClock::now();
  }

  ~Conn() {
    if (fileFd_ >= 0) ::close(fileFd_);
  }

  State state() const { return state_.load(); }
  SteadyClock::rep deadline() const { return deadline_.load(std::memory_order_relaxed); }
  bool expired(SteadyClock::time_point now) const { return deadline_.load(std::memory_order_relaxed) <= now.time_since_epoch().count(); }

  void start() {
    net::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->beginRequest(); });
  }

  // Close on the connection's strand when, by then, the connection is
  // still idle (shutdown) or still past its deadline (the sweep): the state
  // may have moved on since another thread looked.
  void closeIfWaiting() {
    net::dispatch(sock_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == State::Waiting) self->closeNow();
    });
  }
  void closeIfExpired() {
    net::dispatch(sock_.get_executor(), [self = shared_from_this()] {
      if (self->expired(SteadyClock::now())) self->closeNow();
    });
  }

  // Ends the connection at once even while a handler runs on its strand: the
  // socket is shut down (not closed, so the descriptor cannot be reused
  // under the strand's feet); the strand closes it later.
  void abort() {
    MutexLock lk(fdMu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  // Runs the request handler while holding a slot, then writes the reply.
  void runHandler();
  static void postRunHandler(std::shared_ptr<Conn> self) {
    auto ex = self->sock_.get_executor();
    net::post(ex, [self = std::move(self)] { self->runHandler(); });
  }

 private:
  void beginRequest();
  void readSome();
  void onRead(error_code ec, size_t n);
  void parse();
  bool onHeader();
  size_t bodyCap() const;
  void dispatch();
  void handle();
  void writeResponse();
  void replyError(std::string_view head);
  void onWritten(error_code ec);
  void sendReply();
  void sendFileChunk();
  void finishRequest();
  void closeAfterReply();
  void drain();
  void closeNow();

  // The sweep closes the connection once the deadline has passed (read
  // time-outs close without a reply, as a half-sent request gets none).
  void arm(SteadyClock::time_point deadline) {
    deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void disarm() { deadline_.store(std::numeric_limits<SteadyClock::rep>::max(), std::memory_order_relaxed); }

  ServerState& srv_;
  tcp::socket sock_;
  Mutex fdMu_;
  int fd_ GUARDED_BY(fdMu_);  // -1 once closed
  std::atomic<SteadyClock::rep> deadline_{std::numeric_limits<SteadyClock::rep>::max()};
  std::atomic<State> state_{State::Waiting};

  // Used on the strand only:
  std::string remote_;
  SteadyClock::time_point acceptedAt_;
  SteadyClock::time_point readStart_;
  bool firstRequest_ = true;

  boost::beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<BodyStore>> parser_;
  bool tooLarge_ = false;
  bool unreadInput_ = false;  // request bytes may be left unread: drain before closing
  unsigned long long drainLeft_ = 0;  // how much of them to read away at most

  Request req_;
  Response res_;
  std::string head_;
  bool http10_ = false;
  bool keepAlive_ = false;
  bool sendBody_ = false;
  int fileFd_ = -1;
  unsigned long long fileLeft_ = 0;
  std::unique_ptr<char[]> fileBuf_;
  std::string_view replyBody_;  // the in-memory body being sent (res_ keeps it alive)
  size_t replySent_ = 0;        // bytes of head_ and replyBody_ sent so far
};

void Conn::closeNow() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  disarm();
  {
    MutexLock lk(fdMu_);
    fd_ = -1;
  }
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  srv_.connClosed(this);
}

void Conn::beginRequest() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  // The size check happens after the header (see onHeader), so that a large
  // announced body is refused before any of it is stored.
  // (Not boost::none: this Beast version compares an absent limit as smaller
  // than any length.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser_->eager(false);
  tooLarge_ = false;
  if (buf_.size() > 0) {
    // A pipelined request is already here.
    state_ = State::Reading;
    readStart_ = SteadyClock::now();
    arm(readStart_ + std::min(srv_.opts.readHeaderTimeout, srv_.opts.readTimeout));
    parse();
    return;
  }
  state_ = State::Waiting;
  // Checked after publishing the state: a shutdown that begins meanwhile
  // either finds this connection waiting or is seen here.
  if (srv_.draining) {
    closeNow();
    return;
  }
  if (buf_.capacity() > kReadChunk) buf_.shrink_to_fit();
  if (firstRequest_) {
    arm(acceptedAt_ + std::min(srv_.opts.readHeaderTimeout, srv_.opts.readTimeout));
  } else {
    arm(SteadyClock::now() + srv_.opts.idleTimeout);
  }
  readSome();
}

void Conn::readSome() {
  sock_.async_read_some(buf_.prepare(kReadChunk),
                        [self = shared_from_this()](error_code ec, size_t n) { self->onRead(ec, n); });
}

void Conn::onRead(error_code ec, size_t n) {
  if (state_ == State::Closed) return;
  if (ec) {
    closeNow();
    return;
  }
  buf_.commit(n);
  if (state_ == State::Waiting) {
    state_ = State::Reading;
    readStart_ = firstRequest_ ? acceptedAt_ : SteadyClock::now();
    if (!firstRequest_) arm(readStart_ + std::min(srv_.opts.readHeaderTimeout, srv_.opts.readTimeout));
  }
  parse();
}

void Conn::parse() {
  for (;;) {
    error_code ec;
    if (!parser_->is_header_done()) {
      if (buf_.size() == 0) return readSome();
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_more) return readSome();
      if (ec == bhttp::error::header_limit) {
        return replyError("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
      if (ec) return replyError("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      if (!parser_->is_header_done()) return readSome();
      if (!onHeader()) return;
      continue;
    }
    if (parser_->is_done()) return dispatch();
    if (buf_.size() == 0) return readSome();
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == bhttp::error::body_limit) {
      // Past the cap: what was kept goes at once (the handler may have to
      // wait for a slot), and the rest is never stored.
      tooLarge_ = true;
      parser_->get().body() = {};
      auto len = parser_->content_length();
      drainLeft_ = len ? *len : kDrainUnknown;
      return dispatch();
    }
    if (ec == bhttp::error::need_more) return readSome();
    if (ec) return replyError("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    if (used == 0 && !parser_->is_done()) return readSome();
  }
}

// Returns false when it took the connection over (dispatched or writing).
bool Conn::onHeader() {
  auto& msg = parser_->get();
  auto len = parser_->content_length();
  const size_t cap = bodyCap();
  if (len && *len > cap) {
    tooLarge_ = true;
    drainLeft_ = *len;
    dispatch();
    return false;
  }
  parser_->body_limit(static_cast<std::uint64_t>(cap));
  parser_->eager(true);
  if (parser_->is_done()) return true;
  arm(readStart_ + srv_.opts.readTimeout);

  auto expect = msg[bhttp::field::expect];
  if (!expect.empty()) {
    if (msg.version() < 11 || !equalFold(expect, "100-continue")) {
      replyError("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    if (buf_.size() == 0) {
      // The client waits for this before sending the body.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(sock_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](error_code ec, size_t) {
                         if (self->state_ == State::Closed) return;
                         if (ec) return self->closeNow();
                         self->parse();
                       });
      return false;
    }
  }
  return true;
}

size_t Conn::bodyCap() const {
  const size_t cap = srv_.opts.maxBody;
  if (!srv_.opts.bodyLimit) return cap;
  const auto& msg = parser_->get();
  Request head;
  head.method.assign(msg.method_string().data(), msg.method_string().size());
  head.target.assign(msg.target().data(), msg.target().size());
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::cookie) head.headers.add("Cookie", std::string(f.value().data(), f.value().size()));
  }
  return std::min(cap, srv_.opts.bodyLimit(head));
}

void Conn::dispatch() {
  disarm();
  state_ = State::Handling;
  if (srv_.acquireSlot(shared_from_this())) runHandler();
}

void Conn::runHandler() {
  if (state_ == State::Closed) {
    srv_.releaseSlot();
    return;
  }
  handle();
  srv_.releaseSlot();
  writeResponse();
}

void Conn::replyError(std::string_view head) {
  disarm();
  state_ = State::Writing;
  unreadInput_ = true;
  drainLeft_ = kDrainUnknown;
  keepAlive_ = false;
  fileFd_ = -1;
  net::async_write(sock_, net::buffer(head.data(), head.size()),
                   [self = shared_from_this()](error_code ec, size_t) { self->onWritten(ec); });
}

void Conn::handle() {
  auto& msg = parser_->get();
  req_.method.assign(msg.method_string().data(), msg.method_string().size());
  std::string_view target(msg.target().data(), msg.target().size());
  req_.target.assign(target);
  // An absolute-form target ("http://host/path") is reduced to its path.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  req_.path = uri::percentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) req_.rawQuery.assign(target.substr(q + 1));
  for (const auto& f : msg) {
    req_.headers.add(std::string(f.name_string().data(), f.name_string().size()),
                     std::string(f.value().data(), f.value().size()));
  }
  if (!tooLarge_) req_.body = std::move(msg.body().text);
  req_.bodyTooLarge = tooLarge_;
  req_.remoteAddr = remote_;
  keepAlive_ = parser_->keep_alive() && !tooLarge_;
  bool http10 = msg.version() < 11;
  parser_.reset();

  try {
    srv_.handler(req_, res_);
  } catch (const std::exception& e) {
    log::printf("http: panic serving {}: {}", remote_, e.what());
    res_ = Response{};
    res_.status = 500;
  } catch (...) {
    log::printf("http: panic serving {}: unknown exception", remote_);
    res_ = Response{};
    res_.status = 500;
  }

  int status = res_.status;
  if (status < 100 || status > 999) status = 500;
  bool noBody = status < 200 || status == 204 || status == 304;
  unsigned long long length = res_.sharedBody ? res_.sharedBody->size() : res_.body.size();
  fileFd_ = -1;
  if (!res_.bodyFile.empty() && !noBody) {
    int fd = ::open(res_.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat stbuf {};
    if (fd >= 0 && ::fstat(fd, &stbuf) == 0 && S_ISREG(stbuf.st_mode)) {
      fileFd_ = fd;
      length = static_cast<unsigned long long>(stbuf.st_size);
    } else {
      log::printf("http: cannot open reply file {}", res_.bodyFile);
      if (fd >= 0) ::close(fd);
      status = 500;
      res_.headers = Headers{};
      res_.body.clear();
      res_.sharedBody.reset();
      length = 0;
    }
  }
  if (res_.close || srv_.draining || tooLarge_) keepAlive_ = false;
  unreadInput_ = tooLarge_;

  std::string& h = head_;
  h.clear();
  h.append("HTTP/1.1 ");
  appendNumber(h, static_cast<unsigned>(status));
  h.push_back(' ');
  std::string_view reason = reasonPhrase(status);
  h.append(reason.empty() ? std::string_view("Unknown") : reason);
  h.append("\r\n");
  bool hasDate = false;
  for (const auto& f : res_.headers) {
    if (!validFieldName(f.name)) continue;
    if (equalFold(f.name, "Content-Length") || equalFold(f.name, "Connection") ||
        equalFold(f.name, "Transfer-Encoding") || equalFold(f.name, "Keep-Alive")) {
      continue;
    }
    if (equalFold(f.name, "Date")) hasDate = true;
    h.append(f.name);
    h.append(": ");
    appendFieldValue(h, f.value);
    h.append("\r\n");
  }
  if (!hasDate) {
    h.append("Date: ");
    h.append(cachedDate());
    h.append("\r\n");
  }
  if (!noBody) {
    h.append("Content-Length: ");
    appendNumber(h, length);
    h.append("\r\n");
  }
  if (!keepAlive_) {
    h.append("Connection: close\r\n");
  } else if (http10) {
    h.append("Connection: keep-alive\r\n");
  }
  h.append("\r\n");

  sendBody_ = !noBody && req_.method != "HEAD";
  if (!sendBody_ && fileFd_ >= 0) {
    ::close(fileFd_);
    fileFd_ = -1;
  }
  fileLeft_ = fileFd_ >= 0 ? length : 0;
}

void Conn::writeResponse() {
  if (state_ == State::Closed) return;
  state_ = State::Writing;
  if (fileFd_ >= 0 || !sendBody_) {
    net::async_write(sock_, net::buffer(head_), [self = shared_from_this()](error_code ec, size_t) { self->onWritten(ec); });
    return;
  }
  replyBody_ = res_.sharedBody ? std::string_view(*res_.sharedBody) : std::string_view(res_.body);
  replySent_ = 0;
  sendReply();
}

// The head and an in-memory body go out by direct writes of everything left,
// waiting for the socket only when its buffer is full: a composed write
// would hand the kernel at most 64 KiB per call, and a large list is
// megabytes.
void Conn::sendReply() {
  const size_t total = head_.size() + replyBody_.size();
  while (replySent_ < total) {
    iovec iov[2];
    int n = 0;
    if (replySent_ < head_.size()) {
      iov[n++] = {head_.data() + replySent_, head_.size() - replySent_};
      if (!replyBody_.empty()) iov[n++] = {const_cast<char*>(replyBody_.data()), replyBody_.size()};
    } else {
      size_t at = replySent_ - head_.size();
      iov[n++] = {const_cast<char*>(replyBody_.data()) + at, replyBody_.size() - at};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    ssize_t w = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      replySent_ += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
        if (self->state_ == State::Closed) return;
        if (ec) return self->closeNow();
        self->sendReply();
      });
      return;
    }
    return closeNow();
  }
  replyBody_ = {};
  finishRequest();
}

void Conn::onWritten(error_code ec) {
  if (state_ == State::Closed) return;
  if (ec) return closeNow();
  if (fileFd_ >= 0) return sendFileChunk();
  finishRequest();
}

void Conn::sendFileChunk() {
  if (fileLeft_ == 0) {
    ::close(fileFd_);
    fileFd_ = -1;
    return finishRequest();
  }
  if (!fileBuf_) fileBuf_ = std::make_unique<char[]>(kFileChunk);
  size_t want = static_cast<size_t>(std::min<unsigned long long>(fileLeft_, kFileChunk));
  ssize_t got = ::read(fileFd_, fileBuf_.get(), want);
  if (got <= 0) {
    // The file shrank or failed after its length was sent: the reply cannot
    // be completed, so the connection ends.
    log::printf("http: reply file {} ended early", res_.bodyFile);
    return closeNow();
  }
  fileLeft_ -= static_cast<unsigned long long>(got);
  net::async_write(sock_, net::buffer(fileBuf_.get(), static_cast<size_t>(got)),
                   [self = shared_from_this()](error_code ec, size_t) { self->onWritten(ec); });
}

void Conn::finishRequest() {
  fileBuf_.reset();
  if (!keepAlive_ || srv_.draining) return closeAfterReply();
  req_ = Request{};
  res_ = Response{};
  firstRequest_ = false;
  beginRequest();
}

void Conn::closeAfterReply() {
  if (!unreadInput_) return closeNow();
  // Unread request bytes would make the kernel answer with a reset that can
  // destroy the reply in flight; half-close and read them away first.
  state_ = State::Closing;
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return closeNow();
  buf_.clear();
  arm(SteadyClock::now() + kDrainTime);
  drain();
}

void Conn::drain() {
  if (drainLeft_ == 0) return closeNow();
  sock_.async_read_some(buf_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, size_t n) {
    if (self->state_ == State::Closed) return;
    if (ec) return self->closeNow();
    self->drainLeft_ -= std::min<unsigned long long>(n, self->drainLeft_);
    self->drain();
  });
}

void ServerState::startAccept() {
  if (draining) return;
  bool full = false;
  {
    MutexLock lk(connsMu);
    full = conns.size() >= opts.maxConnections;
  }
  if (full) {
    acceptPaused = true;
    // Once a new client knocks, room is made for it.
    if (!evictArmed) {
      evictArmed = true;
      acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
        evictArmed = false;
        if (!ec && !draining && acceptPaused) evictIdle();
      });
    }
    return;
  }
  // Each connection gets a strand of its own as its socket's executor.
  acceptor.async_accept(net::make_strand(io), [this](error_code ec, tcp::socket sock) { onAccept(ec, std::move(sock)); });
}

void ServerState::onAccept(error_code ec, tcp::socket sock) {
  if (draining || !acceptor.is_open()) return;
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    if (ec != net::error::connection_aborted) {
      // Out of descriptors or memory: wait a little instead of spinning.
      log::printf("http: accept error: {}; retrying in {}ms", ec.message(), kAcceptBackoff.count());
      acceptRetry.expires_after(kAcceptBackoff);
      acceptRetry.async_wait([this](error_code e) {
        if (!e) startAccept();
      });
      return;
    }
    startAccept();
    return;
  }
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  sock.set_option(net::socket_base::send_buffer_size(kSendBuffer), ignored);
  auto remoteEp = sock.remote_endpoint(ignored);
  auto conn = std::make_shared<Conn>(*this, std::move(sock), ignored ? std::string() : endpointText(remoteEp));
  {
    MutexLock lk(connsMu);
    conns.emplace(conn.get(), conn);
  }
  startSweep();
  conn->start();
  startAccept();
}

void ServerState::evictIdle() {
  std::shared_ptr<Conn> oldest;
  for (auto& c : connSnapshot()) {
    if (c->state() != Conn::State::Waiting) continue;
    if (!oldest || c->deadline() < oldest->deadline()) oldest = std::move(c);
  }
  if (oldest) oldest->closeIfWaiting();
}

std::vector<std::shared_ptr<Conn>> ServerState::connSnapshot() {
  std::vector<std::shared_ptr<Conn>> out;
  MutexLock lk(connsMu);
  out.reserve(conns.size());
  for (auto& [raw, weak] : conns) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

void ServerState::startSweep() {
  if (sweeping) return;
  sweeping = true;
  sweepTimer.expires_after(tick);
  sweepTimer.async_wait([this](error_code ec) {
    if (ec) return;  // cancelled: whoever cancelled reset `sweeping`
    sweeping = false;
    sweep();
  });
}

void ServerState::sweep() {
  auto now = SteadyClock::now();
  bool any = false;
  for (auto& c : connSnapshot()) {
    any = true;
    if (c->expired(now)) c->closeIfExpired();
  }
  if (any) startSweep();
}

void ServerState::stopTimersIfDone() {
  MutexLock lk(connsMu);
  if (!conns.empty()) return;
  sweeping = false;
  sweepTimer.cancel();
  graceTimer.cancel();
}

void ServerState::connClosed(Conn* c) {
  bool empty = false;
  bool resume = false;
  {
    MutexLock lk(connsMu);
    conns.erase(c);
    empty = conns.empty();
    resume = conns.size() < opts.maxConnections;
  }
  if (draining) {
    // The last connection gone: nothing keeps the loop running any more.
    if (empty) net::post(strand, [this] { stopTimersIfDone(); });
    return;
  }
  if (resume) {
    net::post(strand, [this] {
      if (acceptPaused) {
        acceptPaused = false;
        startAccept();
      }
    });
  }
}

bool ServerState::acquireSlot(const std::shared_ptr<Conn>& c) {
  bool watcher = false;
  bool spawn = false;
  {
    MutexLock lk(sched->mu);
    if (sched->busy >= opts.maxWorkers) {
      sched->pending.push_back(c);
      return false;
    }
    ++sched->busy;
    // No loop thread would be left outside a handler: up to one thread per
    // processor one joins at once (requests overlap: there is work for
    // each processor); beyond, the watcher adds one if that lasts.
    if (sched->busy >= sched->loopThreads && sched->loopThreads < std::min(cpus, opts.maxWorkers + 1)) {
      spawn = true;
      ++sched->helpers;
      ++sched->loopThreads;
    } else if (sched->busy >= sched->loopThreads && sched->loopThreads <= opts.maxWorkers && !sched->armed) {
      sched->armed = true;
      if (!sched->watching) {
        sched->watching = true;
        ++sched->helpers;
        watcher = true;
      } else {
        sched->watch.notify_one();
      }
    }
  }
  if (spawn) startHelper();
  if (watcher) startWatcher();
  return true;
}

void ServerState::releaseSlot() {
  std::shared_ptr<Conn> next;
  {
    MutexLock lk(sched->mu);
    ++sched->finished;
    if (sched->pending.empty()) {
      --sched->busy;
      return;
    }
    next = std::move(sched->pending.front());
    sched->pending.pop_front();
  }
  // The slot passes to the queued request, on its own strand.
  Conn* raw = next.get();
  raw->postRunHandler(std::move(next));
}

void helperLoop(std::shared_ptr<Sched> sc, ServerState* srv, std::chrono::milliseconds idle) {
  for (;;) {
    size_t n = 0;
    try {
      n = srv->io.run_for(idle);
    } catch (const std::exception& e) {
      log::printf("http: event loop error: {}", e.what());
      continue;
    }
    MutexLock lk(sc->mu);
    // Leave when the loop has ended, or after an idle spell as long as
    // another loop thread stays free of handlers.
    bool stopped = srv->io.stopped();
    if (stopped || (n == 0 && sc->loopThreads - 1 > sc->busy)) {
      --sc->loopThreads;
      --sc->helpers;
      sc->helperLeft.notify_all();
      if (stopped) srv->markLoopDone();
      return;
    }
  }
}

// Adds a loop thread when every loop thread stayed inside a handler for
// kJoinDelay with none finishing; leaves after workerIdle without being armed.
void watchLoop(std::shared_ptr<Sched> sc, ServerState* srv) {
  MutexLock lk(sc->mu);
  while (!sc->stopping) {
    if (!sc->armed) {
      if (lk.waitFor(sc->watch, srv->opts.workerIdle) == std::cv_status::timeout && !sc->armed) break;
      continue;
    }
    const uint64_t seen = sc->finished;
    lk.waitFor(sc->watch, kJoinDelay);
    if (sc->stopping) break;
    const bool stuck = sc->busy >= sc->loopThreads;
    if (stuck && sc->finished == seen && sc->loopThreads <= srv->opts.maxWorkers) {
      ++sc->helpers;
      ++sc->loopThreads;
      lk.unlock();
      srv->startHelper();
      lk.lock();
    }
    // Still short of a free thread: look again after another delay.
    sc->armed = stuck && sc->busy >= sc->loopThreads;
  }
  sc->watching = false;
  sc->armed = false;
  --sc->helpers;
  sc->helperLeft.notify_all();
}

void ServerState::startWatcher() {
  try {
    std::thread(watchLoop, sched, this).detach();
  } catch (const std::system_error& e) {
    log::printf("http: cannot start a thread: {}", e.what());
    MutexLock lk(sched->mu);
    --sched->helpers;
    sched->watching = false;
    sched->armed = false;
  }
}

void ServerState::markLoopDone() {
  MutexLock lk(mu);
  loopDone = true;
  loopEnded.notify_all();
}

void ServerState::startHelper() {
  try {
    std::thread(helperLoop, sched, this, opts.workerIdle).detach();
  } catch (const std::system_error& e) {
    log::printf("http: cannot start a thread: {}", e.what());
    MutexLock lk(sched->mu);
    --sched->helpers;
    --sched->loopThreads;
  }
}

void ServerState::beginShutdown(std::chrono::milliseconds grace) {
  if (draining.exchange(true)) return;
  error_code ec;
  acceptor.close(ec);
  acceptRetry.cancel();
  // Connections waiting for their next request are closed now; the others
  // finish their current request (and close after it) within the grace time.
  for (auto& c : connSnapshot()) {
    if (c->state() == Conn::State::Waiting) c->closeIfWaiting();
  }
  graceTimer.expires_after(grace);
  graceTimer.async_wait([this](error_code e) {
    if (e) return;
    // Time is up: end every connection, even under a handler that is still
    // running, and stop the loop without waiting for such handlers.
    for (auto& c : connSnapshot()) c->abort();
    io.stop();
    markLoopDone();
  });
  stopTimersIfDone();
}

}  // namespace serverimpl

using namespace serverimpl;

struct Server::Impl : serverimpl::ServerState {
  using ServerState::ServerState;
};

Server::Server(ServerOptions opts, Handler handler) : impl_(std::make_shared<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() {
  bool running = false;
  {
    MutexLock lk(impl_->mu);
    running = impl_->running;
  }
  // Destroying a server whose serve() still runs would pull the loop away
  // under it; shut it down first.
  if (running) shutdown(std::chrono::milliseconds(0));
  impl_->io.stop();
  // Helper threads leave once the loop has stopped (after a handler they
  // may still be running returns).
  std::shared_ptr<Sched> sc = impl_->sched;
  std::deque<std::shared_ptr<Conn>> dropped;
  {
    MutexLock lk(sc->mu);
    sc->stopping = true;
    sc->watch.notify_all();
    while (sc->helpers != 0) lk.wait(sc->helperLeft);
    dropped.swap(sc->pending);
  }
  dropped.clear();
  impl_.reset();
}

Status Server::listen() {
  const std::string& spec = impl_->opts.listen;
  auto fail = [&](std::string_view op, const std::string& why) {
    return Fail(fmt::format("listen tcp {}: {}{}", spec, op.empty() ? "" : fmt::format("{}: ", op), why));
  };
  auto split = ::vostrel::net::splitHostPort(spec);
  if (!split) return fail("", split.error().message());
  std::string host(split->host);
  std::string portText(split->port);
  unsigned port = 0;
  auto [p, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || perr != std::errc() || p != portText.data() + portText.size() || port > 65535) {
    return fail("", "unknown port");
  }

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  if (host.empty()) {
    // Every interface: the IPv6 wildcard also takes IPv4 where the system has IPv6.
    candidates.emplace_back(net::ip::address_v6::any(), static_cast<unsigned short>(port));
    candidates.emplace_back(net::ip::address_v4::any(), static_cast<unsigned short>(port));
  } else {
    auto addr = net::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(addr, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(impl_->io);
      auto results = resolver.resolve(host, portText, ec);
      if (ec) return fail("", ec.message());
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) candidates.insert(candidates.begin(), r.endpoint());
        else candidates.push_back(r.endpoint());
      }
      if (candidates.empty()) return fail("", "no suitable address");
    }
  }

  tcp::acceptor& acc = impl_->acceptor;
  std::string lastErr;
  std::string lastOp;
  for (const tcp::endpoint& ep : candidates) {
    error_code e;
    acc.open(ep.protocol(), e);
    if (e) {
      lastOp = "socket";
      lastErr = e.message();
      continue;
    }
    if (ep.address().is_v6() && ep.address().is_unspecified()) acc.set_option(net::ip::v6_only(false), e);
    acc.set_option(tcp::acceptor::reuse_address(true), e);
    acc.bind(ep, e);
    if (e) {
      lastOp = "bind";
      lastErr = e.message();
      error_code ignored;
      acc.close(ignored);
      // A taken port stays taken on the other address family too.
      if (e == net::error::address_in_use) break;
      continue;
    }
    acc.listen(net::socket_base::max_listen_connections, e);
    if (e) {
      lastOp = "listen";
      lastErr = e.message();
      error_code ignored;
      acc.close(ignored);
      continue;
    }
    MutexLock lk(impl_->mu);
    impl_->listening = true;
    impl_->boundAddress = endpointText(acc.local_endpoint(e));
    return {};
  }
  return fail(lastOp, lastErr);
}

std::string Server::address() const {
  MutexLock lk(impl_->mu);
  return impl_->listening ? impl_->boundAddress : impl_->opts.listen;
}

Status Server::serve() {
  // A copy, so that a destructor racing with the end of this function finds
  // the state alive.
  std::shared_ptr<Impl> impl = impl_;
  {
    MutexLock lk(impl->mu);
    if (impl->shutdownCalled) return {};
    if (!impl->listening) return Fail(std::string("http: server is not listening"));
    impl->running = true;
  }
  Impl* raw = impl.get();
  net::post(impl->strand, [raw] { raw->startAccept(); });
  // The loop runs on helper threads only, so that this thread can return at
  // the end of a shutdown even while a handler is still stuck in some thread.
  {
    MutexLock lk(impl->sched->mu);
    ++impl->sched->helpers;
    ++impl->sched->loopThreads;
  }
  impl->startHelper();
  MutexLock lk(impl->mu);
  while (!impl->loopDone) lk.wait(impl->loopEnded);
  impl->running = false;
  impl->loopEnded.notify_all();
  return {};
}

void Server::shutdown(std::chrono::milliseconds grace) {
  std::shared_ptr<Impl> impl = impl_;
  {
    MutexLock lk(impl->mu);
    impl->shutdownCalled = true;
  }
  // A raw pointer: the queued function lives inside impl->io, and runs only
  // within serve() while the server exists.
  Impl* raw = impl.get();
  net::post(impl->strand, [raw, grace] { raw->beginShutdown(grace); });
  MutexLock lk(impl->mu);
  // Waits for the loop to end; a margin beyond the grace covers the final closes.
  const auto until = SteadyClock::now() + grace + std::chrono::seconds(3);
  while (impl->running && lk.waitUntil(impl->loopEnded, until) != std::cv_status::timeout) {
  }
}

size_t Server::workerThreads() const {
  MutexLock lk(impl_->sched->mu);
  return impl_->sched->loopThreads;
}

}  // namespace vostrel::http
