// Subscriptions: parsing bodies, fetching them from a real loopback server
// (with the private-address guard lifted and in force), and the Sub store over
// real files.
#include "subscribe/subscription.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/process.h"
#include "support/cores.h"
#include "support/daemon.h"
#include "support/fake_http_server.h"
#include "support/netns.h"

namespace vostrel::subscribe {
namespace {

using namespace std::chrono_literals;
using testing::FakeHTTPServer;
using testing::FakeReply;
using testing::TempDir;

// The text after # is the node name, so the parsing cases can tell the three links apart and check
// their order by the short names v, t and s.
const std::string kVless = "vless://b831381d-6324-4d53-ad4f-8cda48b30811@v.example:443?security=tls#v";
const std::string kTrojan = "trojan://pw@t.example:443#t";
// The part before @ is the method and password, joined by a colon and encoded as URL-safe Base64.
const std::string kSS = "ss://" + ids::base64URL("aes-256-gcm:pw") + "@1.2.3.4:8388#s";
const std::string kVMessUnnamed =
    "vmess://" + ids::base64(R"({"add":"1.2.3.4","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811"})");

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable is changed, because the pointer from
  // getenv may no longer hold it after setenv or unsetenv. The name is kept as a bare pointer, so
  // it must outlive the object; the callers pass kAllow, a literal. An absent value unsets the
  // variable, which differs from setting it to an empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back what the constructor found, including the case of no variable at all. Scopes that
  // overlap in one test unwind in reverse order, so the outermost one restores the value the
  // process started with.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was not set on entry, so that the destructor unsets it instead of
  // leaving an empty string.
  std::optional<std::string> old_;
};

// Tests that talk to the loopback server with plain Fetch set this to 1; tests of the guard unset
// it explicitly, so the environment they are run from cannot change their outcome.
constexpr const char* kAllow = "VOSTREL_ALLOW_PRIVATE_FETCH";

// Reduces a parse result to its node names in order, so that one vector comparison checks count,
// order and naming together.
std::vector<std::string> names(const Parsed& p) {
  std::vector<std::string> out;
  for (const auto& n : p.nodes) out.push_back(n.Name.str());
  return out;
}

// ---- ParseSubscription ------------------------------------------------------------

TEST(ParseSubscription, Bodies) {
  const std::string three = kVless + "\n" + kTrojan + "\n" + kSS;
  std::string wrapped = ids::base64(three);
  // The step is 77, not 76, because the inserted newline shifts the rest by one: the first goes in
  // at index 76, the next at 153, which leaves 76 characters between them (77 to 152).
  for (size_t i = 76; i < wrapped.size(); i += 77) wrapped.insert(i, "\n");
  std::string urlSafe = ids::base64URL(three + "\n");

  // The failed count is of non-blank lines that gave no node. In the case with neither Base64 nor
  // links, five lines hold one empty line and one with just a tab, so 3 are counted.
  const struct {
    std::string label;
    std::string body;
    std::vector<std::string> names;
    int failed;
  } cases[] = {
      {"Base64 of three links", ids::base64(three), {"v", "t", "s"}, 0},
      {"the same wrapped at 76 columns", wrapped, {"v", "t", "s"}, 0},
      {"URL-safe Base64 without padding, blanks around", "  " + urlSafe + "\r\n", {"v", "t", "s"}, 0},
      {"plain CRLF lines with blank lines between", "\r\n" + kVless + "\r\n\r\n  \r\n" + kTrojan + "\r\n\r\n" + kSS,
       {"v", "t", "s"}, 0},
      {"a comment line fails", "# my provider\n" + kVless + "\n" + kTrojan + "\n", {"v", "t"}, 1},
      {"neither Base64 nor links", "hello world\nnot a link\n\n\t\nlast one", {}, 3},
      {"unnamed node named after address and port", kVMessUnnamed, {"1.2.3.4:443"}, 0},
      {"Base64 of an unnamed node", ids::base64(kVMessUnnamed + "\n" + kVless), {"1.2.3.4:443", "v"}, 0},
      // A body holding "://" anywhere is read as it is: the Base64 line fails.
      {"links are never decoded", kVless + "\n" + ids::base64(kTrojan), {"v"}, 1},
      {"order kept, bad lines counted", kSS + "\nvmess://broken\n" + kVless + "\nss://x\n" + kTrojan,
       {"s", "v", "t"}, 2},
      {"lines trimmed of Unicode blanks", "\u3000" + kVless + "\u00a0\n" + kTrojan, {"v", "t"}, 0},
  };
  for (const auto& tc : cases) {
    auto got = ParseSubscription(tc.body);
    // ASSERT stops the whole test at the first body that is refused, since *got below would have
    // no value to read; the label tells which row it was.
    ASSERT_TRUE(got) << tc.label << ": " << got.error().message();
    EXPECT_EQ(names(*got), tc.names) << tc.label;
    EXPECT_EQ(got->failed, tc.failed) << tc.label;
  }

  auto full = ParseSubscription(ids::base64(three));
  ASSERT_TRUE(full);
  ASSERT_EQ(full->nodes.size(), 3u);
  EXPECT_EQ(full->nodes[0].Protocol, "vless");
  // The link names no SNI, only security=tls, so the expected value shows that the server's host
  // is used in its place.
  EXPECT_EQ(full->nodes[0].SNI, "v.example");
  EXPECT_EQ(full->nodes[2].Method, "aes-256-gcm");
  // The UUID inside the vless link is a credential and must not end up as the node's ID, which
  // stays empty after parsing.
  EXPECT_TRUE(full->nodes[0].ID.empty()) << "ids are the node store's";
}

TEST(ParseSubscription, EmptyBodies) {
  // The last body is an ideographic space and a no-break space, several bytes each in UTF-8.
  // Trimming that knew just the ASCII blanks would leave them in place and not report the body as
  // empty.
  for (const std::string body : {"", " ", " \r\n\t \n", "\u3000\u00a0"}) {
    auto got = ParseSubscription(body);
    ASSERT_FALSE(got) << "[" << body << "]";
    EXPECT_EQ(got.error().message(), "订阅内容为空");
    EXPECT_TRUE(Is(got.error(), kEmpty));
  }
  // Base64 that decodes to nothing but blanks is no error: just no nodes.
  auto blanks = ParseSubscription(ids::base64("\n\n  \n"));
  // The emptiness test applies to the body as received, not to what it decodes to. This body has
  // visible characters, so parsing succeeds with zero nodes and zero failures.
  ASSERT_TRUE(blanks);
  EXPECT_TRUE(blanks->nodes.empty());
  EXPECT_EQ(blanks->failed, 0);
}

// ---- the guard's pieces ---------------------------------------------------------------

TEST(FetchGuard, AllowedOnlyByExactlyOne) {
  // The comparison is exact: "true" does not lift the guard, nor does "1 " with a trailing blank,
  // since the value is not trimmed. Unset and empty are separate rows because getenv tells them
  // apart.
  const struct {
    std::optional<std::string> value;
    bool allowed;
  } cases[] = {{std::nullopt, false}, {"", false}, {"true", false}, {"1 ", false}, {"0", false}, {"1", true}};
  for (const auto& tc : cases) {
    ScopedEnv env(kAllow, tc.value);
    EXPECT_EQ(privateFetchAllowed(), tc.allowed) << tc.value.value_or("(unset)");
  }
}

TEST(FetchGuard, ConnectTimeAddressCheck) {
  for (const char* ip : {"127.0.0.1", "127.8.9.10", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                         "169.254.169.254", "0.0.0.0", "::1", "::", "fe80::1", "fe80::1%eth0", "fc00::1",
                         "fd12:3456::1", "::ffff:127.0.0.1", "::ffff:192.168.0.1",
                         // not an address at all: refused rather than looked up
                         "localhost", "", "example.com", "127.0.0.1:80"}) {
    auto st = checkAddress(ip);
    ASSERT_FALSE(st) << ip << " passed";
    // Is looks for the error's kind and the next check for its text; callers may depend on either,
    // so both are pinned.
    EXPECT_TRUE(Is(st.error(), kPrivateAddress)) << ip;
    EXPECT_EQ(st.error().message(), kPrivateAddress.text);
  }
  for (const char* ip : {"8.8.8.8", "93.184.216.34", "172.32.0.1", "11.0.0.1", "2001:4860:4860::8888",
                         "::ffff:8.8.8.8"}) {
    EXPECT_TRUE(checkAddress(ip)) << ip << " refused";
  }
}

TEST(FetchGuard, HostAndRedirectChecks) {
  // IPv6 literals are tried with and without brackets, as a URL's host can reach the check in
  // either form. The name localhost is refused as text, with no lookup needed.
  for (const char* host : {"127.0.0.1", "[::1]", "::1", "192.168.1.1", "localhost"}) {
    auto st = checkHost(host);
    ASSERT_FALSE(st) << host;
    EXPECT_TRUE(Is(st.error(), kPrivateAddress));
  }
  EXPECT_TRUE(checkHost("8.8.8.8"));
  EXPECT_TRUE(checkHost("[2001:4860:4860::8888]"));

  {
    // Set explicitly because checkRedirect consults the variable: the same loopback target refused
    // here is accepted in the next block.
    ScopedEnv env(kAllow, std::nullopt);
    auto toLoopback = checkRedirect("http://127.0.0.1:8080/sub", 1);
    ASSERT_FALSE(toLoopback);
    EXPECT_EQ(toLoopback.error().message(), kPrivateAddress.text);
    EXPECT_FALSE(checkRedirect("https://[::1]/sub", 3));
    EXPECT_FALSE(checkRedirect("http://localhost/sub", 1));
    auto toPublic = checkRedirect("https://8.8.8.8/sub", 1);
    ASSERT_TRUE(toPublic);
    // On success the function hands back the URL to follow, here unchanged.
    EXPECT_EQ(*toPublic, "https://8.8.8.8/sub");
    // The second argument counts the requests already made. With 9 behind it a tenth may go out;
    // with 10 the chain ends, even though the target itself is acceptable.
    EXPECT_TRUE(checkRedirect("https://8.8.8.8/sub", 9));
    auto tooMany = checkRedirect("https://8.8.8.8/sub", 10);
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().message(), "stopped after 10 redirects");
  }
  {
    // Lifting the guard opens private targets but leaves the limit on redirects in force, which is
    // why the same URL passes at 1 and fails at 10.
    ScopedEnv env(kAllow, "1");
    EXPECT_TRUE(checkRedirect("http://127.0.0.1:8080/sub", 1));
    EXPECT_FALSE(checkRedirect("http://127.0.0.1:8080/sub", 10));
  }
}

