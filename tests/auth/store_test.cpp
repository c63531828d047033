/*
 * Runs the auth store against a real account file in a temporary directory, then checks the
 * bcrypt, cookie and request helpers on their own. The store tests prepare or omit the file, open
 * a store on it, call it, and compare the returned result with the JSON left on disk, because some
 * state lives only in memory. Lock and session times follow the FakeClock, while the janitor's
 * sweep interval runs in real time. The function from clock.fn() keeps a pointer to its clock, so
 * each test declares the clock before the store that uses it.
 */
#include "auth/auth.h"

#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/fixture.h"
#include "base/files.h"

namespace vostrel::auth {
namespace {

using namespace std::chrono_literals;
using authtest::FakeClock;
using authtest::kKnownPassword;
using authtest::TempDir;
using authtest::writeState;

// Reads and parses the file afresh on each call, so it shows what the store has persisted and not
// what it holds in memory.
nlohmann::json readState(const TempDir& dir) {
  return nlohmann::json::parse(files::readFile(authtest::statePath(dir)).value());
}

// Returns null after recording a failure, since ASSERT macros cannot be used in a function that
// returns a value. Callers must therefore assert on the pointer before using it.
std::unique_ptr<Store> open(const TempDir& dir, FakeClock& clock) {
  auto s = OpenStore(dir.path(), clock.fn());
  if (!s) ADD_FAILURE() << s.error().message();
  return s ? std::move(*s) : nullptr;
}

TEST(AuthStore, InitialPasswordSetting) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* want;
  } cases[] = {{nullptr, "tangle58"}, {"", "tangle58"}, {"s3cret-start", "s3cret-start"}};
  // The environment belongs to the whole process, so each row sets or clears the variable itself
  // and the test clears it at the end. Set but empty gives the same default as unset.
  for (const auto& c : cases) {
    if (c.env != nullptr) {
      ::setenv("VOSTREL_INITIAL_PASSWORD", c.env, 1);
    } else {
      ::unsetenv("VOSTREL_INITIAL_PASSWORD");
    }
    EXPECT_EQ(initialPassword(), c.want);
  }
  ::unsetenv("VOSTREL_INITIAL_PASSWORD");
}

TEST(AuthStore, FreshDataDirectoryCreatesTheAdmin) {
  TempDir dir;
  FakeClock clock;
  ::setenv("VOSTREL_INITIAL_PASSWORD", "first-start-pw", 1);
  auto store = open(dir, clock);
  ASSERT_TRUE(store);
  // A missing file is no error when opening, and opening alone does not create it; that is left to
  // EnsureAdmin.
  EXPECT_FALSE(files::exists(authtest::statePath(dir)));
  EXPECT_FALSE(store->MustChangePassword());

  auto created = store->EnsureAdmin();
  ::unsetenv("VOSTREL_INITIAL_PASSWORD");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(*created);

  std::string text = files::readFile(authtest::statePath(dir)).value();
  // Matching the whole text pins the member order and the indentation, and also that a zero
  // failure count is left out of the file.
  static const std::regex layout(
      "\\{\n  \"admin\": \\{\n    \"username\": \"admin\",\n    \"password_hash\": \"\\$2b\\$12\\$[./A-Za-z0-9]{53}\",\n"
      "    \"must_change\": true,\n    \"locked_until\": \"0001-01-01T00:00:00Z\"\n  \\}\n\\}");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  struct stat st {};
  ASSERT_EQ(::stat(authtest::statePath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The result tells whether an account was created. The second call must leave the file byte for
  // byte the same; a new hash of the same password would show here, as bcrypt salts each one.
  auto again = store->EnsureAdmin();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(files::readFile(authtest::statePath(dir)).value(), text);

  // A restart reads the account back; the configured password logs in.
  auto reopened = open(dir, clock);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->EnsureAdmin().value());
  EXPECT_TRUE(reopened->MustChangePassword());
  auto s = reopened->Login("admin", "first-start-pw");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->User, "admin");
  EXPECT_EQ(s->Token.size(), 43u);
  EXPECT_EQ(s->CSRF.size(), 43u);
  EXPECT_NE(s->Token, s->CSRF);
  // The clock has not moved since the login, so the 24-hour lifetime can be compared exactly.
  EXPECT_EQ(s->ExpiresAt, clock.now() + 24h);
}

