/*
 * Tests single values for the rows of the settings table, whose rules FirstBrokenRule calls for
 * the members present in a change, and works out the Go cores' memory limit from the setting or,
 * without one, from the host's memory.
 */
#include "config/settings.h"

#include <re2/re2.h>

#include <algorithm>
#include <fstream>
#include <limits>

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
  // A pattern that does not compile is reported by the return value alone, not in RE2's log.
  o.set_log_errors(false);
  return re2::RE2(s, o).ok();
}

bool dnsProto(const std::string& s) {
  return s.empty() || s == "tcp" || s == "udp" || s == "doh" || s == "dot" || s == "doq";
}

bool emptyOrLatencyURL(const std::string& s) { return s.empty() || parseLatencyURL(s).has_value(); }
bool healthInterval(const int32_t& s) { return ValidHealthInterval(s); }
bool healthFailures(const int32_t& n) { return ValidHealthFailures(n); }

bool coreMemoryLimit(const std::optional<int32_t>& mib) { return !mib || *mib == 0 || (*mib >= 16 && *mib <= 65536); }

}  // namespace vostrel::config::rule

namespace vostrel::config {

int32_t DefaultCoreMemoryLimitFor(uint64_t memTotalKiB) {
  // 1048576 KiB is 1024 MiB and gives 256; 131072 KiB gives 32, raised to 64. Clamping before the
  // cast keeps the result within int32_t.
  return static_cast<int32_t>(std::clamp<uint64_t>(memTotalKiB / 1024 / 4, 64, 512));
}

int32_t DefaultCoreMemoryLimit() {
  static const int32_t v = [] {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    while (in >> key) {
      if (key == "MemTotal:") {
        in >> kib;
        break;
      }
      // Drops the value and unit, so that the next read starts at a key.
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    // Without a readable MemTotal, kib is 0 and the result 64.
    return DefaultCoreMemoryLimitFor(kib);
  }();
  return v;
}

int32_t CoreMemoryLimitInForce(const Config& c) {
  // A stored 0 counts as set and is returned as 0.
  return c.CoreMemoryLimitMiB ? *c.CoreMemoryLimitMiB : DefaultCoreMemoryLimit();
}

}  // namespace vostrel::config