TEST(FetchGuard, ProductionRequest) {
  {
    ScopedEnv env(kAllow, std::nullopt);
    // The request is only built and inspected, never sent, so the host does not have to exist.
    auto req = fetchRequest("https://sub.example/x", 7s);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.userAgent, "v2rayN/6.45");
    EXPECT_EQ(req.timeout, 7s);
    // 5242880 is 5 * 1024 * 1024. Together with cutAtMaxBody it means that a longer body is
    // shortened to that size and still counts as a success.
    EXPECT_EQ(req.maxBody, 5242880u);
    EXPECT_TRUE(req.cutAtMaxBody);
    // Both hooks must be present before they are called below: calling an empty std::function
    // throws instead of giving a readable failure.
    ASSERT_TRUE(req.checkAddress);
    ASSERT_TRUE(req.onRedirect);
    // Here the hook is called and its result is tested, unlike the check further down, which asks
    // whether a hook is set at all.
    EXPECT_FALSE(req.checkAddress("127.0.0.1"));
    EXPECT_FALSE(req.onRedirect("http://10.0.0.1/", 1));
  }
  ScopedEnv env(kAllow, "1");
  auto req = fetchRequest("https://sub.example/x", 7s);
  EXPECT_FALSE(req.checkAddress) << "lifted guard: no address check";
}

// ---- Fetch against a real server -------------------------------------------------------------

