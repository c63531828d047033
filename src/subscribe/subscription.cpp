#include "subscribe/subscription.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/net/address.h"
#include "base/strings.h"
#include "config/config.h"
#include "subscribe/documents.h"
#include "subscribe/links.h"

namespace vostrel::subscribe {

const ErrorKind kInvalidURL{"订阅 URL 无效", Fault::kInvalid};
const ErrorKind kPrivateAddress{"订阅地址指向内网/回环地址，已拒绝（如确需可设 VOSTREL_ALLOW_PRIVATE_FETCH=1）", Fault::kInvalid};
const ErrorKind kEmpty{"订阅内容为空"};
const ErrorKind kNotFound{"订阅不存在", Fault::kNotFound};
const ErrorKind kBadRefreshHours{"刷新间隔须为 0 到 720 小时", Fault::kInvalid};
const ErrorKind kFetchFailed{"订阅拉取失败"};
const ErrorKind kNoProxy{"代理未运行，无法经代理拉取订阅"};
const ErrorKind kBadVia{"拉取方式须为 direct、proxy 或 auto", Fault::kInvalid};
const ErrorKind kBadInclude{"包含过滤正则无效", Fault::kInvalid};
const ErrorKind kBadExclude{"排除过滤正则无效", Fault::kInvalid};

namespace {

// Calls fn with every line of `text` that is not empty once trimmed; any run
// of carriage returns and line feeds is one break.
template <class F>
void forEachLine(std::string_view text, F&& fn) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* e = p;
    while (e < end && *e != '\n' && *e != '\r') ++e;
    std::string_view line = strings::trimUnicodeSpace(std::string_view(p, static_cast<size_t>(e - p)));
    if (!line.empty()) fn(line);
    p = e + 1;
  }
}

// Whether a trimmed line starts with a scheme ParseLink reads.
bool readableScheme(std::string_view line) {
  return line.starts_with("vmess://") || line.starts_with("vless://") || line.starts_with("trojan://") ||
         line.starts_with("ss://") || line.starts_with("hysteria2://") || line.starts_with("hy2://") ||
         line.starts_with("tuic://") || line.starts_with("ssr://");
}

// Lines of links, one node per readable line.
void parseLines(std::string_view body, Parsed& out) {
  // Nodes are large, so the list is sized once, to the lines that could be
  // links (no more than the body really holds), and each node is read in
  // its place.
  size_t candidates = 0;
  forEachLine(body, [&](std::string_view line) { candidates += readableScheme(line) ? 1 : 0; });
  out.nodes.reserve(candidates);
  int lineNo = 0;
  forEachLine(body, [&](std::string_view line) {
    ++lineNo;
    if (!readableScheme(line)) {
      out.fail(fmt::format("第 {} 行: 不支持的链接格式", lineNo));
      return;
    }
    node::Node& n = out.nodes.emplace_back();
    if (auto st = parseLinkInto(line, n); !st) {
      out.nodes.pop_back();
      out.fail(fmt::format("第 {} 行: {}", lineNo, st.error().message()));
    }
  });
}

// One body in whichever form it has: a SIP008 document, a YAML document with
// a proxies list, or lines of links.
Status parseBody(std::string_view body, Parsed& out) {
  if (parseSIP008(body, out)) return {};
  if (looksLikeProxiesYAML(body)) return parseProxiesYAML(body, out);
  parseLines(body, out);
  return {};
}

}  // namespace

// ---- the private-address guard ---------------------------------------------------

bool privateFetchAllowed() {
  const char* v = std::getenv("VOSTREL_ALLOW_PRIVATE_FETCH");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

Status checkHost(std::string_view host) {
  if (config::IsPrivateHost(host)) return Fail(kPrivateAddress);
  return {};
}

Status checkAddress(std::string_view ip) {
  // The client hands over resolved addresses; an IPv6 zone ("%eth0") says
  // nothing about the range and is dropped before the test.
  std::string_view text = ip.substr(0, ip.find('%'));
  // Only a literal is judged without a lookup; anything else is refused.
  if (!net::isIPLiteral(text) || config::IsPrivateHost(text)) return Fail(kPrivateAddress);
  return {};
}

Result<std::string> checkRedirect(const std::string& target, int hop) {
  if (hop >= kMaxRequests) return Failf("stopped after {} redirects", kMaxRequests);
  if (privateFetchAllowed()) return target;
  // A target the client cannot read fails there, with its own message.
  auto u = http::parseURL(target);
  if (!u) return target;
  if (auto st = checkHost(u->host); !st) return Fail(st.error());
  return target;
}

http::ClientRequest fetchRequest(const std::string& url, std::chrono::milliseconds timeout) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.timeout = timeout;
  req.userAgent = std::string(kUserAgent);
  req.maxBody = kMaxBody;
  req.cutAtMaxBody = true;
  // checkRedirect stops the chain itself, with the usual wording.
  req.maxRedirects = kMaxRequests;
  req.onRedirect = checkRedirect;
  if (!privateFetchAllowed()) {
    req.checkAddress = [](const std::string& ip) { return checkAddress(ip); };
  }
  return req;
}

