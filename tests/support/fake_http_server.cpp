/*
 * Serves scripted HTTP/1.1 replies over TCP or TLS, and creates the certificates for the latter.
 * The constructor binds the socket and starts an accept thread, which gives each connection its
 * own thread; there serve repeats serveOne, which reads and records a request, picks a route and
 * replies through sendReply. mu_ guards the routes, the recorded requests, the live descriptors,
 * the connection threads and the stop flag, while cv_ announces new requests and the stop.
 * Shutting down follows a fixed order: flag, accept thread, sockets, connection threads, and only
 * then the shared descriptors and TLS context.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/http/http.h"

namespace vostrel::testing {

namespace {

// Checked before each read, so the buffer can exceed it by up to one read of 16 KiB.
constexpr size_t kMaxHead = 64 * 1024;

// Header names compare without regard to case. The casts matter because tolower is undefined for
// negative char values.
bool sameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------- certificates

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// `value` uses OpenSSL's configuration syntax. The key identifiers are derived from the
// certificates in the context, so the subject's public key must already be set. X509_add_ext
// stores a copy, which is why the extension is freed in either case.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The result is unsigned and has no issuer yet. The caller sets the issuer, adds the extensions
// and signs last, because the signature covers all of that.
X509Ptr newCert(EVP_PKEY* key, const std::string& cn) {
  X509Ptr cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits into 16 bytes; otherwise DER would need an extra
  // leading zero to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past tolerates small clock differences; the certificate expires after
  // a day, so it is meant to be made anew for each run.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  return cert;
}

bool writePEM(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = write(f) == 1;
  // fclose stands first so that the file is closed even when writing failed, and an error while
  // flushing also counts.
  return std::fclose(f) == 0 && ok;
}

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// The directory must already exist. On failure, or with no names, an empty record is returned,
// though some of the files may have been written.
TestPKI makeTestPKI(const std::string& dir, const std::vector<std::string>& names) {
  PKeyPtr caKey(EVP_EC_gen("P-256"));
  PKeyPtr leafKey(EVP_EC_gen("P-256"));
  if (!caKey || !leafKey || names.empty()) return {};

  X509Ptr ca = newCert(caKey.get(), "vostrel test authority");
  // The authority is its own issuer; the leaf below takes the same name as its issuer, which links
  // the chain.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  // The subject key identifier has to be present here, since the leaf's "keyid:always" copies it
  // from the authority and fails without it.
  bool ok = addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
            addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
            X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0;

  X509Ptr leaf = newCert(leafKey.get(), names.front());
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (isIP(n) ? "IP:" : "DNS:") + n;
  }
  ok = ok && addExt(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       addExt(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature") &&
       addExt(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
       addExt(leaf.get(), ca.get(), NID_subject_key_identifier, "hash") &&
       addExt(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always") &&
       addExt(leaf.get(), ca.get(), NID_subject_alt_name, san.c_str()) &&
       X509_sign(leaf.get(), caKey.get(), EVP_sha256()) > 0;

  // The authority's private key is not written out, so no further certificates can be issued under
  // it later.
  TestPKI out{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
  ok = ok && writePEM(out.caFile, [&](FILE* f) { return PEM_write_X509(f, ca.get()); }) &&
       writePEM(out.certFile, [&](FILE* f) { return PEM_write_X509(f, leaf.get()); }) &&
       writePEM(out.keyFile, [&](FILE* f) {
         return PEM_write_PrivateKey(f, leafKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
       });
  if (!ok) return {};
  return out;
}

// ---------------------------------------------------------------- replies

FakeReply FakeReply::text(std::string body, int status) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return r;
}

FakeReply FakeReply::redirect(int status, std::string location) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Returns the first match; a missing header and an empty one look the same.
std::string SeenRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameFold(k, name)) return v;
  }
  return {};
}

// ---------------------------------------------------------------- connections

struct FakeHTTPServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string pending;  // bytes read past the current request

  ~Conn() {
    // Frees only the TLS state; the descriptor stays open and is closed by serve.
    if (ssl != nullptr) SSL_free(ssl);
  }
  // Bytes read, 0 at the end of the stream or on an error.
  size_t readSome(char* buf, size_t n) {
    if (ssl != nullptr) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
    for (;;) {
      ssize_t r = ::recv(fd, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
  }
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t w;
      if (ssl != nullptr) {
        w = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (w <= 0) return false;
      } else {
        w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
      }
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
};

FakeHTTPServer::FakeHTTPServer() : FakeHTTPServer(Options{}) {}

// Each failure leaves a message in error_ and returns before the accept thread starts; the
// destructor releases what had been opened by then.
FakeHTTPServer::FakeHTTPServer(Options opts) : opts_(std::move(opts)) {
  // A peer that hangs up must not kill the test process with SIGPIPE
  // (OpenSSL writes to the socket without MSG_NOSIGNAL).
  std::signal(SIGPIPE, SIG_IGN);

  if (!opts_.certFile.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, opts_.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, opts_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx != nullptr) SSL_CTX_free(ctx);
      error_ = "cannot load the test certificate";
      return;
    }
    // Set only once certificate and key are loaded. From then on its presence makes connections
    // use TLS and base() say https.
    sslCtx_ = ctx;
  }

  bool v6 = opts_.host.find(':') != std::string::npos;
  listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(opts_.port);
    if (inet_pton(AF_INET6, opts_.host.c_str(), &a->sin6_addr) != 1) {
      error_ = "bad listen address";
      return;
    }
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(opts_.port);
    if (inet_pton(AF_INET, opts_.host.c_str(), &a->sin_addr) != 1) {
      error_ = "bad listen address";
      return;
    }
    len = sizeof *a;
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listenFd_, 64) != 0) {
    error_ = std::string("bind: ") + std::strerror(errno);
    return;
  }
  // With port 0 in the options the kernel chooses, so the real port has to be read back.
  len = sizeof ss;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // One byte in this pipe wakes the accept thread out of a poll that has no timeout.
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    port_ = 0;
    return;
  }
  // Started last, because the loop uses the listening socket and the pipe at once.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeHTTPServer::~FakeHTTPServer() {
  // Must come first: the threads use the descriptors and the TLS context released below.
  stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int fd : wakePipe_) {
    if (fd >= 0) ::close(fd);
  }
  if (sslCtx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

std::string FakeHTTPServer::base() const {
  std::string host = opts_.host.find(':') != std::string::npos ? "[" + opts_.host + "]" : opts_.host;
  return fmt::format("{}://{}:{}", sslCtx_ != nullptr ? "https" : "http", host, port_);
}

void FakeHTTPServer::on(const std::string& path, FakeReply reply) {
  // The stored reply is copied for each request, so one route can answer repeatedly.
  on(path, [reply = std::move(reply)](const SeenRequest&) { return reply; });
}

void FakeHTTPServer::on(const std::string& path, ReplyFn fn) {
  std::lock_guard lock(mu_);
  // Replaces an earlier handler for the same key, also while the server is running. The key may
  // include a query, as serveOne looks up the full target first.
  routes_[path] = std::move(fn);
}

std::vector<SeenRequest> FakeHTTPServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t FakeHTTPServer::count(std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(seen_.begin(), seen_.end(), [&](const SeenRequest& r) { return r.path == path; }));
}

bool FakeHTTPServer::waitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Counts requests since the server started, not since this call, so a test waiting for one more
  // must add to the earlier number.
  return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
}

void FakeHTTPServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // A repeated call returns at once, which lets the destructor follow an explicit stop().
    if (stopping_) return;
    stopping_ = true;
    cv_.notify_all();
  }
  if (wakePipe_[1] >= 0) {
    char b = 1;
    (void)!::write(wakePipe_[1], &b, 1);
  }
  // Once this thread has ended, liveFds_ and connThreads_ no longer grow.
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    // No new connection can appear now; wake every blocked read or write.
    std::lock_guard lock(mu_);
    for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are taken out under the lock but joined without it: serve needs mu_ to remove
    // its descriptor, so joining while holding it would deadlock.
    threads.swap(connThreads_);
  }
  for (auto& t : threads) t.join();
}

bool FakeHTTPServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // True means the stop came before the time was up, and callers then give up the reply. A zero
  // duration just checks the flag.
  return cv_.wait_for(lock, d, [&] { return stopping_; });
}

void FakeHTTPServer::waitForStop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopping_; });
}

void FakeHTTPServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The byte is never read, so the pipe stays readable and the stop cannot be missed.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Head and body go out in separate writes: no Nagle delay between them.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // Check and insertion share one lock, so a connection accepted during a stop is either closed
    // here or found in liveFds_ and shut down by stop().
    if (stopping_) {
      ::close(fd);
      return;
    }
    liveFds_.insert(fd);
    connThreads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeHTTPServer::serve(int fd) {
  {
    // This scope frees the TLS state while the descriptor is still open.
    Conn c;
    c.fd = fd;
    bool ok = true;
    if (sslCtx_ != nullptr) {
      c.ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
      SSL_set_fd(c.ssl, fd);
      // A client that rejects the certificate usually fails here, and then no request is recorded.
      ok = SSL_accept(c.ssl) == 1;
      ERR_clear_error();
    }
    while (ok && serveOne(c)) {
    }
    if (ok && c.ssl != nullptr) SSL_shutdown(c.ssl);
  }
  {
    std::lock_guard lock(mu_);
    // Removed before the close; otherwise stop() could shut down an unrelated descriptor that had
    // received the same number.
    liveFds_.erase(fd);
  }
  ::close(fd);
}

// Serves one request; false when the connection is to be closed.
bool FakeHTTPServer::serveOne(Conn& c) {
  // May already hold the start of this request if the client sent several without waiting.
  std::string& data = c.pending;
  size_t headEnd;
  char buf[16 * 1024];
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return false;
    size_t n = c.readSome(buf, sizeof buf);
    if (n == 0) return false;
    data.append(buf, n);
  }
  SeenRequest req;
  req.tls = c.ssl != nullptr;
  if (c.ssl != nullptr) {
    const char* sni = SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name);
    if (sni != nullptr) req.sni = sni;
  }
  std::string_view head(data.data(), headEnd);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The target lies between the first and last space. "GET /a?b=1 HTTP/1.1" gives the target
  // "/a?b=1" and the path "/a"; a line with fewer than two spaces ends the connection.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.path = req.target.substr(0, req.target.find('?'));
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
  }
  data.erase(0, headEnd + 4);
  // Without a Content-Length the body counts as empty.
  size_t want = 0;
  if (std::string cl = req.header("Content-Length"); !cl.empty() && std::sscanf(cl.c_str(), "%zu", &want) != 1) {
    return false;
  }
  while (data.size() < want) {
    size_t n = c.readSome(buf, sizeof buf);
    if (n == 0) return false;
    data.append(buf, n);
  }
  req.body = data.substr(0, want);
  // Whatever follows the body stays for the next request on this connection.
  data.erase(0, want);

  ReplyFn fn;
  {
    std::lock_guard lock(mu_);
    // Recorded before the reply is sent, so a client that has its answer will find the request in
    // requests().
    seen_.push_back(req);
    cv_.notify_all();
    // A route for "/a?x=1" takes precedence over one for "/a".
    auto it = routes_.find(req.target);
    if (it == routes_.end()) it = routes_.find(req.path);
    if (it != routes_.end()) fn = it->second;
  }
  // The handler is a copy and runs without the lock, so it may call on() or requests(), and a slow
  // one does not hold up other connections.
  FakeReply reply = fn ? fn(req) : FakeReply::text("not found\n", 404);
  return sendReply(c, req, std::move(reply)) && !sameFold(req.header("Connection"), "close");
}

// Returns whether the connection can carry another request; false also covers failed writes and a
// stop during a wait.
bool FakeHTTPServer::sendReply(Conn& c, const SeenRequest& req, FakeReply r) {
  if (r.hang) {
    waitForStop();
    return false;
  }
  if (r.delay.count() > 0 && pause(r.delay)) return false;

  std::string body = std::move(r.body);
  std::vector<std::pair<std::string, std::string>> headers = r.headers;
  if (r.ranges && r.status == 200) {
    headers.emplace_back("Accept-Ranges", "bytes");
    std::string range = req.header("Range");
    // If-Range: the range only while the validator is this reply's ETag or
    // Last-Modified; otherwise the whole body.
    std::string ifRange = req.header("If-Range");
    if (!ifRange.empty()) {
      bool same = false;
      for (const auto& [k, v] : headers) {
        if ((sameFold(k, "ETag") || sameFold(k, "Last-Modified")) && v == ifRange) same = true;
      }
      if (!same) range.clear();
    }
    unsigned long long from = 0;
    if (range.starts_with("bytes=") && range.ends_with("-") &&
        std::sscanf(range.c_str(), "bytes=%llu-", &from) == 1) {
      if (from >= body.size()) {
        r.status = 416;
        headers.emplace_back("Content-Range", fmt::format("bytes */{}", body.size()));
        body.clear();
      } else {
        r.status = 206;
        headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size()));
        body.erase(0, from);
      }
    }
  }
  bool chunked = r.chunked;
  // An endless body has no length to announce, so unless it is chunked only the end of the
  // connection can mark its end.
  bool noLength = r.noLength || (r.endless && !chunked);
  bool closeAfter = noLength || r.closeAfter.has_value() || r.hangAfter.has_value();
  std::string_view reason = vostrel::http::reasonPhrase(r.status);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason.empty() ? "Status" : reason);
  bool hasLength = false;
  for (const auto& [k, v] : headers) {
    out += fmt::format("{}: {}\r\n", k, v);
    // A Content-Length given by the route suppresses the computed one, so a reply can announce a
    // size other than its real one.
    hasLength = hasLength || sameFold(k, "Content-Length");
  }
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!noLength && !hasLength) {
    out += fmt::format("Content-Length: {}\r\n", body.size());
  }
  if (closeAfter) out += "Connection: close\r\n";
  out += "\r\n";
  if (!c.writeAll(out)) return false;
  // HEAD gets the same headers as GET, including the length, but no body.
  if (req.method == "HEAD") return !closeAfter;

  auto sendPiece = [&](std::string_view piece) {
    if (!chunked) return c.writeAll(piece);
    // The chunk size is hexadecimal: 16 bytes are announced as "10". An empty piece would read as
    // the end of the body, but the loops below never send one.
    return c.writeAll(fmt::format("{:x}\r\n", piece.size())) && c.writeAll(piece) && c.writeAll("\r\n");
  };
  // At least one byte, as the loop below would not advance with a step of zero.
  size_t step = std::max<size_t>(r.chunkSize, 1);
  if (r.endless) {
    std::string piece(step, 'x');
    for (;;) {
      if (!sendPiece(piece)) return false;
      // Even without a delay the stop flag is checked after each piece, as this loop has no end of
      // its own.
      if (r.chunkDelay.count() > 0 ? pause(r.chunkDelay) : pause(std::chrono::milliseconds(0))) return false;
    }
  }
  size_t limit = body.size();
  // The header was computed from the full body: with 100 bytes and closeAfter 40, the client is
  // promised 100 and receives 40.
  if (r.closeAfter) limit = std::min(limit, *r.closeAfter);
  if (r.hangAfter) limit = std::min(limit, *r.hangAfter);
  for (size_t off = 0; off < limit; off += step) {
    // The delay falls between pieces, not before the first.
    if (off > 0 && r.chunkDelay.count() > 0 && pause(r.chunkDelay)) return false;
    if (!sendPiece(std::string_view(body).substr(off, std::min(step, limit - off)))) return false;
  }
  // Tested before closeAfter, so a reply with both set hangs instead of breaking off.
  if (r.hangAfter) {
    waitForStop();
    return false;
  }
  if (r.closeAfter) {
    // Broken off: no chunked terminator and no TLS close_notify.
    ::shutdown(c.fd, SHUT_RDWR);
    return false;
  }
  // The zero-size chunk marks a complete body; without it the client would keep waiting on an open
  // connection.
  if (chunked && !c.writeAll("0\r\n\r\n")) return false;
  return !closeAfter;
}

}  // namespace vostrel::testing