TEST(Fetch, ReturnsTheBodyWithTheClientsHeader) {
  // The fake server listens on loopback, which the guard would refuse, so ordinary fetch tests
  // have to lift it first.
  ScopedEnv env(kAllow, "1");
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  srv.on("/sub", FakeReply::text("body text"));
  auto got = Fetch(srv.url("/sub"), 5s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "body text");
  auto seen = srv.requests();
  // Exactly one request also shows that a successful fetch does not probe or retry.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("User-Agent"), "v2rayN/6.45");

  FakeHTTPServer::Options v6opts;
  v6opts.host = "::1";
  FakeHTTPServer v6(v6opts);
  // A host without IPv6 cannot bind ::1, and the server then reports an error. This part is
  // skipped in that case, so the IPv4 checks above still count.
  if (v6.error().empty()) {
    v6.on("/sub", FakeReply::text("six"));
    auto six = Fetch(v6.url("/sub"), 5s);
    ASSERT_TRUE(six) << six.error().message();
    EXPECT_EQ(*six, "six");
  }
}

TEST(Fetch, StatusAndTransportFailures) {
  ScopedEnv env(kAllow, "1");
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  srv.on("/gone", FakeReply::text("nope", 404));
  // 204 is a success code in HTTP, but a subscription without content is of no use, so Fetch is
  // expected to report it as a failure just like 404.
  srv.on("/empty", FakeReply::text("fine", 204));
  FakeReply hang;
  hang.hang = true;
  srv.on("/hang", hang);

  auto gone = Fetch(srv.url("/gone"), 5s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "订阅拉取失败: HTTP 404");
  EXPECT_TRUE(Is(gone.error(), kFetchFailed));
  auto noContent = Fetch(srv.url("/empty"), 5s);
  ASSERT_FALSE(noContent);
  EXPECT_EQ(noContent.error().message(), "订阅拉取失败: HTTP 204");

  // The bound is short because the server never answers /hang: the test waits the full 300 ms.
  auto slow = Fetch(srv.url("/hang"), 300ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message().starts_with("订阅拉取失败: ")) << slow.error().message();
  // One error answers to two kinds: kFetchFailed for callers that only care that the fetch failed,
  // and the client's kTimeout for those that need the cause. Wrapping must keep both.
  EXPECT_TRUE(Is(slow.error(), kFetchFailed));
  EXPECT_TRUE(Is(slow.error(), http::kTimeout)) << "the cause stays attached";

  // The port was picked as free, so nothing listens there and connecting fails. Only the prefix is
  // checked, since the rest of the message comes from the transport.
  auto refused = Fetch(fmt::format("http://127.0.0.1:{}/sub", testing::freePort()), 5s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("订阅拉取失败: ")) << refused.error().message();
}

TEST(Fetch, InvalidURLs) {
  ScopedEnv env(kAllow, "1");
  // The rows cover other schemes, a missing scheme, an empty string, a missing host, an unclosed
  // IPv6 bracket and a port above 65535. With the guard lifted, the refusal can come only from the
  // URL check.
  for (const char* url : {"ftp://example.com/sub", "file:///etc/passwd", "example.com/sub", "", "http://",
                          "https://[::1/sub", "http://h:99999/"}) {
    auto got = Fetch(url, 1s);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().message(), "订阅 URL 无效") << url;
    EXPECT_TRUE(Is(got.error(), kInvalidURL));
  }
}

TEST(Fetch, BodyCutAtFiveMiB) {
  ScopedEnv env(kAllow, "1");
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  // 6 << 20 is 6291456 bytes, 1 MiB more than the limit.
  std::string big(6 << 20, '\0');
  // The repeating alphabet makes lost or shifted data visible: a skip of a few bytes breaks the
  // prefix comparison, which a body of one repeated character would not reveal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  srv.on("/big", FakeReply::text(big));
  FakeReply chunked = FakeReply::text(big);
  // A chunked reply announces no total length, so the limit has to be applied to the bytes as they
  // arrive. The plain reply covers the case where the length can be known beforehand.
  chunked.chunked = true;
  srv.on("/big-chunked", chunked);
  for (const char* path : {"/big", "/big-chunked"}) {
    auto got = Fetch(srv.url(path), 10s);
    ASSERT_TRUE(got) << path << ": " << got.error().message();
    // The size is asserted before the content, since a shorter body would also be a prefix of the
    // big one.
    ASSERT_EQ(got->size(), 5242880u) << path;
    EXPECT_TRUE(big.starts_with(*got)) << path;
  }
}

TEST(Fetch, RedirectsAtMostTenRequests) {
  ScopedEnv env(kAllow, "1");
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  // /r/N redirects to /r/N-1; /r/0 answers.
  for (int i = 1; i <= 12; ++i) srv.on(fmt::format("/r/{}", i), FakeReply::redirect(302, fmt::format("/r/{}", i - 1)));
  srv.on("/r/0", FakeReply::text("end"));

  auto nine = Fetch(srv.url("/r/9"), 5s);  // ten requests
  ASSERT_TRUE(nine) << nine.error().message();
  EXPECT_EQ(*nine, "end");
  // The chain runs /r/9, /r/8 and so on to /r/0: nine redirects and one final answer make ten
  // requests.
  EXPECT_EQ(srv.requests().size(), 10u);

  auto ten = Fetch(srv.url("/r/10"), 5s);  // would need an eleventh
  ASSERT_FALSE(ten);
  EXPECT_TRUE(ten.error().message().starts_with("订阅拉取失败: ")) << ten.error().message();
  EXPECT_NE(ten.error().message().find("stopped after 10 redirects"), std::string::npos) << ten.error().message();
  // The second fetch also sends ten, /r/10 down to /r/1, and is stopped before /r/0. Ten plus the
  // earlier ten give 20.
  EXPECT_EQ(srv.requests().size(), 20u);
  // The single hit on /r/0 belongs to the first fetch, which confirms that the second never sent
  // its eleventh request.
  EXPECT_EQ(srv.count("/r/0"), 1u);
}

TEST(Fetch, PrivateAddressesRefusedUnlessLifted) {
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  srv.on("/sub", FakeReply::text("secret"));
  const std::string loopbackURLs[] = {
      srv.url("/sub"),
      fmt::format("http://localhost:{}/sub", srv.port()),
      fmt::format("http://[::1]:{}/sub", srv.port()),
      fmt::format("http://192.168.1.1:{}/sub", srv.port()),  // refused before any connection
  };
  // Unset, "true" and "0" all leave the guard in force, as only "1" lifts it.
  for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{"true"},
                                                  std::optional<std::string>{"0"}}) {
    ScopedEnv env(kAllow, value);
    for (const auto& url : loopbackURLs) {
      auto got = Fetch(url, 2s);
      ASSERT_FALSE(got) << url;
      // The text is written out here, while other tests compare with kPrivateAddress.text, so a
      // change in the wording shows up in this test.
      EXPECT_EQ(got.error().message(), "订阅地址指向内网/回环地址，已拒绝（如确需可设 VOSTREL_ALLOW_PRIVATE_FETCH=1）");
      EXPECT_TRUE(Is(got.error(), kPrivateAddress));
    }
  }
  // Counting at the server proves that the refusal came before a request was sent, not after a
  // reply was thrown away.
  EXPECT_EQ(srv.requests().size(), 0u);

  // The same URL now succeeds, so the refusals above were due to the guard and not to a broken
  // route or server.
  ScopedEnv env(kAllow, "1");
  auto got = Fetch(srv.url("/sub"), 5s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "secret");
}

