/*
 * Serves the component list and runs updates through the shared manager, recording each update's
 * outcome before the response is written. An update runs inside the request, so the client waits
 * for its result.
 */
#include "api/components.h"

#include "api/envelope.h"
#include "api/router.h"
#include "core/components/manager.h"
#include "diary/diary.h"

namespace vostrel::api {

namespace {

class Components {
 public:
  Components(components::Manager& m, diary::Diary* d) : m_(m), diary_(d) {}

  void list(http::Request&, http::Response& res) {
    writeJSON(res, 200, json::Obj().set("ok", true).set("components", m_.List()));
  }

  void update(http::Request& req, http::Response& res) {
    const std::string name(req.param("name"));
    // The manager bounds the whole update to ten minutes.
    auto info = m_.Update(name);
    if (!info) {
      record(fmt::format("组件 {} 更新失败: {}", name, info.error().message()));
      return writeFailure(res, info.error());
    }
    record(fmt::format("组件 {} 更新完成（版本 {}）", name, info->Version));
    writeJSON(res, 200, json::Obj().set("ok", true).set("component", *info));
  }

 private:
  // Falls back to the free diary function when no diary was passed in, so both outcomes are
  // recorded either way.
  void record(const std::string& text) {
    if (diary_ != nullptr) {
      diary_->Write(diary::kUpdate, text);
    } else {
      diary::DiaryEvent(diary::kUpdate, text);
    }
  }

  // Held by reference: the manager must outlive the routes. The diary pointer below may be null.
  components::Manager& m_;
  diary::Diary* diary_;
};

}  // namespace

Routes componentRoutes(const Deps& deps) {
  if (deps.components == nullptr) return {};
  return bind(std::make_shared<Components>(*deps.components, deps.diary),
              {
                  {"GET", "/", &Components::list},
                  {"POST", "/{name}/update", &Components::update},
              });
}

}  // namespace vostrel::api
