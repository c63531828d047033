// HTTP client for outgoing downloads: TLS with certificate and host-name
// verification, an overall time-out, cancellation, a redirect hook, an address
// check on every connection, range requests, body caps and streaming to a file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/http.h"

namespace vostrel::net {
class Resolver;
}

namespace vostrel::http {

extern const ErrorKind kTimeout;          // the overall time-out ran out
extern const ErrorKind kCanceled;         // the cancel flag was raised
extern const ErrorKind kBodyTooLarge;     // the body passed maxBody
extern const ErrorKind kRedirectRefused;  // the redirect hook refused a hop, or too many hops
extern const ErrorKind kAddressRefused;   // the address check refused the peer
extern const ErrorKind kUnreachable;      // the host's name did not resolve, or no address took the connection

struct ClientResponse;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};  // for the whole exchange, redirects included; 0: none
  const std::atomic<bool>* cancel = nullptr;  // raised by another thread to abandon the request
  int maxRedirects = 10;  // redirects followed at most; one more fails with kRedirectRefused
  // Called for every redirect with the absolute target and the hop number
  // (1 for the first); returns the URL to follow (possibly rewritten) or an
  // error that ends the request.
  std::function<Result<std::string>(const std::string& target, int hop)> onRedirect;
  // Called with every address the client is about to connect to (text form,
  // IPv6 without brackets), after resolution; an error refuses that address.
  std::function<Status(const std::string& ip)> checkAddress;
  // Through this SOCKS5 proxy ("host:port", no authentication) when set: every
  // hop's target goes to the proxy as given (a name unresolved, as a domain
  // address). The proxy itself is not subjected to checkAddress; the target
  // is instead: an IP literal through checkAddress, a name through
  // checkProxiedName (when set), both before the proxy is asked to connect.
  std::string socks5Proxy;
  std::function<Status(const std::string& host)> checkProxiedName;
  uint64_t maxBody = 0;  // 0: no cap
  // With a cap: cut the body at maxBody without an error (ClientResponse::truncated)
  // instead of failing with kBodyTooLarge.
  bool cutAtMaxBody = false;
  // Asks for the bytes from this offset on (a "Range: bytes=N-" request).
  std::optional<uint64_t> rangeFrom;
  // When set, the body of a 2xx reply is written to this file (mode 0644 when
  // created) instead of kept in memory: a 206 reply to a rangeFrom request is
  // written from that offset on (the file must already hold that many bytes),
  // any other 2xx reply rewrites the file from the start. The file is opened
  // only once such a reply has arrived; a body that breaks off leaves what was
  // received so that a later request can resume. Other replies leave the file
  // alone and keep at most 64 KiB of their body in memory.
  std::string outputFile;
  // Called once the final reply's status and headers have arrived, before its
  // body is read (nor the output file touched); an error ends the request and
  // is returned unchanged.
  std::function<Status(const ClientResponse& head)> onReply;
  // Called after every piece of body with the bytes received so far; an error
  // ends the request and is returned unchanged (for a low-speed cut-off).
  std::function<Status(uint64_t received)> onProgress;
  bool insecure = false;  // skip certificate verification
  std::string caFile;     // PEM file of extra trusted authorities, beside the system's
  std::string userAgent = "vostrel";
  // Looks up host names; nullptr: the process-wide resolver. Either way a
  // request that gives up on a hanging lookup leaves no thread behind.
  net::Resolver* resolver = nullptr;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;       // empty when streamed to a file
  uint64_t bodyBytes = 0;  // bytes of body received (written to the file or kept)
  bool truncated = false;  // the body was cut at maxBody (cutAtMaxBody)
  std::string finalURL;   // after redirects
};

// Performs the request, following redirects. A non-2xx status is not an error:
// callers look at `status`.
Result<ClientResponse> fetch(const ClientRequest& req);

struct URLParts {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::string port;    // explicit or the scheme's default
  std::string target;  // path and query, at least "/"
};
Result<URLParts> parseURL(const std::string& url);
// Resolves `ref` against `base` (absolute, absolute-path or relative reference).
std::string resolveURL(const std::string& base, const std::string& ref);

// Where the trusted authorities are read from: a hashed directory (one file
// per issuer, read as needed) and a bundle file, either may be empty.
struct TrustSource {
  std::string dir;
  std::string file;
};
// What the choice looks at. The library's built-in paths are those of the
// distribution it was built on; a router keeps its store elsewhere, so the
// usual places of other systems are tried after them.
struct TrustInputs {
  const char* envDir = nullptr;   // SSL_CERT_DIR
  const char* envFile = nullptr;  // SSL_CERT_FILE
  std::string defaultDir;
  std::string defaultFile;
  std::vector<std::string> otherDirs;
  std::vector<std::string> otherFiles;
};
TrustSource chooseTrust(const TrustInputs& in);

}  // namespace vostrel::http