// Every test server is on loopback, so a name that passes the host check and
// then connects to a private address is stood in for by sending the
// production request without the host pre-check.
TEST(Fetch, ConnectTimeCheckHoldsForTheAddressConnectedTo) {
  ScopedEnv env(kAllow, std::nullopt);
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  srv.on("/sub", FakeReply::text("secret"));
  for (const std::string& url : {srv.url("/sub"), fmt::format("http://localhost:{}/sub", srv.port())}) {
    // fetchWith sends a prepared request as it is. Fetch would refuse these URLs by their host
    // first, and the address check at connect would never be reached.
    auto got = fetchWith(fetchRequest(url, 2s));
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().message(), kPrivateAddress.text) << url;
    EXPECT_TRUE(Is(got.error(), kPrivateAddress)) << url;
    // The error carries the guard's kind as well as the client's own, so a caller can tell an
    // address refusal from other transport failures at either level.
    EXPECT_TRUE(Is(got.error(), http::kAddressRefused)) << "the client's refusal stays attached";
  }
  EXPECT_EQ(srv.requests().size(), 0u) << "no connection reached the server";
}

// A first host taken as public (its address check stood in for), which
// redirects to a loopback one: the redirect hop is refused before it is sent.
TEST(Fetch, RedirectToPrivateHostRefused) {
  ScopedEnv env(kAllow, std::nullopt);
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  srv.on("/sub", FakeReply::text("secret"));
  const std::string targets[] = {
      srv.url("/sub"),
      fmt::format("http://localhost:{}/sub", srv.port()),
      fmt::format("http://[::1]:{}/sub", srv.port()),
      "http://10.0.0.1/sub",
  };
  for (size_t i = 0; i < std::size(targets); ++i) srv.on(fmt::format("/start{}", i), FakeReply::redirect(302, targets[i]));

  for (size_t i = 0; i < std::size(targets); ++i) {
    auto req = fetchRequest(srv.url(fmt::format("/start{}", i)), 2s);
    // This removes the address check for the whole request, the redirect hop included, so a
    // refusal can come only from onRedirect.
    req.checkAddress = nullptr;  // the first host counts as public
    auto got = fetchWith(req);
    ASSERT_FALSE(got) << targets[i];
    EXPECT_EQ(got.error().message(), kPrivateAddress.text) << targets[i];
  }
  // The /startN routes do get requests here, so the total would not be zero; what must stay at
  // zero is the redirect target.
  EXPECT_EQ(srv.count("/sub"), 0u);

  // Even with the redirect check out of the way, the connection to the new
  // hop is checked on its own.
  auto req = fetchRequest(srv.url("/start0"), 2s);
  // The lambda is mutable because it keeps state between calls: the first address, that of the
  // starting host, passes, and later ones go to the real check. Without that exception the request
  // would end before it saw the redirect.
  req.checkAddress = [first = true](const std::string& ip) mutable -> Status {
    if (first) {
      first = false;
      return {};
    }
    return checkAddress(ip);
  };
  // With no redirect check, the only thing left to stop the hop is the address check on the second
  // connection.
  req.onRedirect = nullptr;
  auto got = fetchWith(req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kPrivateAddress.text);
  EXPECT_EQ(srv.count("/sub"), 0u);
}

