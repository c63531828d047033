/*
 * Performs one blocking HTTP or HTTPS request, redirects included, within a single deadline. fetch
 * creates an Exchange, whose run makes one pass per hop: parseURL, connect (straight or through a
 * SOCKS5 proxy), handshake for https, sendAndReadHeader, and then either a new URL from resolveURL
 * or readBody. Each asynchronous step goes through wait, which drives a private io_context and
 * notes in stop_ why it broke off. Code after a wait looks at stop_ before the error code, which
 * after a stop says only that the operation was aborted.
 */
#include "base/http/client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/files.h"
#include "base/net/address.h"
#include "base/net/resolver.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/uri.h"

namespace vostrel::http {

// Is finds these kinds by address through the context that run wraps around an error. A connection
// the SOCKS proxy refuses and a certificate that fails verification carry no kind, only a message.
const ErrorKind kTimeout{"timeout"};
const ErrorKind kCanceled{"canceled"};
const ErrorKind kBodyTooLarge{"response body too large"};
const ErrorKind kRedirectRefused{"redirect refused"};
const ErrorKind kAddressRefused{"address refused"};
const ErrorKind kUnreachable{"unreachable"};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a pending operation looks at the cancel flag and the deadline.
constexpr auto kPollStep = 100ms;
// At most this much body is delivered at a time, so onProgress hears of a long body at least once
// per 32 KiB stored.
constexpr size_t kChunkSize = 32 * 1024;
// Body kept from a non-2xx reply when the caller asked for a file.
constexpr uint64_t kErrorBodyCap = 64 * 1024;
// Applies to each reply header by itself, interim replies included, because every one gets a fresh
// parser.
constexpr uint32_t kHeaderLimit = 64 * 1024;

// ---------------------------------------------------------------- URLs

bool badURLChar(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// The five components of a URI reference (RFC 3986, appendix B).
struct RefParts {
  // An absent part is not the same as an empty one: "a?" has an empty query and gets its question
  // mark back in joinRef, while "a" has none. resolveURL depends on the difference.
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

RefParts splitRef(std::string_view s) {
  RefParts r;
  // A colon ends a scheme only when it comes before any slash, question mark or hash: "a/b:c" is
  // all path, while "HTTP:x" has the scheme "http".
  size_t colon = s.find_first_of(":/?#");
  if (colon != std::string_view::npos && s[colon] == ':' && validScheme(s.substr(0, colon))) {
    r.scheme = strings::lowerASCII(s.substr(0, colon));
    s.remove_prefix(colon + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t end = s.find_first_of("/?#");
    r.authority = std::string(s.substr(0, end));
    // Without a delimiter end is npos: the whole rest was the authority, and nothing is left for
    // the path.
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  // The fragment is cut off before the query is looked for, since it may hold a question mark
  // itself: "p#a?b" has no query.
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    r.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  size_t q = s.find('?');
  if (q != std::string_view::npos) {
    r.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  r.path = std::string(s);
  return r;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  // For "/a/b/../c", "/a" and "/b" move to out, then "/../c" becomes "/c" and "/b" is cut off
  // again, which gives "/a/c". Every branch shortens the input, so the loop ends.
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Going up from the root drops nothing: for "/../x" out is empty, the erase starts at 0 and
      // the result is "/x".
      size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts behind the segment's own leading slash. From 0 it would find that slash,
      // move nothing and never end.
      size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

std::string joinRef(const RefParts& r) {
  std::string out;
  if (r.scheme) out += *r.scheme + ":";
  if (r.authority) out += "//" + *r.authority;
  out += r.path;
  if (r.query) out += "?" + *r.query;
  if (r.fragment) out += "#" + *r.fragment;
  return out;
}

// The Host header's value: the port only when it is not the scheme's own.
std::string hostHeader(const URLParts& u) {
  // Comparing text is enough because parseURL has filled in a missing port and rewritten a given
  // one in plain decimal: "0443" is "443" by now.
  bool defaultPort = (u.scheme == "http" && u.port == "80") || (u.scheme == "https" && u.port == "443");
  if (!defaultPort) return net::joinHostPort(u.host, std::stoi(u.port));
  // The host is stored without brackets, so an IPv6 address gets them back here.
  return u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
}

// "Get", "Post"… as the head of a request's error message.
std::string methodWord(std::string_view m) {
  std::string out = strings::lowerASCII(m);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// System messages start in lower case inside our sentences ("connection refused").
std::string describe(const error_code& ec) { return strings::lowerInitial(ec.message()); }

// Expects a result other than X509_V_OK. The codes of the first group all mean that the chain does
// not lead to a known authority, so they share one sentence.
std::string describeVerify(long result, const std::string& host) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by an unknown authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format("x509: certificate is not valid for {}", host);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    default:
      return fmt::format("x509: {}", X509_verify_cert_error_string(result));
  }
}

// Looks for at least one name of eight hex digits and ".0", such as "0a1b2c3d.0". OpenSSL finds an
// issuer in a directory by such hashed names, so a directory that holds only plain "ca.pem" files
// would serve no lookup.
bool hashedDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool hashed = false;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() == 10 && name.ends_with(".0") &&
        std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      hashed = true;
      break;
    }
  }
  ::closedir(d);
  return hashed;
}

// stat follows symbolic links, so a link to a bundle counts as the file.
bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The system's store, chosen once.
const TrustSource& systemTrust() {
  // A function-local static is initialised once even with several threads, on first use; a later
  // change of the environment has no effect in this process.
  static const TrustSource source = [] {
    TrustInputs in;
    in.envDir = std::getenv(X509_get_default_cert_dir_env());
    in.envFile = std::getenv(X509_get_default_cert_file_env());
    in.defaultDir = X509_get_default_cert_dir();
    in.defaultFile = X509_get_default_cert_file();
    // Debian and OpenWrt (ca-certificates), then the bundles of OpenWrt's
    // ca-bundle, Alpine and the Red Hat family.
    in.otherDirs = {"/etc/ssl/certs"};
    in.otherFiles = {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem", "/etc/pki/tls/certs/ca-bundle.crt"};
    return chooseTrust(in);
  }();
  return source;
}

// 300 and 304 are left out, so they reach the caller as ordinary replies.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "bytes START-END/TOTAL" → START.
std::optional<uint64_t> contentRangeStart(std::string_view v) {
  v = strings::trimASCIISpace(v);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  v = strings::trimASCIISpace(v);
  uint64_t start = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
  if (ec != std::errc() || p == v.data() || p == v.data() + v.size() || *p != '-') return std::nullopt;
  return start;
}

// A file descriptor closed on every path.
struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
  // The descriptor is given up before the close, so the destructor cannot close the same number
  // again, which might belong to another file by then. Unlike the destructor, this reports a write
  // error that surfaces only at close.
  Status closeChecked(const std::string& path) {
    int f = fd;
    fd = -1;
    if (f >= 0 && ::close(f) != 0) return Fail(ErrnoError("close", path, errno));
    return {};
  }
};

class Exchange {
 public:
  // The deadline is fixed once and covers all hops, lookups and bodies together. A timeout of zero
  // or less means no deadline.
  explicit Exchange(const ClientRequest& req)
      : req_(req),
        deadline_(req.timeout.count() > 0 ? SteadyClock::now() + req.timeout : SteadyClock::time_point::max()) {}

  Result<ClientResponse> run();

 private:
  enum class Stop { kNone, kTimeout, kCanceled };

  // Cancel is asked first, so a request that is both canceled and late reports kCanceled.
  Stop dueStop() const {
    if (req_.cancel != nullptr && req_.cancel->load()) return Stop::kCanceled;
    if (SteadyClock::now() >= deadline_) return Stop::kTimeout;
    return Stop::kNone;
  }

  // To be called only once stop_ is set: kNone would be reported as a timeout.
  Error stopError() const {
    if (stop_ == Stop::kCanceled) return Error(kCanceled, "request canceled");
    return Error(kTimeout, fmt::format("timeout: no complete reply within {}",
                                       timefmt::compactDuration(req_.timeout)));
  }

  // The time to the deadline, but at most one poll step: 30 ms left gives 31, 5 s left gives 100.
  // The added millisecond makes up for the rounding down, which could otherwise end the wait just
  // before the deadline.
  std::chrono::milliseconds nextStep() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now());
    return std::clamp<std::chrono::milliseconds>(left + 1ms, 1ms, kPollStep);
  }

  // Closing makes a pending operation complete with an error, which wait counts on. Errors are
  // ignored because the socket may not be open, as before the first hop.
  void abortConnection() {
    error_code ignored;
    sock_.cancel(ignored);
    sock_.close(ignored);
  }

  // Starts one asynchronous operation and runs the private loop until it
  // completes, closing the connection when the deadline passes or the cancel
  // flag rises (the operation then completes as aborted; stop_ tells why).
  template <class Start>
  error_code wait(Start&& start) {
    // The handler writes to these two locals, so the loop may not return before it has run, not
    // even after a stop.
    bool done = false;
    error_code result;
    start([&done, &result](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    while (!done) {
      if (stop_ == Stop::kNone) {
        stop_ = dueStop();
        if (stop_ != Stop::kNone) abortConnection();
      }
      // The context counts as stopped once it runs out of work, and run_one_for would then return
      // at once without running a new handler.
      ioc_.restart();
      // Past the deadline nextStep would shrink to 1 ms, so a fixed step is used while the aborted
      // operation completes.
      ioc_.run_one_for(stop_ == Stop::kNone ? nextStep() : kPollStep);
    }
    return result;
  }

  Result<std::vector<asio::ip::address>> resolve(const std::string& host);
  Status connect(const URLParts& u);
  Status connectThroughSocks(const URLParts& u);
  Status socksExchange(const URLParts& u);
  Status handshake(const URLParts& u);
  template <class Stream>
  Status sendAndReadHeader(Stream& s, const URLParts& u);
  template <class Stream>
  Status readBody(Stream& s, ClientResponse& out);
  Status openOutput(const ClientResponse& out, FileHandle& file);

  // Held by reference: the request must outlive the Exchange, which holds in fetch.
  const ClientRequest& req_;
  SteadyClock::time_point deadline_;
  Stop stop_ = Stop::kNone;
  bool progressFailed_ = false;  // the body ended because onProgress said so
  bool literalHost_ = false;     // the current hop's host is an IP address, not a name

  // The state of the current hop's exchange.
  std::string method_;
  Headers headers_;
  std::string body_;
  // The order of these members matters: tls_ refers to sock_ and sock_ to ioc_, and members are
  // destroyed in reverse order of declaration.
  asio::io_context ioc_{1};
  tcp::socket sock_{ioc_};
  std::unique_ptr<asio::ssl::context> sslCtx_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  beast::flat_buffer buffer_;
  // A parser reads a single message, so sendAndReadHeader puts in a new one for every reply;
  // readBody then goes on with the last.
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
};

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) is the IPv4 address: the
// address check must see it in that form to judge it.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Besides the addresses this sets literalHost_ for the host it was given, which handshake reads
// later. An IP address needs no lookup and comes back as a list of one.
Result<std::vector<asio::ip::address>> Exchange::resolve(const std::string& host) {
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  literalHost_ = !ec;
  if (literalHost_) return std::vector<asio::ip::address>{unmapped(literal)};

  // getaddrinfo cannot be interrupted: the lookup runs on the resolver's
  // threads, and a request that times out or is canceled stops waiting for it.
  net::Resolver& resolver = req_.resolver != nullptr ? *req_.resolver : net::Resolver::shared();
  auto found = resolver.lookup(host, deadline_, req_.cancel);
  if (!found) {
    // The lookup gave up waiting. If dueStop sees neither cause at this instant, a timeout is
    // assumed, because stopError needs stop_ to be set.
    stop_ = dueStop();
    if (stop_ == Stop::kNone) stop_ = Stop::kTimeout;
    return Fail(stopError());
  }
  if (!found->error.empty()) return Fail(Error(kUnreachable, fmt::format("dial tcp: lookup {}: {}", host, found->error)));
  std::vector<asio::ip::address> addrs;
  for (const net::Address& na : found->addrs) {
    asio::ip::address a;
    if (na.family() == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(na.data());
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      a = asio::ip::address_v4(b);
    } else {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &na.sa.sin6_addr, b.size());
      // The scope id is carried over, since a link-local IPv6 address cannot be reached without
      // its interface.
      a = unmapped(asio::ip::address_v6(b, na.sa.sin6_scope_id));
    }
    // After unmapping, an IPv4 address and its IPv6-mapped form are equal; the second is dropped
    // so that one address is not tried twice. The resolver's order is kept.
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  if (addrs.empty()) return Fail(Error(kUnreachable, fmt::format("dial tcp: lookup {}: no such host", host)));
  return addrs;
}

// Tries the addresses in order until one connects. An address that checkAddress refuses is
// skipped, not fatal. When none connects, the last connection failure is reported, or the first
// refusal if no connection was attempted.
Status Exchange::connect(const URLParts& u) {
  if (!req_.socks5Proxy.empty()) return connectThroughSocks(u);
  auto addrs = resolve(u.host);
  if (!addrs) return Fail(addrs.error());
  // parseURL has checked that the port is a number from 1 to 65535, so stoi cannot throw and the
  // cast loses nothing.
  uint16_t port = static_cast<uint16_t>(std::stoi(u.port));
  std::optional<Error> refused;
  std::optional<Error> failed;
  for (const auto& addr : *addrs) {
    // The check is made on the very address connected to, so that a name
    // cannot pass the check with one address and connect to another.
    if (req_.checkAddress) {
      auto ok = req_.checkAddress(addr.to_string());
      if (!ok) {
        if (!refused) refused = ok.error();
        continue;
      }
    }
    // A socket left from a failed attempt is closed, so that async_connect opens a new one of this
    // address's family; an IPv4 socket cannot connect to an IPv6 address.
    abortConnection();
    error_code ec = wait([&](auto handler) { sock_.async_connect(tcp::endpoint(addr, port), handler); });
    if (stop_ != Stop::kNone) return Fail(stopError());
    if (!ec) {
      // The result is not looked at: without the option the connection still works, only small
      // writes may be delayed.
      sock_.set_option(tcp::no_delay(true), ec);
      return {};
    }
    failed = Error(kUnreachable, fmt::format("dial tcp {}: {}", net::joinHostPort(addr.to_string(), port), describe(ec)));
  }
  if (failed) return Fail(*failed);
  if (refused) return Fail(Error(kAddressRefused, refused->message(), *refused));
  return Fail(Error(kUnreachable, fmt::format("dial tcp: lookup {}: no such host", u.host)));
}

// The proxy is the caller's choice (a port on this host, typically): only the
// target is judged, by what the proxy is asked for, since the proxy resolves
// names itself.
Status Exchange::connectThroughSocks(const URLParts& u) {
  error_code ec;
  auto literal = asio::ip::make_address(u.host, ec);
  literalHost_ = !ec;
  if (literalHost_ && req_.checkAddress) {
    if (auto ok = req_.checkAddress(unmapped(literal).to_string()); !ok) {
      return Fail(Error(kAddressRefused, ok.error().message(), ok.error()));
    }
  } else if (!literalHost_ && req_.checkProxiedName) {
    // The address behind a name is known only to the proxy, so the name itself is what can be
    // judged here.
    if (auto ok = req_.checkProxiedName(u.host); !ok) {
      return Fail(Error(kAddressRefused, ok.error().message(), ok.error()));
    }
  }
  auto proxy = net::splitHostPort(req_.socks5Proxy);
  if (!proxy) return Failf("socks5 proxy {:?}: {}", req_.socks5Proxy, proxy.error().message());
  uint16_t proxyPort = 0;
  auto [pp, pec] = std::from_chars(proxy->port.data(), proxy->port.data() + proxy->port.size(), proxyPort);
  // The whole text must be a number that fits 16 bits: "1080x" stops before the end, "70000" is
  // out of range, and 0 is refused by itself.
  if (pec != std::errc() || pp != proxy->port.data() + proxy->port.size() || proxyPort == 0) {
    return Failf("socks5 proxy {:?}: invalid port", req_.socks5Proxy);
  }
  // resolve overwrites literalHost_ with what the proxy's host is. handshake needs the target's
  // value to choose between checking a name and an address, so it is put back.
  const bool targetLiteral = literalHost_;
  auto addrs = resolve(std::string(proxy->host));
  literalHost_ = targetLiteral;
  if (!addrs) return Fail(addrs.error());
  std::optional<Error> failed;
  for (const auto& addr : *addrs) {
    abortConnection();
    ec = wait([&](auto handler) { sock_.async_connect(tcp::endpoint(addr, proxyPort), handler); });
    if (stop_ != Stop::kNone) return Fail(stopError());
    if (!ec) {
      sock_.set_option(tcp::no_delay(true), ec);
      return socksExchange(u);
    }
    failed = Error(fmt::format("socks5 proxy {}: {}", net::joinHostPort(addr.to_string(), proxyPort), describe(ec)));
  }
  if (failed) return Fail(*failed);
  return Failf("socks5 proxy {}: no address", req_.socks5Proxy);
}

// RFC 1928: no authentication, then CONNECT to the target as given.
Status Exchange::socksExchange(const URLParts& u) {
  // The buffer only refers to bytes, which must live until the write completes. wait returns no
  // earlier, so a temporary string will do as the argument.
  auto send = [&](const std::string& bytes) {
    return wait([&](auto handler) { asio::async_write(sock_, asio::buffer(bytes), handler); });
  };
  auto receive = [&](unsigned char* into, size_t n) {
    return wait([&](auto handler) { asio::async_read(sock_, asio::buffer(into, n), handler); });
  };
  auto broken = [&](const error_code& ec) -> Status {
    if (stop_ != Stop::kNone) return Fail(stopError());
    return Failf("socks5 proxy {}: {}", req_.socks5Proxy, describe(ec));
  };
  // Version 5, one method offered, method 0 (no authentication). The length is given because a
  // plain literal would end at its NUL byte.
  if (auto ec = send(std::string("\x05\x01\x00", 3))) return broken(ec);
  unsigned char choice[2];
  if (auto ec = receive(choice, 2)) return broken(ec);
  if (choice[0] != 5 || choice[1] != 0) return Failf("socks5 proxy {}: no acceptable authentication", req_.socks5Proxy);

  std::string request("\x05\x01\x00", 3);
  error_code ec;
  auto literal = asio::ip::make_address(u.host, ec);
  // The target is sent as type 1 with 4 bytes for IPv4, type 4 with 16 bytes for IPv6, or type 3
  // with a length byte and the name. A mapped IPv6 address goes out as IPv4, the form in which it
  // was checked.
  if (!ec && unmapped(literal).is_v4()) {
    request.push_back('\x01');
    auto b = unmapped(literal).to_v4().to_bytes();
    request.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ec) {
    request.push_back('\x04');
    auto b = literal.to_v6().to_bytes();
    request.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    // The length travels in one byte, so 255 is the most it can express.
    if (u.host.size() > 255) return Failf("socks5: host name too long: {}", u.host);
    request.push_back('\x03');
    request.push_back(static_cast<char>(u.host.size()));
    request += u.host;
  }
  const int port = std::stoi(u.port);
  // High byte first: port 443 is 0x01bb and goes out as 1 and 187.
  request.push_back(static_cast<char>((port >> 8) & 0xff));
  request.push_back(static_cast<char>(port & 0xff));
  if (auto e = send(request)) return broken(e);

  // Version, result, a reserved byte, the address type and the first byte of the address, which
  // for a name is its length. Only with these is the length of the rest known.
  unsigned char head[5];
  if (auto e = receive(head, 5)) return broken(e);
  if (head[0] != 5) return Failf("socks5 proxy {}: malformed reply", req_.socks5Proxy);
  if (head[1] != 0) {
    static constexpr std::string_view kReplies[] = {
        "succeeded",          "general failure",       "connection not allowed by ruleset",
        "network unreachable", "host unreachable",     "connection refused",
        "TTL expired",        "command not supported", "address type not supported"};
    std::string_view why = head[1] < std::size(kReplies) ? kReplies[head[1]] : std::string_view("unknown error");
    return Failf("socks5 connect {} through {}: {}", net::joinHostPort(u.host, port), req_.socks5Proxy, why);
  }
  // The bound address that follows: its first byte is already in head[4].
  size_t rest = 0;
  // What is still to come after head: for IPv4 the 3 other address bytes and 2 of port, 5 in all;
  // for IPv6 17. A name has head[4] bytes and the port, at most 255 + 2 = 257, which fits into
  // bound.
  if (head[3] == 1) {
    rest = 4 - 1 + 2;
  } else if (head[3] == 4) {
    rest = 16 - 1 + 2;
  } else if (head[3] == 3) {
    rest = size_t(head[4]) + 2;
  } else {
    return Failf("socks5 proxy {}: malformed reply", req_.socks5Proxy);
  }
  unsigned char bound[258];
  // The address is not used but must be read off, or its bytes would be taken for the start of the
  // server's TLS or HTTP reply.
  if (auto e = receive(bound, rest)) return broken(e);
  return {};
}

// Runs after connect, as it wraps the connected sock_ and reads the literalHost_ set there. Each
// https hop gets its own context and stream.
Status Exchange::handshake(const URLParts& u) {
  try {
    sslCtx_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return Failf("tls: {}", e.what());
  }
  SSL_CTX_set_min_proto_version(sslCtx_->native_handle(), TLS1_2_VERSION);
  error_code ec;
  if (req_.insecure) {
    sslCtx_->set_verify_mode(asio::ssl::verify_none, ec);
  } else {
    const TrustSource& trust = systemTrust();
    SSL_CTX* native = sslCtx_->native_handle();
    // A missing store is not an error here: verification then fails with a
    // clear message.
    if (!trust.dir.empty()) SSL_CTX_load_verify_locations(native, nullptr, trust.dir.c_str());
    if (!trust.file.empty()) SSL_CTX_load_verify_locations(native, trust.file.c_str(), nullptr);
    // A failed load leaves entries in OpenSSL's error queue for this thread, where a later call
    // would take them for its own failure.
    ERR_clear_error();
    // The caller's authorities are added to the system's, not put in their place. Unlike the
    // system's store, a file named here has to load.
    if (!req_.caFile.empty()) {
      sslCtx_->load_verify_file(req_.caFile, ec);
      if (ec) return Failf("tls: load authorities from {}: {}", req_.caFile, describe(ec));
    }
    sslCtx_->set_verify_mode(asio::ssl::verify_peer, ec);
  }
  tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, *sslCtx_);
  SSL* ssl = tls_->native_handle();
  bool ip = literalHost_;
  // Server name indication is defined for host names only, so an IP address sends none.
  if (!ip) SSL_set_tlsext_host_name(ssl, u.host.c_str());
  if (!req_.insecure) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A star may stand only for a whole label, so a certificate name that starts with "www*" does
    // not match.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Set before the handshake, so that OpenSSL compares the certificate with the host during
    // verification and a mismatch fails the handshake itself.
    int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str())
                 : X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), u.host.size());
    if (set != 1) return Failf("tls: cannot verify host {}", u.host);
  }
  ec = wait([&](auto handler) { tls_->async_handshake(asio::ssl::stream_base::client, handler); });
  if (stop_ != Stop::kNone) return Fail(stopError());
  if (ec) {
    // After a certificate problem ec says only that the handshake failed; the verify result holds
    // the reason.
    long verify = SSL_get_verify_result(ssl);
    if (!req_.insecure && verify != X509_V_OK) return Fail(describeVerify(verify, u.host));
    return Failf("tls: handshake failed: {}", describe(ec));
  }
  return {};
}

