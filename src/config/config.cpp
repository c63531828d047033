#include "config/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/http/client.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/uri.h"
#include "config/settings.h"

namespace vostrel::config {

const ErrorKind kLatencyURLInvalid{kLatencyURLMessage, Fault::kInvalid};

namespace {

constexpr std::string_view kFileName = "config.json";
constexpr std::string_view kScheme = "http://";

// Two saves may run at once (both hold only the read lock); they share one
// temporary file, so their writes are taken one at a time.
Mutex saveMu;

// An unset variable and one set to nothing look the same to callers.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Writes the record to `path` through path + ".tmp", mode 0600. The caller
// holds the read lock (or no other thread exists yet).
Status writeLocked(const Config& c, const std::string& path) REQUIRES_SHARED(c.mutex()) {
  // Encoding outside saveMu is enough: two saves that overlap both hold the read lock, so no
  // change can fall between them and they write the same text.
  std::string text = json::encode(c, 2);
  MutexLock lk(saveMu);
  return files::atomicWrite(path, text, 0600);
}

void repair(Config& c) REQUIRES(c.mutex()) {
  if (c.Listen.empty()) c.Listen = kDefaultListen;
  if (c.SocksPort <= 0) c.SocksPort = kDefaultSocksPort;
  if (c.HTTPPort <= 0) c.HTTPPort = kDefaultHTTPPort;
  if (c.SocksListen.empty()) c.SocksListen = kDefaultInboundListen;
  if (c.HTTPListen.empty()) c.HTTPListen = kDefaultInboundListen;
  if (c.RoutingMode.empty()) c.RoutingMode = kDefaultRoutingMode;
  if (c.LogLevel.empty()) c.LogLevel = kDefaultLogLevel;
  if (!ValidHealthInterval(c.HealthInterval)) c.HealthInterval = kDefaultHealthInterval;
  if (!ValidHealthFailures(c.HealthFailures)) c.HealthFailures = kDefaultHealthFailures;
  // A block with neither of the two main lists is taken for a damaged one.
  if (!c.Sources.GFWList && !c.Sources.ChnRoute) c.Sources = DefaultRuleSources();
  if (!c.Update.Flags) c.Update.Flags = DefaultUpdateFlags();
  if (c.Update.Mode.empty()) c.Update.Mode = "off";
  if (c.Update.WeekDay < 0 || c.Update.WeekDay > 6) c.Update.WeekDay = 0;
  if (!ValidClockTime(c.Update.Time)) c.Update.Time = kDefaultUpdateTime;
}

std::string dohForm(std::string_view address) {
  if (address.empty()) return {};
  if (address.starts_with("https://") || address.starts_with("h2c://")) return std::string(address);
  return fmt::format("https://{}/dns-query", address);
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position and the loop would not end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a `to` that contains `from` is not replaced again.
    pos += to.size();
  }
}

bool privateV4(const in_addr& a) {
  // The address arrives in network byte order, while the constants below are in host order.
  uint32_t ip = ntohl(a.s_addr);
  auto in = [ip](uint32_t net, int bits) {
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (ip & mask) == net;
  };
  return in(0x7F000000, 8)        // 127.0.0.0/8 loopback
         || in(0x0A000000, 8)     // 10.0.0.0/8
         || in(0xAC100000, 12)    // 172.16.0.0/12
         || in(0xC0A80000, 16)    // 192.168.0.0/16
         || in(0xA9FE0000, 16)    // 169.254.0.0/16 link-local
         || in(0xE0000000, 24)    // 224.0.0.0/24 link-local multicast
         || ip == 0;              // 0.0.0.0 unspecified
}

bool privateV6(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  // An IPv4 address written in IPv6 form is judged as the IPv4 address, so
  // "::ffff:127.0.0.1" cannot slip past the test.
  static const uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mappedPrefix, 12) == 0) {
    in_addr v4{};
    std::memcpy(&v4.s_addr, b + 12, 4);
    return privateV4(v4);
  }
  static const uint8_t zero[16] = {};
  // The first 15 bytes have to be zero; the last one then tells "::" and "::1" from other
  // addresses.
  if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  // The mask drops the lowest bit, so both fc and fd match.
  if ((b[0] & 0xfe) == 0xfc) return true;                                          // fc00::/7
  // Only the top two bits of the second byte count, so the range runs from fe80 to febf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                          // fe80::/10
  if (b[0] == 0xff && b[1] == 0x02) return true;                                   // ff02::/16
  return false;
}