// The system's resolver, in namespaces of the test's own: a name server on
// loopback that takes every query and never answers, and a hosts file that
// gives one name a loopback address. Nothing leaves the namespace.
class SilentNameServer {
 public:
  // An empty text when it is in place; else why not.
  std::string setUp(const TempDir& dir) {
    // The bind mounts below cover files in /etc, so they must happen in a mount namespace of the
    // test's own. unshare acts on the calling thread and is inherited by threads and processes
    // started later, so setUp belongs before the server and the proxy.
    if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) failed";
    // Must come before the bind mounts: a new mount namespace can still share propagation with the
    // old one, and the replaced /etc files would then appear on the host too.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount --make-rprivate / failed";
    // One try of 8 s: far past the bound of the requests below.
    if (!files::atomicWrite(dir.file("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:8 attempts:1\n", 0644,
                            false) ||
        !files::atomicWrite(dir.file("hosts"), "127.0.0.1 localhost\n127.0.0.1 private.example\n", 0644, false)) {
      return "cannot write the resolver's files";
    }
    for (const char* f : {"resolv.conf", "hosts"}) {
      const std::string target = std::string("/etc/") + f;
      // A bind mount covers the existing file without altering it. Both targets must already
      // exist, or mount fails and the caller skips the test.
      if (::mount(dir.file(f).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "cannot bind " + target;
      }
    }
    // The socket is bound but never read. Queries are accepted by the kernel and left waiting;
    // with no socket on the port, the sender would be told at once that it is unreachable and the
    // lookup would fail early.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 53 is privileged and may be taken, so failing here is reported as text for the caller
    // to skip on.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return "cannot bind UDP port 53";
    return {};
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  // Stays -1 when setUp returns before it creates the socket, so the destructor has nothing to
  // close.
  int fd_ = -1;
};

// A name is looked up by the client within the request's bound, not before
// it: behind a name server that never answers, the fetch ends at its time-out
// (the lookup's 8 s would hold it far longer). And a name that resolves to a
// loopback address is still refused, at connect.
TEST(Fetch, NamesAreLookedUpWithinTheBoundAndJudgedAtConnect) {
  // A false result ends this run of the test without an expectation or a skip.
  if (!testing::insideLoopbackNamespace()) return;
  TempDir dir;
  SilentNameServer dns;
  // The mounts and the port need rights that a test machine may not give, so a failed setup skips
  // the test and shows the reason.
  if (std::string why = dns.setUp(dir); !why.empty()) GTEST_SKIP() << why;
  ScopedEnv env(kAllow, std::nullopt);
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  srv.on("/sub", FakeReply::text("secret"));

  // A steady clock is used because the wall clock may be adjusted during the wait.
  const auto t0 = std::chrono::steady_clock::now();
  auto silent = Fetch(fmt::format("http://silent.example:{}/sub", srv.port()), 1s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(silent);
  EXPECT_TRUE(Is(silent.error(), kFetchFailed)) << silent.error().message();
  EXPECT_TRUE(Is(silent.error(), http::kTimeout)) << silent.error().message();
  // 4 s leaves a slow machine 3 s beyond the request's own bound of 1 s, yet stays well under the
  // resolver's 8 s, so the two outcomes cannot be confused.
  EXPECT_LT(took, 4s) << "the lookup held the request past its bound";

  auto priv = Fetch(fmt::format("http://private.example:{}/sub", srv.port()), 2s);
  ASSERT_FALSE(priv);
  EXPECT_TRUE(Is(priv.error(), kPrivateAddress)) << priv.error().message();
  EXPECT_EQ(priv.error().message(), kPrivateAddress.text);
  EXPECT_EQ(srv.requests().size(), 0u);
}

TEST(FetchSub, UserInfoHeaderReadLeniently) {
  // The four numbers are upload, download, total and expire; a missing one reads as 0. In the row
  // with 1.5, -1 and 12GB the malformed values are skipped, and the later total=5 still counts. A
  // number too large for the field is treated like a malformed one.
  const struct {
    std::string header;
    // Absent means that the header held no usable field at all, which is different from a header
    // whose fields are zero.
    std::optional<UserInfo> want;
  } cases[] = {
      {"upload=455727941; download=6174315083; total=1073741824000; expire=1767225600",
       UserInfo{455727941, 6174315083, 1073741824000, 1767225600}},
      {"upload=1;download=2", UserInfo{1, 2, 0, 0}},
      {" total = 9 , expire=0 ", UserInfo{0, 0, 9, 0}},
      {"UPLOAD=3; Expire=4", UserInfo{3, 0, 0, 4}},
      {"upload=1.5; download=-1; total=12GB; expire=; flag; x=1; total=5", UserInfo{0, 0, 5, 0}},
      {"upload=99999999999999999999999; download=8", UserInfo{0, 8, 0, 0}},
      {"", std::nullopt},
      {"upload=abc; nothing", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = parseUserInfo(tc.header);
    // Presence is asserted first, so that *tc.want below is read only when it holds a value.
    // Comparing the encoded JSON then covers the encoded fields at once.
    ASSERT_EQ(got.has_value(), tc.want.has_value()) << tc.header;
    if (got) EXPECT_EQ(json::encode(*got), json::encode(*tc.want)) << tc.header;
  }
}

TEST(FetchSub, UserAgentAndHeaderFromTheAnswer) {
  ScopedEnv env(kAllow, "1");
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  FakeReply reply = FakeReply::text("body");
  // The header name is in lower case here and capitalised in the proxy test below; lookup must not
  // depend on the case.
  reply.headers.emplace_back("subscription-userinfo", "upload=1; download=2; total=3; expire=4");
  srv.on("/sub", reply);
  srv.on("/plain", FakeReply::text("plain"));
  FetchOptions o;
  o.timeout = 5s;
  o.userAgent = "ClashMetaForAndroid/2.11";
  auto got = FetchSub(srv.url("/sub"), o);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "body");
  ASSERT_TRUE(got->userinfo);
  EXPECT_EQ(got->userinfo->Total, 3);
  EXPECT_EQ(got->userinfo->Expire, 4);
  EXPECT_FALSE(got->viaProxy);
  // back() is the latest request, so this line and the similar one below each look at the fetch
  // made just before.
  EXPECT_EQ(srv.requests().back().header("User-Agent"), "ClashMetaForAndroid/2.11");
  auto plain = FetchSub(srv.url("/plain"), FetchOptions{.timeout = 5s});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->userinfo);
  // No user agent was given in the options, so the default one is sent.
  EXPECT_EQ(srv.requests().back().header("User-Agent"), "v2rayN/6.45");
  // An unknown route is an error of its own kind, not a silent fall back to a direct fetch.
  auto bad = FetchSub(srv.url("/plain"), FetchOptions{.timeout = 5s, .via = "vpn"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kBadVia));
}

TEST(FetchSub, FiltersOnTheNodeName) {
  // Builds a fresh list for each call, because applyFilters removes nodes from the list it is
  // given.
  auto nodes = [] {
    std::vector<node::Node> out;
    for (const char* name : {"香港 01", "香港 02 IPLC", "日本 01", "剩余流量：100GB", "套餐到期：2027-01-01", "US"}) {
      node::Node& n = out.emplace_back();
      n.Name = name;
    }
    return out;
  };
  auto kept = [&](std::string include, std::string exclude) {
    Sub s;
    s.Include = std::move(include);
    s.Exclude = std::move(exclude);
    auto list = nodes();
    // The return value is the number of nodes removed. The check below, that removed and kept add
    // up to 6, catches a wrong count as well as a lost node.
    size_t dropped = applyFilters(s, list);
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n.Name.str());
    EXPECT_EQ(dropped + out.size(), 6u);
    return out;
  };
  using V = std::vector<std::string>;
  // Empty patterns mean no filter: an empty include must not drop everything, nor an empty exclude
  // match everything.
  EXPECT_EQ(kept("", ""), (V{"香港 01", "香港 02 IPLC", "日本 01", "剩余流量：100GB", "套餐到期：2027-01-01", "US"}));
  EXPECT_EQ(kept("香港|日本", ""), (V{"香港 01", "香港 02 IPLC", "日本 01"}));
  EXPECT_EQ(kept("", "剩余|到期"), (V{"香港 01", "香港 02 IPLC", "日本 01", "US"}));
  // Both filters apply: the include keeps the two 香港 nodes, then the exclude removes the one with
  // IPLC, which leaves one.
  EXPECT_EQ(kept("香港", "IPLC"), (V{"香港 01"}));
  // The pattern is a real regular expression, not a plain substring: the flag ignores case and the
  // anchors demand the whole name.
  EXPECT_EQ(kept("(?i)^us$", ""), (V{"US"}));

  Sub bad;
  bad.Include = "香港(";
  auto st = normalizeOptions(bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kBadInclude));
  EXPECT_EQ(st.error().message(), "包含过滤正则无效: missing ): 香港(");
  // The include is cleared so that the exclude pattern is the only invalid one and the next error
  // must be about it.
  bad.Include.clear();
  bad.Exclude = "*";
  st = normalizeOptions(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "排除过滤正则无效: no argument for repetition operator: *");
  auto list = nodes();
  // The Sub still holds the invalid "*" here, as it would if it had come from storage without
  // passing normalizeOptions. Filtering then keeps all nodes rather than failing the update.
  EXPECT_EQ(applyFilters(bad, list), 0u) << "a filter that does not compile drops nothing";
  Sub direct;
  direct.Via = "direct";
  ASSERT_TRUE(normalizeOptions(direct));
  // "direct" and the empty string mean the same route, and normalizing leaves the empty one as the
  // single stored form.
  EXPECT_EQ(direct.Via, "");
}

