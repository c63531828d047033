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
#include <vector>

#include "base/error.h"
#include "base/http/http.h"
#include "base/sync.h"
#include "base/time.h"

namespace vostrel::auth {

extern const ErrorKind kBadCredentials;    // "用户名或密码错误"
extern const ErrorKind kLockedOut;         // "连续失败次数过多，请稍后再试"
extern const ErrorKind kInvalidSession;    // "会话无效或已过期"
extern const ErrorKind kPasswordTooShort;  // "新密码长度不得少于 8 位"
extern const ErrorKind kTotpRequired;      // "需要动态验证码"
extern const ErrorKind kBadTotpCode;       // "动态验证码错误"
extern const ErrorKind kTotpAlreadyOn;     // "两步验证已启用"
extern const ErrorKind kTotpOff;           // "两步验证未启用"
extern const ErrorKind kTotpNotSetUp;      // "请先生成两步验证密钥"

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

// What the enrolment shows once: the new secret as Base32 text and as the
// otpauth URL that authenticator apps read from a QR code.
struct TotpSetup {
  std::string Secret;
  std::string URL;
};

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates the account when there is none: Result true when it was created
  // (the state file write's error is returned instead of true).
  Result<bool> EnsureAdmin();
  bool MustChangePassword() const;
  // With TOTP on, a right password alone is answered with kTotpRequired (not
  // counted as a failure and not resetting the count); `code` is then a TOTP
  // code or an unused recovery code. A wrong code counts as a wrong password.
  Result<Session> Login(std::string_view username, std::string_view password, std::string_view code = {});
  Result<Session> Validate(std::string_view token);
  void Logout(std::string_view token);
  Status ChangePassword(std::string_view username, std::string_view current, std::string_view next);

  // Second factor. Enrolment is two steps: BeginTotp checks the password and
  // draws a secret kept in memory only; EnableTotp turns it on once a code of
  // it is right, and answers the ten recovery codes (stored hashed, so this
  // is the only time they exist in plain text). A wrong password or code in
  // BeginTotp and DisableTotp counts towards the lock-out like a failed login.
  Result<TotpSetup> BeginTotp(std::string_view username, std::string_view password);
  Result<std::vector<std::string>> EnableTotp(std::string_view code);
  // `code` may be a recovery code too.
  Status DisableTotp(std::string_view username, std::string_view password, std::string_view code);
  bool TotpEnabled() const;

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
    std::string totpSecret;                       // Base32; empty while TOTP is off
    int64_t totpLastStep = 0;                     // the last accepted step: no code is used twice
    std::vector<std::string> recoveryHashes;      // unused recovery codes, hashed
  };

  // Writes the state file from `a` (account_ unless a change is written
  // before it is made).
  Status saveLocked() REQUIRES(opMu_) { return writeLocked(account_); }
  Status writeLocked(const Account& a) REQUIRES(opMu_);
  // One more failure; the fifth locks the account.
  void countFailureLocked() REQUIRES(opMu_);
  // Checks `code` (TOTP or recovery) against the account's second factor and
  // marks it used in memory; true when it was right.
  bool useCodeLocked(std::string_view code) REQUIRES(opMu_);
  int64_t nowStep() const;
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
  std::atomic<bool> totpOn_{false};      // whether account_.totpSecret is set, readable without opMu_
  std::string pendingSecret_ GUARDED_BY(opMu_);  // drawn by BeginTotp, not yet confirmed

  mutable Mutex sessMu_;
  std::unordered_map<std::string, Session> sessions_ GUARDED_BY(sessMu_);

  Mutex janitorMu_;  // pairs with janitorCv_ (no data)
  std::condition_variable_any janitorCv_;
};

// Reads the state file of `dataDir` (a missing file gives a store without an
// account). `now` replaces the clock in tests.
Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir, timefmt::NowFn now = timefmt::systemNow);

}  // namespace vostrel::auth
