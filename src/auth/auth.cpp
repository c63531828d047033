#include "auth/auth.h"

#include <crypt.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "auth/totp.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"

namespace vostrel::auth {

const ErrorKind kBadCredentials{"用户名或密码错误", Fault::kUnauthorized};
const ErrorKind kLockedOut{"连续失败次数过多，请稍后再试", Fault::kBusy};
const ErrorKind kInvalidSession{"会话无效或已过期", Fault::kUnauthorized};
const ErrorKind kPasswordTooShort{"新密码长度不得少于 8 位", Fault::kInvalid};
const ErrorKind kTotpRequired{"需要动态验证码", Fault::kUnauthorized};
const ErrorKind kBadTotpCode{"动态验证码错误", Fault::kUnauthorized};
const ErrorKind kTotpAlreadyOn{"两步验证已启用", Fault::kConflict};
const ErrorKind kTotpOff{"两步验证未启用", Fault::kConflict};
const ErrorKind kTotpNotSetUp{"请先生成两步验证密钥", Fault::kConflict};

namespace {

constexpr size_t kBcryptMaxBytes = 72;
constexpr size_t kMinPasswordBytes = 8;

// The state file as written: members in this order, failed_attempts left out
// when 0, locked_until always present, the TOTP members only while it is on
// (so files written before TOTP existed read as "off").
struct FileUser {
  std::string username;
  std::string password_hash;
  bool must_change = false;
  int64_t failed_attempts = 0;
  std::optional<std::string> locked_until;
  std::string totp_secret;
  int64_t totp_last_step = 0;
  std::vector<std::string> recovery_code_hashes;
};

VOSTREL_JSON_FIELDS(FileUser) {
  v.field("username", r.username);
  v.field("password_hash", r.password_hash);
  v.field("must_change", r.must_change);
  v.field("failed_attempts", r.failed_attempts, json::omitempty);
  v.field("locked_until", r.locked_until);
  v.field("totp_secret", r.totp_secret, json::omitempty);
  v.field("totp_last_step", r.totp_last_step, json::omitempty);
  v.field("recovery_code_hashes", r.recovery_code_hashes, json::omitempty);
}

struct FileState {
  FileUser admin;
};

VOSTREL_JSON_FIELDS(FileState) { v.field("admin", r.admin); }

// The range that a time point of the system clock can hold (about 1678-2262).
constexpr int64_t kMinRepresentable = -9'000'000'000;
constexpr int64_t kMaxRepresentable = 9'000'000'000;

// Turns the stored lock time into a time point, with the zero time meaning no lock. Far-off years
// are clamped, not wrapped: the last second of 9999 is 253402300799, which becomes 9000000000,
// still far in the future. In nanoseconds that is 9.0e18, just under the int64 limit of about
// 9.22e18.
Result<std::optional<timefmt::TimePoint>> parseLock(const std::string& text) {
  auto p = timefmt::parseRFC3339(text);
  if (!p) return Failf("parsing time \"{}\" as RFC 3339 failed", text);
  if (p->unixSeconds == timefmt::kZeroUnixSeconds && p->nanos == 0) return std::nullopt;
  int64_t secs = std::clamp(p->unixSeconds, kMinRepresentable, kMaxRepresentable);
  return timefmt::TimePoint(std::chrono::seconds(secs) + std::chrono::nanoseconds(p->nanos));
}

// A bcrypt hash of a random text, computed once: wrong user names are checked
// against it so that they cost the same time as wrong passwords.
const Result<std::string>& dummyHash() {
  static const Result<std::string> hash = []() -> Result<std::string> {
    auto text = ids::randomToken(32);
    if (!text) return std::unexpected(text.error());
    return hashPassword(*text);
  }();
  return hash;
}

// Must refuse exactly what hashPassword refuses, because checkPassword relies on it.
bool refusedPassword(std::string_view pw) {
  return pw.size() > kBcryptMaxBytes || pw.find('\0') != std::string_view::npos;
}

// crypt_rn over a heap-allocated work area that is wiped afterwards.
std::optional<std::string> runCrypt(const std::string& password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof *data);
  const char* out = crypt_rn(password.c_str(), setting, data.get(), static_cast<int>(sizeof *data));
  std::optional<std::string> result;
  // libxcrypt marks a failure with a null pointer or a text starting with '*', which no real hash
  // does. Both become an empty result. The text lies inside the work area, so it has to be copied
  // before the wipe.
  if (out != nullptr && out[0] != '*') result.emplace(out);
  explicit_bzero(data.get(), sizeof *data);
  return result;
}

}  // namespace

std::string initialPassword() {
  const char* v = std::getenv(std::string(kInitialPasswordEnv).c_str());
  if (v == nullptr || *v == '\0') return std::string(kDefaultInitialPassword);
  return v;
}

