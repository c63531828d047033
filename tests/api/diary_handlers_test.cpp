/*
 * Calls the diary middleware and the diary route's handler directly, with hand-built requests and
 * no server. The recorder test sends requests through the middleware to a stub handler and reads
 * the entries back through the same Diary object. The tail test writes the log file itself and
 * compares the handler's whole JSON body. Both work in a fresh temporary directory, so line counts
 * start from zero.
 */
#include "api/diary.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "api/router.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace vostrel::api {
namespace {

using testing::TempDir;

namespace fs = std::filesystem;

// Rebuilds target from its two parts: "/api/x" with "q=1" gives "/api/x?q=1", while an empty query
// adds no question mark.
http::Request request(std::string method, std::string path, std::string rawQuery = "") {
  http::Request req;
  req.method = std::move(method);
  req.path = path;
  req.rawQuery = rawQuery;
  req.target = rawQuery.empty() ? path : path + "?" + rawQuery;
  return req;
}

TEST(DiaryAPI, RecorderWritesStateChangingRequests) {
  TempDir dir;
  diary::Diary d(dir.path() + "/logs/diary.log");
  auto mw = diaryMiddleware(&d);

  struct Case {
    std::string method;
    std::string path;
    int status;  // 0: the handler sets none
    std::string want;  // pattern of the text after the category; empty: not recorded
  } cases[] = {
      {"PUT", "/api/settings", 400, "PUT /api/settings → Bad Request \\((\\d+ms|0s)\\)"},
      {"GET", "/api/settings", 400, ""},
      {"HEAD", "/api/settings", 200, ""},
      {"POST", "/api/nodes", 0, "POST /api/nodes → OK \\((\\d+ms|0s)\\)"},
      {"DELETE", "/api/nodes/abc", 404, "DELETE /api/nodes/abc → Not Found \\((\\d+ms|0s)\\)"},
      {"POST", "/api/login", 429, "POST /api/login → Too Many Requests \\((\\d+ms|0s)\\)"},
      {"POST", "/api/x", 599, "POST /api/x →  \\((\\d+ms|0s)\\)"},  // no reason phrase
      // A decoded line feed in the path cannot start a forged entry.
      {"POST", "/api/a\n2024-01-01 00:00:00 [操作] fake", 404,
       "POST /api/a%0A2024-01-01 00:00:00 \\[操作\\] fake → Not Found \\((\\d+ms|0s)\\)"},
  };
  // One log grows across the rows, so the expected length is carried along; a GET or HEAD row must
  // leave it unchanged.
  size_t recorded = 0;
  for (const auto& c : cases) {
    // The query is on every request but in no pattern, so a match also shows that it stays out of
    // the diary.
    auto req = request(c.method, c.path, "q=1");
    http::Response res;
    mw(req, res, [&](http::Request&, http::Response& r) {
      if (c.status != 0) r.status = c.status;
    });
    auto lines = d.Read(0);
    if (c.want.empty()) {
      EXPECT_EQ(lines.size(), recorded) << c.method << " " << c.path;
      continue;
    }
    ++recorded;
    ASSERT_EQ(lines.size(), recorded) << c.method << " " << c.path;
    std::regex re("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[操作\\] " + c.want);
    EXPECT_TRUE(std::regex_match(lines.back(), re)) << lines.back();
  }

  // Without a diary the pipeline still runs.
  auto none = diaryMiddleware(nullptr);
  auto req = request("POST", "/api/x");
  http::Response res;
  bool ran = false;
  none(req, res, [&](http::Request&, http::Response&) { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(DiaryAPI, TailQuery) {
  TempDir dir;
  std::string path = dir.path() + "/diary.log";
  diary::Diary d(path);
  auto h = diaryRoutes(Deps{.diary = &d}).at(0).handler;
  auto get = [&](std::string query) {
    auto req = request("GET", "/api/diary", query);
    http::Response res;
    h(req, res);
    EXPECT_EQ(res.status, 200);
    return res.body;
  };
  // The file does not exist yet: lines is null, whereas the existing empty file below gives an
  // empty array.
  EXPECT_EQ(get(""), "{\"lines\":null,\"ok\":true}\n");
  ASSERT_TRUE(files::atomicWrite(path, "", 0600, false));
  EXPECT_EQ(get(""), "{\"lines\":[],\"ok\":true}\n");
  ASSERT_TRUE(files::atomicWrite(path, "a <b>\nb & c\nc\n", 0600, false));

  // Only a positive number in plain decimal form cuts the list. "%2B1" decodes to "+1" and keeps
  // one line; zero, negative or malformed values give the whole file, as does a tail longer than
  // it.
  struct Case {
    std::string query;
    std::string lines;
  } cases[] = {
      {"", R"(["a <b>","b & c","c"])"},       {"tail=abc", R"(["a <b>","b & c","c"])"},
      {"tail=0", R"(["a <b>","b & c","c"])"}, {"tail=-2", R"(["a <b>","b & c","c"])"},
      {"tail=2", R"(["b & c","c"])"},         {"tail=%2B1", R"(["c"])"},
      {"tail=1x", R"(["a <b>","b & c","c"])"}, {"tail=99999999999", R"(["a <b>","b & c","c"])"},
      {"tail=5", R"(["a <b>","b & c","c"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get(c.query), "{\"lines\":" + c.lines + ",\"ok\":true}\n") << c.query;
  }

  // Without a diary the route answers just as it does for an absent file.
  auto none = diaryRoutes(Deps{}).at(0).handler;
  auto req = request("GET", "/api/diary");
  http::Response res;
  none(req, res);
  EXPECT_EQ(res.body, "{\"lines\":null,\"ok\":true}\n");
}

}  // namespace
}  // namespace vostrel::api
