/*
 * Checks the time formatters and the RFC 3339 parser against fixed instants, mostly one second in
 * March 2024 with a varying fraction. LocalZone pins the zone for a scope, so results do not
 * depend on the machine's setting. It changes the environment of the whole process, so no other
 * thread may use the zone or environment meanwhile, and nested zones must end in reverse order.
 */
#include "base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace vostrel::timefmt {
namespace {

using namespace std::chrono;

// Sets the local time zone for one test (POSIX rules, so no zone database
// is needed) and puts the old one back.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty string; the destructor
  // then removes the variable.
  std::optional<std::string> old_;
};

// 2024-03-01T12:34:56Z plus `extra`.
TimePoint at(nanoseconds extra = {}) { return TimePoint(seconds(1709296496)) + duration_cast<Clock::duration>(extra); }

TEST(TimeFormat, RFC3339WithOffsetsAndFractions) {
  struct Case {
    const char* tz;
    nanoseconds extra;
    bool fraction;
    const char* want;
  };
  // POSIX zone offsets are what is added to local time to reach UTC, so their sign is the reverse
  // of the printed one: "CST-8" turns 12:34 UTC into 20:34+08:00, and "NST+3:30" turns it into
  // 09:04-03:30.
  const Case cases[] = {
      {"CST-8", 789ms, false, "2024-03-01T20:34:56+08:00"},  // status times: whole seconds
      {"CST-8", 789ms, true, "2024-03-01T20:34:56.789+08:00"},
      {"CST-8", 1ns, true, "2024-03-01T20:34:56.000000001+08:00"},
      {"CST-8", 500ms, true, "2024-03-01T20:34:56.5+08:00"},  // trailing zeros dropped
      {"CST-8", 0ns, true, "2024-03-01T20:34:56+08:00"},      // no fraction at all
      {"NST+3:30", 0ns, false, "2024-03-01T09:04:56-03:30"},
      {"IST-5:30", 999999999ns, true, "2024-03-01T18:04:56.999999999+05:30"},
      {"UTC0", 0ns, false, "2024-03-01T12:34:56Z"},
      {"GMT0", 120ms, true, "2024-03-01T12:34:56.12Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.want);
    LocalZone zone(c.tz);
    EXPECT_EQ(rfc3339(at(c.extra), c.fraction), c.want);
  }

  LocalZone zone("CST-8");
  EXPECT_EQ(rfc3339UTC(at(789ms), true), "2024-03-01T12:34:56.789Z");
  EXPECT_EQ(rfc3339UTC(at(789ms)), "2024-03-01T12:34:56Z");
  // Times before the epoch round down, not towards zero: -1 ns is second -1 plus 999999999 ns, so
  // even the form without a fraction shows 23:59:59.
  EXPECT_EQ(rfc3339UTC(TimePoint(-1ns), true), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(rfc3339UTC(TimePoint(-1ns)), "1969-12-31T23:59:59Z");
}

TEST(TimeFormat, LocalStamps) {
  LocalZone zone("CST-8");
  EXPECT_EQ(logStamp(at(999ms)), "2024/03/01 20:34:56");
  EXPECT_EQ(dashStamp(at(999ms)), "2024-03-01 20:34:56");
  // Nested inside the first zone and destroyed before it, so CST-8 is put back first and then the
  // original setting.
  LocalZone west("EST5");
  EXPECT_EQ(logStamp(at()), "2024/03/01 07:34:56");
  EXPECT_EQ(dashStamp(TimePoint(seconds(0))), "1969-12-31 19:00:00");
}

TEST(TimeFormat, ParseRFC3339) {
  for (const char* tz : {"CST-8", "NST+3:30", "UTC0"}) {
    LocalZone zone(tz);
    TimePoint t = at(123456789ns);
    auto p = parseRFC3339(rfc3339(t, true));
    ASSERT_TRUE(p.has_value()) << tz;
    // The instant must survive whatever offset the text was written with.
    EXPECT_EQ(p->unixSeconds, 1709296496) << tz;
    EXPECT_EQ(p->nanos, 123456789) << tz;
  }

  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
    int32_t nanos = 0;
    int32_t offset = 0;
  };
  // Rows with nullopt must be refused. The offset is local time minus UTC, so it is subtracted to
  // get Unix seconds: 23:59:59 on the last day of 1969 is -1, and with -00:30 it becomes -1 + 1800
  // = 1799.
  const Case cases[] = {
      {"2024-03-01T20:34:56+08:00", 1709296496, 0, 28800},
      {"2024-03-01t12:34:56z", 1709296496},
      {"2024-03-01T12:34:56.1234567891Z", 1709296496, 123456789},  // digits past nine are dropped
      {"2024-02-29T00:00:00Z", 1709164800},
      {"0001-01-01T00:00:00Z", kZeroUnixSeconds},
      {"1969-12-31T23:59:59-00:30", 1800 - 1, 0, -1800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:60Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+0800", std::nullopt},
      {"2024-01-01T00:00:00+08:0", std::nullopt},
      {"2024-01-01T00:00:00Z ", std::nullopt},
      {"2024-1-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parseRFC3339(c.text);
    ASSERT_EQ(p.has_value(), c.seconds.has_value());
    // Refused text has no fields to compare; the assertion above has already matched the refusal.
    if (!p) continue;
    EXPECT_EQ(p->unixSeconds, *c.seconds);
    EXPECT_EQ(p->nanos, c.nanos);
    EXPECT_EQ(p->offsetSeconds, c.offset);
  }
}

TEST(TimeFormat, CompactDuration) {
  // Values round to whole milliseconds, so 499 us gives "0s" and 500 us "1ms". Once a larger unit
  // appears, the smaller ones stay even at zero, as in "1h0m2s", and hours do not turn into days.
  // 123045 ms is 2 minutes plus 3045 ms, hence "2m3.045s".
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"},          {499us, "0s"},         {500us, "1ms"},          {15ms, "15ms"},
      {999ms, "999ms"},     {1s, "1s"},            {1500ms, "1.5s"},        {60s, "1m0s"},
      {123045ms, "2m3.045s"}, {3602s, "1h0m2s"},   {-1500ms, "-1.5s"},      {25h, "25h0m0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(compactDuration(d), want);
}

}  // namespace
}  // namespace vostrel::timefmt
