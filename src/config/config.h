// The settings record (config.json in the data directory), the choice of the
// data directory, and small helpers shared by several subsystems: routing
// modes, DNS server address forms, the GitHub download mirror and the
// private-address test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "config/tproxy.h"

namespace vostrel::config {

// ---- sub-records ---------------------------------------------------------------
//
// Sub-records start out empty (zero values); the defaults of the settings
// file come from ApplyDefaults and the Default* functions below. config.json
// is read over those defaults, so a sub-record in the file that names only
// some of its members keeps the defaults of the others. A member of a
// PUT /api/rule-settings request replaces the whole part instead: what it
// leaves out is empty.

// Download sources of the rule lists. The four lists may be null (written as
// null): a file with both the gfwlist and the chnroute list null gets the
// whole block back at its defaults.
struct RuleSources {
  std::optional<std::vector<std::string>> GFWList;
  std::optional<std::vector<std::string>> ChnRoute;
  std::optional<std::vector<std::string>> ChnRoute6;
  std::optional<std::vector<std::string>> ChnList;
  std::string GeoIP;
  std::string Geosite;
};
VOSTREL_JSON_FIELDS(RuleSources) {
  v.field("gfwlist_url", r.GFWList);
  v.field("chnroute_url", r.ChnRoute);
  v.field("chnroute6_url", r.ChnRoute6);
  v.field("chnlist_url", r.ChnList);
  v.field("geoip_url", r.GeoIP);
  v.field("geosite_url", r.Geosite);
}

using UpdateFlags = std::map<std::string, bool>;

// Schedule and selection of automatic rule-list updates.
struct RuleUpdate {
  std::string Mode;
  std::string Time;
  int32_t WeekDay = 0;
  int32_t IntervalHours = 0;
  std::optional<UpdateFlags> Flags;  // null in a file → the default map
  bool Geo2Rule = false;
  bool EnableGeoview = false;
};
VOSTREL_JSON_FIELDS(RuleUpdate) {
  v.field("mode", r.Mode);
  v.field("time", r.Time, json::omitempty);
  v.field("week_day", r.WeekDay, json::omitempty);
  v.field("interval_hours", r.IntervalHours, json::omitempty);
  v.field("flags", r.Flags);
  v.field("geo2rule", r.Geo2Rule);
  v.field("enable_geoview", r.EnableGeoview);
}

// Defaults of the TLS fragmentation settings, for the settings file and for
// the configuration builders.
inline constexpr std::string_view kFragmentPackets = "tlshello";
inline constexpr std::string_view kFragmentLength = "3-5,6-8,10-20";
inline constexpr std::string_view kFragmentDelay = "10-20";
inline constexpr std::string_view kFragmentMaxSplit = "3-6";

struct FragmentSettings {
  bool Enabled = false;
  std::string Packets;
  std::string Length;
  std::string Delay;
  std::string MaxSplit;
};
VOSTREL_JSON_FIELDS(FragmentSettings) {
  v.field("enabled", r.Enabled);
  v.field("packets", r.Packets);
  v.field("length", r.Length);
  v.field("delay", r.Delay);
  v.field("max_split", r.MaxSplit);
}

struct NoiseItem {
  std::string Type;
  std::string Packet;
  std::string Delay;
};
VOSTREL_JSON_FIELDS(NoiseItem) {
  v.field("type", r.Type);
  v.field("packet", r.Packet);
  v.field("delay", r.Delay);
}

struct NoiseSettings {
  bool Enabled = false;
  std::vector<NoiseItem> Items;  // written as [] when empty
};
VOSTREL_JSON_FIELDS(NoiseSettings) {
  v.field("enabled", r.Enabled);
  v.field("items", r.Items);
}

struct XrayExtra {
  std::optional<FragmentSettings> Fragment;
  std::optional<NoiseSettings> Noise;
  bool SniffingOverrideDest = false;
  int32_t BufferSizeKB = 0;
};
VOSTREL_JSON_FIELDS(XrayExtra) {
  v.field("fragment", r.Fragment, json::omitempty);
  v.field("noise", r.Noise, json::omitempty);
  v.field("sniffing_override_dest", r.SniffingOverrideDest);
  v.field("buffer_size_kb", r.BufferSizeKB, json::omitempty);
}

struct ListUsage {
  bool UseDirect = false;
  bool UseProxy = false;
  bool UseBlock = false;
};
VOSTREL_JSON_FIELDS(ListUsage) {
  v.field("use_direct", r.UseDirect);
  v.field("use_proxy", r.UseProxy);
  v.field("use_block", r.UseBlock);
}

// Kept in the file only; nothing acts on it.
struct TunSettings {
  bool Enabled = false;
  std::string Device;
  std::string CIDR;
  int32_t MTU = 0;
  bool AutoRoute = false;
};
VOSTREL_JSON_FIELDS(TunSettings) {
  v.field("enabled", r.Enabled);
  v.field("device", r.Device, json::omitempty);
  v.field("cidr", r.CIDR, json::omitempty);
  v.field("mtu", r.MTU, json::omitempty);
  v.field("auto_route", r.AutoRoute);
}

// DNS servers and protocols; empty fields take the builders' defaults.
struct DNSEnhanced {
  std::string DomesticDNS1;
  std::string DomesticDNS2;
  std::string DomesticProto;
  std::string RemoteDNS;
  std::string RemoteProto;
  std::string EDNSClientIP;
  bool FakeDNS = false;
};
VOSTREL_JSON_FIELDS(DNSEnhanced) {
  v.field("domestic_dns1", r.DomesticDNS1, json::omitempty);
  v.field("domestic_dns2", r.DomesticDNS2, json::omitempty);
  v.field("domestic_proto", r.DomesticProto, json::omitempty);
  v.field("remote_dns", r.RemoteDNS, json::omitempty);
  v.field("remote_proto", r.RemoteProto, json::omitempty);
  v.field("edns_client_ip", r.EDNSClientIP, json::omitempty);
  v.field("fakedns", r.FakeDNS);
}

// Read-only tables served by the settings endpoints.
struct MirrorPreset {
  std::string Name;
  std::string URL;
  std::string Note;
};
VOSTREL_JSON_FIELDS(MirrorPreset) {
  v.field("name", r.Name);
  v.field("url", r.URL);
  v.field("note", r.Note, json::omitempty);
}

struct DNSPreset {
  std::string Name;
  std::string Region;
  std::string Addr;
  std::string TCP;
  std::string UDP;
  std::string DoH;
  std::string DoT;
  std::string DoQ;
};
VOSTREL_JSON_FIELDS(DNSPreset) {
  v.field("name", r.Name);
  v.field("region", r.Region);
  v.field("addr", r.Addr);
  v.field("tcp", r.TCP, json::omitempty);
  v.field("udp", r.UDP, json::omitempty);
  v.field("doh", r.DoH, json::omitempty);
  v.field("dot", r.DoT, json::omitempty);
  v.field("doq", r.DoQ, json::omitempty);
}

// ---- the settings record ---------------------------------------------------------

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8080";
inline constexpr int32_t kDefaultSocksPort = 1080;
inline constexpr int32_t kDefaultHTTPPort = 1081;
inline constexpr std::string_view kDefaultInboundListen = "127.0.0.1";
inline constexpr std::string_view kDefaultRoutingMode = "global";
inline constexpr std::string_view kDefaultLogLevel = "warning";
inline constexpr std::string_view kDefaultUpdateTime = "03:00";
inline constexpr int32_t kDefaultHealthInterval = 60;
inline constexpr int32_t kDefaultHealthFailures = 3;
// The health check's bounds: an interval of 0 (off) or 2 to 3600 seconds, 1 to 10 failures.
bool ValidHealthInterval(int32_t s);
bool ValidHealthFailures(int32_t n);

// The one settings record of the process. A default-constructed Config is
// empty; Load (or ApplyDefaults) fills it.
//
// Locking: mu_ guards every field but DataDir once other threads exist.
// Readers hold a ReaderLock on mutex() and copy what they need; writers go
// through Change, which undoes the change when the file refuses it (Save
// alone takes the read lock; the lock is not re-entrant). Start-up reads
// without the lock before any other thread exists.
class Config {
 public:
  std::string Listen GUARDED_BY(mu_);
  int32_t SocksPort GUARDED_BY(mu_) = 0;
  int32_t HTTPPort GUARDED_BY(mu_) = 0;
  std::string SocksListen GUARDED_BY(mu_);
  std::string HTTPListen GUARDED_BY(mu_);
  std::string RoutingMode GUARDED_BY(mu_);
  bool DNS GUARDED_BY(mu_) = false;
  std::string LogLevel GUARDED_BY(mu_);
  RuleSources Sources GUARDED_BY(mu_);
  RuleUpdate Update GUARDED_BY(mu_);
  config::XrayExtra XrayExtra GUARDED_BY(mu_);
  config::ListUsage ListUsage GUARDED_BY(mu_);
  TunSettings Tun GUARDED_BY(mu_);
  // Transparent proxying; absent while it holds only the defaults, so that
  // files written before the mode existed stay as they are (SetTProxy).
  std::optional<tproxy::Settings> TProxy GUARDED_BY(mu_);
  config::DNSEnhanced DNSEnhanced GUARDED_BY(mu_);
  bool PersistLog GUARDED_BY(mu_) = false;
  std::string LogEventFilter GUARDED_BY(mu_);
  std::string LogEventCmd GUARDED_BY(mu_);
  std::string RestartMode GUARDED_BY(mu_);
  std::string RestartTime GUARDED_BY(mu_);
  int32_t RestartWeekday GUARDED_BY(mu_) = 0;
  int32_t RestartIntervalHours GUARDED_BY(mu_) = 0;
  bool MirrorEnabled GUARDED_BY(mu_) = false;
  std::string MirrorURL GUARDED_BY(mu_);
  // The real latency test's URL (http:// only); empty: the built-in default.
  std::string LatencyTestURL GUARDED_BY(mu_);
  // GOMEMLIMIT of the Go cores in MiB, 0 for none; unset: a quarter of the
  // host's memory between 64 and 512 MiB (and left out of the file).
  std::optional<int32_t> CoreMemoryLimitMiB GUARDED_BY(mu_);
  // The health check of a fail-over start: seconds between checks (0: off)
  // and the failures in a row that move the exit to a backup.
  int32_t HealthInterval GUARDED_BY(mu_) = 0;
  int32_t HealthFailures GUARDED_BY(mu_) = 0;
  std::string DataDir;  // set by Load, never changed afterwards; never written to the file

  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The reader/writer lock of the fields.
  SharedMutex& mutex() const RETURN_CAPABILITY(mu_) { return mu_; }