// Works alike over the TLS stream and the plain socket. It leaves the reply's header in parser_
// and body bytes that arrived with it in buffer_, where readBody goes on.
template <class Stream>
Status Exchange::sendAndReadHeader(Stream& s, const URLParts& u) {
  bhttp::request<bhttp::string_body> r;
  r.method_string(method_);
  r.target(u.target);
  r.version(11);
  r.set(bhttp::field::host, hostHeader(u));
  if (!headers_.has("User-Agent") && !req_.userAgent.empty()) r.set(bhttp::field::user_agent, req_.userAgent);
  for (const auto& f : headers_) {
    // Names and values are written out as they are: a line break would end the field early and
    // turn the rest into another one, and a colon or blank would end the name in the wrong place.
    if (f.name.empty() || f.name.find_first_of("\r\n: \t") != std::string::npos ||
        f.value.find_first_of("\r\n") != std::string::npos) {
      return Failf("invalid header field {:?}", f.name);
    }
    if (equalFold(f.name, "Host")) {
      r.set(bhttp::field::host, f.value);  // the caller's virtual host replaces the URL's
    } else {
      // insert keeps several fields of one name, where set would leave only the last.
      r.insert(f.name, f.value);
    }
  }
  // A Range field from the caller takes precedence; openOutput still compares the start of a
  // partial reply with rangeFrom.
  if (req_.rangeFrom && !headers_.has("Range")) r.set(bhttp::field::range, fmt::format("bytes={}-", *req_.rangeFrom));
  // One request per connection: no pool to keep, and a body that ends with the
  // connection is framed without doubt.
  r.keep_alive(false);
  // An empty POST or PUT comes through here too, and prepare_payload then states a Content-Length
  // of 0, so the server need not wait for a body.
  if (!body_.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
    r.body() = body_;
    r.prepare_payload();
  }
  error_code ec = wait([&](auto handler) { bhttp::async_write(s, r, handler); });
  if (stop_ != Stop::kNone) return Fail(stopError());
  if (ec) return Failf("write request: {}", describe(ec));

  // Bytes left over from an earlier hop's connection must not be read as part of this reply.
  // Inside the loop the buffer is kept, since it may already hold the start of the reply that
  // follows an interim one.
  buffer_.consume(buffer_.size());
  // 101 ends the loop although it is a 1xx status, since no further HTTP reply follows it.
  do {
    parser_.emplace();
    // The caller's cap is applied while reading. (Not boost::none: Boost 1.74
    // compares a Content-Length against an empty limit as exceeding it.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(kHeaderLimit);
    // A reply to HEAD may state a Content-Length but has no body; without this the body read would
    // wait for bytes that never come.
    if (method_ == "HEAD") parser_->skip(true);
    ec = wait([&](auto handler) { bhttp::async_read_header(s, buffer_, *parser_, handler); });
    if (stop_ != Stop::kNone) return Fail(stopError());
    if (ec == bhttp::error::end_of_stream) return Fail("server closed the connection without a reply");
    if (ec) return Failf("read reply: {}", describe(ec));
    // Interim replies (103 Early Hints and the like) are skipped.
  } while (parser_->get().result_int() / 100 == 1 && parser_->get().result_int() != 101);
  return {};
}

