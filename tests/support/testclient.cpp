/*
 * A blocking HTTP/1.1 client over one non-blocking socket, with a cookie jar, default headers and
 * a deadline on its waits. request() calls requestOnce(), which connects if needed, sends the
 * message in one piece and parses the reply with readReply(). Received bytes collect in in_, from
 * which readLine() and readExact() take what they need; the surplus stays for the next read, so
 * the connection can be reused. Failures come back as a reply with status 0 and an error text, not
 * as exceptions. close() drops the socket and the buffered bytes together, while cookies and
 * default headers survive it.
 */
#include "support/testclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vostrel::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll() takes a negative timeout as "wait forever"; 0 makes it check once
// and return.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Compares whole list elements without case: in "keep-alive, Close" the second element matches
// "close", while "closed" would not.
bool containsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (http::equalFold(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// Parses with exceptions off: a body that is not JSON gives a discarded value instead of a throw.
nlohmann::json Reply::json() const { return nlohmann::json::parse(body, nullptr, false); }

bool Reply::closes() const { return containsToken(headers.get("Connection"), "close"); }

TestClient::TestClient(std::string address, std::chrono::milliseconds timeout)
    : address_(std::move(address)), timeout_(timeout) {
  // Splits at the last colon, so "[::1]:8080" gives host "::1", once the brackets are off, and
  // port 8080. Without a colon the whole text is the host and the port is 0.
  auto colon = address_.rfind(':');
  host_ = address_.substr(0, colon);
  if (host_.size() >= 2 && host_.front() == '[') host_ = host_.substr(1, host_.size() - 2);
  port_ = colon == std::string::npos ? 0 : std::atoi(address_.c_str() + colon + 1);
}

TestClient::TestClient(int port, std::chrono::milliseconds timeout)
    : TestClient(fmt::format("127.0.0.1:{}", port), timeout) {}

TestClient::~TestClient() { close(); }

void TestClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Leftover bytes of the old connection would otherwise be parsed as the start of the next reply.
  in_.clear();
}

// Replaces an earlier value whatever the case of its name; an empty value just removes the header.
void TestClient::setHeader(const std::string& name, const std::string& value) {
  std::erase_if(defaults_, [&](const auto& h) { return http::equalFold(h.first, name); });
  if (!value.empty()) defaults_.emplace_back(name, value);
}

std::string TestClient::cookie(const std::string& name) const {
  auto it = cookies_.find(name);
  return it == cookies_.end() ? std::string() : it->second;
}

// Does nothing when a connection is already open. The host must be an IP literal, as inet_pton()
// resolves no names.
bool TestClient::connect() {
  if (fd_ >= 0) return true;
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (host_.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port_));
    if (inet_pton(AF_INET6, host_.c_str(), &a->sin6_addr) != 1) return false;
    family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port_));
    if (inet_pton(AF_INET, host_.c_str(), &a->sin_addr) != 1) return false;
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t elen = sizeof err;
    // The socket becomes writable when the attempt ends either way; only SO_ERROR tells success
    // from a refused connection.
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) {
      ::close(fd);
      return false;
    }
  }
  fd_ = fd;
  in_.clear();
  ++connects_;
  return true;
}

bool TestClient::sendRaw(std::string_view bytes) {
  if (!connect()) return false;
  auto deadline = Clock::now() + timeout_;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a connection the peer closed into an error; the default
    // SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Appends at least one byte to in_, or returns false with the reason in `why`. Callers compare
// that text with "connection closed" and "timed out", so the wording must not change. recv() is
// tried before poll(), so data that is already there is taken even after the deadline.
bool TestClient::readMore(Clock::time_point deadline, std::string& why) {
  if (fd_ < 0) {
    why = "not connected";
    return false;
  }
  char tmp[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      in_.append(tmp, static_cast<size_t>(n));
      gotAny_ = true;
      return true;
    }
    if (n == 0) {
      why = "connection closed";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      why = std::strerror(errno);
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, remainingMs(deadline));
    if (r == 0) {
      why = "timed out";
      return false;
    }
    if (r < 0 && errno != EINTR) {
      why = std::strerror(errno);
      return false;
    }
  }
}

