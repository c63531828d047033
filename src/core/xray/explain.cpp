/*
 * Answers which outbound a connection to a given target would take under a configuration text, and
 * why, by replaying its routing rules without contacting the core. Explain checks the query, has
 * compile turn the JSON into packed rules and DNS servers when the stamp has changed, then names
 * the DNS server, resolves the host and runs tryRule over the rules in order until one matches.
 * Geo lists and regular expressions are loaded on first use and cached inside the compiled
 * configuration, so matching changes shared state and runs under the explainer's mutex. The order
 * of the rules is kept, because the first match decides and its position is part of the answer.
 */
#include "core/xray/explain.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/strings.h"
#include "rules/geodat.h"

namespace vostrel::xray {

namespace {

using IP = std::array<uint8_t, 16>;

// The order is binding: the numeric values index kDKindNames and kDKindPrefixes, and DomainList
// stores them as bytes.
enum class DKind { domain, full, regexp, keyword, plain, geosite };
constexpr const char* kDKindNames[] = {"domain", "full", "regexp", "keyword", "plain", "geosite"};

// "plain" has an empty prefix, so text() gives such an entry back as it was stored, with nothing
// in front.
constexpr std::string_view kDKindPrefixes[] = {"domain:", "full:", "regexp:", "keyword:", "", "geosite:"};

// A rule's domain entries packed into one buffer (a China list has 120,000
// of them): per entry its kind, where its value ends, and the value's bytes;
// the entry's text is put together again for the answer.
struct DomainRef {
  DKind kind;
  // A view into the owning DomainList's buffer, valid only until that list is pushed to, shrunk or
  // destroyed.
  std::string_view value;  // lower case but for regexps; for geosite "code" or "code@attr"
  std::string text() const { return std::string(kDKindPrefixes[static_cast<int>(kind)]) + std::string(value); }
};

// Entry i occupies chars_ from ends_[i-1] (0 for the first) up to ends_[i]. After
// "domain:Example.com" and "full:a.b", chars_ is "example.coma.b" and ends_ is {11, 14}, so at(1)
// cuts out bytes 11 to 13, "a.b". The three containers must grow together.
class DomainList {
 public:
  void push(std::string_view text) {
    DKind kind = DKind::plain;
    std::string_view v = text;
    // Index 4 is left out because the empty prefix of "plain" would match any text and hide
    // "geosite:" behind it; a text with none of these prefixes stays plain.
    for (int k : {0, 1, 2, 3, 5}) {
      std::string_view prefix = kDKindPrefixes[k];
      if (text.starts_with(prefix)) {
        kind = static_cast<DKind>(k);
        v = text.substr(prefix.size());
        break;
      }
    }
    // Case carries meaning in a pattern (\d and \D are opposites), so regexps are kept byte for
    // byte. Other values are lowered here once, because the host is compared in lower case.
    if (kind == DKind::regexp) {
      chars_.append(v);
    } else {
      for (char c : v) chars_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    // Offsets are 32-bit, which halves their size on 64-bit platforms and limits one list's text
    // to 4 GiB.
    ends_.push_back(static_cast<uint32_t>(chars_.size()));
    kinds_.push_back(static_cast<uint8_t>(kind));
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  DomainRef at(size_t i) const {
    uint32_t from = i == 0 ? 0 : ends_[i - 1];
    return {static_cast<DKind>(kinds_[i]), std::string_view(chars_).substr(from, ends_[i] - from)};
  }
  // Called once the list is filled, to give back the spare capacity left by growth, since the
  // lists stay in memory as long as the configuration.
  void shrink() {
    chars_.shrink_to_fit();
    ends_.shrink_to_fit();
    kinds_.shrink_to_fit();
  }

 private:
  std::string chars_;
  std::vector<uint32_t> ends_;
  std::vector<uint8_t> kinds_;
};

// A geoip entry of a rule.
struct GeoIPRef {
  bool negate = false;
  std::string code;
  std::string text;
};

// A rule's address entries: the blocks with their texts packed, the geoip
// entries apart.
class IPList {
 public:
  void push(std::string_view text) {
    if (text.starts_with("geoip:")) {
      GeoIPRef g;
      g.text = std::string(text);
      // Six is the length of "geoip:". For "geoip:!CN" the code becomes "!CN", then negate is set
      // and the code ends as "cn", while text keeps the original spelling for the answer.
      std::string_view code = text.substr(6);
      if (code.starts_with('!')) {
        g.negate = true;
        code.remove_prefix(1);
      }
      g.code = strings::lowerASCII(code);
      geo.push_back(std::move(g));
      return;
    }
    rules::IPBlock b;
    if (!rules::parseIPBlock(text, &b)) return;  // not an address: never matches
    // The block and its end offset are added together, so that text(i) is the spelling of
    // blocks[i]. Adding to blocks directly would shift the texts.
    blocks.push_back(b);
    chars_.append(text);
    ends_.push_back(static_cast<uint32_t>(chars_.size()));
  }
  bool empty() const { return blocks.empty() && geo.empty(); }
  std::string_view text(size_t i) const {
    uint32_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(chars_).substr(from, ends_[i] - from);
  }
  void shrink() {
    blocks.shrink_to_fit();
    chars_.shrink_to_fit();
    ends_.shrink_to_fit();
  }
  std::vector<rules::IPBlock> blocks;
  std::vector<GeoIPRef> geo;

 private:
  std::string chars_;
  std::vector<uint32_t> ends_;
};

// One routing rule in matching form. An empty list or string means that the rule sets no such
// condition; the conditions that are set must all hold.
struct CRule {
  DomainList domains;
  IPList ips;
  std::vector<std::pair<int, int>> ports;
  std::string network;
  std::vector<std::string> inboundTags;
  bool unknowable = false;  // protocol or source conditions: nothing a query can say
  // The outbound's tag, or the balancer's when the rule names no outbound.
  std::string outbound;
  std::string ruleTag;
  // These two flags are noted while the addresses are read and serve only to describe the rule's
  // source, not to match.
  bool hasPrivate = false;
  bool hasCatchAll = false;
};

struct CServer {
  // With the port appended when the configuration gives one as an integer: "dns.example" and 53
  // become "dns.example:53".
  std::string address;
  DomainList domains;
  bool skipFallback = false;
};

// A text with a slash is refused, so that a CIDR block is not taken for a single address. Explain
// treats whatever fails here as a host name.
std::optional<IP> parseIP(std::string_view s) {
  rules::IPBlock b;
  if (s.find('/') != std::string_view::npos || !rules::parseIPBlock(s, &b)) return std::nullopt;
  return b.addr;
}

// Accepts both spellings of a list, a lone string or an array. Elements that are not strings are
// dropped, and any other type gives an empty list.
std::vector<std::string> stringsOf(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& x : v) {
      if (x.is_string()) out.push_back(x.get<std::string>());
    }
  }
  return out;
}

// "80", "80,443", "1000-2000", 53 (a number).
std::vector<std::pair<int, int>> portsOf(const json::Value& v) {
  std::vector<std::pair<int, int>> out;
  if (v.is_number_integer()) {
    // A single port becomes a range with equal ends, so matching needs only one comparison form.
    out.emplace_back(v.get<int>(), v.get<int>());
    return out;
  }
  if (!v.is_string()) return out;
  std::string text = v.get<std::string>();
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view part = strings::trimBlanks(rest.substr(0, comma));
    // The rest is advanced before the part is parsed, so the "continue" lines below skip a bad
    // part without looping on it forever.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    int a = 0;
    int b = 0;
    size_t dash = part.find('-');
    std::string_view lo = part.substr(0, dash);
    // Without a dash the upper end repeats the lower one: "80,1000-2000" gives {80, 80} and {1000,
    // 2000}.
    std::string_view hi = dash == std::string_view::npos ? lo : part.substr(dash + 1);
    if (std::from_chars(lo.data(), lo.data() + lo.size(), a).ec != std::errc()) continue;
    if (std::from_chars(hi.data(), hi.data() + hi.size(), b).ec != std::errc()) continue;
    out.emplace_back(a, b);
  }
  return out;
}

bool sameDomainOrSub(std::string_view host, std::string_view d) {
  if (host == d) return true;
  return host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.';
}

}  // namespace