Result<std::string> hashPassword(std::string_view password) {
  if (password.size() > kBcryptMaxBytes) return Fail("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) return Fail("bcrypt: password contains a NUL byte");
  // bcrypt takes a 16-byte salt. It ends up inside the resulting hash, so it needs no storage of
  // its own.
  auto salt = ids::randomBytes(16);
  if (!salt) return std::unexpected(salt.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, salt->data(), static_cast<int>(salt->size()), setting,
                       sizeof setting) == nullptr) {
    return std::unexpected(ErrnoError("bcrypt: gensalt", "", errno));
  }
  // A string_view need not end in NUL, which crypt_rn requires, hence this copy.
  std::string pw(password);
  auto out = runCrypt(pw, setting);
  explicit_bzero(pw.data(), pw.size());
  if (!out) return Fail("bcrypt: hashing failed");
  return *out;
}

bool checkPassword(std::string_view password, const std::string& hash) {
  // A refused password still costs one bcrypt run, so its answer takes as long.
  bool refused = refusedPassword(password);
  std::string pw = refused ? std::string() : std::string(password);
  // The stored hash doubles as the setting: crypt reads the method, cost and salt from its start,
  // so the right password reproduces the whole text.
  auto out = runCrypt(pw, hash.c_str());
  explicit_bzero(pw.data(), pw.size());
  // The refused flag counts here too, since the run above then hashed an empty password, and that
  // could match the hash of one.
  return !refused && out.has_value() && ids::constantTimeEqual(*out, hash);
}

http::Cookie Session::Cookie(bool secure) const {
  http::Cookie c;
  c.name = std::string(kCookieName);
  c.value = Token;
  c.path = "/";
  c.expires = http::httpDate(
      std::chrono::duration_cast<std::chrono::seconds>(ExpiresAt.time_since_epoch()).count());
  c.httpOnly = true;
  c.secure = secure;
  c.sameSite = "Lax";
  return c;
}

// Browsers replace a cookie only when name and path agree, so both must stay the same as in
// Session::Cookie.
http::Cookie ClearSessionCookie() {
  http::Cookie c;
  c.name = std::string(kCookieName);
  c.path = "/";
  c.maxAge = -1;  // written as Max-Age=0
  c.httpOnly = true;
  c.sameSite = "Lax";
  return c;
}

bool SecureRequest(const http::Request& req) {
  return req.tls || http::equalFold(req.headers.get("X-Forwarded-Proto"), "https");
}

Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir, timefmt::NowFn now) {
  const auto& dummy = dummyHash();
  if (!dummy) return std::unexpected(dummy.error());

  std::string path = files::join(dataDir, kStateFile);
  std::unique_ptr<Store> store(new Store(path, now ? std::move(now) : timefmt::NowFn(timefmt::systemNow)));
  auto text = files::readFile(path);
  if (!text) {
    if (Is(text.error(), files::kNotExist)) return store;
    return std::unexpected(text.error());
  }
  FileState state;
  auto st = json::decode(*text, state);
  std::optional<timefmt::TimePoint> lock;
  if (st && state.admin.locked_until) {
    auto parsed = parseLock(*state.admin.locked_until);
    if (parsed) {
      lock = *parsed;
    } else {
      st = std::unexpected(parsed.error());
    }
  }
  // A secret that does not decode would shut the administrator out for good.
  if (st && !state.admin.totp_secret.empty() && !base32Decode(state.admin.totp_secret)) {
    st = Fail("totp_secret is not Base32 text");
  }
  if (!st) return std::unexpected(Error::Wrap(fmt::format("解析 {} 失败", path), st.error()));

  Store& s = *store;
  MutexLock op(s.opMu_);  // nobody else has the store yet
  Store::Account& a = s.account_;
  a.username = std::move(state.admin.username);
  a.passwordHash = std::move(state.admin.password_hash);
  a.mustChange = state.admin.must_change;
  a.failedAttempts = static_cast<int>(std::clamp<int64_t>(state.admin.failed_attempts, 0, kMaxFailures));
  a.lockedUntil = lock;
  a.totpSecret = std::move(state.admin.totp_secret);
  if (!a.totpSecret.empty()) {
    a.totpLastStep = state.admin.totp_last_step;
    a.recoveryHashes = std::move(state.admin.recovery_code_hashes);
  }
  s.mustChange_.store(a.mustChange);
  s.totpOn_.store(!a.totpSecret.empty());
  return store;
}

