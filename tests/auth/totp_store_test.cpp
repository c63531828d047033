// The second factor in the auth store, with the clock in the test's hand.
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "auth/fixture.h"
#include "auth/totp.h"
#include "base/files.h"

namespace vostrel::auth {
namespace {

using namespace std::chrono_literals;
using authtest::FakeClock;
using authtest::kKnownPassword;
using authtest::TempDir;
using authtest::writeState;

// A store with the known password and TOTP on; the clock starts at the
// beginning of a step, so that moving it by whole steps is exact.
struct Enrolled {
  TempDir dir;
  mutable FakeClock clock;
  std::unique_ptr<Store> store;
  std::string secret;
  std::vector<std::string> recovery;

  Enrolled() {
    clock.advance(-std::chrono::nanoseconds(clock.now().time_since_epoch() % 30s));
    writeState(dir);
    reopen();
    auto setup = store->BeginTotp("admin", kKnownPassword);
    if (!setup) throw std::runtime_error(setup.error().message());
    secret = setup->Secret;
    auto codes = store->EnableTotp(code());
    if (!codes) throw std::runtime_error(codes.error().message());
    recovery = *codes;
  }

  void reopen() {
    auto s = OpenStore(dir.path(), clock.fn());
    if (!s) throw std::runtime_error(s.error().message());
    store = std::move(*s);
  }
  int64_t step() const {
    return totpStep(std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  }
  // The code of the current step (plus `ahead` steps).
  std::string code(int64_t ahead = 0) const {
    return hotp(*base32Decode(secret), static_cast<uint64_t>(step() + ahead));
  }
  // Six digits that no step of the window accepts.
  std::string wrongCode(int salt = 0) const {
    for (int n = salt;; ++n) {
      std::string c = fmt::format("{:06}", n * 111111 % 1000000);
      if (c != code(-1) && c != code() && c != code(1)) return c;
    }
  }
  nlohmann::json state() const { return nlohmann::json::parse(files::readFile(authtest::statePath(dir)).value()); }
  std::string stateText() const { return files::readFile(authtest::statePath(dir)).value(); }
};

std::string errorOf(const Result<Session>& r) { return r ? "ok" : r.error().message(); }

TEST(AuthTotp, EnrolmentStoresTheSecretAndOnlyHashesOfTheRecoveryCodes) {
  TempDir dir;
  FakeClock clock;
  writeState(dir);
  auto opened = OpenStore(dir.path(), clock.fn());
  ASSERT_TRUE(opened);
  auto& store = **opened;
  std::string before = files::readFile(authtest::statePath(dir)).value();

  // Confirming before a secret was drawn, and drawing with a wrong password.
  auto early = store.EnableTotp("123456");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "请先生成两步验证密钥");
  auto wrong = store.BeginTotp("admin", "wrong-password");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), kBadCredentials));

  auto setup = store.BeginTotp("admin", kKnownPassword);
  ASSERT_TRUE(setup) << setup.error().message();
  EXPECT_EQ(setup->Secret.size(), 32u);  // 20 bytes
  EXPECT_EQ(base32Decode(setup->Secret)->size(), 20u);
  EXPECT_EQ(setup->URL, otpauthURL("admin", setup->Secret));
  // Nothing is written and nothing asked at login until a code confirms it.
  EXPECT_EQ(files::readFile(authtest::statePath(dir)).value(), before);
  EXPECT_FALSE(store.TotpEnabled());
  EXPECT_TRUE(store.Login("admin", kKnownPassword));

  auto key = *base32Decode(setup->Secret);
  auto step = totpStep(std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  auto bad = store.EnableTotp(hotp(key, static_cast<uint64_t>(step + 3)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "动态验证码错误");
  EXPECT_FALSE(store.TotpEnabled());

  auto codes = store.EnableTotp(hotp(key, static_cast<uint64_t>(step)));
  ASSERT_TRUE(codes) << codes.error().message();
  EXPECT_TRUE(store.TotpEnabled());
  ASSERT_EQ(codes->size(), 10u);
  EXPECT_EQ(std::set<std::string>(codes->begin(), codes->end()).size(), 10u);

  std::string text = files::readFile(authtest::statePath(dir)).value();
  auto state = nlohmann::json::parse(text);
  EXPECT_EQ(state["admin"]["totp_secret"], setup->Secret);
  EXPECT_EQ(state["admin"]["totp_last_step"], step);
  ASSERT_EQ(state["admin"]["recovery_code_hashes"].size(), 10u);
  for (const auto& c : *codes) {
    EXPECT_EQ(text.find(c), std::string::npos) << c;
    EXPECT_EQ(text.find(normalizeCode(c)), std::string::npos) << c;
  }
  struct stat st {};
  ASSERT_EQ(::stat(authtest::statePath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once on, a second enrolment is refused until it is turned off.
  auto again = store.BeginTotp("admin", kKnownPassword);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "两步验证已启用");
  EXPECT_EQ(store.EnableTotp("123456").error().message(), "两步验证已启用");

  // A restart keeps it on.
  auto reopened = OpenStore(dir.path(), clock.fn());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->TotpEnabled());
  EXPECT_TRUE(Is((*reopened)->Login("admin", kKnownPassword).error(), kTotpRequired));
}

TEST(AuthTotp, LoginWindowAndReplay) {
  Enrolled e;
  auto& s = *e.store;
  EXPECT_EQ(errorOf(s.Login("admin", kKnownPassword)), "需要动态验证码");
  EXPECT_EQ(errorOf(s.Login("admin", "wrong", e.code(1))), "用户名或密码错误");
  // The code that confirmed the enrolment does not log in.
  EXPECT_EQ(errorOf(s.Login("admin", kKnownPassword, e.code())), "动态验证码错误");

  e.clock.advance(30s);
  EXPECT_EQ(errorOf(s.Login("admin", kKnownPassword, e.code(2))), "动态验证码错误");  // beyond the window
  auto ok = s.Login("admin", kKnownPassword, e.code());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(e.state()["admin"]["totp_last_step"], e.step());
  EXPECT_EQ(errorOf(s.Login("admin", kKnownPassword, e.code())), "动态验证码错误");  // replay

  // One step late and one step early are both taken; an older one than the
  // last accepted is not, even within the window.
  e.clock.advance(60s);
  EXPECT_EQ(errorOf(s.Login("admin", kKnownPassword, e.code(-2))), "动态验证码错误");
  EXPECT_TRUE(s.Login("admin", kKnownPassword, e.code(-1)));
  EXPECT_TRUE(s.Login("admin", kKnownPassword, e.code(1)));
  EXPECT_EQ(errorOf(s.Login("admin", kKnownPassword, e.code())), "动态验证码错误");
  // As typed, with a blank in the middle.
  e.clock.advance(60s);
  std::string typed = e.code().substr(0, 3) + " " + e.code().substr(3);
  EXPECT_TRUE(s.Login("admin", kKnownPassword, typed));

  // The last step is in the file: a restart does not make the code new again.
  e.reopen();
  EXPECT_EQ(errorOf(e.store->Login("admin", kKnownPassword, e.code())), "动态验证码错误");
}

TEST(AuthTotp, RecoveryCodesWorkOnceEach) {
  Enrolled e;
  auto& s = *e.store;
  std::string first = e.recovery[0];
  // Lower case and without hyphens is the same code.
  std::string typed = normalizeCode(first);
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ok = s.Login("admin", kKnownPassword, typed);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(e.state()["admin"]["recovery_code_hashes"].size(), 9u);
  EXPECT_EQ(errorOf(s.Login("admin", kKnownPassword, first)), "动态验证码错误");

  // The others are unaffected, also after a restart; the used one stays used.
  e.reopen();
  EXPECT_TRUE(e.store->Login("admin", kKnownPassword, e.recovery[9]));
  EXPECT_EQ(errorOf(e.store->Login("admin", kKnownPassword, first)), "动态验证码错误");
  EXPECT_EQ(errorOf(e.store->Login("admin", kKnownPassword, "AAAA-AAAA-AAAA-AAAA")), "动态验证码错误");
  EXPECT_EQ(e.state()["admin"]["recovery_code_hashes"].size(), 8u);
}

TEST(AuthTotp, WrongCodesCountAsWrongPasswords) {
  Enrolled e;
  auto& s = *e.store;
  e.clock.advance(30s);
  // Two wrong passwords, three wrong codes; a right password alone between
  // them must not reset the count, or codes could be tried without end.
  EXPECT_EQ(errorOf(s.Login("admin", "bad1")), "用户名或密码错误");
  EXPECT_EQ(errorOf(s.Login("admin", kKnownPassword, e.wrongCode(0))), "动态验证码错误");
  EXPECT_EQ(errorOf(s.Login("admin", kKnownPassword)), "需要动态验证码");
  EXPECT_EQ(errorOf(s.Login("admin", kKnownPassword, e.wrongCode(1))), "动态验证码错误");
  EXPECT_EQ(errorOf(s.Login("admin", "bad2", e.code())), "用户名或密码错误");
  EXPECT_EQ(errorOf(s.Login("admin", kKnownPassword)), "需要动态验证码");
  EXPECT_EQ(errorOf(s.Login("admin", kKnownPassword, e.wrongCode(2))), "动态验证码错误");  // the fifth

  EXPECT_EQ(errorOf(s.Login("admin", kKnownPassword, e.code())), "连续失败次数过多，请稍后再试");
  auto lockEnd = timefmt::parseRFC3339(e.state()["admin"]["locked_until"].get<std::string>());
  ASSERT_TRUE(lockEnd);
  EXPECT_EQ(lockEnd->unixSeconds,
            std::chrono::duration_cast<std::chrono::seconds>(e.clock.now().time_since_epoch()).count() + 600);
  // Disabling is refused too while the lock lasts.
  auto st = s.DisableTotp("admin", kKnownPassword, e.recovery[0]);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kLockedOut));

  e.clock.advance(10min);
  auto ok = s.Login("admin", kKnownPassword, e.code());
  ASSERT_TRUE(ok) << ok.error().message();
  // A success resets the count: four failures do not lock then.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(s.Login("admin", kKnownPassword, e.wrongCode(i)));
  e.clock.advance(30s);
  EXPECT_TRUE(s.Login("admin", kKnownPassword, e.code()));
}

