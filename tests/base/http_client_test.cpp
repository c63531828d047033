/*
 * Runs the HTTP client against servers on the loopback interface and checks both sides of the
 * exchange. A test registers replies on a FakeHTTPServer, makes a request with get(), passes it to
 * fetch() and checks the result and what the server recorded. fetch() blocks until it is done, so
 * cancelling comes from another thread, while redirects, addresses and progress are watched
 * through hooks on the request. Failures are told apart by error kind, such as kTimeout or
 * kAddressRefused, and by text. URL parsing and the choice of trust store are tested without a
 * server.
 */
#include "base/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/net/resolver.h"
#include "base/process.h"
#include "support/daemon.h"
#include "support/fake_http_server.h"
#include "support/lookup_gate.h"
#include "support/temp_dir.h"

namespace vostrel::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vostrel::testing::FakeHTTPServer;
using vostrel::testing::FakeReply;
using vostrel::testing::TempDir;

using Millis = std::chrono::milliseconds;

// Whole milliseconds since t, rounded down, so a result of 300 ms means that at least 300 ms have
// passed. The steady clock keeps a change of the system time out of the measurement.
Millis since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - t);
}

// A GET with a 5 s limit, so a test that goes wrong ends instead of hanging; tests of other
// methods or limits change the fields afterwards.
ClientRequest get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  r.timeout = 5s;
  return r;
}

// A loopback port with nothing listening on it.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces leave sin_port at zero, so bind() picks a free port and getsockname() reads back
  // which one. The socket is closed again before the number is returned.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Threads of this process now.