// A parsed configuration together with its lookup caches. The lookup methods insert into the maps,
// so even a plain match needs exclusive access; Explain provides it by holding its mutex. The
// references they return stay valid across later insertions, because std::map does not move its
// nodes.
struct RouteExplainer::Compiled {
  std::vector<CRule> rules;
  std::vector<CServer> servers;
  bool hasDNS = false;
  std::string strategy = "AsIs";
  std::string defaultOutbound;
  std::string geoDir;
  // Read from the geo files on first use, kept with this configuration.
  std::map<std::string, std::vector<rules::GeoDomain>, std::less<>> geosites;
  // Keyed by the lower-case code, without the "!" of a negated entry, so both forms share one
  // record.
  std::map<std::string, rules::GeoIPEntry, std::less<>> geoips;
  std::map<std::string, std::unique_ptr<RE2>, std::less<>> regexps;

  const RE2& regexp(const std::string& pattern) {
    auto it = regexps.find(pattern);
    if (it == regexps.end()) {
      RE2::Options o;
      // RE2 would otherwise log each bad pattern. A failed pattern is cached too and is not
      // compiled again; callers must test ok() before matching.
      o.set_log_errors(false);
      it = regexps.emplace(pattern, std::make_unique<RE2>(pattern, o)).first;
    }
    return *it->second;
  }