// Called for 2xx replies only. A 206 to a request with rangeFrom continues the existing file;
// otherwise the file starts over, since a server that ignores the range answers 200 with the whole
// content.
Status Exchange::openOutput(const ClientResponse& out, FileHandle& file) {
  const std::string& path = req_.outputFile;
  if (out.status == 206 && req_.rangeFrom) {
    auto start = contentRangeStart(out.headers.get("Content-Range"));
    if (!start) return Fail("partial reply without a usable Content-Range");
    // Bytes that begin elsewhere would be stored at the wrong offset.
    if (*start != *req_.rangeFrom) {
      return Failf("partial reply starts at byte {} instead of {}", *start, *req_.rangeFrom);
    }
    // Opened without O_TRUNC, because the reply continues the bytes already there. A file created
    // by this call is empty and passes the size check below only when rangeFrom is 0.
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (file.fd < 0) return Fail(ErrnoError("open", path, errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return Fail(ErrnoError("stat", path, errno));
    auto from = static_cast<off_t>(*req_.rangeFrom);
    // ftruncate would fill the gap with zero bytes: a file of 500 bytes cannot be continued at
    // byte 800.
    if (st.st_size < from) {
      return Failf("{} holds {} bytes, cannot continue at byte {}", path, st.st_size, *req_.rangeFrom);
    }
    // Whatever lies past the offset is stale (a tail written by an attempt
    // that broke off): the reply's bytes replace it.
    if (::ftruncate(file.fd, from) != 0) return Fail(ErrnoError("truncate", path, errno));
    // ftruncate does not move the file position, which is still 0 after the open.
    if (::lseek(file.fd, from, SEEK_SET) < 0) return Fail(ErrnoError("seek", path, errno));
    return {};
  }
  file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file.fd < 0) return Fail(ErrnoError("open", path, errno));
  return {};
}

// Reads the body piece by piece into out.body or, for a 2xx reply with an output file, into that
// file. After an error the file stays with what was written so far.
template <class Stream>
Status Exchange::readBody(Stream& s, ClientResponse& out) {
  auto& p = *parser_;
  bool toFile = !req_.outputFile.empty() && out.status / 100 == 2;
  uint64_t cap = req_.maxBody;
  bool cut = req_.cutAtMaxBody;
  if (!req_.outputFile.empty() && !toFile) {
    // A cap of 0 means no limit, so min() alone would pick 0 and lift the limit for error replies.
    cap = cap == 0 ? kErrorBodyCap : std::min(cap, kErrorBodyCap);
    cut = true;
  }
  // A stated length over the cap is refused before openOutput runs, so an existing file is not
  // emptied for it.
  if (cap != 0 && !cut && p.content_length() && *p.content_length() > cap) {
    return Fail(Error(kBodyTooLarge, fmt::format("response body of {} bytes is over the limit of {} bytes",
                                                 *p.content_length(), cap)));
  }

  FileHandle file;
  if (toFile) {
    if (auto st = openOutput(out, file); !st) return st;
  }

  std::vector<char> chunk(kChunkSize);
  auto deliver = [&](const char* data, size_t n) -> Status {
    if (n == 0) return {};
    // With a cap of 100 and 90 bytes stored, a piece of 20 is an error, or with cut set adds 10
    // and marks the body truncated. A body of exactly 100 bytes passes unmarked.
    if (cap != 0 && out.bodyBytes + n > cap) {
      if (!cut) {
        return Fail(Error(kBodyTooLarge, fmt::format("response body is over the limit of {} bytes", cap)));
      }
      n = cap - out.bodyBytes;
      out.truncated = true;
    }
    if (toFile) {
      if (auto st = files::writeAll(file.fd, std::string_view(data, n), req_.outputFile); !st) return st;
    } else {
      out.body.append(data, n);
    }
    out.bodyBytes += n;
    if (req_.onProgress && n > 0) {
      auto st = req_.onProgress(out.bodyBytes);
      progressFailed_ = !st;
      return st;
    }
    return {};
  };

  while (!p.is_done() && !out.truncated) {
    // The parser writes into chunk and leaves in size the room that remains, so both are set again
    // for every read. If 12768 of the 32768 remain, got is 20000.
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    error_code ec = wait([&](auto handler) { bhttp::async_read(s, buffer_, p, handler); });
    size_t got = chunk.size() - p.get().body().size;
    // Stored before any error is looked at, so bytes that arrived ahead of a timeout or a broken
    // stream are kept.
    if (auto st = deliver(chunk.data(), got); !st) return st;
    if (stop_ != Stop::kNone) return Fail(stopError());
    // Not a failure: chunk is full and the body goes on.
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == asio::ssl::error::stream_truncated && p.need_eof()) {
      // A server that ends a length-less body by closing without a TLS
      // close_notify: the body ends there, as it would on a plain socket.
      error_code eofEc;
      p.put_eof(eofEc);
      if (!eofEc) break;
    }
    // The reply's framing promised more than arrived, so an early end is an error and not a short
    // success.
    if (ec == bhttp::error::partial_message || ec == asio::ssl::error::stream_truncated) {
      return Failf("body ended after {} bytes: unexpected end of stream", out.bodyBytes);
    }
    if (ec) return Failf("read body: {}", describe(ec));
  }
  if (toFile) return file.closeChecked(req_.outputFile);
  return {};
}