// Judges `text` when it is an IP address literal; nullopt when it is not one.
std::optional<bool> privateLiteral(const std::string& text) {
  // inet_pton() takes the full dotted form only. A short form such as "127.1" gives nullopt here
  // and is judged after getaddrinfo() has read it.
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return privateV4(v4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return privateV6(v6);
  return std::nullopt;
}

}  // namespace

RuleSources DefaultRuleSources() {
  RuleSources s;
  s.GFWList = std::vector<std::string>{
      "https://gitlab.com/gfwlist/gfwlist/raw/master/gfwlist.txt",
      "https://cdn.jsdelivr.net/gh/Loyalsoldier/v2ray-rules-dat@release/gfw.txt",
  };
  s.ChnRoute = std::vector<std::string>{"https://ispip.clang.cn/all_cn.txt"};
  s.ChnRoute6 = std::vector<std::string>{"https://ispip.clang.cn/all_cn_ipv6.txt"};
  s.ChnList = std::vector<std::string>{
      "https://cdn.jsdelivr.net/gh/felixonmars/dnsmasq-china-list@master/accelerated-domains.china.conf",
      "https://cdn.jsdelivr.net/gh/felixonmars/dnsmasq-china-list@master/apple.china.conf",
      "https://cdn.jsdelivr.net/gh/felixonmars/dnsmasq-china-list@master/google.china.conf",
  };
  s.GeoIP = "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geoip.dat";
  s.Geosite = "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geosite.dat";
  return s;
}

UpdateFlags DefaultUpdateFlags() {
  return {{"gfwlist", true}, {"chnroute", true}, {"chnroute6", true},
          {"chnlist", true}, {"geoip", false},   {"geosite", false}};
}

FragmentSettings DefaultFragment() {
  return FragmentSettings{false, std::string(kFragmentPackets), std::string(kFragmentLength),
                          std::string(kFragmentDelay), std::string(kFragmentMaxSplit)};
}

NoiseSettings DefaultNoise() { return NoiseSettings{}; }

void ApplyDefaults(Config& c) {
  // The general settings from their table, then the rest of the file.
  SetSettingDefaults(c);
  c.Listen = kDefaultListen;
  c.LogLevel = kDefaultLogLevel;
  c.Sources = DefaultRuleSources();
  c.Update = RuleUpdate{};
  c.Update.Mode = "off";
  c.Update.Time = kDefaultUpdateTime;
  c.Update.Flags = DefaultUpdateFlags();
  c.XrayExtra = XrayExtra{};
  c.XrayExtra.Fragment = DefaultFragment();
  c.XrayExtra.Noise = DefaultNoise();
  c.ListUsage = ListUsage{true, true, true};
  c.Tun = TunSettings{};
  c.TProxy.reset();
  c.MirrorEnabled = false;
  c.MirrorURL.clear();
}

Result<std::unique_ptr<Config>> Load() {
  std::string dir = envValue("VOSTREL_DATA");
  if (dir.empty()) dir = "data";
  if (auto st = files::mkdirAll(dir, 0755); !st) return std::unexpected(st.error());

  // Declared before the lock, so on an error return the lock is released while the record still
  // exists. On success only the pointer moves; the record and its mutex stay where they are.
  auto c = std::make_unique<Config>();
  // No other thread knows the record yet; the lock is for the analysis.
  WriterLock wl(c->mutex());
  ApplyDefaults(*c);
  const std::string path = files::join(dir, kFileName);
  auto text = files::readFile(path);
  if (!text) {
    // Only a missing file is replaced by the defaults. Any other read error ends the load, as does
    // text that does not decode, so an existing file is not overwritten.
    if (!Is(text.error(), files::kNotExist)) return std::unexpected(text.error());
    if (auto st = writeLocked(*c, path); !st) return std::unexpected(st.error());
  } else {
    if (auto st = json::decode(*text, *c); !st) return std::unexpected(st.error());
    repair(*c);
  }

  // The override is for this run only: the file keeps its own value.
  if (std::string listen = envValue("VOSTREL_LISTEN"); !listen.empty()) c->Listen = std::move(listen);
  c->DataDir = dir;
  return c;
}