Result<std::string> Fetch(const std::string& url, std::chrono::milliseconds timeout) {
  auto u = http::parseURL(url);
  if (!u) return Fail(Error(kInvalidURL, kInvalidURL.text, u.error()));
  // Only literals (and localhost) are judged before the request: a name is
  // looked up by the client within the request's deadline, and each address
  // it yields is judged as it is connected to.
  if (!privateFetchAllowed()) {
    if (auto st = checkHost(u->host); !st) return Fail(st.error());
  }
  return fetchWith(fetchRequest(url, timeout));
}

Result<std::string> fetchWith(const http::ClientRequest& req) {
  auto got = fetchReply(req);
  if (!got) return Fail(std::move(got.error()));
  return std::move(got->body);
}

Result<Fetched> fetchReply(const http::ClientRequest& req) {
  auto resp = http::fetch(req);
  if (!resp) {
    // A hook's refusal (the address or a redirect's target) keeps its kind
    // through the client's wrapping.
    if (Is(resp.error(), kPrivateAddress)) return Fail(Error(kPrivateAddress, kPrivateAddress.text, resp.error()));
    std::string message = fmt::format("{}: {}", kFetchFailed.text, resp.error().message());
    return Fail(Error(kFetchFailed, std::move(message), std::move(resp.error())));
  }
  if (resp->status != 200) return Fail(Error::WrapKind(kFetchFailed, fmt::format("HTTP {}", resp->status)));
  Fetched out;
  out.body = std::move(resp->body);
  if (resp->headers.has("subscription-userinfo")) out.userinfo = parseUserInfo(resp->headers.get("subscription-userinfo"));
  return out;
}

std::optional<UserInfo> parseUserInfo(std::string_view header) {
  UserInfo u;
  bool any = false;
  while (!header.empty()) {
    size_t sep = header.find_first_of(";,");
    std::string_view item = strings::trimASCIISpace(header.substr(0, sep));
    header = sep == std::string_view::npos ? std::string_view() : header.substr(sep + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = strings::lowerASCII(strings::trimASCIISpace(item.substr(0, eq)));
    std::string_view value = strings::trimASCIISpace(item.substr(eq + 1));
    int64_t number = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || ec != std::errc() || p != value.data() + value.size() || number < 0) continue;
    int64_t* slot = key == "upload"     ? &u.Upload
                    : key == "download" ? &u.Download
                    : key == "total"    ? &u.Total
                    : key == "expire"   ? &u.Expire
                                        : nullptr;
    if (slot == nullptr) continue;
    *slot = number;
    any = true;
  }
  if (!any) return std::nullopt;
  return u;
}

Result<Fetched> FetchSub(const std::string& url, const FetchOptions& opts) {
  auto u = http::parseURL(url);
  if (!u) return Fail(Error(kInvalidURL, kInvalidURL.text, u.error()));
  const bool guarded = !privateFetchAllowed();
  if (guarded) {
    if (auto st = checkHost(u->host); !st) return Fail(st.error());
  }
  if (!opts.via.empty() && opts.via != "direct" && opts.via != "proxy" && opts.via != "auto") return Fail(kBadVia);
  http::ClientRequest req = fetchRequest(url, opts.timeout);
  if (!opts.userAgent.empty()) req.userAgent = opts.userAgent;

  auto throughProxy = [&]() -> Result<Fetched> {
    if (opts.socksProxy.empty()) return Fail(kNoProxy);
    http::ClientRequest viaReq = req;
    viaReq.socks5Proxy = opts.socksProxy;
    // The proxy resolves names: a name is judged as the URL check judges it.
    if (guarded) viaReq.checkProxiedName = [](const std::string& host) { return checkHost(host); };
    auto got = fetchReply(viaReq);
    if (got) got->viaProxy = true;
    return got;
  };

  if (opts.via == "proxy") return throughProxy();
  auto direct = fetchReply(req);
  if (direct || opts.via != "auto") return direct;
  // A refused private address stays refused: the proxy would reach the same
  // host's private side.
  if (Is(direct.error(), kPrivateAddress)) return direct;
  if (opts.socksProxy.empty()) return direct;
  auto proxied = throughProxy();
  if (proxied || Is(proxied.error(), kPrivateAddress)) return proxied;
  auto cause = [](const Error& e) {
    std::string_view m = e.message();
    const std::string head = fmt::format("{}: ", kFetchFailed.text);
    if (m.starts_with(head)) m.remove_prefix(head.size());
    return std::string(m);
  };
  std::string message = fmt::format("{}: {}；经代理: {}", kFetchFailed.text, cause(direct.error()), cause(proxied.error()));
  return Fail(Error(kFetchFailed, std::move(message), std::move(proxied.error())));
}

