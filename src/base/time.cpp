/*
 * Turns time points into text, reads RFC 3339 text back into Unix seconds, and shortens durations.
 * The writers first pass through breakDown, which splits a time point into calendar fields, UTC
 * offset and nanoseconds, and then differ only in layout. The parser goes the other way without
 * the C library's calendar: it checks each field, counts days with daysFromCivil and subtracts the
 * offset.
 */
#include "base/time.h"

#include <ctime>

#include <fmt/format.h>

namespace vostrel::timefmt {

namespace {

struct Broken {
  std::tm tm{};
  long offset = 0;
  int64_t nanos = 0;
};

Broken breakDown(TimePoint t, bool local) {
  Broken b;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division rounds toward zero, but the calendar needs whole seconds rounded down and a fraction
  // from 0 to 999999999. One nanosecond before the epoch gives secs 0 and rem -1, which become -1
  // and 999999999, that is 23:59:59.999999999 of the day before.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  b.nanos = rem;
  std::time_t tt = static_cast<std::time_t>(secs);
  if (local) {
    localtime_r(&tt, &b.tm);
    b.offset = b.tm.tm_gmtoff;
  } else {
    gmtime_r(&tt, &b.tm);
  }
  return b;
}

std::string format3339(const Broken& b, bool fraction) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", b.tm.tm_year + 1900,
                                b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
  if (fraction && b.nanos != 0) {
    // Padding to nine digits keeps the leading zeros that carry the value: 5000000 ns is
    // "005000000", then "005". Since nanos is not zero, at least one digit remains.
    std::string f = fmt::format("{:09d}", b.nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (b.offset == 0) {
    out += 'Z';
  } else {
    // The sign is taken off first so that both parts print as positive numbers: -12600 gives
    // "-03:30". Seconds within an offset are dropped.
    long off = b.offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last. For 1970-01-01 that gives y = 1969, era 4, yoe 369, doy 306 and doe 135080; 4
  // * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe between 0 and 399 and fit for unsigned.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly `n` digits, with no sign or blank allowed. `out` is set only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string rfc3339(TimePoint t, bool fraction) { return format3339(breakDown(t, true), fraction); }

std::string rfc3339UTC(TimePoint t, bool fraction) {
  return format3339(breakDown(t, false), fraction);
}

std::string logStamp(TimePoint t) {
  Broken b = breakDown(t, true);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                     b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
}

std::string dashStamp(TimePoint t) {
  Broken b = breakDown(t, true);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                     b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
}

std::optional<Parsed> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The shortest valid form has 20 bytes, "YYYY-MM-DDTHH:MM:SSZ", so the fixed positions below can
  // be read without further bounds checks.
  if (s.size() < 20) return std::nullopt;
  if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  // A second of 60 is refused, so leap seconds do not parse.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but do not count, so longer fractions are cut, not
      // rounded. For ".25" the scale gives 200000000 + 50000000.
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Parsed p;
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 12:00:00+02:00 has
  // offset 7200 and counts as 10:00:00 UTC.
  p.unixSeconds = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                  h * 3600 + mi * 60 + se - offset;
  p.nanos = static_cast<int32_t>(nanos);
  p.offsetSeconds = offset;
  return p;
}

std::string compactDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Round to the nearest millisecond first.
  int64_t ms = (d.count() + (d.count() >= 0 ? 500000 : -500000)) / 1000000;
  // Tested after rounding, so 499999 ns is "0s" while 500000 ns is "1ms".
  if (ms == 0) return "0s";
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  int64_t hours = ms / 3600000;
  int64_t minutes = (ms % 3600000) / 60000;
  int64_t secMs = ms % 60000;
  std::string secs = std::to_string(secMs / 1000);
  if (secMs % 1000 != 0) {
    std::string frac = fmt::format("{:03d}", secMs % 1000);
    while (frac.back() == '0') frac.pop_back();
    secs += "." + frac;
  }
  std::string out = sign;
  // With hours present the minutes are written even when zero, so 3602000 ms reads "1h0m2s" and
  // not "1h2s".
  if (hours > 0) out += fmt::format("{}h{}m", hours, minutes);
  else if (minutes > 0) out += fmt::format("{}m", minutes);
  out += secs + "s";
  return out;
}

}  // namespace vostrel::timefmt