// Must not be called by a thread that already holds the record's lock, such as from inside the
// callback of Change().
Status Save(const Config& c) {
  ReaderLock rl(c.mutex());
  return writeLocked(c, files::join(c.DataDir, kFileName));
}

namespace {

// Copies every field of the file form, so that a failed save can put them
// back exactly (a decode of the old text would keep new values of members
// that the text leaves out).
struct FieldUndo {
  std::vector<std::function<void()>> steps;
  template <class T, class... O>
  void field(std::string_view, T& ref, const O&...) {
    steps.emplace_back([&ref, old = ref]() mutable { ref = std::move(old); });
  }
};

}  // namespace

// `change` runs under the write lock, and the lock is held until the file is written or the old
// values are back, so no reader sees a value that was not saved. Members that visitFields() does
// not visit are not put back on failure.
Status Change(Config& c, const std::function<void(Config&)>& change) {
  WriterLock wl(c.mutex());
  FieldUndo undo;
  visitFields(undo, c);
  change(c);
  Status st = writeLocked(c, files::join(c.DataDir, kFileName));
  if (!st) {
    for (auto& step : undo.steps) step();
  }
  return st;
}

bool ValidHealthInterval(int32_t s) { return s == 0 || (s >= 2 && s <= 3600); }
bool ValidHealthFailures(int32_t n) { return n >= 1 && n <= 10; }

Result<LatencyURL> parseLatencyURL(std::string_view url) {
  if (!url.starts_with(kScheme)) return Fail(kLatencyURLInvalid);
  auto parsed = uri::parse(url, kScheme.size());
  if (!parsed || parsed->hasUser || parsed->hostname.empty() || parsed->hostname.size() > 255) {
    return Fail(kLatencyURLInvalid);
  }
  LatencyURL out;
  out.host = parsed->hostname;
  if (!parsed->port.empty()) {
    int p = 0;
    for (char c : parsed->port) p = p * 10 + (c - '0');
    if (parsed->port.size() > 5 || p < 1 || p > 65535) return Fail(kLatencyURLInvalid);
    out.port = p;
  }
  // The request target: whatever follows the authority, without the fragment.
  std::string_view rest = url.substr(kScheme.size());
  size_t cut = rest.find_first_of("/?#");
  rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut);
  rest = rest.substr(0, rest.find('#'));
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Fail(kLatencyURLInvalid);
  }
  out.target = rest.empty() || rest[0] != '/' ? "/" + std::string(rest) : std::string(rest);
  return out;
}

std::string Config::GHMirror() const {
  ReaderLock rl(mu_);
  return GHMirrorLocked();
}

// For callers that already hold the lock; GHMirror() takes it itself. The environment variable
// wins even when MirrorEnabled is false. An empty result means no mirror, which ApplyMirror()
// answers with the unchanged URL.
std::string Config::GHMirrorLocked() const {
  if (std::string env = envValue("VOSTREL_GH_MIRROR"); !env.empty()) return env;
  if (MirrorEnabled && !MirrorURL.empty()) return MirrorURL;
  return {};
}

bool ValidMode(std::string_view mode) {
  return mode == "global" || mode == "bypass_mainland" || mode == "gfwlist" || mode == "whitelist";
}

// The hour may have one or two digits, the minute needs two: "7:30" and "07:30" pass, "7:5" and
// "24:00" do not.
bool ValidClockTime(std::string_view s) {
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  size_t colon = s.find(':');
  // The length test leaves exactly two characters after the colon, so the reads at colon + 1 and
  // colon + 2 stay inside the text.
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || s.size() != colon + 3) return false;
  int hour = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (!digit(s[i])) return false;
    hour = hour * 10 + (s[i] - '0');
  }
  if (!digit(s[colon + 1]) || !digit(s[colon + 2])) return false;
  int minute = (s[colon + 1] - '0') * 10 + (s[colon + 2] - '0');
  return hour <= 23 && minute <= 59;
}