long threadCount() {
  long n = 0;
  // The directory holds one numbered entry per thread; the test for a leading dot drops "." and
  // "..". If it cannot be opened the count is 0.
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The pieces come out ready to use: scheme and host in lower case, a missing port filled in from
// the scheme, and brackets, user info and fragment removed. A query without a path still gets a
// slash, so ?q right after the port becomes the target /?q. The two bytes of é are escaped as
// %C3%A9.
TEST(HttpClientURL, ParseURL) {
  struct Case {
    std::string url, scheme, host, port, target;
  };
  for (const Case& c : std::vector<Case>{
           {"http://example.test", "http", "example.test", "80", "/"},
           {"HTTPS://Example.TEST:8443/a/b?x=1&y=2#frag", "https", "example.test", "8443", "/a/b?x=1&y=2"},
           {"https://user:pw@host.test/p", "https", "host.test", "443", "/p"},
           {"http://[::1]:8080/x", "http", "::1", "8080", "/x"},
           {"https://[2001:db8::1]/", "https", "2001:db8::1", "443", "/"},
           {"http://127.0.0.1:1?q", "http", "127.0.0.1", "1", "/?q"},
           {"http://h.test/\xc3\xa9", "http", "h.test", "80", "/%C3%A9"},
       }) {
    auto u = parseURL(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
  // Ports 0 and 65536 lie just outside the valid range of 1 to 65535. Spaces and line breaks are
  // refused because the target goes into the request line, where a line break would begin a header
  // of its own.
  for (std::string bad : {"", "example.test/path", "ftp://example.test/", "http://", "http://:80/",
                          "http://h.test:0/", "http://h.test:65536/", "http://h.test:8x/", "http://[::1/",
                          "http://[zz]/", "http://h.test/a b", "http://h.test/\r\nX: y", "http://a:1:2/"}) {
    EXPECT_FALSE(parseURL(bad)) << bad;
  }
}

// A relative path replaces what follows the last slash of the base path: g against /b/c/d;p?q
// gives /b/c/g, and the base's query survives only an empty reference. Climbing past the root
// stops there, so ../../../g gives /g. A fragment stays in the result here; parseURL() is what
// drops it.
TEST(HttpClientURL, ResolveURL) {
  const std::string base = "http://a.test/b/c/d;p?q";
  struct Case {
    std::string ref, want;
  };
  for (const Case& c : std::vector<Case>{
           {"g", "http://a.test/b/c/g"},
           {"./g", "http://a.test/b/c/g"},
           {"g/", "http://a.test/b/c/g/"},
           {"/g", "http://a.test/g"},
           {"//other.test/x", "http://other.test/x"},
           {"?y", "http://a.test/b/c/d;p?y"},
           {"g?y#s", "http://a.test/b/c/g?y#s"},
           {"", "http://a.test/b/c/d;p?q"},
           {"..", "http://a.test/b/"},
           {"../../../g", "http://a.test/g"},
           {"/./g/../h", "http://a.test/h"},
           {"https://x.test:444/p/../q?r", "https://x.test:444/q?r"},
           {"  /spaced  ", "http://a.test/spaced"},
       }) {
    EXPECT_EQ(resolveURL(base, c.ref), c.want) << c.ref;
  }
  EXPECT_EQ(resolveURL("http://a.test", "x"), "http://a.test/x");
}

// Where the trusted authorities come from, by what a system has: the
// library's own paths are Debian's, a router keeps its store elsewhere.
TEST(HttpClientTrust, StoreChosenByWhatExists) {
  testing::TempDir t;
  const std::string hashed = t.file("hashed"), plain = t.file("plain"), other = t.file("other");
  ASSERT_TRUE(files::mkdirAll(hashed));
  ASSERT_TRUE(files::mkdirAll(plain));
  ASSERT_TRUE(files::mkdirAll(other));
  // A directory counts as hashed by its file names: eight hex digits, a dot and a number, the form
  // by which OpenSSL looks certificates up. readme.txt does not have it, so plain exists but is
  // not chosen. The contents do not matter here, as "x" is enough.
  ASSERT_TRUE(files::atomicWrite(hashed + "/0a1b2c3d.0", "x"));
  ASSERT_TRUE(files::atomicWrite(plain + "/readme.txt", "x"));
  const std::string bundle = t.file("bundle.crt"), second = t.file("second.pem");
  ASSERT_TRUE(files::atomicWrite(bundle, "x"));
  ASSERT_TRUE(files::atomicWrite(second, "x"));
  const std::string missing = t.file("missing");
  // Neither path is created: what the environment names is taken as it is, even though nothing is
  // there.
  const std::string envDir = t.file("env-dir"), envFile = t.file("env.pem");

  // An empty part of want means that none is used. Candidates are tried in order: {plain, hashed}
  // gives hashed, {missing, second} gives second, and the other directories go before the other
  // files. SSL_CERT_DIR turns the default bundle off as well, while SSL_CERT_FILE leaves a hashed
  // default directory in place.
  struct Case {
    const char* what;
    const char* envDir;
    const char* envFile;
    std::string defaultDir, defaultFile;
    std::vector<std::string> otherDirs, otherFiles;
    TrustSource want;
  } cases[] = {
      {"the library's hashed directory", nullptr, nullptr, hashed, bundle, {other}, {second}, {hashed, ""}},
      {"its bundle when the directory holds no hashes", nullptr, nullptr, plain, bundle, {}, {second}, {"", bundle}},
      // OpenWrt with ca-certificates: hashes in /etc/ssl/certs.
      {"another system's hashed directory", nullptr, nullptr, missing, missing, {plain, hashed}, {second}, {hashed, ""}},
      // OpenWrt with ca-bundle only: one file.
      {"another system's bundle", nullptr, nullptr, missing, missing, {plain}, {missing, second}, {"", second}},
      {"a directory is not a bundle", nullptr, nullptr, missing, missing, {}, {other, second}, {"", second}},
      {"nothing anywhere", nullptr, nullptr, missing, missing, {plain}, {missing}, {"", ""}},
      {"SSL_CERT_DIR, even without hashes", envDir.c_str(), nullptr, hashed, bundle, {}, {}, {envDir, ""}},
      {"SSL_CERT_FILE beside the directory", nullptr, envFile.c_str(), hashed, bundle, {}, {}, {hashed, envFile}},
      {"SSL_CERT_FILE alone", nullptr, envFile.c_str(), missing, missing, {}, {second}, {"", envFile}},
  };
  for (const auto& c : cases) {
    TrustInputs in{c.envDir, c.envFile, c.defaultDir, c.defaultFile, c.otherDirs, c.otherFiles};
    TrustSource got = chooseTrust(in);
    EXPECT_EQ(got.dir, c.want.dir) << c.what;
    EXPECT_EQ(got.file, c.want.file) << c.what;
  }
}

TEST(HttpClient, GetAndPost) {
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  FakeReply hello = FakeReply::text("hello");
  hello.headers.emplace_back("X-Reply", "yes");
  srv.on("/hello", hello);
  srv.on("/echo", [](const vostrel::testing::SeenRequest& r) {
    return FakeReply::text(r.method + ":" + r.header("Content-Type") + ":" + r.body);
  });

  auto req = get(srv.url("/hello?a=1"));
  req.headers.set("X-Custom", "42");
  auto res = fetch(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello");
  EXPECT_EQ(res->bodyBytes, 5u);
  // Set as X-Reply and read as x-reply: header names match whatever their case.
  EXPECT_EQ(res->headers.get("x-reply"), "yes");
  EXPECT_EQ(res->finalURL, srv.url("/hello?a=1"));
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/hello?a=1");
  EXPECT_EQ(seen[0].header("Host"), fmt::format("127.0.0.1:{}", srv.port()));
  EXPECT_EQ(seen[0].header("User-Agent"), "vostrel");
  EXPECT_EQ(seen[0].header("X-Custom"), "42");
  // The client asks for no compression, so the 5 bytes counted above are the body as it stands.
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "");

  ClientRequest post = get(srv.url("/echo"));
  post.method = "POST";
  post.body = R"({"a":1})";
  post.headers.set("Content-Type", "application/json");
  post.userAgent = "v2rayN/6.45";
  res = fetch(post);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, R"(POST:application/json:{"a":1})");
  EXPECT_EQ(srv.requests().back().header("User-Agent"), "v2rayN/6.45");

  // A non-2xx status is a reply, not an error.
  res = fetch(get(srv.url("/missing")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST(HttpClient, BodyFraming) {
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  std::string big;
  // Numbered lines make the stretches of text differ, so a piece that is lost, doubled or swapped
  // shows in the comparison. Just over 200000 bytes in chunks of 7000 make 29 chunks, the last one
  // short.
  for (int i = 0; big.size() < 200000; ++i) big += fmt::format("line {}\n", i);
  FakeReply chunked = FakeReply::text(big);
  chunked.chunked = true;
  chunked.chunkSize = 7000;
  srv.on("/chunked", chunked);
  FakeReply untilClose = FakeReply::text(big);
  untilClose.noLength = true;
  srv.on("/close", untilClose);
  // A 204 has no body by definition; the client must not wait for one.
  FakeReply empty = FakeReply::text("", 204);
  srv.on("/empty", empty);

  for (std::string path : {"/chunked", "/close"}) {
    auto res = fetch(get(srv.url(path)));
    ASSERT_TRUE(res) << path << ": " << res.error().message();
    EXPECT_EQ(res->body.size(), big.size()) << path;
    EXPECT_TRUE(res->body == big) << path;
  }
  auto res = fetch(get(srv.url("/empty")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->body, "");
}

TEST(HttpClient, HostNamesAndIPv6) {
  FakeHTTPServer v4;
  ASSERT_EQ(v4.error(), "");
  v4.on("/x", FakeReply::text("v4"));
  std::vector<std::string> checked;
  auto req = get(fmt::format("http://localhost:{}/x", v4.port()));
  // Called with the address as text, before the request is sent; an empty Status lets it go on.
  req.checkAddress = [&](const std::string& ip) -> Status {
    checked.push_back(ip);
    return {};
  };
  auto res = fetch(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "v4");
  // localhost may also resolve to ::1, so the list is only searched for the IPv4 address.
  EXPECT_THAT(checked, ::testing::Contains("127.0.0.1"));
  EXPECT_EQ(v4.requests().at(0).header("Host"), fmt::format("localhost:{}", v4.port()));

  FakeHTTPServer::Options v6opts;
  v6opts.host = "::1";
  FakeHTTPServer v6(v6opts);
  if (!v6.error().empty()) GTEST_SKIP() << "no IPv6 loopback: " << v6.error();
  v6.on("/x", FakeReply::text("v6"));
  // The hook still points at this vector and goes along with the reused request, so the earlier
  // addresses must be cleared for ElementsAre to hold.
  checked.clear();
  req.url = v6.url("/x");
  ASSERT_EQ(req.url, fmt::format("http://[::1]:{}/x", v6.port()));
  res = fetch(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "v6");
  EXPECT_THAT(checked, ::testing::ElementsAre("::1"));
  EXPECT_EQ(v6.requests().at(0).header("Host"), fmt::format("[::1]:{}", v6.port()));
}

TEST(HttpClient, ConnectionErrorsAreReadable) {
  int port = closedPort();
  auto res = fetch(get(fmt::format("http://127.0.0.1:{}/", port)));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            fmt::format("Get \"http://127.0.0.1:{0}/\": dial tcp 127.0.0.1:{0}: connection refused", port));

  res = fetch(get("gopher://127.0.0.1/"));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("unsupported protocol scheme"));
}

// A burst of fetches against a name server that never answers: every fetch
// gives up at its time-out, the lookups wait on the resolver's few threads,
// and the process is left with no thread per abandoned lookup.
TEST(HttpClient, HangingNameLookupsLeaveNoThreadBehind) {
  vostrel::testing::LookupGate gate;
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  srv.on("/x", FakeReply::text("ok"));
  gate.answer("ok.test", {"127.0.0.1"});
  gate.fail("missing.test", "no such host");
  // Four lookups at most can be under way at once; the other fetches wait for a place that does
  // not come free before their 300 ms are over.
  net::Resolver resolver(net::Resolver::Options{.maxThreads = 4, .lookup = gate.fn()});

  // Counted when the server and the resolver already exist. The callers are joined before the
  // second count, so the growth allowed there is the resolver's own 4 threads and nothing per
  // fetch.
  const long before = threadCount();
  constexpr int kFetches = 40;
  // A caller writes only to its own slot, so no lock is needed, and join() makes the results
  // visible here. The index is captured by value because the loop goes on changing it.
  std::vector<std::optional<Result<ClientResponse>>> results(kFetches);
  std::vector<std::thread> callers;
  for (int i = 0; i < kFetches; ++i) {
    callers.emplace_back([&, i] {
      auto req = get(fmt::format("http://hang{}.test/", i));
      req.timeout = 300ms;
      req.resolver = &resolver;
      results[size_t(i)] = fetch(req);
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& r : results) {
    ASSERT_FALSE(*r);
    EXPECT_TRUE(Is(r->error(), kTimeout)) << r->error().message();
  }
  EXPECT_LE(threadCount(), before + 4) << "lookups left threads behind";
  EXPECT_LE(gate.peakHeld(), 4u);

  // Names that answer still work meanwhile, through the same resolver.
  auto req = get(fmt::format("http://ok.test:{}/x", srv.port()));
  req.resolver = &resolver;
  // Frees the threads still held by abandoned lookups; until then all 4 could be stuck and ok.test
  // would find none.
  gate.release();
  auto res = fetch(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "ok");
  req.url = "http://missing.test/";
  res = fetch(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Get \"http://missing.test/\": dial tcp: lookup missing.test: no such host");
}

TEST(HttpClient, RedirectChainAndHook) {
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  srv.on("/start", FakeReply::redirect(302, "next/step?x=1"));         // relative
  srv.on("/next/step", FakeReply::redirect(301, srv.url("/final")));  // absolute
  srv.on("/final", FakeReply::text("final"));
  srv.on("/rewritten", FakeReply::text("rewritten"));
  srv.on("/loop", FakeReply::redirect(307, "/loop"));

  std::vector<std::pair<std::string, int>> hops;
  auto req = get(srv.url("/start"));
  // The hook gets the target already made absolute and the number of the hop, counted from 1; what
  // it returns is the URL fetched next, or the refusal. The relative next/step?x=1 seen from
  // /start arrives as /next/step?x=1.
  req.onRedirect = [&](const std::string& target, int hop) -> Result<std::string> {
    hops.emplace_back(target, hop);
    return target;
  };
  auto res = fetch(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "final");
  EXPECT_EQ(res->finalURL, srv.url("/final"));
  EXPECT_THAT(hops, ::testing::ElementsAre(std::pair(srv.url("/next/step?x=1"), 1), std::pair(srv.url("/final"), 2)));

  // The hook rewrites the target of the second hop.
  req.onRedirect = [&](const std::string& target, int hop) -> Result<std::string> {
    return hop == 2 ? srv.url("/rewritten") : target;
  };
  res = fetch(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "rewritten");
  // Still the one from the first fetch: the rewritten target was fetched in its place.
  EXPECT_EQ(srv.count("/final"), 1u);

  // The hook refuses: its message reaches the caller.
  req.onRedirect = [&](const std::string& target, int hop) -> Result<std::string> {
    if (hop == 2) return Fail("重定向次数过多");
    return target;
  };
  res = fetch(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kRedirectRefused));
  EXPECT_THAT(res.error().message(), HasSubstr("重定向次数过多"));

  // maxRedirects hops are followed, one more is refused.
  size_t before = srv.count("/loop");
  auto loop = get(srv.url("/loop"));
  loop.maxRedirects = 3;
  res = fetch(loop);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kRedirectRefused)) << res.error().message();
  EXPECT_EQ(srv.count("/loop") - before, 4u);  // the first request and three redirects
}

TEST(HttpClient, RedirectMethodRules) {
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  for (int code : {301, 302, 303, 307, 308}) srv.on(fmt::format("/r{}", code), FakeReply::redirect(code, "/echo"));
  srv.on("/echo", [](const vostrel::testing::SeenRequest& r) {
    return FakeReply::text(r.method + " " + r.body + " " + r.header("Content-Type"));
  });
  // The echo is method, body and type with a space between them, so GET followed by two spaces
  // means that body and Content-Type are both gone. 301, 302 and 303 turn the POST into a GET; 307
  // and 308 must repeat it unchanged.
  struct Case {
    int code;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{301, "GET  "},
                                         {302, "GET  "},
                                         {303, "GET  "},
                                         {307, "POST data text/plain"},
                                         {308, "POST data text/plain"}}) {
    auto req = get(srv.url(fmt::format("/r{}", c.code)));
    req.method = "POST";
    req.body = "data";
    req.headers.set("Content-Type", "text/plain");
    auto res = fetch(req);
    ASSERT_TRUE(res) << c.code << ": " << res.error().message();
    EXPECT_EQ(res->body, c.want) << c.code;
  }
}

// Four ways to never finish: no reply at all, a body that keeps coming, a body that stops after
// 1000 of 100000 bytes, and a redirect to the silent page. The limit runs over the whole call, so
// neither arriving data nor a new hop may start it again.
TEST(HttpClient, TimeoutCoversStalledServerAndEndlessBody) {
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  FakeReply hang;
  hang.hang = true;
  srv.on("/hang", hang);
  FakeReply endless;
  endless.endless = true;
  endless.chunked = true;
  endless.chunkSize = 1024;
  // A piece every 5 ms comes far more often than the limit of 300 ms, so a timer that merely
  // watched for silence would not fire.
  endless.chunkDelay = 5ms;
  srv.on("/endless", endless);
  FakeReply stall = FakeReply::text(std::string(100000, 'z'));
  stall.hangAfter = 1000;
  srv.on("/stall", stall);
  srv.on("/to-hang", FakeReply::redirect(302, "/hang"));

  for (std::string path : {"/hang", "/endless", "/stall", "/to-hang"}) {
    auto req = get(srv.url(path));
    req.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto res = fetch(req);
    Millis took = since(start);
    ASSERT_FALSE(res) << path;
    EXPECT_TRUE(Is(res.error(), kTimeout)) << path << ": " << res.error().message();
    // The lower bound catches giving up early, the upper one a limit that is not applied; 2 s
    // leaves room for a slow machine and stays below the 5 s of get().
    EXPECT_GE(took, 300ms) << path;
    EXPECT_LT(took, 2s) << path;
  }
}

TEST(HttpClient, CancelFromAnotherThread) {
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  FakeReply hang;
  hang.hang = true;
  srv.on("/hang", hang);

  std::atomic<bool> cancel{false};
  auto req = get(srv.url("/hang"));
  req.timeout = 30s;
  req.cancel = &cancel;
  // Written by the other thread and read only after join(), so it needs no lock. The flag itself
  // is atomic because fetch() reads it while that thread sets it.
  std::chrono::steady_clock::time_point raised;
  std::thread canceller([&] {
    // Waits until the server has the request, so that the cancel meets a fetch that is already
    // waiting for its reply.
    if (srv.waitForRequests(1)) {
      raised = std::chrono::steady_clock::now();
      cancel = true;
    }
  });
  auto res = fetch(req);
  // Taken before join(), or the time to end the thread would be counted too.
  auto done = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kCanceled)) << res.error().message();
  EXPECT_LT(done - raised, 1s);

  // A flag raised before the start ends the request at once.
  res = fetch(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kCanceled));
}

