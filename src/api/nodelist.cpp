#include "api/nodelist.h"

#include <charconv>
#include <string_view>
#include <unordered_set>

#include "base/http/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "subscribe/subscription.h"

namespace vostrel::api {

const ErrorKind kBadPage{"无效的分页参数", Fault::kInvalid};

namespace {

Result<size_t> pageNumber(const http::Request& req, std::string_view name) {
  std::string text = req.query(name);
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return Fail(kBadPage);
  return n;
}

// Whether `hay` folded to lower case (A-Z only) contains `needle`, which is
// folded already.
bool containsFolded(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size()) {
      char c = hay[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != needle[k]) break;
      ++k;
    }
    if (k == needle.size()) return true;
  }
  return false;
}

void writeNodes(json::Writer& w, const std::vector<node::Store::Ptr>& nodes) {
  w.key("nodes");
  w.beginArray();
  for (const auto& n : nodes) json::write(w, *n);
  w.endArray();
}

}  // namespace

Result<std::optional<NodeQuery>> parseNodeQuery(const http::Request& req) {
  bool any = false;
  NodeQuery q;
  if (req.hasQuery("q")) {
    any = true;
    q.q = strings::lowerASCII(req.query("q"));
  }
  if (req.hasQuery("protocol")) {
    any = true;
    q.protocol = req.query("protocol");
  }
  if (req.hasQuery("subscription")) {
    any = true;
    q.subscription = req.query("subscription");
  }
  if (req.hasQuery("offset")) {
    any = true;
    auto n = pageNumber(req, "offset");
    if (!n) return std::unexpected(n.error());
    q.offset = *n;
  }
  if (req.hasQuery("limit")) {
    any = true;
    auto n = pageNumber(req, "limit");
    if (!n) return std::unexpected(n.error());
    q.limit = *n;
  }
  if (!any) return std::optional<NodeQuery>();
  return std::optional<NodeQuery>(std::move(q));
}

NodePage selectNodes(const std::vector<node::Store::Ptr>& all, const NodeQuery& q, const subscribe::Store* subs) {
  // The subscription's nodes, or (for the hand-made ones) every subscription's.
  std::unordered_set<std::string_view> members;
  std::vector<subscribe::Store::Ptr> held;  // keeps the ids above alive
  if (q.subscription && subs != nullptr) {
    held = subs->List();
    for (const auto& s : held) {
      if (!q.subscription->empty() && s->ID != *q.subscription) continue;
      for (const auto& id : s->NodeIDs) members.insert(id);
    }
  }
  bool handMade = q.subscription && q.subscription->empty();

  NodePage page;
  for (const auto& n : all) {
    if (!q.protocol.empty() && n->Protocol != q.protocol) continue;
    if (q.subscription && members.contains(std::string_view(n->ID)) == handMade) continue;
    if (!q.q.empty() && !containsFolded(n->Name, q.q) && !containsFolded(n->Address, q.q)) continue;
    size_t at = page.total++;
    if (at < q.offset) continue;
    if (q.limit && page.nodes.size() >= *q.limit) continue;
    page.nodes.push_back(n);
  }
  return page;
}

std::string encodeNodePage(const NodePage& page) {
  std::string out;
  json::Writer w(out, 0);
  w.beginObject();
  writeNodes(w, page.nodes);
  w.key("ok");
  w.boolean(true);
  w.key("total");
  w.integer(static_cast<int64_t>(page.total));
  w.endObject();
  out.push_back('\n');
  return out;
}

std::shared_ptr<const std::string> NodeListBody::get(const node::Store& nodes) {
  MutexLock lk(mu_);
  if (body_ && nodes.Version() == version_) return body_;
  auto snap = nodes.Snap();
  // Sized from the last body, so that growing the buffer does not hold two
  // copies of a large list for a moment.
  std::string out;
  out.reserve(body_ ? body_->size() + body_->size() / 8 : snap.items.size() * 512 + 32);
  body_.reset();
  json::Writer w(out, 0);
  w.beginObject();
  writeNodes(w, snap.items);
  w.key("ok");
  w.boolean(true);
  w.endObject();
  out.push_back('\n');
  if (out.capacity() > out.size() + out.size() / 4) out.shrink_to_fit();
  body_ = std::make_shared<const std::string>(std::move(out));
  version_ = snap.version;
  return body_;
}

}  // namespace vostrel::api
