// The clock of the background tasks, replaceable in tests so that no test
// waits for a real minute, hour or day.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/time.h"

namespace vostrel::supervise {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual timefmt::TimePoint now() = 0;
  // Sleeps for `d`, returning early (false) as soon as `stop` is requested.
  virtual bool sleep(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

// Real time; sleeps wake at once on a stop request.
Clock& systemClock();

}  // namespace vostrel::supervise