TEST(HttpClient, BodyCap) {
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  // Announces 100000 bytes and then sends nothing: only a check made before
  // reading can answer before the time-out.
  FakeReply announced = FakeReply::text(std::string(100000, 'a'));
  announced.hangAfter = 0;
  srv.on("/announced", announced);
  FakeReply chunked = FakeReply::text(std::string(100000, 'b'));
  chunked.chunked = true;
  // No total is announced here, so the cap shows only while reading: the third chunk takes the
  // body to 12288 bytes, past 10000.
  chunked.chunkSize = 4096;
  srv.on("/chunked", chunked);
  srv.on("/fits", FakeReply::text(std::string(1000, 'c')));
  FakeReply endless;
  endless.endless = true;
  srv.on("/endless", endless);

  for (std::string path : {"/announced", "/chunked"}) {
    auto req = get(srv.url(path));
    req.maxBody = 10000;
    auto res = fetch(req);
    ASSERT_FALSE(res) << path;
    EXPECT_TRUE(Is(res.error(), kBodyTooLarge)) << path << ": " << res.error().message();
  }

  auto req = get(srv.url("/fits"));
  // Exactly as large as the body: the cap is inclusive, and a body that just fits is not marked as
  // truncated.
  req.maxBody = 1000;
  auto res = fetch(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body.size(), 1000u);
  EXPECT_FALSE(res->truncated);

  // With cutting asked for, the first maxBody bytes come back, even from an endless body.
  for (std::string path : {"/chunked", "/endless"}) {
    req = get(srv.url(path));
    req.maxBody = 10000;
    req.cutAtMaxBody = true;
    res = fetch(req);
    ASSERT_TRUE(res) << path << ": " << res.error().message();
    EXPECT_EQ(res->body.size(), 10000u) << path;
    EXPECT_TRUE(res->truncated) << path;
  }
}

