#include "auth/totp.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace vostrel::auth {
namespace {

// The 20-byte ASCII key of the SHA-1 rows of RFC 6238's (and RFC 4226's) test vectors.
constexpr std::string_view kRfcKey = "12345678901234567890";

TEST(Totp, RFC6238Sha1Vectors) {
  struct Case {
    int64_t time;
    int64_t step;
    const char* eight;
  } cases[] = {
      {59, 0x1, "94287082"},
      {1111111109, 0x23523EC, "07081804"},
      {1111111111, 0x23523ED, "14050471"},
      {1234567890, 0x273EF07, "89005924"},
      {2000000000, 0x3F940AA, "69279037"},
      {20000000000, 0x27BC86AA, "65353130"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(totpStep(c.time), c.step) << c.time;
    EXPECT_EQ(hotp(kRfcKey, static_cast<uint64_t>(c.step), 8), c.eight) << c.time;
    // Six digits are the same number modulo 10^6: the last six of the eight.
    EXPECT_EQ(hotp(kRfcKey, static_cast<uint64_t>(c.step)), std::string(c.eight).substr(2)) << c.time;
  }
}

TEST(Totp, RFC4226HotpVectors) {
  // Counters 0 to 9: the truncation picks different offsets for these.
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(hotp(kRfcKey, i), want[i]) << i;
}

TEST(Totp, StepsRoundDown) {
  struct Case {
    int64_t time;
    int64_t step;
  } cases[] = {{0, 0}, {29, 0}, {30, 1}, {-1, -1}, {-30, -1}, {-31, -2}};
  for (const auto& c : cases) EXPECT_EQ(totpStep(c.time), c.step) << c.time;
}

TEST(Totp, WindowAndReplay) {
  const int64_t now = 1000;
  auto code = [](int64_t step) { return hotp(kRfcKey, static_cast<uint64_t>(step)); };
  struct Case {
    int64_t codeStep;
    int64_t lastUsed;
    std::optional<int64_t> want;
  } cases[] = {
      {now, 0, now},            {now - 1, 0, now - 1},  {now + 1, 0, now + 1},
      {now - 2, 0, std::nullopt}, {now + 2, 0, std::nullopt},
      {now, now, std::nullopt},   // the very code accepted last
      {now - 1, now, std::nullopt},  // an older one of the window
      {now + 1, now, now + 1},    // the next one is new
      {now, now + 1, std::nullopt},  // a code ahead was used: everything up to it is spent
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchTotp(kRfcKey, code(c.codeStep), now, c.lastUsed), c.want)
        << "code of step " << c.codeStep << ", last used " << c.lastUsed;
  }
  EXPECT_EQ(matchTotp(kRfcKey, "12345", now, 0), std::nullopt);
  EXPECT_EQ(matchTotp(kRfcKey, code(now) + "0", now, 0), std::nullopt);
}

TEST(Totp, Base32) {
  // RFC 4648's vectors, without the padding.
  struct Case {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {{"", ""},           {"f", "MY"},         {"fo", "MZXQ"},          {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base32Encode(c.bytes), c.text);
    EXPECT_EQ(base32Decode(c.text), std::string(c.bytes)) << c.text;
  }
  EXPECT_EQ(base32Decode("mzxw6ytboi"), "foobar");
  EXPECT_EQ(base32Decode("MZXW6YQ="), "foob");
  EXPECT_EQ(base32Encode(kRfcKey), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  for (std::string_view bad : {"MZ", "M", "MZXW6Y", "MZ1Q", "MZ XQ", "MZ=XQ", "0"}) {
    EXPECT_EQ(base32Decode(bad), std::nullopt) << bad;
  }
}

TEST(Totp, OtpauthURL) {
  EXPECT_EQ(otpauthURL("admin", "GEZDGNBVGY3TQOJQ"),
            "otpauth://totp/vostrel:admin?secret=GEZDGNBVGY3TQOJQ&issuer=vostrel&algorithm=SHA1&digits=6&period=30");
  // A name with characters of its own cannot change the URL's structure.
  EXPECT_EQ(otpauthURL("a/b?c#d", "X"),
            "otpauth://totp/vostrel:a%2Fb%3Fc%23d?secret=X&issuer=vostrel&algorithm=SHA1&digits=6&period=30");
}

TEST(Totp, CodesAsTyped) {
  EXPECT_EQ(normalizeCode(" 123 456 "), "123456");
  EXPECT_EQ(normalizeCode("abcd-efgh-2345-6789"), "ABCDEFGH23456789");
  EXPECT_TRUE(looksLikeTotp("012345"));
  for (std::string_view no : {"12345", "1234567", "12345a", ""}) EXPECT_FALSE(looksLikeTotp(no)) << no;
}

TEST(Totp, RecoveryCodes) {
  static const std::regex shape("[A-Z2-7]{4}-[A-Z2-7]{4}-[A-Z2-7]{4}-[A-Z2-7]{4}");
  static const std::regex stored("sha256\\$[0-9a-f]{32}\\$[0-9a-f]{64}");
  std::set<std::string> codes, hashes;
  for (int i = 0; i < 20; ++i) {
    auto code = newRecoveryCode();
    ASSERT_TRUE(code);
    EXPECT_TRUE(std::regex_match(*code, shape)) << *code;
    codes.insert(*code);
  }
  EXPECT_EQ(codes.size(), 20u);

  std::string code = *codes.begin();
  auto h1 = hashRecoveryCode(code);
  auto h2 = hashRecoveryCode(code);
  ASSERT_TRUE(h1 && h2);
  EXPECT_TRUE(std::regex_match(*h1, stored)) << *h1;
  EXPECT_NE(*h1, *h2);  // salted: equal codes do not show as equal hashes
  EXPECT_EQ(h1->find(normalizeCode(code)), std::string::npos);

  EXPECT_TRUE(checkRecoveryCode(normalizeCode(code), *h1));
  EXPECT_TRUE(checkRecoveryCode(normalizeCode(code), *h2));
  std::string other = normalizeCode(*std::next(codes.begin()));
  EXPECT_FALSE(checkRecoveryCode(other, *h1));
  EXPECT_FALSE(checkRecoveryCode(code, *h1));  // not normalised
  for (std::string_view bad : {"", "sha256$", "md5$00$00", "sha256$nodollar"}) {
    EXPECT_FALSE(checkRecoveryCode(normalizeCode(code), bad)) << bad;
  }
}

}  // namespace
}  // namespace vostrel::auth
