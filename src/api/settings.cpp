/*
 * Reads and changes the general settings and the download mirror, lists the presets and tests
 * whether outside hosts can be reached. A change is decoded into optional members, checked in full
 * and then applied in one config::Change, so a refused request leaves the config as it was.
 * Replies are composed from values taken under the config's lock. The two network tests take their
 * targets and time-outs from OutsideTargets and do not hold that lock while they wait.
 */
#include "api/settings.h"

#include <re2/re2.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "api/envelope.h"
#include "api/router.h"
#include "base/http/client.h"
#include "base/net/address.h"
#include "base/net/probe.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/config.h"
#include "config/presets.h"
#include "core/xray/realdelay.h"

namespace vostrel::api {

namespace {

constexpr std::string_view kHint = "变更在下次启动代理时生效";
// The tail of a message: firstViolation puts the name of the listen address in front.
constexpr std::string_view kListenBad = "无效（应为 IP，如 127.0.0.1 或 0.0.0.0）";

// The change request: every member optional and flat (the DNS members at the
// top level). A present member is applied even when empty or zero.
struct SettingsChange {
  std::optional<std::string> RoutingMode;
  std::optional<int32_t> SocksPort;
  std::optional<int32_t> HTTPPort;
  std::optional<std::string> SocksListen;
  std::optional<std::string> HTTPListen;
  std::optional<bool> DNS;
  std::optional<bool> PersistLog;
  std::optional<std::string> LogEventFilter;
  std::optional<std::string> LogEventCmd;
  std::optional<std::string> RestartMode;
  std::optional<std::string> RestartTime;
  std::optional<int32_t> RestartWeekday;
  std::optional<int32_t> RestartIntervalHours;
  std::optional<std::string> DomesticDNS1;
  std::optional<std::string> DomesticDNS2;
  std::optional<std::string> DomesticProto;
  std::optional<std::string> RemoteDNS;
  std::optional<std::string> RemoteProto;
  std::optional<std::string> EDNSClientIP;
  std::optional<bool> FakeDNS;
  std::optional<std::string> LatencyTestURL;
};
// The DNS members are flat here, while get() nests them under "dns_enhanced", so a client has to
// lift them to the top level before sending them back.
VOSTREL_JSON_FIELDS(SettingsChange) {
  v.field("routing_mode", r.RoutingMode);
  v.field("socks_port", r.SocksPort);
  v.field("http_port", r.HTTPPort);
  v.field("socks_listen", r.SocksListen);
  v.field("http_listen", r.HTTPListen);
  v.field("dns_antipollution", r.DNS);
  v.field("persist_log", r.PersistLog);
  v.field("log_event_filter", r.LogEventFilter);
  v.field("log_event_cmd", r.LogEventCmd);
  v.field("restart_mode", r.RestartMode);
  v.field("restart_time", r.RestartTime);
  v.field("restart_weekday", r.RestartWeekday);
  v.field("restart_interval_hours", r.RestartIntervalHours);
  v.field("domestic_dns1", r.DomesticDNS1);
  v.field("domestic_dns2", r.DomesticDNS2);
  v.field("domestic_proto", r.DomesticProto);
  v.field("remote_dns", r.RemoteDNS);
  v.field("remote_proto", r.RemoteProto);
  v.field("edns_client_ip", r.EDNSClientIP);
  v.field("fakedns", r.FakeDNS);
  v.field("latency_test_url", r.LatencyTestURL);
}

// The reply form of the settings: every member present, empty ones included.
struct DNSReply {
  // Borrowed from the config, so it may be used only while the config's lock is held; get() makes
  // it as a temporary inside its locked block.
  const config::DNSEnhanced& d;
};
VOSTREL_JSON_FIELDS(DNSReply) {
  v.field("domestic_dns1", r.d.DomesticDNS1);
  v.field("domestic_dns2", r.d.DomesticDNS2);
  v.field("domestic_proto", r.d.DomesticProto);
  v.field("remote_dns", r.d.RemoteDNS);
  v.field("remote_proto", r.d.RemoteProto);
  v.field("edns_client_ip", r.d.EDNSClientIP);
  v.field("fakedns", r.d.FakeDNS);
}

// Both members are optional so that the switch and the address can be changed separately;
// putMirror refuses a request with neither.
struct MirrorChange {
  std::optional<bool> Enabled;
  std::optional<std::string> URL;
};
VOSTREL_JSON_FIELDS(MirrorChange) {
  v.field("enabled", r.Enabled);
  v.field("url", r.URL);
}

struct ProbeBody {
  std::string URL;
};
VOSTREL_JSON_FIELDS(ProbeBody) { v.field("url", r.URL); }

// Port 0 is refused, and so is 65536. The wider signed type lets such values arrive intact and be
// rejected instead of wrapping round.
bool portOK(int32_t p) { return p >= 1 && p <= 65535; }
// Empty passes so that a client can clear the setting. A host name such as "localhost" does not.
bool emptyOrIP(const std::string& s) { return s.empty() || net::isIPLiteral(s); }
bool dnsProtoOK(const std::string& p) {
  return p.empty() || p == "tcp" || p == "udp" || p == "doh" || p == "dot" || p == "doq";
}

// The first rule the change breaks, in the order the console documents; nothing when it is valid.
std::optional<std::string> firstViolation(const SettingsChange& c) {
  // Members that are absent are skipped, so an empty change is valid. The first failure ends the
  // check: with socks_port 0 and http_port 70000, only the SOCKS port is reported.
  if (c.RoutingMode && !config::ValidMode(*c.RoutingMode)) return "无效的分流模式";
  if (c.SocksPort && !portOK(*c.SocksPort)) return "SOCKS 端口无效";
  if (c.HTTPPort && !portOK(*c.HTTPPort)) return "HTTP 端口无效";
  if (c.SocksListen && !emptyOrIP(*c.SocksListen)) return fmt::format("SOCKS 监听地址{}", kListenBad);
  if (c.HTTPListen && !emptyOrIP(*c.HTTPListen)) return fmt::format("HTTP 监听地址{}", kListenBad);
  if (c.RestartMode) {
    const std::string& m = *c.RestartMode;
    if (m != "off" && m != "daily" && m != "weekly" && m != "interval") return "无效的重启模式";
  }
  // An empty time passes and clears the setting; ValidClockTime judges the rest.
  if (c.RestartTime && !c.RestartTime->empty() && !config::ValidClockTime(*c.RestartTime)) {
    return "无效的重启时间（应为 HH:MM）";
  }
  if (c.RestartWeekday && (*c.RestartWeekday < 0 || *c.RestartWeekday > 6)) return "无效的重启星期（0-6）";
  // Both ends are included: 1 and 24 pass, 0 and 25 do not.
  if (c.RestartIntervalHours && (*c.RestartIntervalHours < 1 || *c.RestartIntervalHours > 24)) {
    return "无效的重启间隔（1-24 小时）";
  }
  // The pattern is compiled just to learn whether RE2 accepts it, then thrown away. RE2 has no
  // look-ahead or back-references, so patterns that use them are refused here too.
  if (c.LogEventFilter && !c.LogEventFilter->empty()) {
    re2::RE2::Options o;
    // The client gets the error in the reply, so RE2 need not log it as well.
    o.set_log_errors(false);
    re2::RE2 re(*c.LogEventFilter, o);
    if (!re.ok()) return "无效的事件过滤正则";
  }
  // p points to an optional: *p asks whether the member was sent, **p is its text. The domestic
  // protocol is checked first, but both share one message.
  for (const auto* p : {&c.DomesticProto, &c.RemoteProto}) {
    if (*p && !dnsProtoOK(**p)) return "无效的 DNS 协议（tcp/udp/doh/dot/doq）";
  }
  if (c.EDNSClientIP && !emptyOrIP(*c.EDNSClientIP)) return "EDNS Client IP 无效";
  // Empty is let through because it selects the built-in URL, as get() shows.
  if (c.LatencyTestURL && !c.LatencyTestURL->empty() && !xray::parseLatencyURL(*c.LatencyTestURL)) {
    return xray::kLatencyURLInvalid.text;
  }
  return std::nullopt;
}

// Presence decides, not the value: a sent false, 0 or "" overwrites the setting, while an absent
// member leaves it alone.
template <class T>
void applyIf(const std::optional<T>& from, T& to) {
  if (from) to = *from;
}

class Settings {
 public:
  Settings(config::Config& cfg, const OutsideTargets& outside) : cfg_(cfg), outside_(outside) {}

