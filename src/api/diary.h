// The request recorder of the pipeline and GET /api/diary.
#pragma once

#include "api/routes.h"
#include "base/http/http.h"
#include "diary/diary.h"

namespace vostrel::api {

// Records every request but GET and HEAD, after it has been answered, as
// "METHOD /path → Reason (duration)" in category "操作". `d` may be nullptr
// (nothing is recorded).
http::Middleware diaryMiddleware(diary::Diary* d);

// GET /api/diary?tail=N: the last N lines (all when N is missing, not a
// number or not positive); `lines` is null when the file does not exist.
Routes diaryRoutes(const Deps& deps);

}  // namespace vostrel::api
