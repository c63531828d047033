#include "config/settings.h"

#include <re2/re2.h>

#include "base/net/address.h"

namespace vostrel::config::rule {

bool routingMode(const std::string& s) { return ValidMode(s); }
bool port(const int32_t& p) { return p >= 1 && p <= 65535; }
bool emptyOrIP(const std::string& s) { return s.empty() || net::isIPLiteral(s); }
bool restartMode(const std::string& s) { return s == "off" || s == "daily" || s == "weekly" || s == "interval"; }
bool emptyOrClockTime(const std::string& s) { return s.empty() || ValidClockTime(s); }
bool weekday(const int32_t& d) { return d >= 0 && d <= 6; }
bool intervalHours(const int32_t& h) { return h >= 1 && h <= 24; }

bool emptyOrRegexp(const std::string& s) {
  if (s.empty()) return true;
  re2::RE2::Options o;
  o.set_log_errors(false);
  return re2::RE2(s, o).ok();
}

bool dnsProto(const std::string& s) {
  return s.empty() || s == "tcp" || s == "udp" || s == "doh" || s == "dot" || s == "doq";
}

bool emptyOrLatencyURL(const std::string& s) { return s.empty() || parseLatencyURL(s).has_value(); }
bool healthInterval(const int32_t& s) { return ValidHealthInterval(s); }
bool healthFailures(const int32_t& n) { return ValidHealthFailures(n); }

}  // namespace vostrel::config::rule