TEST(HttpClient, RangeResumeIntoFile) {
  TempDir dir;
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  const std::string full = "0123456789abcdefghij";
  FakeReply ranged = FakeReply::text(full);
  ranged.ranges = true;
  srv.on("/ranged", ranged);
  srv.on("/plain", FakeReply::text(full));
  srv.on("/gone", FakeReply::text("nope", 404));
  FakeReply wrongStart = FakeReply::text("klmnopqrst", 206);
  // Bytes 5 to 14 are ten bytes, as many as the request is due, so only the start gives the
  // mismatch away.
  wrongStart.headers.emplace_back("Content-Range", "bytes 5-14/20");
  srv.on("/wrong-start", wrongStart);

  struct Case {
    std::string path;
    int status;  // 0: the request fails
    std::string fileAfter;
  };
  for (const Case& c : std::vector<Case>{
           {"/ranged", 206, full},                 // continued at byte 10, stale tail gone
           {"/plain", 200, full},                  // whole body: the file starts over
           {"/gone", 404, "0123456789XXX"},        // not a 2xx: the file stays
           {"/wrong-start", 0, "0123456789XXX"},   // would corrupt the file: refused
       }) {
    std::string file = dir.file("download");
    ASSERT_TRUE(files::atomicWrite(file, "0123456789XXX", 0644));  // stale tail past the offset
    auto req = get(srv.url(c.path));
    // The file has 13 bytes and the offset is 10, so the three X have to go: the 10 old bytes and
    // the 10 new ones make the full 20.
    req.rangeFrom = 10;
    req.outputFile = file;
    auto res = fetch(req);
    EXPECT_EQ(srv.requests().back().header("Range"), "bytes=10-") << c.path;
    if (c.status == 0) {
      EXPECT_FALSE(res) << c.path;
    } else {
      ASSERT_TRUE(res) << c.path << ": " << res.error().message();
      EXPECT_EQ(res->status, c.status) << c.path;
    }
    EXPECT_EQ(files::readFile(file).value_or("?"), c.fileAfter) << c.path;
    if (res && c.status == 404) {
      EXPECT_EQ(res->body, "nope");
    }
    if (res && c.status == 206) {
      EXPECT_EQ(res->bodyBytes, 10u);
    }
  }
}