std::string DNSProtoOf(std::string_view address, std::string_view proto) {
  // The presets give DoQ and DoT servers with their scheme; the host is what counts.
  auto host = [&](std::string_view scheme) {
    std::string_view a = address;
    if (a.starts_with(scheme)) a.remove_prefix(scheme.size());
    return a;
  };
  if (proto == "doq") return fmt::format("quic+local://{}", host("quic://"));
  if (proto == "dot") return dohForm(host("tls://"));
  if (proto == "tcp") return address.starts_with("tcp://") ? std::string(address) : fmt::format("tcp://{}", address);
  if (proto == "doh") return dohForm(address);
  return std::string(address);
}

std::optional<std::vector<int>> NoiseArrayBytes(std::string_view text) {
  std::string_view t = strings::trimASCIISpace(text);
  if (t.starts_with('[') && t.ends_with(']')) t = t.substr(1, t.size() - 2);
  std::vector<int> out;
  while (true) {
    size_t comma = t.find(',');
    std::string_view part = strings::trimASCIISpace(t.substr(0, comma));
    int b = -1;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), b);
    if (part.empty() || ec != std::errc() || p != part.data() + part.size() || b < 0 || b > 255) return std::nullopt;
    out.push_back(b);
    if (comma == std::string_view::npos) break;
    t.remove_prefix(comma + 1);
  }
  return out;
}