// ---- the options of a record -------------------------------------------------------

namespace {

Status checkRegexp(const std::string& pattern, const ErrorKind& kind) {
  if (pattern.empty()) return {};
  std::string why = strings::regexpError(pattern);
  if (why.empty()) return {};
  return Fail(Error(kind, fmt::format("{}: {}", kind.text, why)));
}

std::unique_ptr<RE2> compiled(const std::string& pattern) {
  if (pattern.empty()) return nullptr;
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, o);
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace

Status normalizeOptions(Sub& s) {
  if (s.Via == "direct") s.Via.clear();
  if (!s.Via.empty() && s.Via != "proxy" && s.Via != "auto") return Fail(kBadVia);
  if (auto st = checkRegexp(s.Include, kBadInclude); !st) return st;
  if (auto st = checkRegexp(s.Exclude, kBadExclude); !st) return st;
  return {};
}

size_t applyFilters(const Sub& s, std::vector<node::Node>& nodes) {
  auto include = compiled(s.Include);
  auto exclude = compiled(s.Exclude);
  if (!include && !exclude) return 0;
  const size_t before = nodes.size();
  std::erase_if(nodes, [&](const node::Node& n) {
    re2::StringPiece name(n.Name.data(), n.Name.size());
    if (include && !RE2::PartialMatch(name, *include)) return true;
    return exclude && RE2::PartialMatch(name, *exclude);
  });
  return before - nodes.size();
}

// ---- parsing ---------------------------------------------------------------------

Result<Parsed> ParseSubscription(std::string_view body) {
  body = strings::trimUnicodeSpace(body);
  if (body.empty()) return Fail(kEmpty);
  std::string decoded;
  if (body.find("://") == std::string_view::npos && !body.starts_with('{') && !looksLikeProxiesYAML(body)) {
    if (auto d = decodeB64(body)) {
      decoded = std::move(*d);
      body = strings::trimUnicodeSpace(decoded);
    }
  }
  Parsed out;
  if (auto st = parseBody(body, out); !st) return Fail(st.error());
  for (node::Node& n : out.nodes) {
    if (n.Name.empty()) n.Name = fmt::format("{}:{}", n.Address, n.Port);
  }
  return out;
}

// ---- the store ---------------------------------------------------------------------

Store::Store(std::string path, timefmt::NowFn now) : records_(std::move(path), kNotFound), now_(std::move(now)) {}

Status Store::Load() { return records_.load(); }

std::vector<Store::Ptr> Store::List() const { return records_.list(); }

Result<Sub> Store::Get(std::string_view id) const { return records_.get(id); }

Result<Sub> Store::Add(Sub s) {
  s.UpdatedAt = timefmt::rfc3339(now_(), true);
  return records_.add(std::move(s));
}

Result<Sub> Store::Update(Sub s) {
  s.UpdatedAt = timefmt::rfc3339(now_(), true);
  std::string id = s.ID;
  return records_.update(id, std::move(s));
}

Result<std::vector<std::string>> Store::Delete(std::string_view id) {
  auto removed = records_.remove(id);
  if (!removed) return Fail(removed.error());
  return (*removed)->NodeIDs;
}

Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir) {
  auto s = std::make_unique<Store>(files::join(dataDir, "subscriptions.json"));
  if (auto st = s->Load(); !st) return Fail(st.error());
  return s;
}

}  // namespace vostrel::subscribe