bool TestClient::readLine(std::string& line, Clock::time_point deadline, std::string& why) {
  for (;;) {
    auto nl = in_.find('\n');
    if (nl != std::string::npos) {
      line = in_.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      in_.erase(0, nl + 1);
      return true;
    }
    if (!readMore(deadline, why)) return false;
  }
}

// Appends to `out` rather than replacing it, which lets the chunks of a body add up. On failure
// the bytes received so far stay in in_.
bool TestClient::readExact(size_t n, std::string& out, Clock::time_point deadline, std::string& why) {
  while (in_.size() < n) {
    if (!readMore(deadline, why)) return false;
  }
  out.append(in_, 0, n);
  in_.erase(0, n);
  return true;
}

// The status is stored only after the whole reply has been read. A reply broken off in its headers
// or body therefore returns without one, and requestOnce() sees status 0.
Reply TestClient::readReply(bool headRequest) {
  Reply r;
  auto deadline = Clock::now() + timeout_;
  std::string line;
  if (!readLine(line, deadline, r.error)) return r;
  // "HTTP/1.1 200 OK"
  if (!line.starts_with("HTTP/1.") || line.size() < 12) {
    r.error = "bad status line: " + line;
    return r;
  }
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and the reason at 13; the length check above
  // guarantees that all three digits are there.
  int status = std::atoi(line.c_str() + 9);
  r.reason = line.size() > 13 ? line.substr(13) : std::string();
  for (;;) {
    if (!readLine(line, deadline, r.error)) return r;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      r.error = "bad header line: " + line;
      return r;
    }
    r.headers.add(line.substr(0, colon), std::string(trim(std::string_view(line).substr(colon + 1))));
  }
  // These replies end at the empty line even if they name a Content-Length; waiting for a body
  // would run into the deadline.
  bool noBody = headRequest || status < 200 || status == 204 || status == 304;
  if (!noBody) {
    if (containsToken(r.headers.get("Transfer-Encoding"), "chunked")) {
      for (;;) {
        if (!readLine(line, deadline, r.error)) return r;
        // Hexadecimal, and parsing stops at the first other character, so a chunk extension is
        // ignored: "1a;x=y" is 26 bytes.
        size_t size = std::strtoull(line.c_str(), nullptr, 16);
        if (size == 0) {
          // Trailer fields up to the empty line.
          do {
            if (!readLine(line, deadline, r.error)) return r;
          } while (!line.empty());
          break;
        }
        if (!readExact(size, r.body, deadline, r.error)) return r;
        // Takes the line break that follows the chunk's data, which its size does not count.
        if (!readLine(line, deadline, r.error)) return r;
      }
    } else if (r.headers.has("Content-Length")) {
      size_t n = std::strtoull(std::string(r.headers.get("Content-Length")).c_str(), nullptr, 10);
      if (!readExact(n, r.body, deadline, r.error)) return r;
    } else {
      // Delimited by the end of the connection.
      std::string why;
      while (readMore(deadline, why)) {
      }
      // Here the close is the regular end of the body; a timeout or a reset means it may be
      // incomplete.
      if (why != "connection closed") {
        r.error = why;
        return r;
      }
      r.body = std::move(in_);
      in_.clear();
      close();
    }
  }
  r.status = status;
  r.error.clear();
  return r;
}

// Discards whatever still arrives. Any end other than a timeout counts as closed, including a
// reset or a client that was not connected.
bool TestClient::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string why;
  while (readMore(deadline, why)) in_.clear();
  if (why == "timed out") return false;
  close();
  return true;
}

