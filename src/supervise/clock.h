// The clocks of the background tasks, replaceable in tests so that no test
// waits for a real minute, hour or day.
//
// Two clocks, because a router without a real-time clock boots in 1970 and
// jumps years ahead when NTP first answers: intervals (the watchdog's tick
// and its 24-hour window, the "interval" schedules, every sleep) run on the
// monotonic clock, which never jumps; only the times of day of the schedules
// are read from the wall clock.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/time.h"

namespace vostrel::supervise {

class Clock {
 public:
  using Mono = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Wall-clock time, for times of day only: it may jump.
  virtual timefmt::TimePoint wallNow() = 0;
  // Monotonic time, for every interval.
  virtual Mono monoNow() = 0;
  // Sleeps until the monotonic `deadline`, returning early (false) as soon
  // as `stop` is requested.
  virtual bool sleepUntil(Mono deadline, std::stop_token stop) = 0;

  bool sleep(std::chrono::nanoseconds d, std::stop_token stop) {
    return sleepUntil(monoNow() + std::chrono::duration_cast<Mono::duration>(d), std::move(stop));
  }
};

// Real time; sleeps wake at once on a stop request.
Clock& systemClock();

}  // namespace vostrel::supervise