Result<ClientResponse> Exchange::run() {
  method_ = req_.method.empty() ? "GET" : req_.method;
  // The method goes into the request line as it is, so only the characters of an HTTP token are
  // let through; a blank or a line break would change the request.
  if (!std::all_of(method_.begin(), method_.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
      })) {
    return Failf("invalid method {:?}", method_);
  }
  // Copied because a redirect may remove fields and drop the body, while the caller's request
  // stays as it was.
  headers_ = req_.headers;
  body_ = req_.body;
  std::string url = req_.url;
  std::string firstHost;
  for (int hop = 0;;) {
    // Made anew for each hop, so an error names the method and URL that failed, not those first
    // asked for.
    const std::string context = fmt::format("{} \"{}\"", methodWord(method_), url);
    auto u = parseURL(url);
    if (!u) return Fail(Error::Wrap(context, u.error()));
    if (hop == 0) firstHost = u->host;
    // Cancel or the deadline may have come while onRedirect ran, when no wait was watching.
    stop_ = dueStop();
    if (stop_ != Stop::kNone) return Fail(Error::Wrap(context, stopError()));

    abortConnection();
    // The stream is chosen below by whether tls_ is set, so one left from an https hop must be
    // gone before a plain http hop.
    tls_.reset();
    auto st = connect(*u);
    if (st && u->scheme == "https") st = handshake(*u);
    if (st) st = tls_ ? sendAndReadHeader(*tls_, *u) : sendAndReadHeader(sock_, *u);
    if (!st) return Fail(Error::Wrap(context, st.error()));

    const auto& msg = parser_->get();
    ClientResponse out;
    out.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) out.headers.add(std::string(f.name_string()), std::string(f.value()));
    out.finalURL = url;

    std::string location(strings::trimASCIISpace(out.headers.get("Location")));
    // A redirect status without a Location leads nowhere and is returned as an ordinary reply.
    if (isRedirect(out.status) && !location.empty()) {
      ++hop;
      // With maxRedirects at 3 the fourth redirect fails; with 0 the first one does.
      if (hop > req_.maxRedirects) {
        return Fail(Error::Wrap(context, Error(kRedirectRefused, fmt::format("stopped after {} redirects",
                                                                             req_.maxRedirects))));
      }
      std::string target = resolveURL(url, location);
      if (req_.onRedirect) {
        auto hook = req_.onRedirect(target, hop);
        if (!hook) return Fail(Error::Wrap(context, Error(kRedirectRefused, hook.error().message(), hook.error())));
        // The hook's answer is what is followed, so the host comparison below and the next
        // parseURL work on it and not on the Location.
        target = *hook;
      }
      // 303 turns every method but HEAD into GET, 301 and 302 only POST. In the other cases, 307
      // and 308 among them, method and body are sent again unchanged.
      bool toGet = (out.status == 303 && method_ != "HEAD") ||
                   ((out.status == 301 || out.status == 302) && method_ == "POST");
      if (toGet) {
        method_ = "GET";
        body_.clear();
        // These describe the body that was just dropped.
        headers_.remove("Content-Type");
        headers_.remove("Content-Length");
      }
      // Credentials meant for one host are not handed to another.
      auto next = parseURL(target);
      // The comparison is with the first host and the removal lasts: going from a to b and back to
      // a does not bring the fields back. A target that cannot be parsed skips this, but then the
      // next pass fails before anything is sent.
      if (next && !equalFold(next->host, firstHost)) {
        headers_.remove("Authorization");
        headers_.remove("Proxy-Authorization");
        headers_.remove("Cookie");
      }
      url = std::move(target);
      continue;
    }

    // Called for the final reply only, before its body is read and before the output file is
    // opened, so a refusal leaves that file untouched. The hook's error is returned without the
    // context.
    if (req_.onReply) {
      if (auto seen = req_.onReply(out); !seen) {
        abortConnection();
        return Fail(seen.error());
      }
    }
    st = tls_ ? readBody(*tls_, out) : readBody(sock_, out);
    abortConnection();
    if (!st) {
      // The caller's own progress error comes back as it was given.
      if (progressFailed_) return Fail(st.error());
      return Fail(Error::Wrap(context, st.error()));
    }
    return out;
  }
}

}  // namespace

