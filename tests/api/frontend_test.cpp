#include "api/frontend.h"

#include <gtest/gtest.h>

#include <string>

#include "base/embed.h"
#include "base/http/http.h"
#include "base/uri.h"

namespace vostrel::embed {
const Tree& fixture_console();
}

namespace vostrel::api {
namespace {

const std::string kIndex = "<!doctype html><title>fixture</title>\n";
const std::string kApp = "console.log(\"app\")\n";

http::Response get(const embed::Tree& tree, std::string path, http::Headers headers = {}, std::string method = "GET") {
  http::Request req;
  req.method = std::move(method);
  auto q = path.find('?');
  req.path = uri::percentDecode(path.substr(0, q), false);
  if (q != std::string::npos) req.rawQuery = path.substr(q + 1);
  req.headers = std::move(headers);
  http::Response res;
  serveFrontend(tree, req, res);
  return res;
}

http::Headers one(std::string name, std::string value) {
  http::Headers h;
  h.add(std::move(name), std::move(value));
  return h;
}

TEST(Frontend, FixtureMatchesExpectation) {
  // The tests below rely on these exact contents.
  const embed::Tree& t = embed::fixture_console();
  ASSERT_NE(t.find("index.html"), nullptr);
  ASSERT_EQ(t.find("index.html")->data, kIndex);
  ASSERT_NE(t.find("assets/app.js"), nullptr);
  ASSERT_EQ(t.find("assets/app.js")->data, kApp);
}

TEST(Frontend, PathsResolveInsideTheTree) {
  const embed::Tree& t = embed::fixture_console();
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/", 200, kIndex},
      {"/index.html", 200, kIndex},  // never a redirect
      {"/nodes", 200, kIndex},      // client-side routes get the console page
      {"/settings/advanced", 200, kIndex},
      {"/assets/app.js", 200, kApp},
      {"//assets///app.js", 200, kApp},
      {"/x/../assets/./app.js", 200, kApp},
      {"/missing.js", 404, "404 page not found"},
      {"/assets/missing.css", 404, "404 page not found"},
      // Nothing climbs above the root, encoded or not.
      {"/../../etc/passwd", 200, kIndex},
      {"/%2e%2e/%2e%2e/etc/passwd", 200, kIndex},
      {"/..%2f..%2fassets%2fapp.js", 200, kApp},
      {"/../../../../etc/hosts.txt", 404, "404 page not found"},
      {"/..\\..\\etc\\passwd", 404, "404 page not found"},
      {"/assets\\app.js", 404, "404 page not found"},
      {"/%00.js", 404, "404 page not found"},
  };
  for (const Case& c : cases) {
    http::Response res = get(t, c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
}

TEST(Frontend, ContentTypesAndHeaders) {
  const embed::Tree& t = embed::fixture_console();
  http::Response page = get(t, "/");
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.get("Accept-Ranges"), "bytes");
  http::Response js = get(t, "/assets/app.js");
  EXPECT_EQ(js.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(get(t, "/missing.js").headers.get("Content-Type"), "text/plain; charset=utf-8");

  // Different contents, different tags; the same file always the same tag.
  std::string_view tag = js.headers.get("ETag");
  ASSERT_GE(tag.size(), 3u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_NE(tag, page.headers.get("ETag"));
  EXPECT_EQ(get(t, "/assets/app.js").headers.get("ETag"), tag);
}

TEST(Frontend, ConditionalRequests) {
  const embed::Tree& t = embed::fixture_console();
  std::string tag(get(t, "/assets/app.js").headers.get("ETag"));
  struct Case {
    std::string inm;
    int status;
  } cases[] = {
      {tag, 304},
      {"W/" + tag, 304},
      {"\"other\", " + tag, 304},
      {"*", 304},
      {"\"other\"", 200},
  };
  for (const Case& c : cases) {
    http::Response res = get(t, "/assets/app.js", one("If-None-Match", c.inm));
    EXPECT_EQ(res.status, c.status) << c.inm;
    if (c.status == 304) {
      EXPECT_TRUE(res.body.empty());
      EXPECT_EQ(res.headers.get("ETag"), tag);
    }
  }
}

TEST(Frontend, Ranges) {
  const embed::Tree& t = embed::fixture_console();
  const size_t n = kApp.size();
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"bytes=0-6", 206, kApp.substr(0, 7), "bytes 0-6/" + std::to_string(n)},
      {"bytes=8-", 206, kApp.substr(8), "bytes 8-" + std::to_string(n - 1) + "/" + std::to_string(n)},
      {"bytes=-4", 206, kApp.substr(n - 4), "bytes " + std::to_string(n - 4) + "-" + std::to_string(n - 1) + "/" + std::to_string(n)},
      {"bytes=3-1000", 206, kApp.substr(3), "bytes 3-" + std::to_string(n - 1) + "/" + std::to_string(n)},
      {"bytes=-1000", 206, kApp, "bytes 0-" + std::to_string(n - 1) + "/" + std::to_string(n)},
      {"bytes=1000-", 416, "", "bytes */" + std::to_string(n)},
      {"bytes=-0", 416, "", "bytes */" + std::to_string(n)},
      // Malformed and multi-range headers are ignored: the whole file.
      {"bytes=5-2", 200, kApp, ""},
      {"bytes=a-b", 200, kApp, ""},
      {"items=0-1", 200, kApp, ""},
      {"bytes=0-1,3-4", 200, kApp, ""},
  };
  for (const Case& c : cases) {
    http::Response res = get(t, "/assets/app.js", one("Range", c.range));
    EXPECT_EQ(res.status, c.status) << c.range;
    EXPECT_EQ(res.body, c.body) << c.range;
    EXPECT_EQ(res.headers.get("Content-Range"), c.contentRange) << c.range;
  }
  // A stale If-Range makes the range void.
  http::Headers h = one("Range", "bytes=0-1");
  h.add("If-Range", "\"stale\"");
  EXPECT_EQ(get(t, "/assets/app.js", h).status, 200);
}

TEST(Frontend, FoldersRedirectAndList) {
  const embed::Tree& t = embed::fixture_console();
  http::Response redirect = get(t, "/assets?v=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.get("Location"), "/assets/?v=1");

  http::Response list = get(t, "/assets/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(list.body.find("<a href=\"app.js\">app.js</a>"), std::string::npos) << list.body;

  // A file asked for as a folder goes to the file's own name.
  http::Response file = get(t, "/assets/app.js/");
  EXPECT_EQ(file.status, 301);
  EXPECT_EQ(file.headers.get("Location"), "/assets/app.js");
}

TEST(Frontend, EmptyTreeAnswersNotBuilt) {
  embed::Tree empty(nullptr, 0);
  for (std::string path : {"/", "/index.html", "/nodes"}) {
    http::Response res = get(empty, path);
    EXPECT_EQ(res.status, 503) << path;
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.body, "前端尚未构建：请先在 web/ 目录执行 npm install && npm run build");
  }
  EXPECT_EQ(get(empty, "/app.js").status, 404);
}

}  // namespace
}  // namespace vostrel::api