// A v2ray SOCKS inbound on a free loopback port that sends every connection
// to 127.0.0.1:`target`, whatever it was asked for: a name reaches the test's
// server only through it. Its access log names what it was asked for.
testing::V2rayServer startRedirectingProxy(const std::string& v2ray, const std::string& dir, int target) {
  testing::V2rayServer s;
  const int port = testing::freePort();
  s.accessLog = dir + "/access.log";
  // Doubled braces are literal ones for fmt; the single pairs take the log path, the inbound port
  // and the target port in that order.
  const std::string cfg = fmt::format(
      R"({{"log":{{"access":"{}","loglevel":"warning"}},)"
      R"("inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"socks","settings":{{"auth":"noauth"}}}}],)"
      R"("outbounds":[{{"protocol":"freedom","settings":{{"redirect":"127.0.0.1:{}"}}}}]}})",
      s.accessLog, port, target);
  testing::writeFileMode(dir + "/config.json", cfg, 0600);
  process::Options o;
  o.argv = {v2ray, "-config", dir + "/config.json"};
  o.output = process::Output::Null;
  auto child = process::spawn(o);
  // The port is left unset on failure, so callers test it against 0 to learn whether the proxy
  // came up.
  if (!child) return s;
  // Ownership of the process goes to the returned object, so the caller has to keep that object
  // for as long as it needs the proxy.
  s.child = std::move(*child);
  // The port is recorded only once it accepts connections, so a caller that sees one can connect
  // at once. Starting v2ray may take a while, hence the 20 s.
  if (testing::waitFor([&] { return testing::portOpen(port); }, 20s)) s.port = port;
  return s;
}

// The proxy is a real v2ray SOCKS inbound that alone can reach sub.example
// (no name server answers in this namespace): a direct fetch of that name
// cannot succeed, a fetch through the proxy does, with the name handed over
// unresolved.
TEST(FetchSub, ThroughTheRunningProxyWhenAskedOrWhenDirectFails) {
  if (!testing::insideLoopbackNamespace()) return;
  auto v2ray = process::lookPath("v2ray");
  if (!v2ray) GTEST_SKIP() << "v2ray is needed";
  // The guard stays in force throughout this test. Fetches through the proxy still work, although
  // the proxy itself listens on loopback: the guard judges the target, not the proxy.
  ScopedEnv env(kAllow, std::nullopt);
  TempDir dir;
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  auto proxy = startRedirectingProxy(*v2ray, dir.path(), srv.port());
  ASSERT_NE(proxy.port, 0) << "v2ray did not come up";
  FakeReply reply = FakeReply::text(kSS + "\n");
  reply.headers.emplace_back("Subscription-Userinfo", "download=7; total=70");
  srv.on("/sub", reply);
  const std::string url = fmt::format("http://sub.example:{}/sub", srv.port());
  const std::string socks = fmt::format("127.0.0.1:{}", proxy.port);

  // An empty via is the direct route, and the proxy address is given anyway to show that it is not
  // used unless asked for.
  FetchOptions o{.timeout = 5s, .userAgent = "ua/1", .via = "", .socksProxy = socks};
  auto direct = FetchSub(url, o);
  ASSERT_FALSE(direct) << "sub.example is known to the proxy only";
  EXPECT_TRUE(Is(direct.error(), kFetchFailed));
  EXPECT_EQ(srv.requests().size(), 0u);

  // "proxy" goes straight to the proxy, while "auto" first tries the direct route, which fails as
  // above, and then falls back. Both must end with the same result.
  for (std::string via : {"proxy", "auto"}) {
    SCOPED_TRACE(via);
    o.via = via;
    auto got = FetchSub(url, o);
    ASSERT_TRUE(got) << got.error().message() << "\n" << files::readFile(proxy.accessLog).value_or("");
    EXPECT_EQ(got->body, kSS + "\n");
    EXPECT_TRUE(got->viaProxy);
    ASSERT_TRUE(got->userinfo);
    EXPECT_EQ(got->userinfo->Total, 70);
    EXPECT_EQ(srv.requests().back().header("User-Agent"), "ua/1");
    // The Host header keeps the original name although the proxy connects to 127.0.0.1.
    EXPECT_EQ(srv.requests().back().header("Host"), fmt::format("sub.example:{}", srv.port()));
  }
  // One request for each route: the direct attempt made by "auto" never reached the server.
  EXPECT_EQ(srv.requests().size(), 2u);
  // The log is polled because v2ray may write its entry after the reply has already arrived.
  EXPECT_TRUE(testing::waitFor([&] {
    auto log = files::readFile(proxy.accessLog);
    return log && log->find(fmt::format("sub.example:{}", srv.port())) != std::string::npos;
  })) << "the proxy was asked for the name, not an address";

  // The guard holds through the proxy: loopback literals and localhost are
  // refused before the proxy is asked, and a direct refusal by the guard is
  // not retried through the proxy.
  for (std::string via : {"proxy", "auto"}) {
    o.via = via;
    for (const std::string& target : {srv.url("/sub"), fmt::format("http://localhost:{}/sub", srv.port()),
                                      fmt::format("http://[::1]:{}/sub", srv.port())}) {
      auto got = FetchSub(target, o);
      ASSERT_FALSE(got) << via << " " << target;
      EXPECT_TRUE(Is(got.error(), kPrivateAddress)) << got.error().message();
    }
  }
  // …nor a redirect through the proxy to a private host.
  srv.on("/hop", FakeReply::redirect(302, srv.url("/sub")));
  o.via = "proxy";
  // The first hop goes to sub.example and succeeds through the proxy, so it is the redirect target
  // that triggers the refusal.
  auto hop = FetchSub(fmt::format("http://sub.example:{}/hop", srv.port()), o);
  ASSERT_FALSE(hop);
  EXPECT_TRUE(Is(hop.error(), kPrivateAddress)) << hop.error().message();
  // Still the two hits from the loop over the routes further up: none of the refused fetches added
  // one.
  EXPECT_EQ(srv.count("/sub"), 2u);

  // No proxy running: "proxy" says so, "auto" gives the direct failure; both
  // failing name both causes.
  o.socksProxy.clear();
  o.via = "proxy";
  auto none = FetchSub(url, o);
  ASSERT_FALSE(none);
  // With the proxy asked for explicitly there is no fall back to a direct fetch; the error says
  // that the proxy is not running.
  EXPECT_EQ(none.error().message(), "代理未运行，无法经代理拉取订阅");
  o.via = "auto";
  auto onlyDirect = FetchSub(url, o);
  ASSERT_FALSE(onlyDirect);
  // With no proxy there is nothing to add, so "auto" must return the direct error unchanged.
  EXPECT_EQ(onlyDirect.error().message(), direct.error().message());
  // An address is set but nothing listens there, so both attempts are made and both fail.
  o.socksProxy = fmt::format("127.0.0.1:{}", testing::freePort());
  auto both = FetchSub(url, o);
  ASSERT_FALSE(both);
  EXPECT_TRUE(Is(both.error(), kFetchFailed));
  // The combined message starts with the full direct error, followed by the separator and the
  // proxy's cause, so neither failure hides the other.
  EXPECT_TRUE(both.error().message().starts_with(direct.error().message() + "；经代理: ")) << both.error().message();
  EXPECT_NE(both.error().message().find("socks5 proxy 127.0.0.1:"), std::string::npos) << both.error().message();
}