// Exceptions derived from std::exception, such as a failed allocation, become an error value here,
// so a caller has only the Result to look at.
Result<ClientResponse> fetch(const ClientRequest& req) {
  try {
    Exchange ex(req);
    return ex.run();
  } catch (const std::exception& e) {
    return Failf("{} \"{}\": {}", methodWord(req.method), req.url, e.what());
  }
}

// The hashed directory is consulted lazily, one file per issuer looked up;
// a bundle is parsed whole for every request (about 1.5 MiB and 100 ms on a
// desktop, far more on a router), so it is used only when no hashed
// directory exists or SSL_CERT_FILE names it.
TrustSource chooseTrust(const TrustInputs& in) {
  TrustSource t;
  // A directory from the environment is taken as given: it is not searched for hashed names, and
  // no other directory is tried.
  if (in.envDir != nullptr) {
    t.dir = in.envDir;
  } else if (hashedDir(in.defaultDir)) {
    t.dir = in.defaultDir;
  } else {
    for (const auto& d : in.otherDirs) {
      if (hashedDir(d)) {
        t.dir = d;
        break;
      }
    }
  }
  // A file from the environment is used together with whatever directory was chosen, and it is not
  // checked to exist.
  if (in.envFile != nullptr) {
    t.file = in.envFile;
  } else if (t.dir.empty()) {
    if (regularFile(in.defaultFile)) {
      t.file = in.defaultFile;
    } else {
      for (const auto& f : in.otherFiles) {
        if (regularFile(f)) {
          t.file = f;
          break;
        }
      }
    }
  }
  return t;
}

