// The administrator account, logins, sessions and their cookies.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/http/http.h"
#include "base/sync.h"
#include "base/time.h"

namespace vostrel::auth {

extern const ErrorKind kBadCredentials;    // "用户名或密码错误"
extern const ErrorKind kLockedOut;         // "连续失败次数过多，请稍后再试"
extern const ErrorKind kInvalidSession;    // "会话无效或已过期"
extern const ErrorKind kPasswordTooShort;  // "新密码长度不得少于 8 位"

inline constexpr std::string_view kCookieName = "vostrel_session";
inline constexpr std::string_view kInitialPasswordEnv = "VOSTREL_INITIAL_PASSWORD";
inline constexpr std::string_view kDefaultInitialPassword = "tangle58";
inline constexpr std::string_view kStateFile = "auth_state.json";

inline constexpr int kMaxFailures = 5;
inline constexpr std::chrono::seconds kLockDuration{600};
inline constexpr std::chrono::hours kSessionLifetime{24};
inline constexpr std::chrono::hours kJanitorPeriod{1};
inline constexpr int kBcryptCost = 12;

// The initial password: $VOSTREL_INITIAL_PASSWORD, or the default when unset or empty.
std::string initialPassword();

struct Session {
  std::string Token;  // cookie value and key of the session table
  std::string CSRF;   // must come back in X-CSRF-Token on state-changing requests
  std::string User;
  timefmt::TimePoint ExpiresAt;

  http::Cookie Cookie(bool secure) const;
};

// The cookie that makes the browser forget the session.
http::Cookie ClearSessionCookie();
// Whether the request came over TLS, directly or through a proxy that says so.
bool SecureRequest(const http::Request& req);

// bcrypt (cost 12, "$2b$") through libxcrypt. Refuses passwords over 72 bytes
// (libxcrypt would silently use only the first 72) and passwords holding a
// NUL byte (they would be cut there).
Result<std::string> hashPassword(std::string_view password);
// Constant-time check of `password` against a bcrypt hash; false for any
// malformed hash and for passwords that hashPassword refuses.
bool checkPassword(std::string_view password, const std::string& hash);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates the account when there is none: Result true when it was created
  // (the state file write's error is returned instead of true).
  Result<bool> EnsureAdmin();
  bool MustChangePassword() const;
  Result<Session> Login(std::string_view username, std::string_view password);
  Result<Session> Validate(std::string_view token);
  void Logout(std::string_view token);
  Status ChangePassword(std::string_view username, std::string_view current, std::string_view next);

  // Sweeps expired sessions every `period` (first sweep one period after the
  // start) until `stop` is requested; returns promptly then.
  void RunSessionJanitor(std::stop_token stop,
                         std::chrono::milliseconds period = std::chrono::duration_cast<std::chrono::milliseconds>(
                             kJanitorPeriod));

  // Number of sessions in the table (for status and tests).
  size_t SessionCount() const;
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir, timefmt::NowFn now);
  Store(std::string path, timefmt::NowFn now) : path_(std::move(path)), now_(std::move(now)) {}

  struct Account {
    std::string username;
    std::string passwordHash;
    bool mustChange = false;
    int failedAttempts = 0;
    std::optional<timefmt::TimePoint> lockedUntil;  // none: the zero time
  };

  // Writes the state file.
  Status saveLocked() REQUIRES(opMu_);
  void dropAllSessions() EXCLUDES(sessMu_);

  const std::string path_;
  const timefmt::NowFn now_;

  // Lock order: opMu_, then sessMu_. opMu_ serialises the account operations
  // (EnsureAdmin, Login, ChangePassword) and is held through their bcrypt work
  // so that concurrent failures are counted exactly; it guards account_ and the
  // state file. sessMu_ guards sessions_ only and is never held across bcrypt
  // or file I/O, so gate checks never wait for a login.
  mutable Mutex opMu_ ACQUIRED_BEFORE(sessMu_);
  Account account_ GUARDED_BY(opMu_);
  std::atomic<bool> mustChange_{false};  // copy of account_.mustChange readable without opMu_

  mutable Mutex sessMu_;
  std::unordered_map<std::string, Session> sessions_ GUARDED_BY(sessMu_);

  Mutex janitorMu_;  // pairs with janitorCv_ (no data)
  std::condition_variable_any janitorCv_;
};

// Reads the state file of `dataDir` (a missing file gives a store without an
// account). `now` replaces the clock in tests.
Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir, timefmt::NowFn now = timefmt::systemNow);

}  // namespace vostrel::auth
