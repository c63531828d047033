/*
 * Escapes text for the parts of a URI, decodes it again, and splits share links into their fields.
 * The escapers run through escapeWith and differ in which bytes they keep. parse() cuts the text
 * from the outside in, fragment, query, path, user-info, then host and port, and decodes a part
 * only after it has been cut out, so an escaped delimiter cannot move a boundary. The query is
 * left raw for Query, which splits and decodes it separately. Strict decoding stops at the first
 * error, while percentDecode keeps what it cannot decode.
 */
#include "base/uri.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace vostrel::uri {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool unreserved(unsigned char c) { return alnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

bool subDelim(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Escapes every byte for which `keep` is false; a blank becomes "+" when `plus`.
template <class Keep>
std::string escapeWith(std::string_view s, Keep keep, bool plus) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  // The unsigned type matters: a negative char would give appendEscaped an index outside kHex. The
  // byte C3 becomes "%C3".
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (plus && c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Characters that a host may hold as they are.
bool hostChar(unsigned char c) {
  if (unreserved(c) || subDelim(c)) return true;
  // Colons and brackets count as host characters because parseHost decodes the host with its
  // brackets and port still attached.
  return c == ':' || c == '[' || c == ']' || c == '<' || c == '>' || c == '"';
}

bool hasCTL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool validUserInfo(std::string_view s) {
  for (unsigned char c : s) {
    // "%" passes here because unescape checks the escapes later. "@" passes because parse() takes
    // the last "@" as the end of the user-info, so earlier ones belong to it.
    if (unreserved(c) || subDelim(c) || c == ':' || c == '%' || c == '@') continue;
    return false;
  }
  return true;
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::unexpected<Error> invalidPort(std::string_view colonPort) {
  // The cut at 32 bytes keeps the message short but may split a UTF-8 character, so the text is
  // repaired afterwards.
  std::string p(colonPort.substr(0, 32));
  strings::sanitizeUTF8(p);
  return Failf("invalid port \"{}\" after host", p);
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return invalidPort(colonPort);
    // A zone ("%25eth0") may hold what a host may not.
    if (size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      // Three pieces with two rule sets: for "[fe80::1%25eth0]:80", "[fe80::1" and "]:80" follow
      // the host rules and "%25eth0" the looser path rules. Joined they give "[fe80::1%eth0]:80".
      auto a = unescape(host.substr(0, zone), Component::Host);
      if (!a) return a;
      auto b = unescape(host.substr(zone, close - zone), Component::Path);
      if (!b) return b;
      auto c = unescape(host.substr(close), Component::Host);
      if (!c) return c;
      return *a + *b + *c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return invalidPort(colonPort);
  }
  return unescape(host, Component::Host);
}

}  // namespace

// "+" is not unreserved, so it is written as %2B and stays distinct from a blank, which becomes
// "+".
std::string escapeQuery(std::string_view s) { return escapeWith(s, unreserved, true); }

std::string escapePathSegment(std::string_view s) {
  return escapeWith(
      s,
      [](unsigned char c) {
        return unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
      },
      false);
}

std::string escapeUserInfo(std::string_view s) {
  return escapeWith(s, [](unsigned char c) { return unreserved(c) || subDelim(c); }, false);
}

std::string escapeNonASCII(std::string_view s) {
  // "%" is ASCII and stays, so escapes already in the text are not escaped a second time.
  return escapeWith(s, [](unsigned char c) { return c < 0x80; }, false);
}

std::string percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A "%" too near the end or without two digits falls through and is copied alone; the bytes
    // after it are then read as usual. Decoded bytes are not read again, so "%2541" gives "%41".
    if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, Component where) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      auto bad = [&] {
        std::string esc(s.substr(i, 3));
        strings::sanitizeUTF8(esc);
        return Failf("invalid URL escape \"{}\"", esc);
      };
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return bad();
      int hi = hexValue(s[i + 1]);
      // A first digit below 8 means the escape stands for an ASCII byte. So "%41" fails in a host,
      // "%C3" passes, and "%25" is the one ASCII exception.
      if (where == Component::Host && hi < 8 && s.substr(i, 3) != "%25") return bad();
      out.push_back(static_cast<char>(hi * 16 + hexValue(s[i + 2])));
      i += 2;
      continue;
    }
    if (where == Component::Host && c < 0x80 && !hostChar(c)) {
      return Failf("invalid character \"{}\" in host name", static_cast<char>(c));
    }
    out.push_back(where == Component::Query && c == '+' ? ' ' : static_cast<char>(c));
  }
  return out;
}

