/*
 * Turns a schedule's settings into a wait and sleeps it out. periodFor picks the calculation by
 * mode, and the weekly one builds on the daily one. The resulting duration goes to sleepSchedule,
 * which reads time only through the Clock it is given, so a replacement clock drives the whole
 * loop. On Changed the caller has to compute a new wait, because the old one no longer holds.
 */
#include "supervise/schedule.h"

#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

namespace vostrel::supervise {

namespace {

using std::chrono::hours;

class SystemClock final : public Clock {
 public:
  timefmt::TimePoint wallNow() override { return timefmt::Clock::now(); }
  Mono monoNow() override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(Mono deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // A steady deadline: setting the wall clock neither cuts nor stretches it.
    return !cv.wait_until(lk, stop, deadline, [] { return false; }) && !stop.stop_requested();
  }
};

// "H:MM" → (hour, minute); (0, 0) when it does not read as a time of day.
std::pair<int, int> clockTime(std::string_view t) {
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return {0, 0};
  // The whole part must be digits: "7:5" reads as 07:05, but "7:30 " with a trailing space gives
  // 00:00.
  auto number = [](std::string_view s, int& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
  };
  int h = 0, m = 0;
  if (!number(t.substr(0, colon), h) || !number(t.substr(colon + 1), m)) return {0, 0};
  if (h < 0 || h > 23 || m < 0 || m > 59) return {0, 0};
  return {h, m};
}

std::tm localTm(timefmt::TimePoint t) {
  std::time_t secs = timefmt::Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

Duration durationUntil(std::string_view time, timefmt::TimePoint now) {
  auto [h, m] = clockTime(time);
  std::tm tm = localTm(now);
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = 0;
  // Lets mktime work out whether daylight saving applies at the target; the flag copied from now
  // could be an hour off on a changeover day.
  tm.tm_isdst = -1;
  auto target = timefmt::Clock::from_time_t(std::mktime(&tm));
  // An exact match counts as past, so a task that has just fired at its time waits a day instead
  // of zero.
  if (target <= now) target += hours(24);
  return target - now;
}

Duration durationUntilWeekday(std::string_view time, int weekday, timefmt::TimePoint now) {
  if (weekday < 0 || weekday > 6) weekday = 0;
  // On Wednesday at 10:00, "09:00" for Wednesday starts from Thursday 09:00 and takes six steps to
  // next Wednesday.
  auto target = now + durationUntil(time, now);
  // At most a week of steps; a day can be 23 or 25 hours long around a
  // daylight-saving change, which the weekday check absorbs.
  for (int i = 0; i < 8 && localTm(target).tm_wday != weekday; ++i) target += hours(24);
  return target - now;
}

std::optional<Duration> periodFor(std::string_view mode, std::string_view time, int weekday, int intervalHours,
                                  timefmt::TimePoint now) {
  if (mode == "daily") return durationUntil(time, now);
  if (mode == "weekly") return durationUntilWeekday(time, weekday, now);
  if (mode == "interval") {
    if (intervalHours < 1 || intervalHours > 24) intervalHours = 24;
    return hours(intervalHours);
  }
  return std::nullopt;
}

bool isTimeOfDay(std::string_view mode) { return mode == "daily" || mode == "weekly"; }

WaitEnd sleepSchedule(Clock& clock, std::stop_token stop, Duration wait, const std::function<bool()>& unchanged,
                      bool timeOfDay) {
  const auto wall0 = clock.wallNow();
  const auto mono0 = clock.monoNow();
  while (wait > Duration::zero()) {
    // A 70-minute wait sleeps 30, 30 and 10 minutes.
    Duration slice = std::min<Duration>(wait, kSlice);
    if (!clock.sleep(slice, stop)) return WaitEnd::Stopped;
    wait -= slice;
    // Also asked after the last slice, so a late change gives Changed, not Elapsed.
    if (!unchanged()) return WaitEnd::Changed;
    if (timeOfDay) {
      // Measured from the start, so small clock steps add up: 45 wall minutes against 30 monotonic
      // ones is a drift of 15.
      Duration drift = (clock.wallNow() - wall0) - (clock.monoNow() - mono0);
      if (drift > kWallJump || drift < -Duration(kWallJump)) return WaitEnd::Changed;
    }
  }
  return WaitEnd::Elapsed;
}

}  // namespace vostrel::supervise
