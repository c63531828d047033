// Subscriptions: downloading a provider's list of share links (Fetch), turning
// it into nodes (ParseSubscription), and the Sub records kept in
// subscriptions.json in the data directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/store.h"
#include "base/time.h"
#include "node/node.h"

namespace vostrel::subscribe {

extern const ErrorKind kInvalidURL;      // "订阅 URL 无效"
extern const ErrorKind kPrivateAddress;  // "订阅地址指向内网/回环地址，已拒绝（如确需可设 VOSTREL_ALLOW_PRIVATE_FETCH=1）"
extern const ErrorKind kEmpty;           // "订阅内容为空"
extern const ErrorKind kNotFound;        // "订阅不存在"
extern const ErrorKind kFetchFailed;     // "订阅拉取失败": transport failures and replies other than 200

// The most of a subscription body that is kept; the rest is cut off silently.
inline constexpr size_t kMaxBody = 5 * 1024 * 1024;
inline constexpr std::string_view kUserAgent = "v2rayN/6.45";
// Requests in one chain, the first included.
inline constexpr int kMaxRequests = 10;

// One GET of a subscription: http or https only ("订阅 URL 无效"), private
// addresses refused unless VOSTREL_ALLOW_PRIVATE_FETCH is exactly "1", at most
// kMaxRequests requests, `timeout` for all of it, name lookups included.
// Transport failures give kFetchFailed "订阅拉取失败: <cause>" (cause
// attached), a status other than 200 gives kFetchFailed "订阅拉取失败: HTTP
// <status>". The body is at most kMaxBody bytes.
Result<std::string> Fetch(const std::string& url, std::chrono::milliseconds timeout);

// The provider's quota, from the "subscription-userinfo" answer header
// ("upload=…; download=…; total=…; expire=…", any subset): bytes, and the
// expiry in Unix seconds (0: none). A missing member is 0.
struct UserInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
};
VOSTREL_JSON_FIELDS(UserInfo) {
  v.field("upload", r.Upload);
  v.field("download", r.Download);
  v.field("total", r.Total);
  v.field("expire", r.Expire);
}
// The header's value read leniently: members are separated by ";" (or ","),
// names compared without case; a member whose number does not read (not a
// whole non-negative decimal) is skipped, unknown members are ignored.
// nullopt when no member read.
std::optional<UserInfo> parseUserInfo(std::string_view header);

// How one subscription is fetched.
struct FetchOptions {
  std::chrono::milliseconds timeout{30000};
  std::string userAgent;  // empty: kUserAgent
  // "direct" (or empty), "proxy", or "auto": direct, then through the proxy
  // when the direct fetch failed for any reason but the private-address guard.
  std::string via;
  // The running proxy's SOCKS port as "host:port"; empty when none runs.
  std::string socksProxy;
};
extern const ErrorKind kNoProxy;  // "代理未运行，无法经代理拉取订阅"

struct Fetched {
  std::string body;
  std::optional<UserInfo> userinfo;  // when the answer carried the header
  bool viaProxy = false;             // the body came through the proxy
};
// Fetch with the options: the same checks and errors; through the proxy the
// private-address guard judges each hop's host (a literal by its range, a
// name by checkHost), since the proxy resolves names itself. "auto" that fails
// both ways gives kFetchFailed "订阅拉取失败: <direct cause>；经代理: <cause>".
Result<Fetched> FetchSub(const std::string& url, const FetchOptions& opts);

// ---- the private-address guard, in pieces that can be checked on their own --

// True exactly when VOSTREL_ALLOW_PRIVATE_FETCH is "1".
bool privateFetchAllowed();
// Refuses (kPrivateAddress) a URL host that is a loopback, private,
// link-local or unspecified IP literal (brackets allowed) or a localhost
// name. Other names are not looked up here (that would block outside the
// request's deadline): checkAddress judges what they resolve to.
Status checkHost(std::string_view host);
// Refuses (kPrivateAddress) the address about to be connected to when it is
// in one of those ranges; text that is not an IP address is refused as well.
Status checkAddress(std::string_view ip);
// Refuses a redirect after kMaxRequests requests, and a target that is not
// http/https or whose host checkHost refuses (unless the guard is lifted).
Result<std::string> checkRedirect(const std::string& target, int hop);
// The request Fetch sends for `url`: User-Agent, time-out, body cut, redirect
// cap and, unless the guard is lifted, checkAddress and checkRedirect as hooks.
http::ClientRequest fetchRequest(const std::string& url, std::chrono::milliseconds timeout);
// Sends a prepared request and reads the reply as Fetch does: a hook's refusal
// of a private address gives kPrivateAddress, any other failure or a status
// other than 200 gives kFetchFailed; causes stay attached.
Result<std::string> fetchWith(const http::ClientRequest& req);
// The same with the answer's userinfo header.
Result<Fetched> fetchReply(const http::ClientRequest& req);