  const std::vector<rules::GeoDomain>& geosite(const std::string& spec) {
    auto it = geosites.find(spec);
    if (it != geosites.end()) return it->second;
    // "cn@ads" splits into code "cn" and attribute "ads". The whole spec is the cache key, so the
    // same code with another attribute is a separate list.
    size_t at = spec.find('@');
    std::string code = spec.substr(0, at);
    std::string attr = at == std::string::npos ? std::string() : spec.substr(at + 1);
    auto list = rules::ReadGeoSite(files::join(geoDir, "geosite.dat"), code, attr);
    // A failed read is cached as an empty list: the entry then matches nothing, and the file is
    // not tried again until a new configuration is compiled.
    return geosites.emplace(spec, list ? std::move(*list) : std::vector<rules::GeoDomain>{}).first->second;
  }

  const rules::GeoIPEntry& geoip(const std::string& code) {
    auto it = geoips.find(code);
    if (it != geoips.end()) return it->second;
    auto e = rules::ReadGeoIP(files::join(geoDir, "geoip.dat"), code);
    rules::GeoIPEntry entry = e ? std::move(*e) : rules::GeoIPEntry{};
    // Applies only when the read failed; a "private" entry found in the database is used as it is.
    if (!e && code == "private") {
      // The core knows the private ranges without a database entry too.
      for (const char* b : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                            "172.16.0.0/12", "192.0.0.0/24", "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/4",
                            "240.0.0.0/4", "::1/128", "fc00::/7", "fe80::/10"}) {
        rules::IPBlock blk;
        if (rules::parseIPBlock(b, &blk)) entry.blocks.push_back(blk);
      }
    }
    return geoips.emplace(code, std::move(entry)).first->second;
  }

  // Expects `host` in lower case without a trailing dot, as Explain prepares it, since the stored
  // values are compared byte by byte.
  bool matchDomain(const DomainRef& e, std::string_view host) {
    switch (e.kind) {
      case DKind::domain: return sameDomainOrSub(host, e.value);
      case DKind::full: return host == e.value;
      case DKind::keyword:
      case DKind::plain: return host.find(e.value) != std::string_view::npos;
      case DKind::regexp: {
        const RE2& re = regexp(std::string(e.value));
        return re.ok() && RE2::PartialMatch(host, re);
      }
      case DKind::geosite:
        for (const rules::GeoDomain& g : geosite(std::string(e.value))) {
          // Database values do not pass through DomainList::push, so they are lowered here;
          // patterns again keep their case.
          std::string v = g.type == rules::GeoDomain::Type::regex ? g.value : strings::lowerASCII(g.value);
          bool hit = false;
          switch (g.type) {
            case rules::GeoDomain::Type::domain: hit = sameDomainOrSub(host, v); break;
            case rules::GeoDomain::Type::full: hit = host == v; break;
            case rules::GeoDomain::Type::plain: hit = host.find(v) != std::string_view::npos; break;
            case rules::GeoDomain::Type::regex: {
              const RE2& re = regexp(v);
              hit = re.ok() && RE2::PartialMatch(host, re);
              break;
            }
          }
          if (hit) return true;
        }
        return false;
    }
    return false;
  }

  bool matchGeoIP(const GeoIPRef& e, const IP& ip) {
    const rules::GeoIPEntry& g = geoip(e.code);
    bool in = false;
    for (const auto& b : g.blocks) {
      if (rules::blockContains(b, ip)) {
        in = true;
        break;
      }
    }
    // The list's own reversal is applied first, then the rule's "!". With both set they cancel
    // out: an address inside the blocks goes from true to false and back to true.
    if (g.reverse) in = !in;
    return e.negate ? !in : in;
  }
};