Result<Parsed> parse(std::string_view text, size_t schemeLen) {
  Parsed u;
  std::string_view rest = text;
  // The fragment goes first because it may hold "?", "/" or "@", which would mislead the later
  // searches. It is also left out of the control character check below.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1), Component::Fragment);
    if (!frag) return Fail(frag.error());
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  if (hasCTL(rest)) return Fail(Error("invalid control character in URL"));
  // Cutting off the fragment may have left less than `schemeLen` bytes, hence the minimum.
  rest.remove_prefix(std::min(schemeLen, rest.size()));
  // Cut before the search for "/", so that a slash inside the query does not start a path.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  std::string_view path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash);
  }
  std::string_view hostPort = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    if (!validUserInfo(info)) return Fail(Error("invalid userinfo"));
    // The first colon separates the password, so later colons belong to it. "user:" sets
    // hasPassword with an empty password, while "user" leaves it false.
    size_t colon = info.find(':');
    auto user = unescape(info.substr(0, colon), Component::UserInfo);
    if (!user) return Fail(user.error());
    if (colon != std::string_view::npos) {
      auto pass = unescape(info.substr(colon + 1), Component::UserInfo);
      if (!pass) return Fail(pass.error());
      u.hasPassword = true;
      u.password = std::move(*pass);
    }
    u.hasUser = true;
    u.user = std::move(*user);
    hostPort = authority.substr(at + 1);
  }
  auto host = parseHost(hostPort);
  if (!host) return Fail(host.error());
  // Parsed has no field for the path; it is decoded only so that a malformed escape in it fails
  // the whole link.
  if (auto p = unescape(path, Component::Path); !p) return Fail(p.error());

  std::string_view h = *host;
  // Splitting after decoding works because a host may not escape ASCII, so "%3A" cannot add a
  // colon there. In "[::1]" the last colon is followed by "1]", which is no port; in "[::1]:443"
  // the port is "443" and the brackets come off next. An empty host is not an error and leaves
  // hostname empty.
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    u.port = std::string(h.substr(colon + 1));
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  u.hostname = std::string(h);
  return u;
}

Query::Query(std::string_view query) {
  while (!query.empty()) {
    std::string_view pair = query;
    if (size_t amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    // Skips the empty pieces that "a=1&&b=2" or a leading "&" produces.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view k = pair, v;
    // Only the first "=" separates, so "a=b=c" has the value "b=c". A pair without "=" is kept
    // with an empty value.
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto dk = unescape(k, Component::Query);
    // Keys are compared after decoding, so "a" and "%61" are the same key and the first one wins.
    // A pair whose value fails to decode is not stored and does not block a later one: "a=%zz&a=1"
    // gives "1".
    if (!dk || find(*dk) != nullptr) continue;
    auto dv = unescape(v, Component::Query);
    if (!dv) continue;
    pairs_.emplace_back(std::move(*dk), std::move(*dv));
  }
}

std::string Query::get(std::string_view key) const {
  const std::string* v = find(key);
  return v != nullptr ? *v : std::string();
}

// Returns a pointer into pairs_, or null when the key is absent, so the constructor can tell a
// missing key from an empty value. get() copies the value and gives "" for both.
const std::string* Query::find(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace vostrel::uri
