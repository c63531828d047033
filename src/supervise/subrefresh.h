// The scheduled subscription refresh: every subscription with a refresh
// interval is fetched again when that many hours have passed since it was
// last stored, one subscription at a time, with the same rules as a refresh
// through the API. Each result goes to the diary; a failing source is tried
// again one interval later and holds up no other subscription.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "supervise/clock.h"

namespace vostrel::subscribe {
class Store;
struct Sub;
}  // namespace vostrel::subscribe

namespace vostrel::supervise {

inline constexpr std::chrono::seconds kSubRefreshTick{60};

// The outcome of one refresh, for its diary entry.
struct SubRefreshResult {
  int added = 0;
  int failed = 0;
  int keptInUse = 0;
};
using SubRefreshFn = std::function<Result<SubRefreshResult>(const subscribe::Sub&)>;

// Used by one thread only; the store outlives it.
class SubRefresher {
 public:
  SubRefresher(const subscribe::Store& subs, SubRefreshFn refresh) : subs_(subs), refresh_(std::move(refresh)) {}

  // Refreshes every subscription that is due at `wall` (the time of day of
  // the records) and `mono` (for retries after a failure), in store order.
  // Returns how many were tried.
  int tick(timefmt::TimePoint wall, Clock::Mono mono);
  // A tick every kSubRefreshTick until `stop`.
  void run(Clock& clock, std::stop_token stop);

 private:
  const subscribe::Store& subs_;
  SubRefreshFn refresh_;
  // The last failed attempt per subscription id: the record's time did not
  // move, so this holds the next try back by one interval.
  std::map<std::string, Clock::Mono, std::less<>> failedAt_;
};

}  // namespace vostrel::supervise
