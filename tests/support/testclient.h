// A small synchronous HTTP/1.1 client for tests, over plain POSIX sockets:
// keep-alive reuse, a cookie jar, Content-Length and chunked replies, and a
// raw mode for sending arbitrary bytes. Every wait has a time-out so a test
// never hangs on a silent server.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/http.h"

namespace vostrel::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;  // 0 when no reply could be read; `error` says why
  std::string reason;
  http::Headers headers;
  std::string body;
  std::string error;

  std::string_view header(std::string_view name) const { return headers.get(name); }
  // The body parsed as JSON (a discarded value when it is not JSON).
  nlohmann::json json() const;
  // True when the server announced it closes the connection.
  bool closes() const;
};

class TestClient {
 public:
  // `address` is "127.0.0.1:port" (or "[::1]:port").
  explicit TestClient(std::string address, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  explicit TestClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // One request on the kept-alive connection (opened when needed). Adds Host,
  // Content-Length (for a body or a POST/PUT/PATCH), the jar's cookies and the
  // default headers; stores the reply's Set-Cookie values in the jar. A
  // kept-alive connection found closed before any reply byte is retried once
  // on a new connection.
  Reply request(std::string_view method, std::string_view path, std::string_view body = {},
                const HeaderList& headers = {});
  Reply get(std::string_view path, const HeaderList& headers = {}) { return request("GET", path, {}, headers); }
  Reply head(std::string_view path, const HeaderList& headers = {}) { return request("HEAD", path, {}, headers); }
  Reply post(std::string_view path, std::string_view body, const HeaderList& headers = {}) {
    return request("POST", path, body, headers);
  }
  Reply put(std::string_view path, std::string_view body, const HeaderList& headers = {}) {
    return request("PUT", path, body, headers);
  }
  Reply del(std::string_view path, const HeaderList& headers = {}) { return request("DELETE", path, {}, headers); }
  // POST/PUT with a JSON body and its content type.
  Reply postJSON(std::string_view path, const nlohmann::json& body, const HeaderList& headers = {});
  Reply putJSON(std::string_view path, const nlohmann::json& body, const HeaderList& headers = {});

  // Headers sent with every request (for instance a CSRF token); an empty
  // value removes one.
  void setHeader(const std::string& name, const std::string& value);

  // Cookie jar: name → value, sent as one Cookie header.
  std::map<std::string, std::string>& cookies() { return cookies_; }
  std::string cookie(const std::string& name) const;

  // Raw mode, on the current connection (opened when needed).
  bool connect();
  bool sendRaw(std::string_view bytes);
  // Reads one reply; `headRequest` when it answers a HEAD (no body follows).
  Reply readReply(bool headRequest = false);
  // True when the server closes the connection within `timeout` (bytes that
  // arrive meanwhile are discarded).
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();
  bool isOpen() const { return fd_ >= 0; }

  // Connections opened so far (a keep-alive check: stays 1 when reused).
  int connectCount() const { return connects_; }
  const std::string& address() const { return address_; }

 private:
  bool readMore(std::chrono::steady_clock::time_point deadline, std::string& why);
  bool readLine(std::string& line, std::chrono::steady_clock::time_point deadline, std::string& why);
  bool readExact(size_t n, std::string& out, std::chrono::steady_clock::time_point deadline, std::string& why);
  Reply requestOnce(std::string_view method, std::string_view path, std::string_view body, const HeaderList& headers,
                    bool& retryable);

  std::string address_;
  std::string host_;
  int port_ = 0;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  int connects_ = 0;
  std::string in_;  // bytes received and not yet consumed
  bool gotAny_ = false;  // some byte of the current reply arrived
  HeaderList defaults_;
  std::map<std::string, std::string> cookies_;
};

}  // namespace vostrel::testing