namespace {

// What the answer shows of a match: the sort of condition, and the entry or value that met it.
struct Match {
  std::string kind;
  std::string entry;
};

// Whether rule `r` takes the connection; on a match, what matched.
std::optional<Match> tryRule(RouteExplainer::Compiled& c, const CRule& r, std::string_view host,
                             const std::vector<IP>& ips, int port, std::string_view network) {
  // A query carries no protocol or source address, so a rule that depends on them is passed over
  // rather than guessed at.
  if (r.unknowable) return std::nullopt;
  // The query is taken to arrive at the "socks-in" inbound, so rules bound only to other inbounds
  // cannot apply.
  if (!r.inboundTags.empty() &&
      std::find(r.inboundTags.begin(), r.inboundTags.end(), "socks-in") == r.inboundTags.end()) {
    return std::nullopt;
  }
  Match m;
  if (!r.network.empty()) {
    // A substring search, because the rule may name several networks: "udp" is found in "tcp,udp".
    if (r.network.find(network) == std::string::npos) return std::nullopt;
    m = {"network", r.network};
  }
  if (!r.ports.empty()) {
    bool in = false;
    // Both ends belong to the range, so {1000, 2000} takes 1000 and 2000 themselves.
    for (auto [a, b] : r.ports) in = in || (port >= a && port <= b);
    if (!in) return std::nullopt;
    m = {"port", std::to_string(port)};
  }
  std::optional<Match> ipHit;
  // With no addresses at hand the loop finds nothing and the rule fails. That is how a pass
  // without resolved addresses leaves out the rules with address conditions.
  if (!r.ips.empty()) {
    for (const IP& ip : ips) {
      for (size_t i = 0; i < r.ips.blocks.size() && !ipHit; ++i) {
        if (rules::blockContains(r.ips.blocks[i], ip)) ipHit = Match{"cidr", std::string(r.ips.text(i))};
      }
      for (size_t i = 0; i < r.ips.geo.size() && !ipHit; ++i) {
        if (c.matchGeoIP(r.ips.geo[i], ip)) ipHit = Match{"geoip", r.ips.geo[i].text};
      }
      if (ipHit) break;
    }
    if (!ipHit) return std::nullopt;
  }
  std::optional<Match> domainHit;
  if (!r.domains.empty()) {
    // The target was an address, so there is no name that a domain condition could match.
    if (host.empty()) return std::nullopt;
    for (size_t i = 0; i < r.domains.size(); ++i) {
      DomainRef e = r.domains.at(i);
      if (c.matchDomain(e, host)) {
        domainHit = Match{kDKindNames[static_cast<int>(e.kind)], e.text()};
        break;
      }
    }
    if (!domainHit) return std::nullopt;
  }
  // Every condition has held by now; the most telling one is reported: domain, then address, then
  // port, network and inbound.
  if (domainHit) return domainHit;
  if (ipHit) return ipHit;
  if (m.kind.empty() && !r.inboundTags.empty()) m = {"inbound", "socks-in"};
  return m;
}

// Where a rule came from, from what it holds, when the builder did not say.
std::string deriveSource(const CRule& r, const Match& m) {
  // A tag written into the rule itself outranks everything inferred below.
  if (!r.ruleTag.empty()) return r.ruleTag;
  for (const auto& t : r.inboundTags) {
    if (t.starts_with("dns-")) return "DNS 服务器自身的查询";
    // The part between "inst-" and the last dash is the id: in "inst-abcd1234-0" the last dash is
    // at index 13, so 13-5 = 8 characters, "abcd1234", are taken.
    if (t.starts_with("inst-")) return "SOCKS 实例 " + t.substr(5, t.rfind('-') - 5);
  }
  if (r.outbound.starts_with("shunt-") || !r.ports.empty() || !r.network.empty()) return "分流规则";
  // Tested before the geo entries, so that a rule holding "geoip:private" is described as the
  // local network and not as a database entry.
  if (r.hasPrivate) return "局域网地址";
  // Comes before the block test: a geosite entry that sends traffic to "block" is reported by its
  // database entry, not as the block list.
  if (m.entry.starts_with("geosite:") || m.entry.starts_with("geoip:")) return "地理数据库 " + m.entry;
  if (r.outbound == "block") return "屏蔽列表";
  if (r.hasCatchAll) return "路由模式的兜底规则";
  return fmt::format("自定义规则或规则列表（出口 {}）", r.outbound);
}

// Returns null when the text is not a JSON object; Explain turns that into an error. Absent
// sections keep the defaults of Compiled.
std::unique_ptr<RouteExplainer::Compiled> compile(const std::string& text, const std::string& geoDir) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return nullptr;
  auto c = std::make_unique<RouteExplainer::Compiled>();
  c->geoDir = geoDir;
  const json::Value& d = *doc;
  if (auto o = d.find("outbounds"); o != d.end() && o->is_array() && !o->empty() && (*o)[0].is_object()) {
    // Xray sends a connection that no rule takes to the first outbound in the list.
    c->defaultOutbound = (*o)[0].value("tag", std::string());
  }
  if (auto r = d.find("routing"); r != d.end() && r->is_object()) {
    c->strategy = r->value("domainStrategy", std::string("AsIs"));
    if (auto rules = r->find("rules"); rules != r->end() && rules->is_array()) {
      for (const auto& x : *rules) {
        CRule cr;
        if (!x.is_object()) {
          c->rules.push_back(std::move(cr));
          continue;
        }
        if (auto f = x.find("domain"); f != x.end()) {
          for (const auto& s : stringsOf(*f)) cr.domains.push(s);
          cr.domains.shrink();
        }
        if (auto f = x.find("ip"); f != x.end()) {
          for (const auto& s : stringsOf(*f)) {
            cr.hasPrivate = cr.hasPrivate || s == "geoip:private";
            cr.hasCatchAll = cr.hasCatchAll || s == "0.0.0.0/0";
            cr.ips.push(s);
          }
          cr.ips.shrink();
        }
        if (auto f = x.find("port"); f != x.end()) cr.ports = portsOf(*f);
        cr.network = x.value("network", std::string());
        if (auto f = x.find("inboundTag"); f != x.end()) cr.inboundTags = stringsOf(*f);
        // An empty list sets no condition, so the mere presence of the key is not enough to make
        // the rule unknowable.
        cr.unknowable = (x.contains("protocol") && !stringsOf(x["protocol"]).empty()) ||
                        (x.contains("source") && !stringsOf(x["source"]).empty());
        cr.outbound = x.value("outboundTag", std::string());
        if (cr.outbound.empty()) cr.outbound = x.value("balancerTag", std::string());
        cr.ruleTag = x.value("ruleTag", std::string());
        c->rules.push_back(std::move(cr));
      }
    }
  }
  if (auto dns = d.find("dns"); dns != d.end() && dns->is_object()) {
    c->hasDNS = true;
    if (auto servers = dns->find("servers"); servers != dns->end() && servers->is_array()) {
      // The order is kept, since both the domain search and the fallback in Explain take the first
      // server that fits.
      for (const auto& s : *servers) {
        CServer cs;
        if (s.is_string()) {
          cs.address = s.get<std::string>();
        } else if (s.is_object()) {
          cs.address = s.value("address", std::string());
          if (s.contains("port") && s["port"].is_number_integer()) cs.address += ":" + std::to_string(s["port"].get<int>());
          if (auto f = s.find("domains"); f != s.end()) {
            for (const auto& x : stringsOf(*f)) cs.domains.push(x);
          }
          cs.skipFallback = s.value("skipFallback", false);
        }
        c->servers.push_back(std::move(cs));
      }
    }
  }
  return c;
}

}  // namespace