TEST(AuthStore, OpenStoreErrors) {
  struct Case {
    std::string content;
    bool ok;
  } cases[] = {
      {"null", true},
      {R"({"admin":{"username":"admin","password_hash":"x","must_change":true}})", true},  // no lock time
      {"", false},
      {"{", false},
      {R"({"admin":{"username":5}})", false},
      {R"({"admin":{"locked_until":"yesterday"}})", false},
  };
  FakeClock clock;
  for (const auto& c : cases) {
    // A new directory per row keeps one row's file from reaching the next. An empty file is an
    // error, unlike a missing one.
    TempDir dir;
    ASSERT_TRUE(files::atomicWrite(authtest::statePath(dir), c.content, 0600, false));
    auto s = OpenStore(dir.path(), clock.fn());
    EXPECT_EQ(s.has_value(), c.ok) << c.content;
    // Only the prefix with the path is compared; the detail after it varies with the kind of bad
    // content.
    if (!s) {
      EXPECT_TRUE(s.error().message().starts_with("解析 " + authtest::statePath(dir) + " 失败: "))
          << s.error().message();
    }
  }
  // Any other read failure comes back as it is.
  TempDir dir;
  // A directory in the file's place exists but cannot be read as a file, so the failure is neither
  // a missing file nor bad JSON.
  std::filesystem::create_directory(authtest::statePath(dir));
  auto s = OpenStore(dir.path(), clock.fn());
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().message().starts_with("解析"));
}

// The count starts at 3 from the file, becomes 4 with the wrong password, 0 with the success and 1
// with the last attempt, which stays below the limit of five.
TEST(AuthStore, SuccessResetsTheFailureCountInTheFile) {
  TempDir dir;
  FakeClock clock;
  writeState(dir, /*failed=*/3);
  auto store = open(dir, clock);
  ASSERT_TRUE(store);

  auto bad = store->Login("admin", "wrong-password");  // the fourth failure
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kBadCredentials));
  EXPECT_EQ(readState(dir)["admin"]["failed_attempts"], 3);  // counts below five stay in memory

  ASSERT_TRUE(store->Login("admin", kKnownPassword));
  auto state = readState(dir);
  // A count of zero is stored by dropping the member, not by writing 0.
  EXPECT_FALSE(state["admin"].contains("failed_attempts")) << state;
  EXPECT_EQ(state["admin"]["locked_until"], "0001-01-01T00:00:00Z");

  // Had the count survived, this would be the fifth failure and lock the account.
  ASSERT_FALSE(store->Login("admin", "wrong-again"));
  EXPECT_EQ(readState(dir)["admin"]["locked_until"], "0001-01-01T00:00:00Z");
}

TEST(AuthStore, FiveFailuresLockTheAccountForTenMinutes) {
  TempDir dir;
  FakeClock clock;
  writeState(dir);
  auto store = open(dir, clock);
  ASSERT_TRUE(store);

  // Seven attempts at once, two of them with a wrong user name: the attempts
  // are serialised, so exactly five are checked and the rest meet the lock.
  const std::pair<std::string, std::string> attempts[] = {
      {"admin", "bad1"}, {"root", std::string(kKnownPassword)}, {"admin", "bad2"},
      {"admin", "bad3"}, {"Admin", "bad4"}, {"admin", "bad5"}, {"admin", "bad6"}};
  std::atomic<int> badCredentials{0}, locked{0};
  {
    // The threads join when this inner scope ends, so both counters are final before they are
    // read. Each of the seven attempts is wrong by itself, so five and two come out whatever order
    // the threads run in.
    std::vector<std::jthread> threads;
    for (const auto& [user, pw] : attempts) {
      threads.emplace_back([&, user = user, pw = pw] {
        auto r = store->Login(user, pw);
        if (!r && Is(r.error(), kBadCredentials)) ++badCredentials;
        if (!r && Is(r.error(), kLockedOut)) ++locked;
      });
    }
  }
  EXPECT_EQ(badCredentials.load(), 5);
  EXPECT_EQ(locked.load(), 2);

  auto state = readState(dir);
  // Once the lock is set, the file carries its end time and no count.
  EXPECT_FALSE(state["admin"].contains("failed_attempts")) << state;
  auto lockEnd = timefmt::parseRFC3339(state["admin"]["locked_until"].get<std::string>());
  ASSERT_TRUE(lockEnd);
  // The file's time is compared in whole seconds, so the clock's fraction is cut off first. Adding
  // 600 whole seconds does not change that fraction.
  auto nowSecs = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  EXPECT_EQ(lockEnd->unixSeconds, nowSecs + 600);

  // The right password is refused during the lock, at once and without counting.
  auto r = store->Login("admin", kKnownPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "连续失败次数过多，请稍后再试");
  // The lock ends exactly at ten minutes: 9:59 is still refused, 10:00 is accepted. The refused
  // logins in between have not extended it.
  clock.advance(10min - 1s);
  EXPECT_FALSE(store->Login("admin", kKnownPassword));
  clock.advance(1s);
  auto ok = store->Login("admin", kKnownPassword);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(readState(dir)["admin"]["locked_until"], "0001-01-01T00:00:00Z");
}