namespace {

// "N" or "N-M" (N <= M), digits only; `minAbove` is the least N allowed.
bool validRange(std::string_view s, long minAbove) {
  s = strings::trimASCIISpace(s);
  size_t dash = s.find('-');
  auto num = [](std::string_view d, long& n) {
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
    return !d.empty() && ec == std::errc() && p == d.data() + d.size() && n >= 0;
  };
  long lo = 0;
  long hi = 0;
  if (dash == std::string_view::npos) return num(s, lo) && lo >= minAbove;
  return num(s.substr(0, dash), lo) && num(s.substr(dash + 1), hi) && lo <= hi && lo >= minAbove;
}

// Every comma-separated range valid; the first (the one written) with a minimum of at least `firstMin`.
bool validRanges(std::string_view s, long firstMin) {
  bool first = true;
  while (true) {
    size_t comma = s.find(',');
    if (!validRange(s.substr(0, comma), first ? firstMin : 0)) return false;
    first = false;
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

bool validHex(std::string_view s) {
  if (s.empty() || s.size() % 2 != 0) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::optional<std::string> XrayExtraViolation(const XrayExtra& x) {
  if (x.Fragment && x.Fragment->Enabled) {
    const FragmentSettings& f = *x.Fragment;
    const std::string_view packets = strings::trimASCIISpace(f.Packets);
    if (!packets.empty() && packets != "tlshello" && !validRange(packets, 1)) {
      return "TLS 分片的分片对象（fragment.packets）无效：应为 tlshello 或范围，如 1-3";
    }
    if (!validRanges(f.Length, 1)) return "TLS 分片长度（fragment.length）无效：应为正整数或范围，如 100-200";
    if (!strings::trimASCIISpace(f.Delay).empty() && !validRanges(f.Delay, 0)) {
      return "TLS 分片间隔（fragment.delay）无效：应为整数或范围，如 10-20";
    }
    if (!strings::trimASCIISpace(f.MaxSplit).empty() && !validRanges(f.MaxSplit, 0)) {
      return "TLS 分片最大段数（fragment.max_split）无效：应为整数或范围，如 3-6";
    }
  }
  if (x.Noise && x.Noise->Enabled) {
    for (size_t i = 0; i < x.Noise->Items.size(); ++i) {
      const NoiseItem& item = x.Noise->Items[i];
      const std::string_view t = item.Type;
      const std::string_view packet = strings::trimASCIISpace(item.Packet);
      bool ok = true;
      if (t == "rand") {
        ok = validRanges(packet, 1);
      } else if (t == "str") {
        ok = !item.Packet.empty();
      } else if (t == "hex") {
        ok = validHex(packet);
      } else if (t == "base64") {
        ok = !packet.empty() && ids::unbase64(packet).has_value();
      } else if (t == "array") {
        ok = NoiseArrayBytes(packet).has_value();
      } else {
        return fmt::format("噪声第 {} 项的类型（noise.items[{}].type）无效：{}（可选 rand、str、hex、base64、array）", i + 1,
                           i, item.Type);
      }
      if (!ok) {
        return fmt::format("噪声第 {} 项的数据包（noise.items[{}].packet）不是有效的 {} 内容", i + 1, i, item.Type);
      }
      if (!strings::trimASCIISpace(item.Delay).empty() && !validRanges(item.Delay, 0)) {
        return fmt::format("噪声第 {} 项的延迟（noise.items[{}].delay）无效：应为整数或范围，如 10-16", i + 1, i);
      }
    }
  }
  return std::nullopt;
}

std::string DNSProtoOfSingbox(std::string_view address, std::string_view proto) {
  if (proto == "doq") return fmt::format("quic://{}", address);
  if (proto == "dot") return fmt::format("tls://{}", address);
  if (proto == "tcp") return fmt::format("tcp://{}", address);
  if (proto == "doh") return dohForm(address);
  return fmt::format("udp://{}", address);
}

bool IsGitHubURL(std::string_view url) {
  for (std::string_view host : {kGitHubWebHost, kGitHubAPIHost, kGitHubRawHost, kGitHubObjectsHost}) {
    // The slash after the host keeps out longer names that begin the same way. The match may lie
    // anywhere, so a GitHub URL behind a mirror's prefix counts too.
    if (url.find(fmt::format("://{}/", host)) != std::string_view::npos) return true;
  }
  return false;
}

std::string ApplyMirror(std::string_view url, std::string_view mirror) {
  if (mirror.empty() || !IsGitHubURL(url)) return std::string(url);
  if (mirror.starts_with("http://") || mirror.starts_with("https://")) {
    if (mirror.ends_with('/')) mirror.remove_suffix(1);
    return fmt::format("{}/{}", mirror, url);
  }
  std::string out(url);
  replaceAll(out, fmt::format("https://{}", kGitHubObjectsHost), fmt::format("https://objects.{}", mirror));
  replaceAll(out, fmt::format("https://{}", kGitHubRawHost), fmt::format("https://raw.{}", mirror));
  replaceAll(out, fmt::format("https://{}", kGitHubAPIHost), fmt::format("https://api.{}", mirror));
  replaceAll(out, fmt::format("https://{}", kGitHubWebHost), fmt::format("https://{}", mirror));
  return out;
}

// The returned function owns its copy of `mirror`, so it can outlive the caller's string. It gives
// the URL to follow next, or an error from hop 10 on.
std::function<Result<std::string>(const std::string& target, int hop)> MirrorRedirect(std::string mirror) {
  return [mirror = std::move(mirror)](const std::string& target, int hop) -> Result<std::string> {
    if (hop >= 10) return Fail("重定向次数过多");
    // A prefix mirror that redirects within itself already names the GitHub
    // URL after its prefix; prefixing it again would break it.
    std::string_view prefix = mirror;
    while (prefix.ends_with('/')) prefix.remove_suffix(1);
    if ((prefix.starts_with("http://") || prefix.starts_with("https://")) &&
        target.starts_with(std::string(prefix) + "/")) {
      return target;
    }
    std::string rewritten = ApplyMirror(target, mirror);
    // If the mirror setting yields something that is not a URL, the redirect is followed
    // unmirrored.
    if (!http::parseURL(rewritten)) return target;
    return rewritten;
  };
}

bool IsPrivateHost(std::string_view host) {
  if (host.empty() || host.find('\0') != std::string_view::npos) return false;
  std::string text(host);
  if (auto p = privateLiteral(text)) return *p;
  size_t b = text.find_first_not_of("[]");
  if (b != std::string::npos) {
    size_t e = text.find_last_not_of("[]");
    if (auto p = privateLiteral(text.substr(b, e - b + 1))) return *p;
  }
  // Names are not looked up here: a lookup would block outside the caller's
  // deadline. "localhost" and its subdomains are loopback by definition.
  std::string name = strings::lowerASCII(host);
  while (name.ends_with('.')) name.pop_back();
  return name == "localhost" || name.ends_with(".localhost");
}

}  // namespace vostrel::config