// Later code relies on the form produced here: a lower-case scheme, http or https; a lower-case
// ASCII host without brackets; a decimal port from 1 to 65535; and a target that starts with a
// slash. The fragment and any user information are dropped.
Result<URLParts> parseURL(const std::string& url) {
  auto invalid = [&](std::string_view why) { return Failf("parse {:?}: {}", url, why); };
  if (url.empty()) return invalid("empty URL");
  // A blank or line break would end the request line's target early.
  if (std::any_of(url.begin(), url.end(), [](char c) { return badURLChar(static_cast<unsigned char>(c)); })) {
    return invalid("invalid character in URL");
  }
  RefParts r = splitRef(url);
  if (!r.scheme) return invalid("missing protocol scheme");
  if (*r.scheme != "http" && *r.scheme != "https") return invalid(fmt::format("unsupported protocol scheme {:?}", *r.scheme));
  if (!r.authority || r.authority->empty()) return invalid("missing host");
  std::string_view auth = *r.authority;
  // The last at sign ends the user part: "a@b@h" has the host "h".
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);

  URLParts u;
  u.scheme = *r.scheme;
  std::string_view host, port;
  if (auth.starts_with('[')) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return invalid("missing ']' in host");
    // For "[::1]:80" close is 4, so the host is the 3 characters "::1" and rest is ":80".
    host = auth.substr(1, close - 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid("invalid host");
      port = rest.substr(1);
    }
    error_code ec;
    auto a = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return invalid("invalid IPv6 address");
    (void)a;
  } else {
    size_t colon = auth.find(':');
    host = auth.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = auth.substr(colon + 1);
      // A second colon means an IPv6 address without brackets, where host and port cannot be told
      // apart.
      if (port.find(':') != std::string_view::npos) return invalid("invalid port");
    }
  }
  if (host.empty()) return invalid("missing host");
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return invalid("non-ASCII host name");
  }
  u.host = strings::lowerASCII(host);
  // An empty port, as in "h:", counts as none and gets the scheme's default.
  if (port.empty()) {
    u.port = u.scheme == "https" ? "443" : "80";
  } else {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // value is wider than 16 bits, so "70000" is parsed and then refused by its range; "80x" is
    // refused because p stops before the end.
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return invalid(fmt::format("invalid port {:?}", std::string(port)));
    }
    u.port = std::to_string(value);
  }
  // An empty path becomes "/", so a query right after the host, as in "h?x=1", gives the target
  // "/?x=1".
  u.target = uri::escapeNonASCII(r.path.empty() ? "/" : r.path);
  if (!u.target.starts_with('/')) u.target.insert(0, "/");
  if (r.query) u.target += "?" + uri::escapeNonASCII(*r.query);
  return u;
}

