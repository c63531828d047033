#include "api/hooks.h"

#include "base/log.h"
#include "base/sync.h"
#include "core/engine/engine.h"
#include "core/engine/ready.h"
#include "core/xray/manager.h"
#include "diary/diary.h"

namespace vostrel::api {

namespace {
Mutex hookMu;  // never held while the hook runs
RulesUpdatedHook hook GUARDED_BY(hookMu);
}  // namespace

void SetOnRulesUpdated(RulesUpdatedHook h) {
  MutexLock lk(hookMu);
  hook = std::move(h);
}

bool OnRulesUpdated() {
  RulesUpdatedHook h;
  {
    MutexLock lk(hookMu);
    h = hook;
  }
  if (!h) return false;
  h();
  return true;
}

RulesUpdatedHook reloadXrayAfterRulesUpdate(xray::Manager& m, const engine::Engines& engines) {
  return [&m, &engines] {
    log::line("规则已更新，正在重载代理……");
    MutexLock control(engines.control());
    if (!m.Running()) {
      log::line("代理未运行，跳过重载（下次启动生效）");
      return;
    }
    auto st = m.Reload();
    if (!st) {
      const std::string why = engine::oneLine(st.error().message());
      log::printf("代理热重载失败: {}", why);
      diary::DiaryEvent(diary::kState, "代理热重载失败: " + why);
      return;
    }
    log::line("代理已重载，新规则生效");
    diary::DiaryEvent(diary::kState, "代理热重载完成（规则更新后）");
  };
}

}  // namespace vostrel::api
