#include "subscribe/subscription.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/net/address.h"
#include "base/strings.h"
#include "config/config.h"
#include "subscribe/links.h"

namespace vostrel::subscribe {

const ErrorKind ErrInvalidURL{"订阅 URL 无效"};
const ErrorKind ErrPrivateAddress{"订阅地址指向内网/回环地址，已拒绝（如确需可设 VOSTREL_ALLOW_PRIVATE_FETCH=1）"};
const ErrorKind ErrEmpty{"订阅内容为空"};
const ErrorKind ErrNotFound{"订阅不存在"};

namespace {

// True when `err`, or an error it wraps, is a hook's refusal for a private
// address (the client re-labels hook errors but keeps their text).
bool refusedAsPrivate(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if ((Is(*e, http::kAddressRefused) || Is(*e, http::kRedirectRefused)) &&
        e->message() == ErrPrivateAddress.text) {
      return true;
    }
  }
  return false;
}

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
         line.starts_with("ss://");
}

}  // namespace

// ---- the private-address guard ---------------------------------------------------

bool privateFetchAllowed() {
  const char* v = std::getenv("VOSTREL_ALLOW_PRIVATE_FETCH");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

Status checkHost(std::string_view host) {
  if (config::IsPrivateHost(host)) return Fail(ErrPrivateAddress);
  return {};
}

Status checkAddress(std::string_view ip) {
  // The client hands over resolved addresses; an IPv6 zone ("%eth0") says
  // nothing about the range and is dropped before the test.
  std::string_view text = ip.substr(0, ip.find('%'));
  // Only a literal is judged without a lookup; anything else is refused.
  if (!net::isIPLiteral(text) || config::IsPrivateHost(text)) return Fail(ErrPrivateAddress);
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
  if (!u) return Fail(ErrInvalidURL);
  if (!privateFetchAllowed()) {
    if (auto st = checkHost(u->host); !st) return Fail(st.error());
  }
  return fetchWith(fetchRequest(url, timeout));
}

Result<std::string> fetchWith(const http::ClientRequest& req) {
  auto resp = http::fetch(req);
  if (!resp) {
    if (refusedAsPrivate(resp.error())) return Fail(ErrPrivateAddress);
    return Fail(Error::Wrap("订阅拉取失败", resp.error()));
  }
  if (resp->status != 200) return Failf("订阅拉取失败: HTTP {}", resp->status);
  return std::move(resp->body);
}

// ---- parsing ---------------------------------------------------------------------

Result<Parsed> ParseSubscription(std::string_view body) {
  body = strings::trimUnicodeSpace(body);
  if (body.empty()) return Fail(ErrEmpty);
  std::string decoded;
  if (body.find("://") == std::string_view::npos) {
    if (auto d = decodeB64(body)) {
      decoded = std::move(*d);
      body = decoded;
    }
  }

  // Nodes are large, so the list is sized once, to the lines that could be
  // links (no more than the body really holds), and each node is read in
  // its place.
  size_t candidates = 0;
  forEachLine(body, [&](std::string_view line) { candidates += readableScheme(line) ? 1 : 0; });
  Parsed out;
  out.nodes.reserve(candidates);
  forEachLine(body, [&](std::string_view line) {
    if (!readableScheme(line)) {
      ++out.failed;
      return;
    }
    node::Node& n = out.nodes.emplace_back();
    if (!parseLinkInto(line, n)) {
      out.nodes.pop_back();
      ++out.failed;
      return;
    }
    if (n.Name.empty()) n.Name = fmt::format("{}:{}", n.Address, n.Port);
  });
  return out;
}

// ---- the store ---------------------------------------------------------------------

Store::Store(std::string path, timefmt::NowFn now) : records_(std::move(path), ErrNotFound), now_(std::move(now)) {}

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
