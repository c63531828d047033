#include "api/settings.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "api/envelope.h"
#include "api/router.h"
#include "base/http/client.h"
#include "base/net/probe.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/config.h"
#include "config/presets.h"
#include "config/settings.h"

namespace vostrel::api {

namespace {

constexpr std::string_view kHint = "变更在下次启动代理时生效";

// The change request: one optional member per row of the settings table,
// flat (the DNS members at the top level). A present member is applied even
// when empty or zero.
struct SettingsChange {
  config::SettingChanges values;
};
VOSTREL_JSON_FIELDS(SettingsChange) {
  config::forEachSetting([&](const auto& row, auto& value) { v.field(row.name, value); }, r.values);
}

// A member of a reply: the value, or for an empty text the value in force.
template <class T>
void setShown(json::Obj& o, const config::Setting<T>& row, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (row.whenEmpty != nullptr && value.empty()) {
      o.set(row.name, std::string_view(row.whenEmpty));
      return;
    }
  }
  if constexpr (std::is_same_v<T, std::optional<int32_t>>) {
    if (row.whenUnset != nullptr && !value) {
      o.set(row.name, row.whenUnset());
      return;
    }
  }
  o.set(row.name, value);
}

// Presence decides, not the value: a sent false, 0 or "" overwrites the setting, while an absent
// member leaves it alone.
template <class T>
void applyIf(const std::optional<T>& from, T& to) {
  if (from) to = *from;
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

class Settings {
 public:
  Settings(config::Config& cfg, const OutsideTargets& outside) : cfg_(cfg), outside_(outside) {}

  void get(http::Request&, http::Response& res) {
    config::SettingValues values;
    {
      ReaderLock rl(cfg_.mutex());
      values = config::ReadSettings(cfg_);
    }
    // Every row, empty texts and zeros included; the DNS rows make one
    // object of their own, written in row order.
    json::Obj s;
    std::string dns;
    json::Writer w(dns);
    w.beginObject();
    config::forEachSetting(
        [&](const auto& row, const auto& value) {
          if (!row.place.inDNS()) return setShown(s, row, value);
          w.key(row.name);
          json::write(w, value);
        },
        values);
    w.endObject();
    s.setRaw(config::kDNSGroup, std::move(dns));
    writeJSON(res, 200, json::Obj().set("ok", true).set("settings", s));
  }

  void put(http::Request& req, http::Response& res) {
    SettingsChange c;
    if (!decodeBody(req, res, c)) return;
    if (const char* broken = config::FirstBrokenRule(c.values)) return writeError(res, 400, broken);
    config::SettingValues now;
    auto st = config::Change(cfg_, [&](config::Config& cfg) REQUIRES(cfg.mutex()) {
      config::ApplySettings(cfg, c.values);
      now = config::ReadSettings(cfg);
    });
    if (!st) return writeFailure(res, st.error());
    json::Obj echoed;
    config::forEachSetting(
        [&](const auto& row, const auto& value) {
          if (row.shown == config::kEchoed) echoed.set(row.name, value);
        },
        now);
    writeJSON(res, 200, json::Obj().set("ok", true).set("settings", echoed).set("hint", kHint));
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
