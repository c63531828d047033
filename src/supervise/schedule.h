// When the scheduled tasks fire: the wait until a time of day, a weekday or
// after an interval, and waiting in slices that notice changed settings.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/time.h"
#include "supervise/clock.h"

namespace vostrel::supervise {

using Duration = std::chrono::nanoseconds;

// The longest single sleep: settings are looked at again after each one.
inline constexpr std::chrono::minutes kSlice{30};

// The wait from `now` until the next local `time` ("H:MM" or "HH:MM"; anything
// unreadable or out of range means 00:00), today if that is still ahead,
// otherwise 24 hours later.
Duration durationUntil(std::string_view time, timefmt::TimePoint now);
// The same, moved on by whole days until it falls on `weekday` (0 Sunday to
// 6 Saturday; other values mean Sunday).
Duration durationUntilWeekday(std::string_view time, int weekday, timefmt::TimePoint now);

// The wait of a schedule: "daily", "weekly" or "interval" (hours outside
// 1..24 count as 24); nothing for any other mode.
std::optional<Duration> periodFor(std::string_view mode, std::string_view time, int weekday, int intervalHours,
                                  timefmt::TimePoint now);

// A difference between the wall clock's and the monotonic clock's progress
// beyond this means the wall clock was set (NTP's first answer on a router).
inline constexpr std::chrono::minutes kWallJump{2};

enum class WaitEnd { Elapsed, Changed, Stopped };

// Waits `wait` on the monotonic clock in slices of at most 30 minutes; after
// each slice `unchanged` is asked whether the settings the wait was computed
// from still hold. A wait for a time of day (`timeOfDay`) also ends as
// Changed when the wall clock jumped meanwhile, so that the time of day is
// computed anew from the corrected clock.
WaitEnd sleepSchedule(Clock& clock, std::stop_token stop, Duration wait, const std::function<bool()>& unchanged,
                      bool timeOfDay = false);
// Whether a mode's wait is for a time of day ("daily", "weekly").
bool isTimeOfDay(std::string_view mode);

}  // namespace vostrel::supervise