  const std::string& GetDataDir() const { return DataDir; }

  // The download mirror in force: VOSTREL_GH_MIRROR when set, else MirrorURL
  // when MirrorEnabled, else "". Takes the read lock; never call it while
  // holding either lock (use GHMirrorLocked then).
  std::string GHMirror() const EXCLUDES(mu_);
  // The same, for a caller that already holds the lock (or runs before any
  // other thread exists).
  std::string GHMirrorLocked() const REQUIRES_SHARED(mu_);

 private:
  mutable SharedMutex mu_;
};

// The encoder and decoder reach every field: whoever encodes holds the read
// lock, whoever decodes into a live record the write lock.
VOSTREL_JSON_FIELDS(Config) NO_THREAD_SAFETY_ANALYSIS {
  v.field("listen", r.Listen);
  v.field("socks_port", r.SocksPort);
  v.field("http_port", r.HTTPPort);
  v.field("socks_listen", r.SocksListen, json::omitempty);
  v.field("http_listen", r.HTTPListen, json::omitempty);
  v.field("routing_mode", r.RoutingMode);
  v.field("dns_antipollution", r.DNS);
  v.field("log_level", r.LogLevel);
  v.field("rule_sources", r.Sources);
  v.field("rule_update", r.Update);
  v.field("xray_extra", r.XrayExtra);
  v.field("list_usage", r.ListUsage);
  v.field("tun", r.Tun);
  v.field("tproxy", r.TProxy, json::omitempty);
  v.field("dns_enhanced", r.DNSEnhanced);
  v.field("persist_log", r.PersistLog);
  v.field("log_event_filter", r.LogEventFilter, json::omitempty);
  v.field("log_event_cmd", r.LogEventCmd, json::omitempty);
  v.field("restart_mode", r.RestartMode, json::omitempty);
  v.field("restart_time", r.RestartTime, json::omitempty);
  v.field("restart_weekday", r.RestartWeekday, json::omitempty);
  v.field("restart_interval_hours", r.RestartIntervalHours, json::omitempty);
  v.field("mirror_enabled", r.MirrorEnabled);
  v.field("mirror_url", r.MirrorURL, json::omitempty);
  v.field("latency_test_url", r.LatencyTestURL, json::omitempty);
  v.field("core_memory_limit_mib", r.CoreMemoryLimitMiB, json::omitempty);
  v.field("health_interval", r.HealthInterval, json::OmitWhen<int32_t>{kDefaultHealthInterval});
  v.field("health_failures", r.HealthFailures, json::OmitWhen<int32_t>{kDefaultHealthFailures});
}

// ---- defaults, loading and saving ---------------------------------------------------

RuleSources DefaultRuleSources();
UpdateFlags DefaultUpdateFlags();
FragmentSettings DefaultFragment();
NoiseSettings DefaultNoise();  // disabled, no items

// Sets every field of the file to its default (DataDir is left alone).
void ApplyDefaults(Config& c) REQUIRES(c.mutex());

// Chooses the data directory (VOSTREL_DATA, else "data"), creates it, reads
// config.json over the defaults (writing the defaults when the file is
// missing), repairs what must not stay empty or out of range, applies
// VOSTREL_LISTEN in memory only, and sets DataDir.
Result<std::unique_ptr<Config>> Load();

// Writes the whole record to config.json in DataDir (0600, two-space
// indentation, through a temporary file). Takes the read lock.
Status Save(const Config& c) EXCLUDES(c.mutex());

// Applies `change` under the write lock and saves the record before the lock
// is released. When the save fails every field is put back as it was: a
// value the file refused must not stay in force until a restart drops it.
// The lock is held through the write so that no other change lands between
// the change and its undo.
Status Change(Config& c, const std::function<void(Config&)>& change) EXCLUDES(c.mutex());

// ---- helpers ---------------------------------------------------------------------------

// The transparent-proxy settings in force (the defaults while the file has none).
inline tproxy::Settings TProxyOf(const Config& c) REQUIRES_SHARED(c.mutex()) {
  return c.TProxy.value_or(tproxy::Settings{});
}
// Sets them; defaults leave the record out of the file.
inline void SetTProxy(Config& c, const tproxy::Settings& s) REQUIRES(c.mutex()) {
  if (tproxy::isDefault(s)) {
    c.TProxy.reset();
  } else {
    c.TProxy = s;
  }
}

// The real latency test's URL: the built-in one while the setting is empty.
// Only http:// URLs: the test writes its request itself, through each node.
inline constexpr std::string_view kDefaultLatencyURL = "http://www.gstatic.com/generate_204";
inline constexpr const char* kLatencyURLMessage = "测试地址无效（应为 http:// 地址）";
extern const ErrorKind kLatencyURLInvalid;  // kLatencyURLMessage

// An http:// test URL taken apart.
struct LatencyURL {
  std::string host;  // without brackets
  int port = 80;
  std::string target;  // the request target: path and query, "/" at least
};
Result<LatencyURL> parseLatencyURL(std::string_view url);

// True exactly for "global", "bypass_mainland", "gfwlist" and "whitelist".
bool ValidMode(std::string_view mode);

// A 24-hour time of day: one- or two-digit hour 0..23, colon, two-digit minutes.
bool ValidClockTime(std::string_view s);

// The bytes of a noise packet of type "array": "1,2,3" or "[1, 2, 3]", each
// 0..255; nothing when the text is not such a list.
std::optional<std::vector<int>> NoiseArrayBytes(std::string_view text);

// The first part of the Xray tuning that every core release refuses (a
// fragment without a length, a noise packet not valid in its declared
// encoding, an unknown noise type), as a message naming the field; nothing
// when it is valid. Parts switched off are not written and not checked.
std::optional<std::string> XrayExtraViolation(const XrayExtra& x);

// The Xray and the sing-box forms of a DNS server address for a protocol
// ("tcp", "udp", "doh", "dot", "doq"). Xray has DoQ only as a direct query
// ("quic+local://") and no DoT at all: "dot" is asked over DoH at the same
// host, which keeps the query encrypted and routed.
std::string DNSProtoOf(std::string_view address, std::string_view proto);
std::string DNSProtoOfSingbox(std::string_view address, std::string_view proto);

// The GitHub host names that the mirror applies to.
inline constexpr std::string_view kGitHubWebHost = "github.com";
inline constexpr std::string_view kGitHubAPIHost = "api.github.com";
inline constexpr std::string_view kGitHubRawHost = "raw.githubusercontent.com";
inline constexpr std::string_view kGitHubObjectsHost = "objects.githubusercontent.com";

// Whether `url` points at one of the GitHub hosts above.
bool IsGitHubURL(std::string_view url);

// The URL to fetch through `mirror`: a prefix mirror ("http(s)://…") is put in
// front of the whole URL; a bare host replaces the GitHub host names. Other
// URLs, and every URL when `mirror` is empty, are returned unchanged.
std::string ApplyMirror(std::string_view url, std::string_view mirror);

// The redirect rule of a download through a non-empty `mirror` (for
// http::ClientRequest::onRedirect): the tenth redirect is refused with
// "重定向次数过多", so at most nine are followed; every other target goes
// through ApplyMirror, and the rewritten form is used when it parses as a URL.
std::function<Result<std::string>(const std::string& target, int hop)> MirrorRedirect(std::string mirror);

// Whether `host` is a loopback, private-use, link-local or unspecified
// address (an IP literal, brackets allowed) or a "localhost" name. Other
// names are never looked up here and count as not private: whoever connects
// judges the address it connects to.
bool IsPrivateHost(std::string_view host);

}  // namespace vostrel::config