TEST(HttpClient, BrokenOffDownloadKeepsWhatArrived) {
  TempDir dir;
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  FakeReply cut = FakeReply::text(std::string(50000, 'd'));
  // 50000 bytes are due and 20000 are sent, so the early close is an error, yet the file keeps the
  // part from which a later request can go on with rangeFrom.
  cut.closeAfter = 20000;
  cut.chunkSize = 4096;
  srv.on("/cut", cut);

  auto req = get(srv.url("/cut"));
  req.outputFile = dir.file("part");
  std::vector<uint64_t> progress;
  // Gets the running total, not the size of the last piece, which is why the last call equals the
  // file size.
  req.onProgress = [&](uint64_t n) -> Status {
    progress.push_back(n);
    return {};
  };
  auto res = fetch(req);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("20000"));
  EXPECT_EQ(files::fileSize(dir.file("part")), 20000);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 20000u);

  // A progress error (a low-speed cut-off, say) ends the request unchanged.
  req.onProgress = [](uint64_t n) -> Status {
    if (n >= 8192) return Fail("低速熔断");
    return {};
  };
  res = fetch(req);
  ASSERT_FALSE(res);
  // Compared whole: no Get prefix is put in front, unlike for a connection error.
  EXPECT_EQ(res.error().message(), "低速熔断");
}

