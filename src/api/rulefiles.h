// The rule-file endpoints under /api/rule-files (list, read, write, the
// background update task and its status, geo rollback) and the rule settings
// under /api/rule-settings.
#pragma once

#include "api/routes.h"

namespace vostrel::api {

// The routes of the group mounted at /api/rule-files; none without the
// rule-file store. The updater is built here, with the download mirror in
// force now. A finished update is recorded in the diary when there is one.
Routes ruleFileRoutes(const Deps& deps);

// GET and PUT /api/rule-settings.
Routes ruleSettingsRoutes(const Deps& deps);

}  // namespace vostrel::api
