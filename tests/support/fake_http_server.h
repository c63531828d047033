// A scripted HTTP/1.1 server on a loopback port, plain or TLS, for tests of
// code that downloads: fixed replies per path, redirects, status codes, slow,
// stalling, broken-off and endless bodies, byte ranges; it records what it saw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vostrel::testing {

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;   // chunked transfer encoding instead of Content-Length
  bool noLength = false;  // neither: the body ends when the connection closes
  // Answer "Range: bytes=N-" with 206 and the rest of the body (416 past its end);
  // with an If-Range that names neither the ETag nor the Last-Modified header
  // of this reply, the whole body with 200.
  bool ranges = false;
  std::chrono::milliseconds delay{0};  // pause before the status line
  bool hang = false;                   // never answer (until the server stops)
  std::optional<size_t> hangAfter;     // send this many body bytes, then stall
  std::optional<size_t> closeAfter;    // send this many body bytes, then close
  bool endless = false;                // a body that never ends (chunked, or no length)
  size_t chunkSize = 16 * 1024;        // the body goes out in pieces of this size…
  std::chrono::milliseconds chunkDelay{0};  // …with this pause between them

  static FakeReply text(std::string body, int status = 200);
  static FakeReply redirect(int status, std::string location);
};

struct SeenRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool tls = false;
  std::string sni;  // server name the TLS client asked for

  // The first value of a header (names compared without case), or "".
  std::string header(std::string_view name) const;
};

struct TestPKI {
  std::string caFile;    // PEM certificate of the test authority
  std::string certFile;  // PEM server certificate signed by it
  std::string keyFile;   // PEM private key of the server certificate
};

// Writes a fresh authority and a server certificate for `names` (DNS names
// or IP literals) into `dir` ("ca.pem", "cert.pem", "key.pem"). Returns an
// empty caFile on failure.
TestPKI makeTestPKI(const std::string& dir, const std::vector<std::string>& names);

class FakeHTTPServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // or "::1"
    uint16_t port = 0;               // 0: one the kernel picks
    std::string certFile;            // TLS when set (with keyFile)
    std::string keyFile;
  };
  using ReplyFn = std::function<FakeReply(const SeenRequest&)>;

  FakeHTTPServer();
  explicit FakeHTTPServer(Options opts);
  ~FakeHTTPServer();
  FakeHTTPServer(const FakeHTTPServer&) = delete;
  FakeHTTPServer& operator=(const FakeHTTPServer&) = delete;

  // Empty when the server listens; else why it could not start.
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (https, and [::1] in brackets, as set up).
  std::string base() const;
  std::string url(std::string_view path) const { return base() + std::string(path); }

  // Replies for a path; a path with '?' matches the whole target, otherwise the
  // path without the query. Unknown paths get 404.
  void on(const std::string& path, FakeReply reply);
  void on(const std::string& path, ReplyFn fn);

  std::vector<SeenRequest> requests() const;
  size_t count(std::string_view path) const;
  // Waits until at least n requests have arrived; false after `limit`.
  bool waitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // Stops listening, wakes stalled replies and closes every connection.
  void stop();

 private:
  struct Conn;
  void acceptLoop();
  void serve(int fd);
  bool serveOne(Conn& c);
  bool sendReply(Conn& c, const SeenRequest& req, FakeReply reply);
  // Waits up to d, or until the server stops; true when stopping.
  bool pause(std::chrono::milliseconds d);
  void waitForStop();

  Options opts_;
  std::string error_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  void* sslCtx_ = nullptr;  // SSL_CTX*, kept out of this header
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // requests arrived, or stopping
  bool stopping_ = false;               // guarded by mu_
  std::map<std::string, ReplyFn, std::less<>> routes_;  // guarded by mu_
  std::vector<SeenRequest> seen_;                       // guarded by mu_
  std::set<int> liveFds_;                               // guarded by mu_
  std::vector<std::thread> connThreads_;                // guarded by mu_
};

}  // namespace vostrel::testing