TEST(HttpClient, AddressCheckOnEveryConnection) {
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  srv.on("/x", FakeReply::text("x"));
  srv.on("/to-local", FakeReply::redirect(302, fmt::format("http://localhost:{}/x", srv.port())));

  // Knows only the dotted form, so the three URLs below are refused only if the client passes the
  // address in that form.
  auto refuseLoopback = [](const std::string& ip) -> Status {
    if (ip == "127.0.0.1") return Fail("地址指向回环地址");
    return {};
  };
  // The IPv4-mapped IPv6 form is judged as the IPv4 address it is.
  for (std::string url : {srv.url("/x"), fmt::format("http://localhost:{}/x", srv.port()),
                          fmt::format("http://[::ffff:127.0.0.1]:{}/x", srv.port())}) {
    auto req = get(url);
    req.checkAddress = refuseLoopback;
    auto res = fetch(req);
    ASSERT_FALSE(res) << url;
    EXPECT_TRUE(Is(res.error(), kAddressRefused)) << res.error().message();
    EXPECT_THAT(res.error().message(), HasSubstr("地址指向回环地址"));
  }
  EXPECT_EQ(srv.requests().size(), 0u);

  // Redirect hops are checked too: the first connection is allowed, the second not.
  int calls = 0;
  auto req = get(srv.url("/to-local"));
  req.checkAddress = [&](const std::string& ip) -> Status {
    // Lets the first connection through without a look, so the refusal must come from the redirect
    // to localhost.
    return ++calls == 1 ? Status{} : refuseLoopback(ip);
  };
  auto res = fetch(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kAddressRefused));
  EXPECT_EQ(srv.count("/to-local"), 1u);
  EXPECT_EQ(srv.count("/x"), 0u);
}