// ---- parsing ---------------------------------------------------------------------

// The reasons kept for failed entries; past this many only the count grows.
inline constexpr size_t kMaxReasons = 20;

struct Parsed {
  std::vector<node::Node> nodes;  // in the body's order; unnamed ones named "address:port"
  int failed = 0;                 // entries (non-empty lines) that gave no node
  std::vector<std::string> reasons;  // why, for the first kMaxReasons of them

  void add(node::Node n) { nodes.push_back(std::move(n)); }
  void fail(std::string reason) {
    ++failed;
    if (reasons.size() < kMaxReasons) reasons.push_back(std::move(reason));
  }
};

// Reads a subscription body, recognised by its content: a SIP008 JSON
// document, a YAML document with a "proxies:" list, plain lines of links, or
// the Base64 of any of these (only when the body holds no "://"). An empty
// body fails with kEmpty; zero nodes is not an error.
Result<Parsed> ParseSubscription(std::string_view body);

// ---- records -----------------------------------------------------------------------

struct Sub {
  std::string ID;
  std::string Name;
  std::string URL;
  std::vector<std::string> NodeIDs;  // written as null when empty
  std::string UpdatedAt;             // RFC 3339 with fractional seconds
  int32_t RefreshHours = 0;          // refreshed in the background every so many hours; 0: never
  std::string UserAgent;             // empty: kUserAgent
  std::string Include;               // RE2 on node names: only matching nodes are kept; empty: all
  std::string Exclude;               // RE2 on node names: matching nodes are dropped; empty: none
  std::string Via;                   // "proxy" or "auto"; empty: direct
  std::optional<UserInfo> Userinfo;  // the last quota the provider sent
};

extern const ErrorKind kBadVia;      // "拉取方式须为 direct、proxy 或 auto"
extern const ErrorKind kBadInclude;  // "包含过滤正则无效: <RE2's error>"
extern const ErrorKind kBadExclude;  // "排除过滤正则无效: <RE2's error>"
// Checks the members a user sets beyond name and URL (the filters compile,
// `via` is one of the three) and stores "direct" as empty.
Status normalizeOptions(Sub& s);
// Drops the nodes the filters reject (include first, then exclude; partial
// matches on the name); returns how many were dropped. Filters that do not
// compile drop nothing (they are refused when set).
size_t applyFilters(const Sub& s, std::vector<node::Node>& nodes);

// The longest refresh interval, in hours (30 days).
inline constexpr int32_t kMaxRefreshHours = 720;
extern const ErrorKind kBadRefreshHours;  // "刷新间隔须为 0 到 720 小时"

VOSTREL_JSON_FIELDS(Sub) {
  v.field("id", r.ID);
  v.field("name", r.Name);
  v.field("url", r.URL);
  v.field("node_ids", r.NodeIDs, json::nullempty);  // an import that added nothing is recorded as null
  v.field("updated_at", r.UpdatedAt);
  v.field("refresh_hours", r.RefreshHours, json::omitempty);  // absent from files that never set it
  v.field("user_agent", r.UserAgent, json::omitempty);
  v.field("include", r.Include, json::omitempty);
  v.field("exclude", r.Exclude, json::omitempty);
  v.field("via", r.Via, json::omitempty);
  v.field("userinfo", r.Userinfo, json::omitempty);
}

// All subscriptions, in insertion order, in subscriptions.json. Every
// operation holds the store's one mutex (inside RecordStore) from start to end,
// file write included; a failed write leaves the records as they were.
class Store {
 public:
  using Ptr = std::shared_ptr<const Sub>;

  explicit Store(std::string path, timefmt::NowFn now = timefmt::systemNow);

  // Reads the file: missing or `null` gives an empty store; anything else that
  // does not decode is an error.
  Status Load();
  const std::string& Path() const { return records_.path(); }

  // The stored records themselves, in order; treat them as read-only.
  std::vector<Ptr> List() const;
  // A copy of the record, or kNotFound.
  Result<Sub> Get(std::string_view id) const;
  // Stores `s` with a fresh id and UpdatedAt now; returns the stored copy.
  Result<Sub> Add(Sub s);
  // Replaces the record whose ID is s.ID (kNotFound if none) in its place,
  // with UpdatedAt now; returns the stored copy.
  Result<Sub> Update(Sub s);
  // Removes the record; returns its node ids in their stored order.
  Result<std::vector<std::string>> Delete(std::string_view id);

 private:
  RecordStore<Sub> records_;
  timefmt::NowFn now_;
};

// Opens the store of `dataDir`/subscriptions.json.
Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir);

}  // namespace vostrel::subscribe
