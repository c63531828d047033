/*
 * Checks how the web console is served from a tree of files built into the program: path lookup,
 * content types, validators, ranges, folders and compression. The first tests call serveFrontend
 * directly through a helper that builds the request. Those on the FrontendServer fixture repeat
 * the rules over a socket, adding the choice between gzip and plain bodies and the cache headers.
 * Apart from the empty-tree test, they all use one fixture tree, whose contents are first checked
 * against the constants below.
 */
#include "api/frontend.h"

#include <gtest/gtest.h>

#include <string>

#include "base/embed.h"
#include "base/gzip.h"
#include "base/http/http.h"
#include "support/apiserver.h"
#include "base/uri.h"

namespace vostrel::embed {
const Tree& fixture_console();
}

namespace vostrel::api {
namespace {

// These two texts must match the fixture's files byte for byte. Body, range and length checks are
// computed from them, so change both sides together.
const std::string kIndex = "<!doctype html><title>fixture</title>\n";
const std::string kApp = "console.log(\"app\")\n";

// Splits the path at the first "?" and decodes only the part before it. Without a "?", q is npos
// and substr takes the whole string. Unless a test passes Accept-Encoding, bodies come back
// uncompressed.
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

// Data that does not decompress records a failure and yields an empty string, so the calling test
// goes on and its comparison fails too.
std::string inflate(std::string_view gz) {
  auto plain = gzip::decompress(gz, 1 << 20);
  EXPECT_TRUE(plain.has_value()) << (plain ? "" : plain.error().message());
  return plain.value_or("");
}

TEST(Frontend, FixtureIsStoredCompressed) {
  // The tests below rely on these exact contents, stored as the console is:
  // gzip streams at the best level (header byte 8, XFL, is 2).
  const embed::Tree& t = embed::fixture_console();
  for (auto [name, text] : {std::pair{"index.html", kIndex}, std::pair{"assets/app.js", kApp}}) {
    const embed::File* f = t.find(name);
    ASSERT_NE(f, nullptr) << name;
    ASSERT_TRUE(f->gzip) << name;
    // A gzip header is 10 bytes long, so this guards the reads of bytes 0, 1 and 8 below.
    ASSERT_GT(f->data.size(), 10u);
    // The cast matters where char is signed: 0x8b would read as -117 and never equal 139.
    EXPECT_EQ(static_cast<unsigned char>(f->data[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(f->data[1]), 0x8b);
    EXPECT_EQ(f->data[8], 2) << "not compressed at the best level";
    EXPECT_EQ(inflate(f->data), text) << name;
  }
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
  // For a path not in the tree the extension decides: without one it is a client-side route and
  // gets the index page, with one it is a missing file. Dot segments are resolved after decoding,
  // so "/..%2f..%2fassets%2fapp.js" ends up as "/assets/app.js". A backslash is an ordinary
  // character and not a separator.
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
  // Two quotes and at least one character between them.
  ASSERT_GE(tag.size(), 3u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_NE(tag, page.headers.get("ETag"));
  EXPECT_EQ(get(t, "/assets/app.js").headers.get("ETag"), tag);
}

TEST(Frontend, ConditionalRequests) {
  const embed::Tree& t = embed::fixture_console();
  // Copied into a string because the response it comes from is a temporary that ends with this
  // statement.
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
  // If-None-Match uses weak comparison, so a "W/" prefix is ignored. One match in a list is
  // enough, and "*" matches any existing file.
  for (const Case& c : cases) {
    http::Response res = get(t, "/assets/app.js", one("If-None-Match", c.inm));
    EXPECT_EQ(res.status, c.status) << c.inm;
    if (c.status == 304) {
      EXPECT_TRUE(res.body.empty());
      // A 304 has no body but still names the tag, so the client knows which stored copy it may
      // keep using.
      EXPECT_EQ(res.headers.get("ETag"), tag);
    }
  }
}

TEST(Frontend, Ranges) {
  const embed::Tree& t = embed::fixture_console();
  // 19 bytes. Both ends of a range are inclusive, so "0-6" is 7 bytes. "-4" means the last four,
  // "bytes 15-18/19". An end past the file is cut to 18, and a suffix longer than the file gives
  // all of it.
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
  // A well-formed range that selects nothing, by starting past the end or asking for the last 0
  // bytes, answers 416 with the real size. A header that is ignored gives 200 and no
  // Content-Range.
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
  // "/assets" has no extension, but as a folder in the tree it is redirected and not answered with
  // the index page. The query must survive the redirect.
  http::Response redirect = get(t, "/assets?v=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.get("Location"), "/assets/?v=1");

  http::Response list = get(t, "/assets/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.get("Content-Type"), "text/html; charset=utf-8");
  // The link is relative, which is why the slash matters: from "/assets/" it leads to
  // "/assets/app.js", but from "/assets" it would lead to "/app.js".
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
  // The "not built" answer is kept for pages; a missing file with an extension is still a 404.
  EXPECT_EQ(get(empty, "/app.js").status, 404);
}

// The same rules over the real server and a real client.
class FrontendServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree has to be set before the server starts.
    api_.deps().console = &embed::fixture_console();
    api_.start();
    client_ = api_.client();
  }

  // Inside the tests of this fixture this hides the free get() above, so the same call goes over
  // the network.
  testing::Reply get(const std::string& path, const testing::HeaderList& headers = {}) {
    return client_->get(path, headers);
  }

  testing::ApiServer api_;
  // Declared after the server so that it is destroyed first and its connection is gone before the
  // server stops.
  std::unique_ptr<testing::TestClient> client_;
};

TEST_F(FrontendServer, GzipGoesToClientsThatTakeIt) {
  struct Case {
    std::string acceptEncoding;  // "-" sends no header
    bool gzip;
  } cases[] = {
      {"-", false},
      {"gzip", true},
      {"gzip, deflate, br, zstd", true},
      {"br;q=1.0, gzip;q=0.8", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"*", true},
      {"identity", false},
      {"deflate, br", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000, *", false},  // a refused gzip is not taken back by "*"
      {"*;q=0", false},
      {"gzip;q=0.001", true},
      {"", false},
  };
  // Coding names are matched without regard to case, and any weight above zero accepts, even
  // 0.001. "*" stands only for codings the header does not name. Each case asks for a real file
  // and for a route that falls back to the index page.
  for (const Case& c : cases) {
    testing::HeaderList h;
    if (c.acceptEncoding != "-") h.emplace_back("Accept-Encoding", c.acceptEncoding);
    for (const std::string& path : {std::string("/assets/app.js"), std::string("/nodes")}) {
      testing::Reply r = get(path, h);
      ASSERT_EQ(r.status, 200) << c.acceptEncoding << " " << path;
      // Sent with plain replies too. Otherwise a shared cache could hand a stored plain or gzip
      // copy to a client that asked for the other.
      EXPECT_EQ(r.header("Vary"), "Accept-Encoding") << c.acceptEncoding;
      const std::string& expected = path == "/nodes" ? kIndex : kApp;
      if (c.gzip) {
        EXPECT_EQ(r.header("Content-Encoding"), "gzip") << c.acceptEncoding;
        EXPECT_EQ(inflate(r.body), expected) << c.acceptEncoding;
      } else {
        EXPECT_EQ(r.header("Content-Encoding"), "") << c.acceptEncoding;
        EXPECT_EQ(r.body, expected) << c.acceptEncoding;
      }
      // The length counts the bytes actually sent, so for gzip it is the compressed size.
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    }
  }
}

TEST_F(FrontendServer, CacheLifetimes) {
  const testing::HeaderList gz = {{"Accept-Encoding", "gzip"}};
  // Hashed assets never change; the page that names them is checked every time.
  EXPECT_EQ(get("/assets/app.js", gz).header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(get("/assets/app.js").header("Cache-Control"), "public, max-age=31536000, immutable");
  // A page kept without checking could go on naming assets that a newer build no longer has.
  for (const char* path : {"/", "/index.html", "/nodes", "/login"}) {
    testing::Reply r = get(path, gz);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("Cache-Control"), "no-cache") << path;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << path;
  }
  testing::Reply missing = get("/missing.js", gz);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  // A 404 must not take on the long lifetime, or a file added later would stay hidden behind the
  // cached error.
  EXPECT_EQ(missing.header("Cache-Control"), "");
  EXPECT_EQ(missing.header("Content-Encoding"), "");
}

TEST_F(FrontendServer, EachFormHasItsOwnValidator) {
  const testing::HeaderList gz = {{"Accept-Encoding", "gzip"}};
  std::string gzipTag(get("/assets/app.js", gz).header("ETag"));
  std::string plainTag(get("/assets/app.js").header("ETag"));
  ASSERT_FALSE(gzipTag.empty());
  ASSERT_FALSE(plainTag.empty());
  // The two forms differ in their bytes, so a shared tag would let a client keep a copy in the
  // wrong encoding or join ranges from both.
  EXPECT_NE(gzipTag, plainTag);

  testing::Reply same = get("/assets/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", gzipTag}});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  // The 304 has to carry Vary just as the full reply does.
  EXPECT_EQ(same.header("Vary"), "Accept-Encoding");
  EXPECT_EQ(get("/assets/app.js", {{"If-None-Match", plainTag}}).status, 304);
  // A copy of the other form is not the one this client would get.
  EXPECT_EQ(get("/assets/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", plainTag}}).status, 200);
  EXPECT_EQ(get("/assets/app.js", {{"If-None-Match", gzipTag}}).status, 200);
}

TEST_F(FrontendServer, RangesApplyToTheFormSent) {
  testing::Reply plain = get("/assets/app.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(plain.status, 206);
  EXPECT_EQ(plain.body, kApp.substr(0, 7));

  // Fetched whole to learn the compressed size. The range below counts in compressed bytes, so its
  // first two are the gzip signature and its total is this size, not that of the script.
  std::string whole = get("/assets/app.js", {{"Accept-Encoding", "gzip"}}).body;
  testing::Reply part = get("/assets/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-1"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Encoding"), "gzip");
  EXPECT_EQ(part.body, "\x1f\x8b");
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-1/" + std::to_string(whole.size()));
}

TEST_F(FrontendServer, HeadAndPathsOverTheWire) {
  testing::Reply head = client_->head("/assets/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // HEAD reports the length a GET would have. No Accept-Encoding is sent, so that is the plain
  // size, 19.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(kApp.size()));
  // Client-side routes get the page, with or without a session; the API does not.
  EXPECT_EQ(get("/rule-files").body, kIndex);
  EXPECT_EQ(get("/x/../assets/./app.js").body, kApp);
  // The path has no extension, yet it must not fall back to the index page: API clients expect a
  // JSON error.
  testing::Reply api = get("/api/nope");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, "{\"error\":\"接口不存在\",\"ok\":false}\n");
}

}  // namespace
}  // namespace vostrel::api