RouteExplainer::RouteExplainer(ExplainDeps deps) : deps_(std::move(deps)) {}
// Defaulted here, after Compiled is defined, because deleting through a std::unique_ptr needs the
// complete type.
RouteExplainer::~RouteExplainer() = default;

// `stamp` stands for the configuration's state: `load` is called only when it differs from the
// last compiled one, so a caller must change the stamp whenever the text changes. Bad queries are
// refused before the lock is taken or anything is loaded.
Result<RouteAnswer> RouteExplainer::Explain(const RouteQuery& q, std::string_view stamp,
                                            const std::function<Result<std::string>()>& load) {
  std::string target(strings::trimBlanks(q.target));
  // An IPv6 address may come in brackets: "[::1]" becomes "::1". The empty test follows, so that
  // "[]" is refused as well.
  if (target.starts_with('[') && target.ends_with(']')) target = target.substr(1, target.size() - 2);
  if (target.empty()) return Fail("目标为空");
  std::string network = q.network.empty() ? "tcp" : strings::lowerASCII(q.network);
  if (network != "tcp" && network != "udp") return Fail("network 只能是 tcp 或 udp");
  if (q.port < 0 || q.port > 65535) return Fail("端口超出范围");
  // Port 0 means that none was given; 443 is assumed, so that port rules can still be judged.
  int port = q.port == 0 ? 443 : q.port;

  // Held to the end of the call, the loading and name resolution included, because the matching
  // below fills the caches of the compiled configuration.
  std::lock_guard lock(mu_);
  if (!compiled_ || stamp != stamp_) {
    auto text = load();
    if (!text) return Fail(std::move(text.error()));
    auto c = compile(*text, deps_.geoDir);
    if (!c) return Fail("配置文件无法解析");
    // Replaced together with the stamp and only after success. If loading or parsing fails, the
    // old pair stays, and the next call with the new stamp tries again.
    compiled_ = std::move(c);
    stamp_ = std::string(stamp);
  }
  Compiled& c = *compiled_;

  RouteAnswer a;
  a.target = target;
  std::vector<IP> ips;
  std::string host;
  if (auto ip = parseIP(target)) {
    ips.push_back(*ip);
    a.addresses.push_back(target);
  } else {
    host = strings::lowerASCII(target);
    // A fully qualified name loses its final dot: "Example.COM." is matched as "example.com",
    // while the answer's target keeps the spelling given.
    if (host.ends_with('.')) host.pop_back();
    RouteAnswer::DNS dns;
    if (!c.hasDNS || c.servers.empty()) {
      dns.server = "localhost";
    } else {
      // Choice of the DNS server: the first one with a matching domain entry, else the first that
      // does not skip fallback, else simply the first. The list is not empty here, so there is
      // always one to name.
      const CServer* chosen = nullptr;
      for (const CServer& s : c.servers) {
        for (size_t i = 0; i < s.domains.size(); ++i) {
          DomainRef e = s.domains.at(i);
          if (c.matchDomain(e, host)) {
            chosen = &s;
            dns.rule = e.text();
            break;
          }
        }
        if (chosen != nullptr) break;
      }
      if (chosen == nullptr) {
        for (const CServer& s : c.servers) {
          if (!s.skipFallback) {
            chosen = &s;
            break;
          }
        }
      }
      if (chosen == nullptr) chosen = &c.servers.front();
      dns.server = chosen->address;
    }
    a.dns = dns;
  }

  std::vector<IP> resolved;
  bool didResolve = false;
  // Fills the resolved addresses and the answer's list at most once; the flag keeps a repeated
  // call from adding them twice. Without a resolver, or with results that are not addresses, the
  // list stays empty.
  auto resolveOnce = [&]() -> const std::vector<IP>& {
    if (!didResolve && !host.empty() && deps_.resolve) {
      for (const std::string& s : deps_.resolve(host)) {
        if (auto ip = parseIP(s)) {
          resolved.push_back(*ip);
          a.addresses.push_back(s);
        }
      }
    }
    didResolve = true;
    return resolved;
  };
  if (!host.empty()) resolveOnce();  // the addresses are part of the answer either way

  // One run over the rules with the given addresses. On the first match it fills in the answer's
  // rule and outbound and returns true; otherwise it leaves both untouched.
  auto pass = [&](const std::vector<IP>& withIPs) -> bool {
    for (size_t i = 0; i < c.rules.size(); ++i) {
      if (auto m = tryRule(c, c.rules[i], host, withIPs, port, network)) {
        // The index is the rule's position in the configuration, so ruleSource must count the same
        // way. An empty reply falls back to deriveSource.
        std::string src = deps_.ruleSource ? deps_.ruleSource(i) : std::string();
        a.rule = RouteAnswer::MatchedRule{i, m->kind, m->entry, src.empty() ? deriveSource(c.rules[i], *m) : src};
        a.outbound = c.rules[i].outbound;
        return true;
      }
    }
    return false;
  };
  bool matched = false;
  if (host.empty()) {
    matched = pass(ips);
  } else if (c.strategy == "IPOnDemand") {
    // Under this strategy the addresses count from the first run, so an early address rule can win
    // over a later domain rule.
    matched = pass(resolved);
  } else {
    // The first run sees the name alone. Under "IPIfNonMatch" a failed run is repeated from the
    // first rule with the addresses; under "AsIs" address rules are never tried for a name.
    matched = pass({});
    if (!matched && c.strategy == "IPIfNonMatch" && !resolved.empty()) matched = pass(resolved);
  }
  // The answer's rule stays unset in this case, which tells the reader that the default was taken.
  if (!matched) a.outbound = c.defaultOutbound;
  if (deps_.nodeName) a.nodeName = deps_.nodeName(a.outbound);
  return a;
}

