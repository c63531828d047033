// The general settings as one table: one row per setting that
// GET /api/settings shows and PUT /api/settings changes, naming its JSON
// name, where it lives in the record, its default and the rule a changed
// value must pass. The endpoints, the validation and ApplyDefaults all read
// the rows, so a new setting is a new row (and its member in Config, which
// also names it in the settings file, whose layout stays its own).
//
// Row order is the order in which a change is checked: the first broken
// rule answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/sync.h"
#include "config/config.h"

namespace vostrel::config {

// Where a setting lives: a member of Config, or of its DNS part (which the
// GET reply shows as the object kDNSGroup). Implicit, so that a row names
// the member alone.
template <class T>
struct Place {
  constexpr Place(T Config::*m) : top(m) {}       // NOLINT: implicit on purpose
  constexpr Place(T DNSEnhanced::*m) : dns(m) {}  // NOLINT: implicit on purpose
  T Config::*top = nullptr;
  T DNSEnhanced::*dns = nullptr;

  bool inDNS() const { return dns != nullptr; }
  T& in(Config& c) const REQUIRES(c.mutex()) { return top != nullptr ? c.*top : c.DNSEnhanced.*dns; }
  const T& in(const Config& c) const REQUIRES_SHARED(c.mutex()) {
    return top != nullptr ? c.*top : c.DNSEnhanced.*dns;
  }
};

inline constexpr const char* kDNSGroup = "dns_enhanced";

// A default as a constant can hold it: text as a view, anything else as itself.
template <class T>
using DefaultOf = std::conditional_t<std::is_same_v<T, std::string>, std::string_view, T>;

// The rule a changed value must pass and the message when it does not; a
// row without one takes any value of its type.
template <class T>
struct Check {
  bool (*ok)(const T&) = nullptr;
  const char* message = nullptr;
};

enum Shown : uint8_t {
  kGetOnly = 0,
  kEchoed = 1,  // also in the PUT reply, read back after the change
};

template <class T>
struct Setting {
  using Value = T;
  const char* name;  // the JSON name in GET and PUT
  Place<T> place;
  DefaultOf<T> fallback;  // what ApplyDefaults sets
  Check<T> check{};
  Shown shown = kGetOnly;
  // What GET shows while the value is empty (the value then in force); only
  // for text settings.
  const char* whenEmpty = nullptr;
  // The same for an unset number (std::optional<int32_t>): the value in force.
  int32_t (*whenUnset)() = nullptr;
};

// The rules of the table.
namespace rule {
bool routingMode(const std::string& s);  // ValidMode
bool port(const int32_t& p);             // 1..65535
bool emptyOrIP(const std::string& s);
bool restartMode(const std::string& s);  // off, daily, weekly, interval
bool emptyOrClockTime(const std::string& s);
bool weekday(const int32_t& d);        // 0..6
bool intervalHours(const int32_t& h);  // 1..24
bool emptyOrRegexp(const std::string& s);  // RE2 syntax
bool dnsProto(const std::string& s);       // empty, tcp, udp, doh, dot, doq
bool emptyOrLatencyURL(const std::string& s);
bool coreMemoryLimit(const std::optional<int32_t>& mib);  // 0 or 16..65536
bool healthInterval(const int32_t& s);  // 0, or 2..3600
bool healthFailures(const int32_t& n);  // 1..10
}  // namespace rule

// The Go cores' memory limit in force: the setting, else the host's default.
int32_t CoreMemoryLimitInForce(const Config& c) REQUIRES_SHARED(c.mutex());
// A quarter of the host's memory (MemTotal) between 64 and 512 MiB.
int32_t DefaultCoreMemoryLimit();
int32_t DefaultCoreMemoryLimitFor(uint64_t memTotalKiB);  // 0: unknown, the lower bound

inline const auto kSettings = std::tuple{
    Setting<std::string>{"routing_mode", &Config::RoutingMode, kDefaultRoutingMode,
                         {rule::routingMode, "无效的分流模式"}, kEchoed},
    Setting<int32_t>{"socks_port", &Config::SocksPort, kDefaultSocksPort, {rule::port, "SOCKS 端口无效"}, kEchoed},
    Setting<int32_t>{"http_port", &Config::HTTPPort, kDefaultHTTPPort, {rule::port, "HTTP 端口无效"}, kEchoed},
    Setting<std::string>{"socks_listen", &Config::SocksListen, kDefaultInboundListen,
                         {rule::emptyOrIP, "SOCKS 监听地址无效（应为 IP，如 127.0.0.1 或 0.0.0.0）"}},
    Setting<std::string>{"http_listen", &Config::HTTPListen, kDefaultInboundListen,
                         {rule::emptyOrIP, "HTTP 监听地址无效（应为 IP，如 127.0.0.1 或 0.0.0.0）"}},
    Setting<bool>{"dns_antipollution", &Config::DNS, true, {}, kEchoed},
    Setting<bool>{"persist_log", &Config::PersistLog, false},
    Setting<std::string>{"restart_mode", &Config::RestartMode, "", {rule::restartMode, "无效的重启模式"}},
    Setting<std::string>{"restart_time", &Config::RestartTime, "",
                         {rule::emptyOrClockTime, "无效的重启时间（应为 HH:MM）"}},
    Setting<int32_t>{"restart_weekday", &Config::RestartWeekday, 0, {rule::weekday, "无效的重启星期（0-6）"}},
    Setting<int32_t>{"restart_interval_hours", &Config::RestartIntervalHours, 0,
                     {rule::intervalHours, "无效的重启间隔（1-24 小时）"}},
    Setting<std::string>{"log_event_filter", &Config::LogEventFilter, "", {rule::emptyOrRegexp, "无效的事件过滤正则"}},
    Setting<std::string>{"log_event_cmd", &Config::LogEventCmd, ""},
    Setting<std::string>{"domestic_dns1", &DNSEnhanced::DomesticDNS1, ""},
    Setting<std::string>{"domestic_dns2", &DNSEnhanced::DomesticDNS2, ""},
    Setting<std::string>{"domestic_proto", &DNSEnhanced::DomesticProto, "",
                         {rule::dnsProto, "无效的 DNS 协议（tcp/udp/doh/dot/doq）"}},
    Setting<std::string>{"remote_dns", &DNSEnhanced::RemoteDNS, ""},
    Setting<std::string>{"remote_proto", &DNSEnhanced::RemoteProto, "",
                         {rule::dnsProto, "无效的 DNS 协议（tcp/udp/doh/dot/doq）"}},
    Setting<std::string>{"edns_client_ip", &DNSEnhanced::EDNSClientIP, "", {rule::emptyOrIP, "EDNS Client IP 无效"}},
    Setting<bool>{"fakedns", &DNSEnhanced::FakeDNS, false},
    Setting<std::string>{"latency_test_url", &Config::LatencyTestURL, "",
                         {rule::emptyOrLatencyURL, kLatencyURLMessage}, kGetOnly, kDefaultLatencyURL.data()},
    Setting<std::optional<int32_t>>{"core_memory_limit_mib", &Config::CoreMemoryLimitMiB, std::nullopt,
                                    {rule::coreMemoryLimit, "core_memory_limit_mib 无效（0 表示不限制，或 16-65536 MiB）"},
                                    kGetOnly, nullptr, DefaultCoreMemoryLimit},
    Setting<int32_t>{"health_interval", &Config::HealthInterval, kDefaultHealthInterval,
                     {rule::healthInterval, "无效的健康检查间隔 health_interval（0 关闭，或 2-3600 秒）"}},
    Setting<int32_t>{"health_failures", &Config::HealthFailures, kDefaultHealthFailures,
                     {rule::healthFailures, "无效的健康检查失败次数 health_failures（1-10）"}},
};

inline constexpr size_t kSettingCount = std::tuple_size_v<std::remove_cvref_t<decltype(kSettings)>>;

namespace detail {
template <class Table>
struct Columns;
template <class... T>
struct Columns<std::tuple<Setting<T>...>> {
  using Values = std::tuple<T...>;
  using Changes = std::tuple<std::optional<T>...>;
};
using TableColumns = Columns<std::remove_cvref_t<decltype(kSettings)>>;
}  // namespace detail

// One entry per row, in row order: the settings' values, and a change (a
// missing member leaves its setting alone).
using SettingValues = detail::TableColumns::Values;
using SettingChanges = detail::TableColumns::Changes;

// Calls f(row, std::get<I>(columns)...) for every row I, in row order.
template <class F, class... Columns>
void forEachSetting(F&& f, Columns&... columns) {
  auto one = [&]<size_t I>(std::integral_constant<size_t, I>) { f(std::get<I>(kSettings), std::get<I>(columns)...); };
  [&]<size_t... I>(std::index_sequence<I...>) {
    (one(std::integral_constant<size_t, I>{}), ...);
  }(std::make_index_sequence<kSettingCount>{});
}

namespace detail {
template <class T>
void applyOne(const Setting<T>& row, const std::optional<T>& value, Config& c) REQUIRES(c.mutex()) {
  if (value) row.place.in(c) = *value;
}
template <class T>
void setDefault(const Setting<T>& row, Config& c) REQUIRES(c.mutex()) {
  row.place.in(c) = T(row.fallback);
}
template <size_t... I>
SettingValues read(const Config& c, std::index_sequence<I...>) REQUIRES_SHARED(c.mutex()) {
  return SettingValues{std::get<I>(kSettings).place.in(c)...};
}
template <size_t... I>
void apply(Config& c, const SettingChanges& ch, std::index_sequence<I...>) REQUIRES(c.mutex()) {
  (applyOne(std::get<I>(kSettings), std::get<I>(ch), c), ...);
}
template <size_t... I>
void setDefaults(Config& c, std::index_sequence<I...>) REQUIRES(c.mutex()) {
  (setDefault(std::get<I>(kSettings), c), ...);
}
}  // namespace detail

// A copy of every setting of the table.
inline SettingValues ReadSettings(const Config& c) REQUIRES_SHARED(c.mutex()) {
  return detail::read(c, std::make_index_sequence<kSettingCount>{});
}
// Sets every present member of `ch`, unchecked (see FirstBrokenRule).
inline void ApplySettings(Config& c, const SettingChanges& ch) REQUIRES(c.mutex()) {
  detail::apply(c, ch, std::make_index_sequence<kSettingCount>{});
}
// Sets every setting of the table to its default (ApplyDefaults does this and the rest).
inline void SetSettingDefaults(Config& c) REQUIRES(c.mutex()) {
  detail::setDefaults(c, std::make_index_sequence<kSettingCount>{});
}
// The message of the first row whose present member breaks its rule; nullptr
// when the change is valid.
inline const char* FirstBrokenRule(const SettingChanges& ch) {
  const char* broken = nullptr;
  forEachSetting(
      [&](const auto& row, const auto& value) {
        if (broken == nullptr && value && row.check.ok != nullptr && !row.check.ok(*value)) broken = row.check.message;
      },
      ch);
  return broken;
}

}  // namespace vostrel::config
