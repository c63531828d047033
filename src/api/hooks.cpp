/*
 * Keeps one process-wide callback behind a mutex, and builds the callback that reloads a running
 * proxy and logs the outcome.
 */
#include "api/hooks.h"

#include <mutex>

#include "base/log.h"
#include "core/xray/manager.h"
#include "diary/diary.h"

namespace vostrel::api {

namespace {
std::mutex hookMu;  // guards hook; never held while the hook runs
RulesUpdatedHook hook;
}  // namespace

void SetOnRulesUpdated(RulesUpdatedHook h) {
  std::lock_guard lk(hookMu);
  hook = std::move(h);
}

bool OnRulesUpdated() {
  RulesUpdatedHook h;
  {
    std::lock_guard lk(hookMu);
    // Running a copy lets the hook itself call SetOnRulesUpdated without deadlock.
    h = hook;
  }
  if (!h) return false;
  h();
  return true;
}

RulesUpdatedHook reloadXrayAfterRulesUpdate(xray::Manager& m) {
  // The closure holds only a reference, so `m` must outlive the hook.
  return [&m] {
    log::line("规则已更新，正在重载代理……");
    if (!m.Running()) {
      log::line("代理未运行，跳过重载（下次启动生效）");
      return;
    }
    auto st = m.Reload();
    if (!st) {
      log::printf("代理热重载失败: {}", st.error().message());
      diary::DiaryEvent(diary::kState, "代理热重载失败: " + st.error().message());
      return;
    }
    log::line("代理已重载，新规则生效");
    diary::DiaryEvent(diary::kState, "代理热重载完成（规则更新后）");
  };
}

}  // namespace vostrel::api