// Writes only the members, so the caller must open and close the surrounding object. Keys are
// written in alphabetical order at each level; keep that order when adding one.
void writeRouteAnswer(json::Writer& w, const RouteAnswer& a) {
  w.key("addresses");
  json::write(w, a.addresses);
  w.key("dns");
  // Null for an address target, which needs no lookup. Inside the object, a null "rule" means that
  // the server was not picked by a domain entry.
  if (a.dns) {
    w.beginObject();
    w.key("rule");
    if (a.dns->rule.empty()) {
      w.null();
    } else {
      w.string(a.dns->rule);
    }
    w.key("server");
    w.string(a.dns->server);
    w.endObject();
  } else {
    w.null();
  }
  w.key("node_name");
  w.string(a.nodeName);
  w.key("outbound");
  w.string(a.outbound);
  w.key("rule");
  // Null when no rule matched and the connection goes to the default outbound.
  if (a.rule) {
    w.beginObject();
    w.key("entry");
    w.string(a.rule->entry);
    w.key("index");
    w.integer(static_cast<int64_t>(a.rule->index));
    w.key("kind");
    w.string(a.rule->kind);
    w.key("source");
    w.string(a.rule->source);
    w.endObject();
  } else {
    w.null();
  }
  w.key("target");
  w.string(a.target);
}

}  // namespace vostrel::xray
