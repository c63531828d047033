#include "base/http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/testclient.h"

namespace vostrel::http {
namespace {

using namespace std::chrono_literals;
using testing::HeaderList;
using testing::TestClient;
using testing::waitFor;

TEST(HttpValues, QueryCookiesAndHeaders) {
  Request req;
  req.rawQuery = "tail=300&name=a%20b+c&empty=&flag&x=1&x=2&bad=%zz";
  EXPECT_EQ(req.query("tail"), "300");
  // Both %20 and a plus sign decode to a space.
  EXPECT_EQ(req.query("name"), "a b c");
  // When a name is repeated, the first value counts.
  EXPECT_EQ(req.query("x"), "1");
  EXPECT_EQ(req.query("bad"), "%zz");  // a broken escape stays as sent
  EXPECT_EQ(req.query("missing"), "");
  EXPECT_TRUE(req.hasQuery("empty"));
  EXPECT_TRUE(req.hasQuery("flag"));
  EXPECT_FALSE(req.hasQuery("missing"));

  req.headers.add("cookie", "a=1; vostrel_session=tok; q=\"quoted\"");
  // A second Cookie header in another letter case; a lookup has to go through both headers to find
  // late.
  req.headers.add("Cookie", "late=2");
  EXPECT_EQ(req.cookie("vostrel_session"), "tok");
  EXPECT_EQ(req.cookie("q"), "quoted");
  EXPECT_EQ(req.cookie("late"), "2");
  // Names are compared whole: vostrel must not match the cookie vostrel_session, of which it is a
  // prefix.
  EXPECT_EQ(req.cookie("vostrel"), std::nullopt);

  Headers h;
  h.add("X-A", "1");
  h.add("x-a", "2");
  EXPECT_EQ(h.get("X-a"), "1");
  EXPECT_EQ(h.all("X-A").size(), 2u);
  // Replaces both values added above, whereas add keeps what is there.
  h.set("X-A", "3");
  EXPECT_EQ(h.all("x-a"), std::vector<std::string_view>{"3"});
  h.remove("X-A");
  EXPECT_FALSE(h.has("x-a"));

  req.params["id"] = "abc";
  EXPECT_EQ(req.param("id"), "abc");
  EXPECT_EQ(req.param("none"), "");
}

TEST(HttpValues, CookiesAndDates) {
  Cookie c{.name = "vostrel_session", .value = "tok", .path = "/", .maxAge = 86400, .httpOnly = true, .sameSite = "Lax"};
  EXPECT_EQ(c.str(), "vostrel_session=tok; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax");
  // A negative maxAge is written as Max-Age=0, which tells the browser to delete the cookie at
  // once.
  Cookie gone{.name = "s", .value = "", .path = "/", .maxAge = -1};
  EXPECT_EQ(gone.str(), "s=; Path=/; Max-Age=0");

  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(reasonPhrase(404), "Not Found");
  EXPECT_EQ(reasonPhrase(299), "");
  EXPECT_TRUE(equalFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equalFold("Content-Type", "Content-Typ"));
}

// A one-shot signal a blocked handler waits for.
class Signal {
 public:
  // The flag stays set, so a wait that starts after this returns at once and no order between the
  // two threads is needed. There is no way to reset it; each test makes new ones.
  void fire() {
    std::lock_guard lk(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lk(mu_);
    // Testing the flag covers both an early fire and a spurious wake-up. On a time-out the result
    // is false, and the 20 s default keeps a failed test from blocking its handler for good.
    return cv_.wait_for(lk, timeout, [&] { return fired_; });
  }
  bool fired() {
    std::lock_guard lk(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// A server on an ephemeral loopback port, served from a thread of its own.
class Running {
 public:
  // Replaces any listen address in the options. Listening happens here, before the thread starts,
  // so addr() is valid as soon as the constructor returns, and a failure is thrown because a
  // constructor has no result to give back.
  Running(Handler h, ServerOptions opts = {}) {
    opts.listen = "127.0.0.1:0";
    server = std::make_unique<Server>(opts, std::move(h));
    auto st = server->listen();
    if (!st) throw std::runtime_error(st.error().message());
    loop = std::thread([this] { served = server->serve().has_value(); });
  }
  ~Running() { stop(5s); }
  // Does nothing once the thread has been joined, so a test may shut down and join by itself and
  // the destructor still runs without harm.
  void stop(std::chrono::milliseconds grace) {
    if (!loop.joinable()) return;
    server->shutdown(grace);
    loop.join();
  }
  std::string addr() const { return server->address(); }

  std::unique_ptr<Server> server;
  std::thread loop;
  // Written by the serving thread without a lock, so it may be read only after loop has been
  // joined.
  bool served = false;
};

// Echoes what the handler saw, so the tests can check the request values.
void echo(Request& req, Response& res) {
  res.headers.set("Content-Type", "text/plain");
  res.headers.set("X-Method", req.method);
  res.headers.set("X-Path", req.path);
  res.headers.set("X-Query", req.rawQuery);
  res.headers.set("X-Remote", req.remoteAddr);
  res.headers.set("X-Too-Large", req.bodyTooLarge ? "1" : "0");
  res.headers.set("X-Agent", std::string(req.headers.get("user-agent")));
  res.body = req.body;
}

TEST(HttpServer, ServesRequestsOnKeptAliveConnection) {
  Running srv(echo);
  // Port 0 asks the system for a free port, and address() must report the one that was given.
  EXPECT_NE(srv.addr(), "127.0.0.1:0");
  TestClient c(srv.addr());

  auto r = c.get("/a%20b/c?x=1&y=%41", {{"User-Agent", "tester"}});
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.header("X-Method"), "GET");
  // The path reaches the handler decoded, but the query stays raw: %41 is still %41 in the next
  // check.
  EXPECT_EQ(r.header("X-Path"), "/a b/c");
  EXPECT_EQ(r.header("X-Query"), "x=1&y=%41");
  EXPECT_EQ(r.header("X-Agent"), "tester");
  EXPECT_TRUE(r.header("X-Remote").starts_with("127.0.0.1:")) << r.header("X-Remote");
  // An empty body is announced as 0; without a length the client could not tell where the reply
  // ends on an open connection.
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_FALSE(r.header("Date").empty());
  EXPECT_FALSE(r.closes());

  auto p = c.post("/echo", "hello body");
  ASSERT_EQ(p.status, 200) << p.error;
  EXPECT_EQ(p.body, "hello body");
  EXPECT_EQ(p.header("Content-Length"), "10");

  // Chunked request bodies are joined.
  ASSERT_TRUE(c.sendRaw("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto ch = c.readReply();
  ASSERT_EQ(ch.status, 200) << ch.error;
  EXPECT_EQ(ch.body, "abcde");
  // All three requests used one connection, so each reply and each request body ended exactly
  // where the next message began.
  EXPECT_EQ(c.connectCount(), 1);
}

TEST(HttpServer, HeadPipeliningAndConnectionClose) {
  Running srv([](Request& req, Response& res) {
    res.body = "body of " + req.path;
    // Line breaks in a header value must not split the reply.
    res.headers.set("X-Inject", "a\r\nX-Evil: 1");
  });
  TestClient c(srv.addr());
  // HEAD, then GET, in one write: the HEAD reply must carry no body bytes or
  // the GET reply would be misread.
  ASSERT_TRUE(c.sendRaw("HEAD /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.readReply(/*headRequest=*/true);
  ASSERT_EQ(head.status, 200) << head.error;
  // The length is that of the body a GET would have had: "body of /one" is 12 characters.
  EXPECT_EQ(head.header("Content-Length"), "12");
  EXPECT_TRUE(head.body.empty());
  EXPECT_FALSE(head.headers.has("X-Evil"));
  auto get = c.readReply();
  ASSERT_EQ(get.status, 200) << get.error;
  EXPECT_EQ(get.body, "body of /two");

  // The client asks to close: the reply says so and the server closes.
  auto last = c.get("/three", {{"Connection", "close"}});
  ASSERT_EQ(last.status, 200) << last.error;
  EXPECT_TRUE(last.closes());

  // HTTP/1.0 without keep-alive closes; with keep-alive it stays open.
  TestClient old(srv.addr());
  ASSERT_TRUE(old.sendRaw("GET /old HTTP/1.0\r\n\r\n"));
  auto r10 = old.readReply();
  ASSERT_EQ(r10.status, 200) << r10.error;
  EXPECT_TRUE(r10.closes());
  EXPECT_TRUE(old.waitClosed());
  TestClient kept(srv.addr());
  ASSERT_TRUE(kept.sendRaw("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto k10 = kept.readReply();
  ASSERT_EQ(k10.status, 200) << k10.error;
  // HTTP/1.0 closes by default, so the reply has to say that the connection stays open.
  EXPECT_EQ(k10.header("Connection"), "keep-alive");
  ASSERT_TRUE(kept.sendRaw("GET /again HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(kept.readReply().body, "body of /again");

  // Garbage gets 400 and the end of the connection.
  TestClient bad(srv.addr());
  ASSERT_TRUE(bad.sendRaw("NOT HTTP AT ALL\r\n\r\n"));
  auto b = bad.readReply();
  EXPECT_EQ(b.status, 400) << b.error;
  EXPECT_TRUE(b.closes());
}

// The server decides from the announced length. The handler still runs, with bodyTooLarge set and
// an empty body, so the choice of the reply remains with it; the connection can't be reused
// because the unread body would be taken for the next request.
TEST(HttpServer, BodyOverTheCapReachesHandlerUnread) {
  std::atomic<int> tooLarge{0};
  Running srv([&](Request& req, Response& res) {
    if (req.bodyTooLarge) ++tooLarge;
    res.status = req.bodyTooLarge ? 400 : 200;
    res.body = std::to_string(req.body.size());
  });
  // 70 MiB announced; the server answers after the header without waiting
  // for the body, and closes.
  TestClient c(srv.addr());
  ASSERT_TRUE(c.sendRaw("POST /api/nodes HTTP/1.1\r\nHost: x\r\nContent-Length: 73400320\r\n\r\n"));
  // Part of the body is already on its way when the server answers and closes, and the reply must
  // reach the client all the same.
  ASSERT_TRUE(c.sendRaw(std::string(64 * 1024, 'x')));
  auto r = c.readReply();
  ASSERT_EQ(r.status, 400) << r.error;
  EXPECT_EQ(r.body, "0");
  EXPECT_TRUE(r.closes());
  EXPECT_TRUE(c.waitClosed());
  EXPECT_EQ(tooLarge, 1);

  // With "Expect: 100-continue" no interim reply invites the body.
  TestClient e(srv.addr());
  ASSERT_TRUE(e.sendRaw("POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 73400320\r\n\r\n"));
  // The first reply read must be the final one; a 100 here would mean that the server had asked
  // for the 70 MiB.
  auto er = e.readReply();
  EXPECT_EQ(er.status, 400) << er.error;
  EXPECT_EQ(tooLarge, 2);
}

// Silent and idle connections fill the cap: a new client is still served
// at once (long before any time-out), as the waiting connection nearest its
// time-out makes room; one in the middle of a request is never the one.
TEST(HttpServer, NewClientGetsRoomAtTheConnectionCap) {
  ServerOptions opts;
  // One busy and three silent connections fill this exactly, so every fresh client below needs a
  // place made for it.
  opts.maxConnections = 4;
  // Six times the 5 s that a fresh client waits, so a time-out can't be what makes the room.
  opts.readHeaderTimeout = 30s;
  opts.readTimeout = 30s;
  Running srv(echo, opts);
  TestClient busy(srv.addr());
  ASSERT_TRUE(busy.connect());
  ASSERT_TRUE(busy.sendRaw("GET /half HTTP/1.1\r\nHost: x\r\n"));  // a head still coming
  std::vector<std::unique_ptr<TestClient>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<TestClient>(srv.addr()));
    ASSERT_TRUE(silent.back()->connect());
  }
  for (int i = 0; i < 3; ++i) {
    TestClient fresh(srv.addr(), 5s);
    auto r = fresh.get("/x");
    EXPECT_EQ(r.status, 200) << i << " " << r.error;
  }
  // The blank line completes the request begun before the crowd, which works only if that
  // connection was left alone.
  ASSERT_TRUE(busy.sendRaw("\r\n"));
  EXPECT_EQ(busy.readReply().status, 200);
}

TEST(HttpServer, ChunkedBodyOverTheCapAndBodyAtTheCap) {
  ServerOptions opts;
  opts.maxBody = 1000;
  Running srv(
      [](Request& req, Response& res) {
        res.status = req.bodyTooLarge ? 400 : 200;
        res.body = std::to_string(req.body.size());
      },
      opts);
  TestClient c(srv.addr());
  // The cap is inclusive: 1000 bytes pass, and the connection stays open for the next request with
  // one byte more.
  auto ok = c.post("/x", std::string(1000, 'a'));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "1000");
  auto over = c.post("/x", std::string(1001, 'a'));
  EXPECT_EQ(over.status, 400);
  EXPECT_TRUE(over.closes());

  TestClient chunked(srv.addr());
  std::string msg = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 190 is hexadecimal for 400. Each chunk is well below the cap of 1000, but three make 1200, so
  // the server has to add up the sizes as they come.
  for (int i = 0; i < 3; ++i) msg += "190\r\n" + std::string(400, 'b') + "\r\n";
  msg += "0\r\n\r\n";
  ASSERT_TRUE(chunked.sendRaw(msg));
  auto r = chunked.readReply();
  EXPECT_EQ(r.status, 400) << r.error;
  EXPECT_TRUE(r.closes());
}

TEST(HttpServer, ExpectContinue) {
  Running srv(echo);
  TestClient c(srv.addr());
  ASSERT_TRUE(c.sendRaw("PUT /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The body is held back until this interim reply arrives; a server that waited for the body
  // first would leave both sides waiting.
  auto interim = c.readReply();
  ASSERT_EQ(interim.status, 100) << interim.error;
  ASSERT_TRUE(c.sendRaw("12345"));
  auto r = c.readReply();
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "12345");

  // An expectation the server cannot meet.
  TestClient odd(srv.addr());
  ASSERT_TRUE(odd.sendRaw("PUT /x HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(odd.readReply().status, 417);
}

TEST(HttpServer, ThrowingHandlerGets500AndServerGoesOn) {
  Running srv([](Request& req, Response& res) {
    // Set before the throw, so that the checks below can tell whether a half-made reply is thrown
    // away.
    res.body = "partial";
    res.headers.set("X-Partial", "1");
    if (req.path == "/throw") throw std::runtime_error("boom");
    // Not derived from std::exception, so a server that caught just that type would let this one
    // end the process.
    if (req.path == "/throw-int") throw 42;
    res.body = "fine";
  });
  TestClient c(srv.addr());
  for (const char* path : {"/throw", "/throw-int"}) {
    auto r = c.get(path);
    EXPECT_EQ(r.status, 500) << path << " " << r.error;
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.headers.has("X-Partial"));
  }
  auto ok = c.get("/fine");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "fine");
}

TEST(HttpServer, SlowHandlerDoesNotBlockOthers) {
  Signal entered, release;
  Running srv([&](Request& req, Response& res) {
    if (req.path == "/slow") {
      entered.fire();
      release.wait();
    }
    res.body = req.path;
  });
  auto slow = std::async(std::launch::async, [&] {
    TestClient c(srv.addr());
    return c.get("/slow");
  });
  // From here on the slow handler is known to be running, so the fast request really overlaps with
  // it.
  ASSERT_TRUE(entered.wait());
  TestClient fast(srv.addr());
  auto r = fast.get("/fast");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "/fast");
  // Must come before slow.get(), which would otherwise wait for a handler that nobody lets go
  // until its own time-out.
  release.fire();
  EXPECT_EQ(slow.get().body, "/slow");
}

TEST(HttpServer, WorkersAreBoundedAndLeaveWhenIdle) {
  ServerOptions opts;
  // Limits the handlers that run at the same time, not the number of threads: the count below is 2
  // while one handler is busy.
  opts.maxWorkers = 1;
  opts.workerIdle = 200ms;
  Signal entered, release;
  std::atomic<int> handled{0};
  Running srv(
      [&](Request& req, Response& res) {
        if (req.path == "/slow") {
          entered.fire();
          release.wait();
        }
        ++handled;
        res.body = req.path;
      },
      opts);
  auto slow = std::async(std::launch::async, [&] {
    TestClient c(srv.addr());
    return c.get("/slow");
  });
  ASSERT_TRUE(entered.wait());
  // The second request waits in the queue for the only worker.
  auto queued = std::async(std::launch::async, [&] {
    TestClient c(srv.addr());
    return c.get("/queued");
  });
  // The time-out is the expected result: the request has been sent but gets no reply while the
  // first handler is held.
  EXPECT_EQ(queued.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(handled, 0);
  // The handler's thread plus one kept free for network input and output.
  EXPECT_EQ(srv.server->workerThreads(), 2u);
  release.fire();
  EXPECT_EQ(slow.get().body, "/slow");
  EXPECT_EQ(queued.get().body, "/queued");
  // The extra thread leaves when idle.
  EXPECT_TRUE(waitFor([&] { return srv.server->workerThreads() == 1; }, 5s));
}

// Shutdown has to close idle connections, stop accepting and wait for the running handler, all
// within its grace time. The test looks at the first two while the handler is still held, then
// releases it and expects a full reply.
TEST(HttpServer, ShutdownLetsInFlightRequestFinish) {
  Signal entered, release;
  Running srv([&](Request& req, Response& res) {
    if (req.path == "/slow") {
      entered.fire();
      release.wait();
    }
    res.body = "done " + req.path;
  });
  TestClient idle(srv.addr());
  // A finished request first, so that this connection is kept alive and idle rather than new.
  ASSERT_EQ(idle.get("/warm").status, 200);

  auto slow = std::async(std::launch::async, [&] {
    TestClient c(srv.addr());
    return c.get("/slow");
  });
  ASSERT_TRUE(entered.wait());
  // On a thread of its own because shutdown blocks until the slow request is done, and this test
  // is what lets that request go.
  auto stopping = std::async(std::launch::async, [&] { srv.server->shutdown(10s); });
  // An idle kept-alive connection is closed at once; new connections are refused.
  EXPECT_TRUE(idle.waitClosed());
  // Repeated until it holds, since the stopping thread may not have closed the listening socket
  // yet.
  EXPECT_TRUE(waitFor([&] {
    TestClient probe(srv.addr(), 1s);
    return !probe.connect();
  }));
  // A wait of zero just asks for the state: shutdown must still be waiting for the held handler.
  EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);
  release.fire();
  auto r = slow.get();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "done /slow");
  EXPECT_TRUE(r.closes());
  stopping.get();
  // Joined here so that served can be read; the destructor's stop then finds nothing left to do.
  srv.loop.join();
  EXPECT_TRUE(srv.served);
}

TEST(HttpServer, ShutdownClosesAfterGrace) {
  Signal entered, release;
  Running srv([&](Request&, Response& res) {
    entered.fire();
    release.wait();
    res.body = "late";
  });
  auto slow = std::async(std::launch::async, [&] {
    TestClient c(srv.addr());
    return c.get("/slow");
  });
  ASSERT_TRUE(entered.wait());
  // The handler is held far longer than 200 ms, so shutdown has to give up on it and return.
  srv.server->shutdown(200ms);
  srv.loop.join();
  // The connection was closed without a reply; serve() returned.
  auto r = slow.get();
  // A status of 0 means that the client read no reply before the connection ended.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(srv.served);
  release.fire();  // the handler finishes; destroying the server waits for it
}

TEST(HttpServer, BindErrorOnTakenPort) {
  Running first([](Request&, Response&) {});
  ServerOptions opts;
  // Takes the real address of the running server, port included, so the second bind is sure to
  // collide.
  opts.listen = first.addr();
  Server second(opts, [](Request&, Response&) {});
  auto st = second.listen();
  ASSERT_FALSE(st.has_value());
  std::string msg = st.error().message();
  // Lower case makes the search independent of how the message is capitalised. The cast to
  // unsigned char is needed because std::tolower is undefined for negative values, which bytes
  // above 127 can have.
  for (char& ch : msg) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(msg.find("address already in use"), std::string::npos) << msg;

  // Unusable addresses are errors too.
  for (const char* listen : {"127.0.0.1", "127.0.0.1:http-ish", "127.0.0.1:70000"}) {
    ServerOptions o;
    o.listen = listen;
    Server s(o, [](Request&, Response&) {});
    EXPECT_FALSE(s.listen().has_value()) << listen;
  }
  // serve() without listen() fails rather than blocking.
  Server unbound(ServerOptions{}, [](Request&, Response&) {});
  EXPECT_FALSE(unbound.serve().has_value());
}

// Three limits for three kinds of silence: readHeaderTimeout for an unfinished header, readTimeout
// for the whole request and idleTimeout between requests. Each client waits longer than its limit,
// so waitClosed succeeds only if the server closes.
TEST(HttpServer, TimeOutsCloseSilentConnections) {
  ServerOptions opts;
  opts.readHeaderTimeout = 1s;
  opts.readTimeout = 2s;
  opts.idleTimeout = 1s;
  Running srv(echo, opts);

  // A header that never ends.
  TestClient partial(srv.addr());
  ASSERT_TRUE(partial.sendRaw("GET / HTTP/1.1\r\nHost: x\r\n"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(partial.waitClosed(5s));
  // A little under the 1 s limit, because the clock here starts after the bytes were sent and the
  // server may have begun counting earlier.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);

  // A body that never ends is cut at the whole-request limit.
  TestClient body(srv.addr());
  ASSERT_TRUE(body.sendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  EXPECT_TRUE(body.waitClosed(6s));

  // A kept-alive connection left idle.
  TestClient idle(srv.addr());
  ASSERT_EQ(idle.get("/").status, 200);
  EXPECT_TRUE(idle.waitClosed(5s));
}

TEST(HttpServer, StreamsBodyFile) {
  testing::TempDir dir;
  std::string content;
  for (int i = 0; i < 50000; ++i) content += std::to_string(i % 10);
  content += std::string(150000, 'z');
  {
    // The inner block ends the life of the stream, which flushes and closes the file before the
    // server reads it.
    std::ofstream f(dir.file("big.bin"), std::ios::binary);
    f << content;
  }
  Running srv([&](Request& req, Response& res) {
    // Shows which field wins: with bodyFile set this text must not be sent, not even when the file
    // is missing.
    res.body = "ignored";
    res.bodyFile = req.path == "/missing" ? dir.file("nope") : dir.file("big.bin");
  });
  TestClient c(srv.addr());
  auto r = c.get("/big");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(r.body, content);
  auto h = c.head("/big");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Length"), std::to_string(content.size()));
  // The missing file must be noticed before the header goes out, as a status of 200 could not be
  // taken back afterwards.
  EXPECT_EQ(c.get("/missing").status, 500);
  // The connection is still in step after all three.
  EXPECT_EQ(c.get("/big").body, content);
  EXPECT_EQ(c.connectCount(), 1);
}

TEST(HttpServer, SharedBodyIsSentInsteadOfBody) {
  // Held by the test and by each reply that uses it, so the text stays alive while it is sent;
  // const because several replies may read it at once.
  auto shared = std::make_shared<const std::string>(std::string(300000, 'n') + "end");
  Running srv([&](Request& req, Response& res) {
    res.body = "ignored";
    if (req.path == "/shared") res.sharedBody = shared;
  });
  TestClient c(srv.addr());
  // The second round shows that sending did not use up or change the shared text.
  for (int i = 0; i < 2; ++i) {
    auto r = c.get("/shared");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(shared->size()));
    EXPECT_EQ(r.body, *shared);
  }
  auto h = c.head("/shared");
  EXPECT_EQ(h.header("Content-Length"), std::to_string(shared->size()));
  EXPECT_EQ(h.body, "");
  // The next reply on the connection is its own again.
  EXPECT_EQ(c.get("/plain").body, "ignored");
  EXPECT_EQ(c.connectCount(), 1);
}


// A body of megabytes goes to a reader whose small receive buffer keeps the
// server's socket full most of the time: both pipelined replies arrive whole
// and in order, and a reader that leaves in the middle of one costs the
// server nothing but that connection.
TEST(HttpServer, LargeSharedBodyReachesASlowReaderWhole) {
  std::string text;
  text.reserve(12u << 20);
  for (size_t i = 0; text.size() < (12u << 20); ++i) text += std::to_string(i) + ',';
  auto shared = std::make_shared<const std::string>(std::move(text));
  Running srv([&](Request& req, Response& res) {
    if (req.path == "/big") res.sharedBody = shared;
    else res.body = "small";
  });
  int port = std::stoi(srv.addr().substr(srv.addr().rfind(':') + 1));
  auto open = [&](int rcvbuf) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };

  // Leaves after the first 100 KiB of a reply.
  int quitter = open(16 * 1024);
  std::string req = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(quitter, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::vector<char> buf(16 * 1024);
  size_t got = 0;
  while (got < 100 * 1024) {
    ssize_t n = ::recv(quitter, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  ::close(quitter);

  int fd = open(16 * 1024);
  std::string two = req + "GET /small HTTP/1.1\r\nHost: x\r\n\r\n" + req;
  ASSERT_EQ(::send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
  std::string in;
  auto head = [&](size_t length) {
    return "HTTP/1.1 200 OK\r\nDate: " + httpDate(0) + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const size_t headSize = head(shared->size()).size();
  const size_t want = 2 * (headSize + shared->size()) + head(5).size() + 5;
  while (in.size() < want) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << "after " << in.size() << " bytes";
    in.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  ASSERT_EQ(in.size(), want);
  // The Date field differs; everything else is exact.
  size_t at = 0;
  for (size_t length : {shared->size(), size_t{5}, shared->size()}) {
    size_t end = in.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(in.compare(at, 17, "HTTP/1.1 200 OK\r\n") == 0);
    EXPECT_NE(in.substr(at, end - at).find("Content-Length: " + std::to_string(length)), std::string::npos);
    std::string_view body(in.data() + end + 4, length);
    EXPECT_TRUE(length == 5 ? body == "small" : body == *shared) << "reply at " << at;
    at = end + 4 + length;
  }
}

// Short handlers that overlap on a busy processor add no threads: before,
// every moment with all loop threads inside handlers added one, and under
// load on one or two processors they piled up to dozens. One processor here
// (the loop threads inherit the creating thread's affinity).
TEST(HttpServer, OverlappingShortHandlersAddNoThreads) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  std::atomic<size_t> most{0};
  std::unique_ptr<Running> srv;
  srv = std::make_unique<Running>([&](Request&, Response& res) {
    // About half a millisecond of work, long enough for the loop threads to
    // take turns inside handlers.
    auto until = std::chrono::steady_clock::now() + 500us;
    while (std::chrono::steady_clock::now() < until) {
    }
    size_t now = srv->server->workerThreads();
    size_t seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    res.body = "ok";
  });
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);

  std::vector<std::future<int>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::async(std::launch::async, [&] {
      TestClient c(srv->addr());
      int ok = 0;
      for (int k = 0; k < 150; ++k) ok += c.get("/").status == 200 ? 1 : 0;
      return ok;
    }));
  }
  for (auto& f : clients) EXPECT_EQ(f.get(), 150);
  // One loop thread, and now and then a second one when a handler was held
  // off the processor by other programs for the join delay.
  EXPECT_LE(most.load(), 3u);
}

}  // namespace
}  // namespace vostrel::http