  void get(http::Request&, http::Response& res) {
    // Filled under the reader lock, so the values belong to one state of the config; the reply is
    // written after the lock is released.
    json::Obj s;
    {
      ReaderLock rl(cfg_.mutex());
      s.set("routing_mode", cfg_.RoutingMode)
          .set("socks_port", cfg_.SocksPort)
          .set("http_port", cfg_.HTTPPort)
          .set("socks_listen", cfg_.SocksListen)
          .set("http_listen", cfg_.HTTPListen)
          .set("dns_antipollution", cfg_.DNS)
          .set("persist_log", cfg_.PersistLog)
          .set("log_event_filter", cfg_.LogEventFilter)
          .set("log_event_cmd", cfg_.LogEventCmd)
          .set("restart_mode", cfg_.RestartMode)
          .set("restart_time", cfg_.RestartTime)
          .set("restart_weekday", cfg_.RestartWeekday)
          .set("restart_interval_hours", cfg_.RestartIntervalHours)
          .set("dns_enhanced", DNSReply{cfg_.DNSEnhanced})
          // The URL in force: an empty setting means the built-in one.
          .set("latency_test_url",
               cfg_.LatencyTestURL.empty() ? std::string(xray::kDefaultLatencyURL) : cfg_.LatencyTestURL);
    }
    writeJSON(res, 200, json::Obj().set("ok", true).set("settings", s));
  }

