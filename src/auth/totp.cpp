/*
 * Makes and checks the second-factor codes of a login. A secret travels as Base32 text, and
 * base32Decode gives back the raw key that hotp and matchTotp work on; totpStep turns the clock
 * into the counter that matchTotp tries with its neighbours. Recovery codes take a separate path,
 * from newRecoveryCode through hashRecoveryCode to checkRecoveryCode. Typed input has to pass
 * normalizeCode first, because the checks compare it as it stands. Nothing is remembered here: the
 * caller stores the step that matchTotp returns and passes it back as lastUsed.
 */
#include "auth/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/uri.h"

namespace vostrel::auth {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kRecoveryPrefix = "sha256$";
constexpr size_t kRecoveryLetters = 16;

int base32Value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string base32Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The leftover bits are filled up with zeros on the right. "f" (01100110) gives 01100 = 12 =
  // 'M', then 110 becomes 11000 = 24 = 'Y', so the text is "MY".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = base32Value(c);
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of the 32-bit buffer; only the low `bits` ones still count.
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  // Five or more bits left over cannot come from an encoder, nor can set ones.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string hotp(std::string_view key, uint64_t counter, int digits) {
  std::array<unsigned char, 8> msg{};
  // The counter goes in big-endian, so the bytes are filled from the last to the first.
  for (int i = 7; i >= 0; --i) {
    msg[static_cast<size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), md, &len);
  // Dynamic truncation: the low nibble of the last byte picks four bytes.
  unsigned offset = md[len - 1] & 0x0f;
  // A SHA-1 digest has 20 bytes and the offset is at most 15, so the last index, 18, stays inside.
  // Masking the top bit leaves a 31-bit value.
  uint32_t value = (static_cast<uint32_t>(md[offset] & 0x7f) << 24) | (static_cast<uint32_t>(md[offset + 1]) << 16) |
                   (static_cast<uint32_t>(md[offset + 2]) << 8) | md[offset + 3];
  // Ten digits would overflow 32 bits here, hence the limit of nine.
  uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  return fmt::format("{:0{}}", value % modulus, digits);
}

int64_t totpStep(int64_t unixSeconds) {
  int64_t q = unixSeconds / kTotpPeriod;
  // Division truncates towards zero, so negative times need a correction: -1 / 30 is 0 with
  // remainder -1, which gives step -1.
  return unixSeconds % kTotpPeriod < 0 ? q - 1 : q;
}

std::optional<int64_t> matchTotp(std::string_view key, std::string_view code, int64_t step, int64_t lastUsed) {
  if (code.size() != static_cast<size_t>(kTotpDigits)) return std::nullopt;
  std::optional<int64_t> found;
  // All three are computed, so the time taken says nothing about which matched.
  for (int64_t s = step + 1; s >= step - 1; --s) {
    bool same = ids::constantTimeEqual(hotp(key, static_cast<uint64_t>(s)), code);
    // Steps run from latest to earliest, so the last assignment leaves the earliest match. With
    // step 100 and lastUsed 100, only 101 can still be accepted.
    if (same && s > lastUsed) found = s;
  }
  return found;
}

std::string otpauthURL(std::string_view account, std::string_view secretBase32) {
  std::string issuer = uri::escapePathSegment(kTotpIssuer);
  return fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}&algorithm=SHA1&digits={}&period={}", issuer,
                     uri::escapePathSegment(account), secretBase32, uri::escapeQuery(kTotpIssuer), kTotpDigits,
                     kTotpPeriod);
}

std::string normalizeCode(std::string_view typed) {
  std::string out;
  out.reserve(typed.size());
  for (char c : typed) {
    if (c == ' ' || c == '-' || c == '\t') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

bool looksLikeTotp(std::string_view normalized) {
  if (normalized.size() != static_cast<size_t>(kTotpDigits)) return false;
  for (char c : normalized) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> newRecoveryCode() {
  // 16 letters of 5 bits are exactly 10 bytes, so the encoder has no leftover bits and the four
  // groups use up the text.
  auto bytes = ids::randomBytes(kRecoveryLetters * 5 / 8);
  if (!bytes) return std::unexpected(bytes.error());
  std::string letters = base32Encode(*bytes);
  return fmt::format("{}-{}-{}-{}", letters.substr(0, 4), letters.substr(4, 4), letters.substr(8, 4),
                     letters.substr(12, 4));
}

Result<std::string> hashRecoveryCode(std::string_view code) {
  auto salt = ids::randomBytes(16);
  if (!salt) return std::unexpected(salt.error());
  std::string saltHex = ids::hex(*salt);
  // The salt enters the hash as its hexadecimal text, not as raw bytes; checkRecoveryCode relies
  // on this, since it reuses the stored text directly.
  return fmt::format("{}{}${}", kRecoveryPrefix, saltHex, ids::sha256Hex(saltHex + normalizeCode(code)));
}

bool checkRecoveryCode(std::string_view normalized, std::string_view stored) {
  if (!stored.starts_with(kRecoveryPrefix)) return false;
  stored.remove_prefix(kRecoveryPrefix.size());
  // A hexadecimal salt holds no '$', so the first one ends it.
  auto sep = stored.find('$');
  if (sep == std::string_view::npos) return false;
  std::string salted(stored.substr(0, sep));
  salted.append(normalized);
  return ids::constantTimeEqual(ids::sha256Hex(salted), stored.substr(sep + 1));
}

}  // namespace vostrel::auth