// Resolves by RFC 3986, section 5.2.2: parts present in the reference win and the base supplies
// those before them. Against the path "/a/b?x", "c" gives "/a/c", "?y" gives "/a/b?y" and an empty
// reference "/a/b?x". The base's fragment is never carried over.
std::string resolveURL(const std::string& base, const std::string& ref) {
  RefParts b = splitRef(base);
  RefParts r = splitRef(strings::trimASCIISpace(ref));
  RefParts t;
  if (r.scheme) {
    t = r;
    t.path = removeDotSegments(r.path);
  } else if (r.authority) {
    t = r;
    t.scheme = b.scheme;
    t.path = removeDotSegments(r.path);
  } else {
    t.scheme = b.scheme;
    t.authority = b.authority;
    if (r.path.empty()) {
      t.path = b.path;
      t.query = r.query ? r.query : b.query;
    } else {
      if (r.path.starts_with('/')) {
        t.path = removeDotSegments(r.path);
      } else if (b.authority && b.path.empty()) {
        // Without the added slash the path would run into the host: "h" and "c" would join to
        // "hc".
        t.path = removeDotSegments("/" + r.path);
      } else {
        size_t slash = b.path.rfind('/');
        // The base's path is kept up to its last slash: "/a/b" and "../c" merge to "/a/../c",
        // which is then reduced to "/c".
        std::string merged = slash == std::string::npos ? r.path : b.path.substr(0, slash + 1) + r.path;
        t.path = removeDotSegments(merged);
      }
      t.query = r.query;
    }
    t.fragment = r.fragment;
  }
  return joinRef(t);
}

}  // namespace vostrel::http
