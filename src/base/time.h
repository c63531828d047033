// Time formats used across the system.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vostrel::timefmt {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// RFC 3339 with the local UTC offset ("Z" when the offset is zero). With
// `fraction`, up to nine fractional digits with trailing zeros dropped;
// otherwise whole seconds (the form of status times).
std::string rfc3339(TimePoint t, bool fraction = false);
std::string rfc3339UTC(TimePoint t, bool fraction = false);

// "YYYY/MM/DD HH:MM:SS" (standard log) and "YYYY-MM-DD HH:MM:SS" (core output,
// diary) in local time.
std::string logStamp(TimePoint t);
std::string dashStamp(TimePoint t);

// A parsed RFC 3339 time. Seconds are counted from the Unix epoch in UTC, so
// years far before 1970 (the zero time, year 1) are representable.
struct Parsed {
  int64_t unixSeconds = 0;
  int32_t nanos = 0;
  int32_t offsetSeconds = 0;
};
std::optional<Parsed> parseRFC3339(std::string_view s);

// The zero time as written by the system: "0001-01-01T00:00:00Z".
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
inline constexpr int64_t kZeroUnixSeconds = -62135596800;

// Compact duration text: "0s", "15ms", "1.5s", "2m3.045s", "1h0m2s" (milliseconds precision).
std::string compactDuration(std::chrono::nanoseconds d);

// A source of the current time, replaceable in tests.
using NowFn = std::function<TimePoint()>;
inline TimePoint systemNow() { return Clock::now(); }

}  // namespace vostrel::timefmt
