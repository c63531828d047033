// The second factor of the login: time-based one-time passwords (RFC 6238,
// HOTP of RFC 4226 over HMAC-SHA-1) and the one-time recovery codes that
// stand in for an authenticator that is lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::auth {

inline constexpr int kTotpDigits = 6;
inline constexpr int64_t kTotpPeriod = 30;  // seconds per step
inline constexpr size_t kTotpSecretBytes = 20;  // 160 bits, as RFC 4226 recommends
inline constexpr int kRecoveryCodeCount = 10;
inline constexpr std::string_view kTotpIssuer = "vostrel";

// RFC 4648 Base32 (A-Z, 2-7) without padding, as authenticator apps read it.
std::string base32Encode(std::string_view bytes);
// Letters in either case; trailing "=" padding is accepted. Nullopt for any
// other character or for trailing bits that are not zero.
std::optional<std::string> base32Decode(std::string_view text);

// HOTP of `key` at `counter`: dynamic truncation, reduced to `digits` decimal
// digits (1 to 9) with leading zeros.
std::string hotp(std::string_view key, uint64_t counter, int digits = kTotpDigits);
// The time step that holds Unix time `unixSeconds` (rounded down, also before 1970).
int64_t totpStep(int64_t unixSeconds);
// The step of the window step-1 … step+1 whose code is `code` and that lies
// after `lastUsed` (an accepted step is never accepted again); the earliest
// such step. Nullopt when none matches.
std::optional<int64_t> matchTotp(std::string_view key, std::string_view code, int64_t step, int64_t lastUsed);

// otpauth://totp/ISSUER:ACCOUNT?secret=…&issuer=ISSUER&algorithm=SHA1&digits=6&period=30
std::string otpauthURL(std::string_view account, std::string_view secretBase32);

// What the user typed as a code: blanks and hyphens dropped, letters upper case.
std::string normalizeCode(std::string_view typed);
// True for six decimal digits (a TOTP code, as normalizeCode gives it).
bool looksLikeTotp(std::string_view normalized);

// A recovery code: 80 random bits as 16 Base32 letters in groups of four
// ("ABCD-EFGH-IJKL-MNOP").
Result<std::string> newRecoveryCode();
// The stored form "sha256$SALT$DIGEST": SALT is 16 random bytes in hexadecimal,
// DIGEST the hexadecimal SHA-256 of SALT's text followed by the normalised code.
Result<std::string> hashRecoveryCode(std::string_view code);
// Constant-time check of a normalised code against a stored form; false for a
// malformed one.
bool checkRecoveryCode(std::string_view normalized, std::string_view stored);

}  // namespace vostrel::auth