TEST(AuthStore, LockSurvivesARestart) {
  TempDir dir;
  FakeClock clock;
  // The lock is put into the file before the store opens, so a refusal of the right password can
  // only come from what was read back.
  writeState(dir, 0, timefmt::rfc3339(clock.now() + 5min, true));
  auto store = open(dir, clock);
  ASSERT_TRUE(store);
  auto r = store->Login("admin", kKnownPassword);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kLockedOut));
}

TEST(AuthStore, PasswordChangeRulesAndSessions) {
  TempDir dir;
  FakeClock clock;
  writeState(dir, 0, timefmt::kZeroTime, /*mustChange=*/true);
  auto store = open(dir, clock);
  ASSERT_TRUE(store);
  auto s1 = store->Login("admin", kKnownPassword);
  auto s2 = store->Login("admin", kKnownPassword);
  ASSERT_TRUE(s1 && s2);
  EXPECT_NE(s1->Token, s2->Token);
  // Logging in is allowed while a change is due, and does not clear the flag.
  EXPECT_TRUE(store->MustChangePassword());

  // Checked before any hashing: seven ASCII bytes are too short.
  auto st = store->ChangePassword("admin", kKnownPassword, "abcdefg");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "新密码长度不得少于 8 位");
  st = store->ChangePassword("root", kKnownPassword, "long-enough");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kBadCredentials));
  // Neither refused change has touched the two open sessions.
  EXPECT_EQ(store->SessionCount(), 2u);

  // Three CJK characters are nine bytes: long enough.
  st = store->ChangePassword("admin", kKnownPassword, "密码好");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(store->MustChangePassword());
  // A successful change ends every session of the account. ChangePassword is given no token, so it
  // cannot spare the caller's own session, and a new login is needed.
  EXPECT_FALSE(store->Validate(s1->Token));
  EXPECT_FALSE(store->Validate(s2->Token));
  EXPECT_EQ(store->SessionCount(), 0u);
  auto state = readState(dir);
  EXPECT_EQ(state["admin"]["must_change"], false);
  EXPECT_NE(state["admin"]["password_hash"], authtest::kKnownHash);

  auto s3 = store->Login("admin", "密码好");
  ASSERT_TRUE(s3) << s3.error().message();
}