// Debian's microsocks on a free loopback port; port 0 when it is missing or
// did not come up.
struct Microsocks {
  int port = 0;
  process::Child child;  // killed when the record goes
};
// Any step that fails returns the record with port still 0, which callers take as a reason to
// skip.
Microsocks startMicrosocks() {
  Microsocks m;
  auto bin = process::lookPath("microsocks");
  if (!bin) return m;
  const int port = vostrel::testing::freePort();
  process::Options o;
  o.argv = {*bin, "-i", "127.0.0.1", "-p", std::to_string(port)};
  o.output = process::Output::Null;
  auto child = process::spawn(o);
  if (!child) return m;
  // Handed over before waiting: if the port never opens, the returned record still owns the
  // process and ends it.
  m.child = std::move(*child);
  if (vostrel::testing::waitFor([&] { return vostrel::testing::portOpen(port); })) m.port = port;
  return m;
}

// Through a SOCKS5 proxy: a literal target is judged by checkAddress (the
// proxy never is), a name goes to the proxy unresolved and is judged by
// checkProxiedName; TLS runs end to end with the URL's host.
TEST(HttpClient, ThroughSocks5Proxy) {
  Microsocks proxy = startMicrosocks();
  if (proxy.port == 0) GTEST_SKIP() << "microsocks is needed";
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  srv.on("/x", FakeReply::text("through"));
  const std::string via = fmt::format("127.0.0.1:{}", proxy.port);

  std::vector<std::string> judged;
  auto req = get(srv.url("/x"));
  req.socks5Proxy = via;
  req.checkAddress = [&](const std::string& ip) -> Status {
    judged.push_back(ip);
    return {};
  };
  auto res = fetch(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "through");
  EXPECT_EQ(judged, std::vector<std::string>{"127.0.0.1"}) << "the target once, the proxy never";

  req.checkAddress = [](const std::string& ip) -> Status { return Fail("refused " + ip); };
  res = fetch(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kAddressRefused));
  EXPECT_THAT(res.error().message(), HasSubstr("refused 127.0.0.1"));
  EXPECT_EQ(srv.count("/x"), 1u);

  // Every local lookup hangs: the name can only have been resolved by the proxy.
  vostrel::testing::LookupGate gate;
  // The gate has no answer set for localhost, so a local lookup would run into the 3 s limit
  // instead of succeeding by chance.
  net::Resolver resolver(net::Resolver::Options{.maxThreads = 2, .lookup = gate.fn()});
  std::vector<std::string> names;
  auto byName = get(fmt::format("http://localhost:{}/x", srv.port()));
  byName.socks5Proxy = via;
  byName.resolver = &resolver;
  byName.timeout = 3s;
  // Refuses every address, so the success below shows that a name sent to the proxy does not pass
  // through this check.
  byName.checkAddress = [](const std::string& ip) -> Status { return Fail("refused " + ip); };
  byName.checkProxiedName = [&](const std::string& host) -> Status {
    names.push_back(host);
    return {};
  };
  res = fetch(byName);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "through");
  EXPECT_EQ(names, std::vector<std::string>{"localhost"});
  EXPECT_EQ(srv.requests().back().header("Host"), fmt::format("localhost:{}", srv.port()));
  byName.checkProxiedName = [](const std::string& host) -> Status { return Fail("name " + host + " refused"); };
  res = fetch(byName);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kAddressRefused));
  EXPECT_THAT(res.error().message(), HasSubstr("name localhost refused"));
  EXPECT_EQ(srv.count("/x"), 2u);

  // The proxy's own failures read as such.
  auto closed = get(fmt::format("http://127.0.0.1:{}/x", vostrel::testing::freePort()));
  // Here the proxy is up but the target is not; the next request has it the other way round. The
  // two messages differ, so they tell which end failed.
  closed.socks5Proxy = via;
  res = fetch(closed);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("through " + via));
  auto noProxy = get(srv.url("/x"));
  noProxy.socks5Proxy = fmt::format("127.0.0.1:{}", vostrel::testing::freePort());
  res = fetch(noProxy);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("socks5 proxy 127.0.0.1:"));
  EXPECT_EQ(srv.count("/x"), 2u);
}

