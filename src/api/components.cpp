#include "api/components.h"

#include "api/envelope.h"
#include "api/router.h"
#include "core/components/manager.h"
#include "diary/diary.h"

namespace vostrel::api {

namespace {

class Components {
 public:
  Components(components::Manager& m, diary::Diary* d, components::CoreUsers users)
      : m_(m), diary_(d), users_(std::move(users)) {}

  void list(http::Request&, http::Response& res) {
    writeJSON(res, 200, json::Obj().set("ok", true).set("components", m_.List()));
  }

  void update(http::Request& req, http::Response& res) {
    const std::string name(req.param("name"));
    // The manager bounds the whole update to ten minutes.
    auto info = m_.Update(name, {}, users_);
    if (!info) {
      record(fmt::format("组件 {} 更新失败: {}", name, info.error().message()));
      return writeFailure(res, info.error());
    }
    record(fmt::format("组件 {} 更新完成（版本 {}）", name, info->Version));
    if (info->Reloaded) record(fmt::format("组件 {} 的运行中核心已在新版本上重新加载", name));
    restartedLine(name, info->Restarted, "新版本");
    writeJSON(res, 200, json::Obj().set("ok", true).set("component", *info));
  }

  void rollback(http::Request& req, http::Response& res) {
    const std::string name(req.param("name"));
    auto info = m_.Rollback(name, users_);
    if (!info) {
      record(fmt::format("组件 {} 回滚失败: {}", name, info.error().message()));
      return writeFailure(res, info.error());
    }
    record(fmt::format("组件 {} 已回滚到版本 {}（保留的版本 {}）", name, info->Version.empty() ? "未知" : info->Version,
                       info->PreviousVersion.empty() ? "未知" : info->PreviousVersion));
    restartedLine(name, info->Restarted, "旧版本");
    writeJSON(res, 200, json::Obj().set("ok", true).set("component", *info));
  }

 private:
  void restartedLine(const std::string& name, const std::vector<std::string>& restarted, std::string_view which) {
    if (restarted.empty()) return;
    std::string names;
    for (const auto& r : restarted) names += (names.empty() ? "" : "、") + r;
    record(fmt::format("组件 {} 上的 {} 已在{}上重启", name, names, which));
  }
  void record(const std::string& text) {
    if (diary_ != nullptr) {
      diary_->Write(diary::kUpdate, text);
    } else {
      diary::DiaryEvent(diary::kUpdate, text);
    }
  }

  components::Manager& m_;
  diary::Diary* diary_;
  const components::CoreUsers users_;
};

}  // namespace

Routes componentRoutes(const Deps& deps) {
  if (deps.components == nullptr) return {};
  return bind(std::make_shared<Components>(*deps.components, deps.diary, deps.coreUsers),
              {
                  {"GET", "/", &Components::list},
                  {"POST", "/{name}/update", &Components::update},
                  {"POST", "/{name}/rollback", &Components::rollback},
              });
}

}  // namespace vostrel::api