TEST(AuthStore, SessionsExpireAndTheJanitorSweeps) {
  TempDir dir;
  FakeClock clock;
  writeState(dir);
  auto store = open(dir, clock);
  ASSERT_TRUE(store);
  // With the first login at T, the early session expires at T+24h and the late one, made at T+12h,
  // at T+36h.
  auto early = store->Login("admin", kKnownPassword);
  clock.advance(12h);
  auto late = store->Login("admin", kKnownPassword);
  ASSERT_TRUE(early && late);

  auto v = store->Validate("no-such-token");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "会话无效或已过期");

  clock.advance(12h);  // exactly at the early session's expiry: still valid
  EXPECT_TRUE(store->Validate(early->Token));
  // advance() casts to the clock's own duration, so this step counts only if that clock ticks in
  // nanoseconds; a coarser tick would round it to zero.
  clock.advance(1ns);

  std::jthread janitor([&](std::stop_token stop) { store->RunSessionJanitor(stop, 10ms); });
  // The count must be polled before the early token is validated: Validate also removes an expired
  // session, which would hide whether the janitor had swept it.
  EXPECT_TRUE(authtest::waitUntil([&] { return store->SessionCount() == 1; }));
  EXPECT_FALSE(store->Validate(early->Token));
  EXPECT_TRUE(store->Validate(late->Token));

  clock.advance(12h);  // past the late session's expiry: Validate removes it itself
  janitor.request_stop();
  janitor.join();
  EXPECT_FALSE(store->Validate(late->Token));
  EXPECT_EQ(store->SessionCount(), 0u);
}

TEST(AuthStore, JanitorStopsPromptly) {
  TempDir dir;
  FakeClock clock;
  auto store = open(dir, clock);
  ASSERT_TRUE(store);
  // Without an interval argument the janitor waits far longer than the test allows, so the stop
  // request has to interrupt that wait. The time is taken from the steady clock because the
  // FakeClock stands still here.
  std::jthread janitor([&](std::stop_token stop) { store->RunSessionJanitor(stop); });  // hourly
  auto begin = std::chrono::steady_clock::now();
  janitor.request_stop();
  janitor.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

TEST(AuthStore, Bcrypt) {
  // One byte over the limit is refused with an error instead of being cut to 72.
  auto tooLong = hashPassword(std::string(73, 'a'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "bcrypt: password length exceeds 72 bytes");
  // The length is given explicitly because a string built from the literal alone would end at the
  // NUL. A bcrypt routine that reads C strings would stop there too and ignore the rest of the
  // password.
  EXPECT_FALSE(hashPassword(std::string("nul\0inside", 10)));

  std::string hash(authtest::kKnownHash);
  // The known password is exactly 72 bytes, so this also shows that the limit itself is accepted.
  EXPECT_TRUE(checkPassword(kKnownPassword, hash));
  // Only the first 72 bytes would count; a longer password never matches.
  EXPECT_FALSE(checkPassword(std::string(kKnownPassword) + "x", hash));
  // A malformed hash counts as a mismatch, not as an error the caller has to handle.
  EXPECT_FALSE(checkPassword("anything", "not a hash"));
  EXPECT_FALSE(checkPassword("", ""));
}

TEST(AuthStore, CookiesAndSecureRequests) {
  Session s{"tok", "csrf", "admin", timefmt::TimePoint(std::chrono::seconds(1700000000))};
  EXPECT_EQ(s.Cookie(false).str(),
            "vostrel_session=tok; Path=/; Expires=Tue, 14 Nov 2023 22:13:20 GMT; HttpOnly; SameSite=Lax");
  EXPECT_EQ(s.Cookie(true).str(),
            "vostrel_session=tok; Path=/; Expires=Tue, 14 Nov 2023 22:13:20 GMT; HttpOnly; Secure; SameSite=Lax");
  // Max-Age=0 makes the browser drop the cookie at once. Name and path must equal those of the
  // session cookie, or the browser would treat it as a different one.
  EXPECT_EQ(ClearSessionCookie().str(), "vostrel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");

  // Either a TLS connection or the forwarded header is enough. The header is compared as a whole
  // and without regard to case, so "HTTPS" counts and the list "https, http" does not.
  struct Case {
    bool tls;
    const char* proto;  // nullptr: no header
    bool want;
  } cases[] = {
      {false, nullptr, false}, {true, nullptr, true}, {false, "https", true},
      {false, "HTTPS", true},  {false, "http", false}, {false, "https, http", false},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.tls = c.tls;
    if (c.proto != nullptr) req.headers.add("X-Forwarded-Proto", c.proto);
    EXPECT_EQ(SecureRequest(req), c.want) << c.tls << " " << (c.proto ? c.proto : "-");
  }
}

}  // namespace
}  // namespace vostrel::auth