  // The checks look at the request alone, so they can run before the config is locked. Nothing is
  // applied until all of them have passed.
  void put(http::Request& req, http::Response& res) {
    SettingsChange c;
    if (!decodeBody(req, res, c)) return;
    if (auto msg = firstViolation(c)) return writeError(res, 400, *msg);
    // Filled at the end of the change, under the same lock, so it shows these four settings as
    // this change left them, including those the request did not mention.
    json::Obj four;
    auto st = config::Change(cfg_, [&](config::Config& cfg) REQUIRES(cfg.mutex()) {
      applyIf(c.RoutingMode, cfg.RoutingMode);
      applyIf(c.SocksPort, cfg.SocksPort);
      applyIf(c.HTTPPort, cfg.HTTPPort);
      applyIf(c.SocksListen, cfg.SocksListen);
      applyIf(c.HTTPListen, cfg.HTTPListen);
      applyIf(c.DNS, cfg.DNS);
      applyIf(c.PersistLog, cfg.PersistLog);
      applyIf(c.LogEventFilter, cfg.LogEventFilter);
      applyIf(c.LogEventCmd, cfg.LogEventCmd);
      applyIf(c.RestartMode, cfg.RestartMode);
      applyIf(c.RestartTime, cfg.RestartTime);
      applyIf(c.RestartWeekday, cfg.RestartWeekday);
      applyIf(c.RestartIntervalHours, cfg.RestartIntervalHours);
      // The flat DNS members of the request go into the config's nested block.
      config::DNSEnhanced& d = cfg.DNSEnhanced;
      applyIf(c.DomesticDNS1, d.DomesticDNS1);
      applyIf(c.DomesticDNS2, d.DomesticDNS2);
      applyIf(c.DomesticProto, d.DomesticProto);
      applyIf(c.RemoteDNS, d.RemoteDNS);
      applyIf(c.RemoteProto, d.RemoteProto);
      applyIf(c.EDNSClientIP, d.EDNSClientIP);
      applyIf(c.FakeDNS, d.FakeDNS);
      applyIf(c.LatencyTestURL, cfg.LatencyTestURL);
      four.set("routing_mode", cfg.RoutingMode)
          .set("socks_port", cfg.SocksPort)
          .set("http_port", cfg.HTTPPort)
          .set("dns_antipollution", cfg.DNS);
    });
    if (!st) return writeFailure(res, st.error());
    writeJSON(res, 200, json::Obj().set("ok", true).set("settings", four).set("hint", kHint));
  }