Reply TestClient::requestOnce(std::string_view method, std::string_view path, std::string_view body,
                              const HeaderList& headers, bool& retryable) {
  retryable = false;
  // Must be read before connect(), after which fd_ is set in either case.
  bool reused = fd_ >= 0;
  if (!connect()) {
    Reply r;
    r.error = "cannot connect to " + address_;
    return r;
  }
  // Headers given for this call win: a default, the Host line or the cookie line is left out when
  // the call names its own.
  auto has = [&](std::string_view name) {
    for (const auto& h : headers) {
      if (http::equalFold(h.first, name)) return true;
    }
    return false;
  };
  std::string msg = fmt::format("{} {} HTTP/1.1\r\n", method, path);
  if (!has("Host")) msg += fmt::format("Host: {}\r\n", address_);
  for (const auto& h : defaults_) {
    if (!has(h.first)) msg += fmt::format("{}: {}\r\n", h.first, h.second);
  }
  if (!cookies_.empty() && !has("Cookie")) {
    std::string c;
    for (const auto& [k, v] : cookies_) {
      if (!c.empty()) c += "; ";
      c += k + "=" + v;
    }
    msg += "Cookie: " + c + "\r\n";
  }
  for (const auto& h : headers) msg += fmt::format("{}: {}\r\n", h.first, h.second);
  // An empty POST, PUT or PATCH still says "Content-Length: 0", so the server knows that no body
  // follows.
  bool wantsLength = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (wantsLength && !has("Content-Length") && !has("Transfer-Encoding")) {
    msg += fmt::format("Content-Length: {}\r\n", body.size());
  }
  msg += "\r\n";
  msg += body;
  gotAny_ = false;
  if (!sendRaw(msg)) {
    retryable = reused;
    close();
    Reply r;
    r.error = "send failed";
    return r;
  }
  bool isHead = method == "HEAD";
  Reply r;
  // Interim replies such as 100 Continue are dropped until the final one arrives; each readReply()
  // starts with a full timeout of its own.
  do {
    r = readReply(isHead);
  } while (r.status >= 100 && r.status < 200);
  if (r.status == 0) {
    // Once any byte of a reply has come in, the server has handled the request, and sending it
    // again could do its work twice.
    retryable = reused && !gotAny_;
    close();
    return r;
  }
  for (std::string_view sc : r.headers.all("Set-Cookie")) {
    // Only the part before the first ';' is stored: "sid=abc; Path=/" puts sid=abc in the jar.
    // Path, domain and other attributes do not limit where the cookie is sent.
    std::string_view pair = sc.substr(0, sc.find(';'));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(trim(pair.substr(0, eq)));
    std::string value(trim(pair.substr(eq + 1)));
    // An emptied or expired cookie leaves the jar.
    bool expired = value.empty() || sc.find("Max-Age=0") != std::string_view::npos ||
                   sc.find("Max-Age=-") != std::string_view::npos;
    if (expired) {
      cookies_.erase(name);
    } else {
      cookies_[name] = value;
    }
  }
  if (r.closes()) close();
  return r;
}

Reply TestClient::request(std::string_view method, std::string_view path, std::string_view body,
                          const HeaderList& headers) {
  bool retryable = false;
  Reply r = requestOnce(method, path, body, headers, retryable);
  // A server may close an idle connection just as it is being reused, so the request is sent once
  // more. requestOnce() has closed the old socket by then, so the second try runs on a new
  // connection.
  if (r.status == 0 && retryable) r = requestOnce(method, path, body, headers, retryable);
  return r;
}

Reply TestClient::postJSON(std::string_view path, const nlohmann::json& body, const HeaderList& headers) {
  HeaderList h = headers;
  // Added to this call's own headers, so it also replaces a default Content-Type.
  h.emplace_back("Content-Type", "application/json");
  return request("POST", path, body.dump(), h);
}

Reply TestClient::putJSON(std::string_view path, const nlohmann::json& body, const HeaderList& headers) {
  HeaderList h = headers;
  h.emplace_back("Content-Type", "application/json");
  return request("PUT", path, body.dump(), h);
}

}  // namespace vostrel::testing
