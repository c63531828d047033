// The rule-file endpoints under /api/rule-files (list, read, write, the
// background update task and its status, geo rollback) and the rule settings
// under /api/rule-settings.
#pragma once

#include "base/http/router.h"
#include "rules/updater.h"

namespace vostrel::config {
class Config;
}
namespace vostrel::auth {
class Store;
}
namespace vostrel::diary {
class Diary;
}
namespace vostrel::rules {
class Store;
}

namespace vostrel::api {

struct RuleFileDeps {
  config::Config* config = nullptr;
  rules::Store* rules = nullptr;
  diary::Diary* diary = nullptr;  // where the finished update is recorded; may be absent
  rules::UpdaterOptions updater;  // the updater's client (tests add their authority)
};

// Registers the routes of the group mounted at /api/rule-files. The updater is
// built here, with the download mirror in force now.
void registerRuleFileRoutes(http::Router::Group& g, const RuleFileDeps& deps);

// GET and PUT /api/rule-settings, behind the authentication gate.
void registerRuleSettingsRoutes(http::Router& r, auth::Store& auth, config::Config& cfg);

}  // namespace vostrel::api