Status Store::writeLocked(const Account& a) {
  FileState state;
  state.admin.username = a.username;
  state.admin.password_hash = a.passwordHash;
  state.admin.must_change = a.mustChange;
  state.admin.failed_attempts = a.failedAttempts;
  state.admin.locked_until = a.lockedUntil ? timefmt::rfc3339(*a.lockedUntil, true) : std::string(timefmt::kZeroTime);
  if (!a.totpSecret.empty()) {
    state.admin.totp_secret = a.totpSecret;
    state.admin.totp_last_step = a.totpLastStep;
    state.admin.recovery_code_hashes = a.recoveryHashes;
  }
  return files::atomicWrite(path_, json::encode(state, 2), 0600);
}

void Store::countFailureLocked() {
  // The lock covers the whole account; counts below the limit live in memory only.
  if (++account_.failedAttempts >= kMaxFailures) {
    account_.lockedUntil = now_() + kLockDuration;
    account_.failedAttempts = 0;
    (void)saveLocked();
  }
}

int64_t Store::nowStep() const {
  return totpStep(std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count());
}

bool Store::useCodeLocked(std::string_view code) {
  if (account_.totpSecret.empty()) return false;
  std::string typed = normalizeCode(code);
  if (looksLikeTotp(typed)) {
    auto key = base32Decode(account_.totpSecret);
    if (!key) return false;
    auto step = matchTotp(*key, typed, nowStep(), account_.totpLastStep);
    if (!step) return false;
    account_.totpLastStep = *step;
    return true;
  }
  auto& hashes = account_.recoveryHashes;
  // Every stored code is checked, so the time taken does not tell which matched.
  auto used = hashes.end();
  for (auto it = hashes.begin(); it != hashes.end(); ++it) {
    if (checkRecoveryCode(typed, *it)) used = it;
  }
  if (used == hashes.end()) return false;
  hashes.erase(used);
  return true;
}

Result<bool> Store::EnsureAdmin() {
  MutexLock op(opMu_);
  if (!account_.username.empty()) return false;
  auto hash = hashPassword(initialPassword());
  if (!hash) return std::unexpected(hash.error());
  account_ = Account{"admin", std::move(*hash), true, 0, std::nullopt, {}, 0, {}};
  mustChange_.store(true);
  totpOn_.store(false);
  auto st = saveLocked();
  if (!st) return std::unexpected(st.error());
  return true;
}

bool Store::MustChangePassword() const { return mustChange_.load(); }

Result<Session> Store::Login(std::string_view username, std::string_view password, std::string_view code) {
  MutexLock op(opMu_);
  if (account_.lockedUntil && now_() < *account_.lockedUntil) return Fail(kLockedOut);

  bool ok = false;
  if (username == account_.username && !account_.passwordHash.empty()) {
    ok = checkPassword(password, account_.passwordHash);
  } else {
    (void)checkPassword(password, *dummyHash());
  }

  if (!ok) {
    countFailureLocked();
    return Fail(kBadCredentials);
  }

  bool codeUsed = false;
  if (!account_.totpSecret.empty()) {
    // The count is left as it is: were a right password alone to reset it,
    // whoever knows the password could try codes without end.
    if (code.empty()) return Fail(kTotpRequired);
    if (!useCodeLocked(code)) {
      countFailureLocked();
      return Fail(kBadTotpCode);
    }
    codeUsed = true;
  }

  if (codeUsed || account_.failedAttempts != 0 || account_.lockedUntil) {
    account_.failedAttempts = 0;
    account_.lockedUntil.reset();
    // Written at once so that a restart does not make a used code valid again
    // (a write error is ignored: the memory still refuses it).
    (void)saveLocked();
  }
  auto token = ids::randomToken(32);
  if (!token) return std::unexpected(token.error());
  auto csrf = ids::randomToken(32);
  if (!csrf) return std::unexpected(csrf.error());
  Session s{std::move(*token), std::move(*csrf), account_.username, now_() + kSessionLifetime};
  MutexLock sl(sessMu_);
  sessions_[s.Token] = s;
  return s;
}

Result<Session> Store::Validate(std::string_view token) {
  MutexLock sl(sessMu_);
  auto it = sessions_.find(std::string(token));
  if (it == sessions_.end()) return Fail(kInvalidSession);
  // The expiry is fixed at login and not extended by use. A session is still valid at that exact
  // instant, and one found past it is removed at once, without waiting for the janitor.
  if (now_() > it->second.ExpiresAt) {
    sessions_.erase(it);
    return Fail(kInvalidSession);
  }
  return it->second;
}

void Store::Logout(std::string_view token) {
  MutexLock sl(sessMu_);
  sessions_.erase(std::string(token));
}

void Store::dropAllSessions() {
  MutexLock sl(sessMu_);
  sessions_.clear();
}