// A name the local resolver gives a private address is refused on the
// direct path; "auto" must not then hand the same name to the proxy, which
// resolves it itself and would reach it.
TEST(FetchSub, AutoDoesNotRetryAGuardRefusalThroughTheProxy) {
  if (!testing::insideLoopbackNamespace()) return;
  auto v2ray = process::lookPath("v2ray");
  if (!v2ray) GTEST_SKIP() << "v2ray is needed";
  TempDir dir;
  SilentNameServer dns;
  // Comes before the server and the proxy are started, so that they and the lookups of the fetch
  // see the replaced resolver files.
  if (std::string why = dns.setUp(dir); !why.empty()) GTEST_SKIP() << why;
  ScopedEnv env(kAllow, std::nullopt);
  FakeHTTPServer srv;
  ASSERT_EQ(srv.error(), "");
  auto proxy = startRedirectingProxy(*v2ray, dir.path(), srv.port());
  ASSERT_NE(proxy.port, 0) << "v2ray did not come up";
  srv.on("/sub", FakeReply::text(kSS));
  // The proxy is running and would deliver a request for whatever name it is given, so only the
  // rule against retrying keeps the server from being reached.
  FetchOptions o{.timeout = 3s, .userAgent = "", .via = "auto", .socksProxy = fmt::format("127.0.0.1:{}", proxy.port)};
  auto got = FetchSub(fmt::format("http://private.example:{}/sub", srv.port()), o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kPrivateAddress)) << got.error().message();
  // Zero requests is the real proof: a retry through the proxy would have ended at this server.
  EXPECT_EQ(srv.requests().size(), 0u);
}

// ---- the store ------------------------------------------------------------------------------

class SubStore : public ::testing::Test {
 protected:
  std::string file() const { return dir_.file("subscriptions.json"); }
  // Loads a new Store from the same file, which lets a test compare what is in memory with what
  // was written. The clock is read through this, so moving clock_ later also affects stores that
  // are already open.
  std::unique_ptr<Store> open() {
    auto s = std::make_unique<Store>(file(), [this] { return clock_; });
    auto st = s->Load();
    // EXPECT is used because ASSERT returns without a value and cannot be used in a function that
    // returns one.
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return s;
  }
  // Leaves ID and UpdatedAt empty, as the store fills them in when the entry is added.
  static Sub sub(std::string name, std::vector<std::string> ids = {}) {
    Sub s;
    s.Name = std::move(name);
    s.URL = "https://sub.example/" + s.Name;
    s.NodeIDs = std::move(ids);
    return s;
  }
  std::vector<std::string> names(const Store& s) const {
    std::vector<std::string> out;
    for (const auto& p : s.List()) out.push_back(p->Name);
    return out;
  }
  // A directory where the temporary file goes makes every write fail, even for root.
  void breakWrites() { ASSERT_TRUE(files::mkdirAll(file() + ".tmp")); }

  TempDir dir_;
  // The 250 ms make sure that the fraction of a second takes part in the stamps that are compared.
  timefmt::TimePoint clock_ = timefmt::Clock::from_time_t(1700000000) + std::chrono::milliseconds(250);
};

TEST_F(SubStore, MissingFileIsEmptyAndNothingIsCreated) {
  // OpenStore takes the directory and finds the file name itself, whereas the fixture's open()
  // passes the full path.
  auto s = OpenStore(dir_.path());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE((*s)->List().empty());
  EXPECT_FALSE(files::exists(file()));
}

