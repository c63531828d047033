#include "supervise/subrefresh.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/time.h"
#include "diary/diary.h"
#include "subscribe/subscription.h"

namespace vostrel::supervise {

int SubRefresher::tick(timefmt::TimePoint wall, Clock::Mono mono) {
  int tried = 0;
  // List hands out the stored records themselves: each stays valid while
  // the refresh replaces it in the store.
  for (const auto& sub : subs_.List()) {
    if (sub->RefreshHours <= 0) {
      failedAt_.erase(sub->ID);
      continue;
    }
    const std::chrono::hours interval(sub->RefreshHours);
    auto last = timefmt::parseRFC3339(sub->UpdatedAt);
    const auto lastWall = timefmt::TimePoint(std::chrono::seconds(last ? last->unixSeconds : 0));
    if (wall < lastWall + interval) continue;
    if (auto f = failedAt_.find(sub->ID); f != failedAt_.end() && mono < f->second + interval) continue;

    ++tried;
    auto r = refresh_(*sub);
    if (r) {
      failedAt_.erase(sub->ID);
      std::string text = fmt::format("定时刷新订阅 {}：新增 {} 个节点，失败 {} 个，保留使用中 {} 个", sub->Name,
                                     r->added, r->failed, r->keptInUse);
      log::line(text);
      diary::DiaryEvent(diary::kUpdate, text);
    } else {
      failedAt_[sub->ID] = mono;
      std::string text = fmt::format("定时刷新订阅 {} 失败: {}", sub->Name, r.error().message());
      log::line(text);
      diary::DiaryEvent(diary::kUpdate, text);
    }
  }
  return tried;
}

void SubRefresher::run(Clock& clock, std::stop_token stop) {
  auto next = clock.monoNow() + kSubRefreshTick;
  while (clock.sleepUntil(next, stop)) {
    tick(clock.wallNow(), clock.monoNow());
    next += kSubRefreshTick;
    // A refresh that took longer than a tick does not make the next ones pile up.
    if (auto now = clock.monoNow(); next < now) next = now + kSubRefreshTick;
  }
}

}  // namespace vostrel::supervise