Status Store::ChangePassword(std::string_view username, std::string_view current, std::string_view next) {
  if (next.size() < kMinPasswordBytes) return Fail(kPasswordTooShort);
  MutexLock op(opMu_);
  if (username != account_.username || !checkPassword(current, account_.passwordHash)) {
    return Fail(kBadCredentials);
  }
  // Nothing has been changed yet, so when hashing fails, as for a 73-byte password, the old
  // password and its sessions stay in force.
  auto hash = hashPassword(next);
  if (!hash) return std::unexpected(hash.error());
  account_.passwordHash = std::move(*hash);
  account_.mustChange = false;
  mustChange_.store(false);
  auto st = saveLocked();
  // The new password is in force from now on (in memory even when the file
  // could not be written), so no session opened under the old one survives.
  dropAllSessions();
  return st;
}

bool Store::TotpEnabled() const { return totpOn_.load(); }

Result<TotpSetup> Store::BeginTotp(std::string_view username, std::string_view password) {
  MutexLock op(opMu_);
  if (!account_.totpSecret.empty()) return Fail(kTotpAlreadyOn);
  if (account_.lockedUntil && now_() < *account_.lockedUntil) return Fail(kLockedOut);
  if (username != account_.username || !checkPassword(password, account_.passwordHash)) {
    countFailureLocked();
    return Fail(kBadCredentials);
  }
  auto key = ids::randomBytes(kTotpSecretBytes);
  if (!key) return std::unexpected(key.error());
  pendingSecret_ = base32Encode(*key);
  explicit_bzero(key->data(), key->size());
  return TotpSetup{pendingSecret_, otpauthURL(account_.username, pendingSecret_)};
}

Result<std::vector<std::string>> Store::EnableTotp(std::string_view code) {
  MutexLock op(opMu_);
  if (!account_.totpSecret.empty()) return Fail(kTotpAlreadyOn);
  if (pendingSecret_.empty()) return Fail(kTotpNotSetUp);
  // Not counted: whoever holds a session and this brand-new secret learns
  // nothing by guessing its codes, and a slip of the user's should not lock
  // the account.
  auto key = base32Decode(pendingSecret_);
  auto step = key ? matchTotp(*key, normalizeCode(code), nowStep(), std::numeric_limits<int64_t>::min()) : std::nullopt;
  if (!step) return Fail(kBadTotpCode);

  std::vector<std::string> codes;
  Account next = account_;
  next.totpSecret = pendingSecret_;
  next.totpLastStep = *step;  // the confirming code does not log in afterwards
  next.recoveryHashes.clear();
  for (int i = 0; i < kRecoveryCodeCount; ++i) {
    auto c = newRecoveryCode();
    if (!c) return std::unexpected(c.error());
    auto h = hashRecoveryCode(*c);
    if (!h) return std::unexpected(h.error());
    codes.push_back(std::move(*c));
    next.recoveryHashes.push_back(std::move(*h));
  }
  if (auto st = writeLocked(next); !st) return std::unexpected(st.error());
  account_ = std::move(next);
  pendingSecret_.clear();
  totpOn_.store(true);
  return codes;
}

Status Store::DisableTotp(std::string_view username, std::string_view password, std::string_view code) {
  MutexLock op(opMu_);
  if (account_.totpSecret.empty()) return Fail(kTotpOff);
  if (account_.lockedUntil && now_() < *account_.lockedUntil) return Fail(kLockedOut);
  if (username != account_.username || !checkPassword(password, account_.passwordHash)) {
    countFailureLocked();
    return Fail(kBadCredentials);
  }
  Account before = account_;
  if (!useCodeLocked(code)) {
    countFailureLocked();
    return Fail(kBadTotpCode);
  }
  // Should the write fail, TOTP stays on and the code unused.
  Account next = std::exchange(account_, std::move(before));
  next.totpSecret.clear();
  next.totpLastStep = 0;
  next.recoveryHashes.clear();
  if (auto st = writeLocked(next); !st) return st;
  account_ = std::move(next);
  totpOn_.store(false);
  return {};
}

size_t Store::SessionCount() const {
  MutexLock sl(sessMu_);
  return sessions_.size();
}

void Store::RunSessionJanitor(std::stop_token stop, std::chrono::milliseconds period) {
  for (;;) {
    {
      MutexLock lk(janitorMu_);
      // The predicate is always false, so only the period running out or a stop request ends the
      // wait; a spurious wakeup does not cause an early sweep.
      janitorCv_.wait_for(lk, stop, period, [] { return false; });
    }
    if (stop.stop_requested()) return;
    MutexLock sl(sessMu_);
    auto now = now_();
    // Uses the same boundary as Validate: a session expiring right now is kept.
    std::erase_if(sessions_, [&](const auto& kv) { return kv.second.ExpiresAt < now; });
  }
}

}  // namespace vostrel::auth