  void mirrors(http::Request&, http::Response& res) {
    auto presets = config::MirrorPresets();
    json::Obj o;
    o.set("ok", true).set("presets", std::vector<config::MirrorPreset>(presets.begin(), presets.end()));
    {
      // The switch and the address are read under one lock, so the reply cannot pair an old one
      // with a new one. The presets need no lock.
      ReaderLock rl(cfg_.mutex());
      o.set("enabled", cfg_.MirrorEnabled).set("url", cfg_.MirrorURL);
    }
    writeJSON(res, 200, o);
  }

  void putMirror(http::Request& req, http::Response& res) {
    MirrorChange c;
    if (!decodeBody(req, res, c)) return;
    // Unlike put(), which accepts an empty change, a request with neither member is an error here.
    if (!c.Enabled && !c.URL) return writeError(res, 400, kBadRequest);
    if (c.URL) {
      // A string of its own, because c.URL, from which it is trimmed, is overwritten below.
      std::string url(strings::trimUnicodeSpace(*c.URL));
      // Accepts an empty address, one with an http or https scheme, or text with a dot in it,
      // taken as a host name. A bare word such as "mirror" is refused. The test is for the form
      // alone; nothing is contacted.
      if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://") &&
          url.find('.') == std::string::npos) {
        return writeError(res, 400, "镜像地址应为 https:// 前缀式或主机名替换式");
      }
      // The trimmed form is what gets stored, so blanks around the address do not reach the
      // config.
      c.URL = std::move(url);
    }
    // Taken from the config inside the change, so the reply gives both values even when the
    // request sent one.
    bool enabled = false;
    std::string url;
    auto st = config::Change(cfg_, [&](config::Config& cfg) REQUIRES(cfg.mutex()) {
      applyIf(c.Enabled, cfg.MirrorEnabled);
      applyIf(c.URL, cfg.MirrorURL);
      enabled = cfg.MirrorEnabled;
      url = cfg.MirrorURL;
    });
    if (!st) return writeFailure(res, st.error());
    writeJSON(res, 200, json::Obj().set("ok", true).set("enabled", enabled).set("url", url));
  }

  // Tests the address in the request, not the stored one, so a mirror can be tried before it is
  // saved. The config is neither read nor changed.
  void probe(http::Request& req, http::Response& res) {
    ProbeBody b;
    std::string url;
    // A body that is too large or cannot be decoded leaves url empty and gets the same 400 as a
    // missing field.
    if (!req.bodyTooLarge && json::decode(req.body, b, /*trailing=*/true)) url = strings::trimUnicodeSpace(b.URL);
    if (url.empty()) return writeError(res, 400, "需要 url 字段");
    if (url.ends_with('/')) url.pop_back();
    if (!url.starts_with("http://") && !url.starts_with("https://")) url = "https://" + url;

    http::ClientRequest r;
    r.url = url + "/" + outside_.probeFile;
    r.timeout = outside_.probeTimeout;
    // Only the status matters: the body is cut at once, unread.
    r.maxBody = 1;
    r.cutAtMaxBody = true;
    // The steady clock keeps the figure right if the system time is set during the request. It
    // covers the whole fetch, not just the connection.
    auto start = std::chrono::steady_clock::now();
    auto got = http::fetch(r);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    json::Obj o;
    // "ok" says that the probe was carried out; the verdict is in "reachable". A failed fetch
    // carries the error text in place of status and time.
    o.set("ok", true);
    if (!got) {
      o.set("reachable", false).set("error", got.error().message());
    } else {
      // An answer below 500 shows that the host can be reached, even if it lacks the file: 404
      // counts as reachable, 502 does not.
      o.set("reachable", got->status >= 200 && got->status < 500).set("status", got->status).set("ms", ms.count());
    }
    writeJSON(res, 200, o);
  }