TEST(AuthTotp, DisableNeedsPasswordAndCode) {
  Enrolled e;
  auto& s = *e.store;
  e.clock.advance(30s);
  struct Case {
    std::string password;
    std::string code;
    std::string want;
  } cases[] = {
      {"wrong-password", e.code(), "用户名或密码错误"},
      {std::string(kKnownPassword), "", "动态验证码错误"},
      {std::string(kKnownPassword), e.code(3), "动态验证码错误"},
  };
  for (const auto& c : cases) {
    auto st = s.DisableTotp("admin", c.password, c.code);
    ASSERT_FALSE(st) << c.password << " " << c.code;
    EXPECT_EQ(st.error().message(), c.want) << c.password << " " << c.code;
    EXPECT_TRUE(s.TotpEnabled());
  }
  EXPECT_FALSE(s.DisableTotp("root", kKnownPassword, e.code()));

  // A write that fails leaves TOTP on and the code unused.
  std::filesystem::create_directory(authtest::statePath(e.dir) + ".tmp");
  ASSERT_FALSE(s.DisableTotp("admin", kKnownPassword, e.recovery[0]));
  EXPECT_TRUE(s.TotpEnabled());
  std::filesystem::remove(authtest::statePath(e.dir) + ".tmp");

  // A recovery code does as well as a TOTP code; afterwards the file is as
  // before the enrolment and the password alone logs in.
  auto st = s.DisableTotp("admin", kKnownPassword, e.recovery[0]);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(s.TotpEnabled());
  auto admin = e.state()["admin"];
  EXPECT_FALSE(admin.contains("totp_secret")) << admin;
  EXPECT_FALSE(admin.contains("totp_last_step")) << admin;
  EXPECT_FALSE(admin.contains("recovery_code_hashes")) << admin;
  EXPECT_TRUE(s.Login("admin", kKnownPassword));
  EXPECT_EQ(s.DisableTotp("admin", kKnownPassword, e.code()).error().message(), "两步验证未启用");

  // Enrolling again draws a new secret and new recovery codes.
  auto setup = s.BeginTotp("admin", kKnownPassword);
  ASSERT_TRUE(setup);
  EXPECT_NE(setup->Secret, e.secret);
}

TEST(AuthTotp, StateFiles) {
  FakeClock clock;
  // Written before TOTP existed: read as off (the other store tests use such files).
  // A secret that is not Base32 is refused rather than shutting the account out.
  TempDir dir;
  ASSERT_TRUE(files::atomicWrite(
      authtest::statePath(dir),
      R"({"admin":{"username":"admin","password_hash":"x","must_change":false,"totp_secret":"not base32!"}})", 0600,
      false));
  auto s = OpenStore(dir.path(), clock.fn());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "解析 " + authtest::statePath(dir) + " 失败: totp_secret is not Base32 text");

  // Written by this version with TOTP on, read back member for member.
  Enrolled e;
  std::string text = e.stateText();
  e.reopen();
  e.clock.advance(30s);
  EXPECT_TRUE(e.store->Login("admin", kKnownPassword, e.code()));
  auto state = e.state();
  EXPECT_EQ(state["admin"]["recovery_code_hashes"], nlohmann::json::parse(text)["admin"]["recovery_code_hashes"]);
  EXPECT_EQ(state["admin"]["totp_last_step"], e.step());
}

}  // namespace
}  // namespace vostrel::auth