// The certificate and key make the server speak TLS; a server built without them talks plain HTTP.
FakeHTTPServer::Options tlsOptions(const vostrel::testing::TestPKI& pki) {
  FakeHTTPServer::Options o;
  o.certFile = pki.certFile;
  o.keyFile = pki.keyFile;
  return o;
}

class HttpClientTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh authority and certificate for each test, valid for the name and the address alike.
    // The files live in dir_, which goes away with the fixture.
    pki_ = vostrel::testing::makeTestPKI(dir_.path(), {"localhost", "127.0.0.1"});
    ASSERT_FALSE(pki_.caFile.empty());
  }
  TempDir dir_;
  vostrel::testing::TestPKI pki_;
};

TEST_F(HttpClientTLS, VerifiedWithTestAuthority) {
  FakeHTTPServer srv(tlsOptions(pki_));
  ASSERT_EQ(srv.error(), "");
  srv.on("/x", FakeReply::text("secret"));

  for (std::string host : {"localhost", "127.0.0.1"}) {
    auto req = get(fmt::format("https://{}:{}/x", host, srv.port()));
    req.caFile = pki_.caFile;
    auto res = fetch(req);
    ASSERT_TRUE(res) << host << ": " << res.error().message();
    EXPECT_EQ(res->body, "secret");
    auto seen = srv.requests().back();
    EXPECT_TRUE(seen.tls);
    // Names go out as SNI, addresses do not.
    EXPECT_EQ(seen.sni, host == "localhost" ? "localhost" : "") << host;
  }

  // Without the authority the chain is unknown; insecure skips the check.
  auto req = get(srv.url("/x"));
  auto res = fetch(req);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("unknown authority"));
  req.insecure = true;
  res = fetch(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "secret");
}

TEST_F(HttpClientTLS, HostNameMismatchRefused) {
  auto other = vostrel::testing::makeTestPKI(dir_.path(), {"other.test"});
  ASSERT_FALSE(other.caFile.empty());
  FakeHTTPServer srv(tlsOptions(other));
  ASSERT_EQ(srv.error(), "");
  srv.on("/x", FakeReply::text("x"));

  for (std::string host : {"localhost", "127.0.0.1"}) {
    auto req = get(fmt::format("https://{}:{}/x", host, srv.port()));
    // The authority is trusted here, so the name is the only thing left that can be wrong.
    req.caFile = other.caFile;
    auto res = fetch(req);
    ASSERT_FALSE(res) << host;
    EXPECT_THAT(res.error().message(), HasSubstr("not valid for " + host));
  }
  EXPECT_EQ(srv.requests().size(), 0u);
}

TEST_F(HttpClientTLS, TimeoutDuringHandshake) {
  // A plain server that never answers: the TLS handshake stalls.
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  auto req = get(fmt::format("https://127.0.0.1:{}/", srv.port()));
  req.timeout = 300ms;
  auto res = fetch(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kTimeout)) << res.error().message();
}

TEST_F(HttpClientTLS, VerifiedThroughSocks5Proxy) {
  Microsocks proxy = startMicrosocks();
  if (proxy.port == 0) GTEST_SKIP() << "microsocks is needed";
  FakeHTTPServer srv(tlsOptions(pki_));
  ASSERT_EQ(srv.error(), "");
  srv.on("/x", FakeReply::text("secret"));
  auto req = get(fmt::format("https://localhost:{}/x", srv.port()));
  req.caFile = pki_.caFile;
  req.socks5Proxy = fmt::format("127.0.0.1:{}", proxy.port);
  auto res = fetch(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "secret");
  ASSERT_EQ(srv.requests().size(), 1u);
  // The name sent as SNI is the URL's host, not the proxy's address; the bytes pass through the
  // proxy still encrypted.
  EXPECT_EQ(srv.requests()[0].sni, "localhost");
}

}  // namespace
}  // namespace vostrel::http