  void dnsPresets(http::Request&, http::Response& res) {
    auto presets = config::DNSPresets();
    writeJSON(res, 200,
              json::Obj().set("ok", true).set("presets",
                                               std::vector<config::DNSPreset>(presets.begin(), presets.end())));
  }

  // Makes one result for each target, in the order of the targets. Those with a bad URL are
  // settled at once; the others are dialled together and their results put back in place through
  // slot.
  void connectivity(http::Request&, http::Response& res) {
    const auto& targets = outside_.connectivity;
    std::vector<net::ProbeTarget> dials;
    // With four targets and a bad URL at index 1, slot is {0, 2, 3}, so the second dial's result
    // goes to items[2].
    std::vector<size_t> slot;  // dials[i] answers for targets[slot[i]]
    std::vector<json::Obj> items(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
      items[i].set("name", targets[i].first);
      auto u = http::parseURL(targets[i].second);
      if (!u || u->host.empty()) {
        items[i].set("ok", false).set("error", "URL 无效");
        continue;
      }
      dials.push_back({u->host, std::atoi(u->port.c_str())});
      slot.push_back(i);
    }
    // One batch on non-blocking sockets: the check lasts one dial time-out at most.
    auto results = net::probeTCP(dials, outside_.dialTimeout);
    // Relies on results[k] belonging to dials[k].
    for (size_t k = 0; k < results.size(); ++k) {
      json::Obj& it = items[slot[k]];
      if (results[k]) {
        it.set("ok", true);
        // A delay of 0 is left out, so a client has to accept "ok" without "delay_ms".
        if (*results[k] != 0) it.set("delay_ms", *results[k]);
      } else {
        it.set("ok", false).set("error", results[k].error().message());
      }
    }
    // The items are encoded objects already, so the array is joined by hand and added raw. Without
    // targets it is "[]".
    std::string list = "[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) list.push_back(',');
      list += items[i].str();
    }
    list.push_back(']');
    writeJSON(res, 200,
              json::Obj()
                  .set("ok", true)
                  .setRaw("results", std::move(list))
                  .set("checked_at", timefmt::rfc3339(timefmt::Clock::now())));
  }

 private:
  config::Config& cfg_;
  // A reference, so the targets have to live as long as the routes; real() meets this with a
  // static object.
  const OutsideTargets& outside_;
};

}  // namespace

const OutsideTargets& OutsideTargets::real() {
  // Built on the first call and kept until the program ends; C++ makes that first call run once
  // even when threads race for it. The probe file is a whole URL because a prefix-style mirror
  // expects one after its own address.
  static const OutsideTargets t{
      .connectivity = {{"aliyun", "https://www.aliyun.com/"},
                       {"google", "https://www.google.com/generate_204"},
                       {"github", "https://github.com/"},
                       {"youtube", "https://www.youtube.com/"}},
      .probeFile = "https://raw.githubusercontent.com/XTLS/Xray-core/main/README.md",
  };
  return t;
}

Routes settingsRoutes(const Deps& deps) {
  if (deps.config == nullptr) return {};
  // Targets supplied in deps replace the real ones, which lets the network tests be pointed
  // elsewhere.
  const OutsideTargets& outside = deps.outside != nullptr ? *deps.outside : OutsideTargets::real();
  return bind(std::make_shared<Settings>(*deps.config, outside),
              {
                  {"GET", "/api/settings", &Settings::get},
                  {"PUT", "/api/settings", &Settings::put},
                  {"GET", "/api/mirrors", &Settings::mirrors},
                  {"PUT", "/api/mirror", &Settings::putMirror},
                  {"POST", "/api/mirror/probe", &Settings::probe},
                  {"GET", "/api/dns-presets", &Settings::dnsPresets},
                  {"GET", "/api/connectivity", &Settings::connectivity},
              });
}

}  // namespace vostrel::api