TEST_F(SubStore, FileFormat) {
  auto s = open();
  auto a = s->Add(sub("a"));
  ASSERT_TRUE(a) << a.error().message();
  auto b = s->Add(sub("b", {"n1", "n2"}));
  ASSERT_TRUE(b);
  // The store generates the id: 16 lowercase hex digits, different for the two entries.
  EXPECT_EQ(a->ID.size(), 16u);
  EXPECT_EQ(a->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a->ID, b->ID);
  const std::string stamp = timefmt::rfc3339(clock_, true);
  EXPECT_EQ(a->UpdatedAt, stamp);

  auto text = files::readFile(file());
  ASSERT_TRUE(text);
  // The whole text is compared, so indentation, key order and the missing newline at the end are
  // part of the format. An entry without nodes is written with null, not with an empty array.
  EXPECT_EQ(*text, fmt::format(R"([
  {{
    "id": "{}",
    "name": "a",
    "url": "https://sub.example/a",
    "node_ids": null,
    "updated_at": "{}"
  }},
  {{
    "id": "{}",
    "name": "b",
    "url": "https://sub.example/b",
    "node_ids": [
      "n1",
      "n2"
    ],
    "updated_at": "{}"
  }}
])",
                               a->ID, stamp, b->ID, stamp));
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Subscription URLs often carry access tokens, so the file must be readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What was written reads back the same.
  auto again = open();
  ASSERT_EQ(again->List().size(), 2u);
  // The entry returned by Add is compared with the one loaded from disk, so it must already hold
  // the generated id and time.
  EXPECT_EQ(json::encode(*again->List()[1]), json::encode(*b));
}

TEST_F(SubStore, OpenRefusesBrokenFiles) {
  // A file holding null counts as an empty list, just like an empty array.
  for (const char* text : {"null", "[]"}) {
    ASSERT_TRUE(files::atomicWrite(file(), text, 0600));
    auto s = OpenStore(dir_.path());
    ASSERT_TRUE(s) << text;
    EXPECT_TRUE((*s)->List().empty());
  }
  // An empty file is refused although a missing one is fine. The others are a cut-off array, an
  // object where a list is needed and a wrong type inside an entry; a single bad entry fails the
  // whole load.
  for (const char* text : {"", "[{", "{}", R"([{"node_ids":"x"}])"}) {
    ASSERT_TRUE(files::atomicWrite(file(), text, 0600));
    EXPECT_FALSE(OpenStore(dir_.path())) << text;
  }
}

TEST_F(SubStore, GetUpdateDelete) {
  auto s = open();
  auto a = s->Add(sub("a", {"x"}));
  auto b = s->Add(sub("b", {"n3", "n1", "n2"}));
  auto c = s->Add(sub("c"));
  ASSERT_TRUE(a && b && c);

  auto got = s->Get(b->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->NodeIDs, (std::vector<std::string>{"n3", "n1", "n2"}));
  // Get returns a copy, so this edit must not reach the store until it is passed to Update.
  got->Name = "changed in the copy";
  EXPECT_EQ(s->Get(b->ID)->Name, "b");
  auto missing = s->Get("0123456789abcdef");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "订阅不存在");
  EXPECT_TRUE(Is(missing.error(), kNotFound));
  EXPECT_FALSE(s->Get(b->ID.substr(0, 8))) << "ids compare exactly";

  // Update replaces every field in place and stamps the time.
  clock_ += std::chrono::hours(1);
  // Starts from the copy because Update finds the entry by its ID, which has to stay the same.
  Sub next = *got;
  next.Name = "b2";
  next.URL = "https://other.example/";
  next.NodeIDs = {};
  // The caller's time is discarded; the clock, moved on by an hour, supplies the new one.
  next.UpdatedAt = "ignored";
  auto up = s->Update(next);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->ID, b->ID);
  EXPECT_EQ(up->UpdatedAt, timefmt::rfc3339(clock_, true));
  // The updated entry keeps its place in the middle instead of moving to the end.
  EXPECT_EQ(names(*s), (std::vector<std::string>{"a", "b2", "c"}));
  EXPECT_TRUE(s->Get(b->ID)->NodeIDs.empty());

  // Unknown id: an error, and the file is not touched.
  auto before = files::readFile(file());
  ASSERT_TRUE(before);
  Sub ghost = sub("ghost");
  ghost.ID = "ffffffffffffffff";
  auto upMissing = s->Update(ghost);
  ASSERT_FALSE(upMissing);
  EXPECT_EQ(upMissing.error().message(), "订阅不存在");
  EXPECT_EQ(*files::readFile(file()), *before);

  // Delete hands back the node ids in stored order.
  auto ids = s->Delete(a->ID);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"x"}));
  // The lambda is called on the spot: it copies the stored entry, changes its node ids and passes
  // the result to Update. The ids are out of alphabetical order, so sorting on the way would be
  // noticed.
  ASSERT_TRUE(s->Update([&] {
    Sub again = *s->Get(c->ID);
    again.NodeIDs = {"z", "y"};
    return again;
  }()));
  auto cIDs = s->Delete(c->ID);
  ASSERT_TRUE(cIDs);
  EXPECT_EQ(*cIDs, (std::vector<std::string>{"z", "y"}));
  // Deleting the same id twice is an error, not a silent success.
  auto delMissing = s->Delete(c->ID);
  ASSERT_FALSE(delMissing);
  EXPECT_EQ(delMissing.error().message(), "订阅不存在");
  EXPECT_EQ(names(*s), (std::vector<std::string>{"b2"}));
  // Checks the file as well as the memory: a newly loaded store must show the same deletions.
  EXPECT_EQ(names(*open()), (std::vector<std::string>{"b2"}));
}

TEST_F(SubStore, FailedWriteChangesNothing) {
  auto s = open();
  auto a = s->Add(sub("a", {"1"}));
  auto b = s->Add(sub("b", {"2"}));
  ASSERT_TRUE(a && b);
  // Keeps the records themselves, taken before the failing calls, for the identity check at the
  // end.
  auto listed = s->List();
  auto fileBefore = files::readFile(file());
  ASSERT_TRUE(fileBefore);
  // Must come after the two entries are saved, since from here on no write succeeds.
  breakWrites();

  EXPECT_FALSE(s->Add(sub("c")));
  Sub changed = *a;
  changed.Name = "a2";
  EXPECT_FALSE(s->Update(changed));
  // A failed Delete has to keep the entry; otherwise it would vanish from memory and return with
  // the next load.
  EXPECT_FALSE(s->Delete(b->ID));

  auto after = s->List();
  ASSERT_EQ(after.size(), listed.size());
  // Pointers are compared, not contents, so even a record replaced by an equal copy would fail.
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], listed[i]) << "the same records, untouched";
  // The file must match byte for byte, so a failed write may not leave partial content behind.
  EXPECT_EQ(*files::readFile(file()), *fileBefore);
}

}  // namespace
}  // namespace vostrel::subscribe
