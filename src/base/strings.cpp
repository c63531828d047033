/*
 * Trims, case-folds, cuts and repairs byte strings, and checks RE2 patterns. The trims and
 * utf8Prefix return views into the caller's text, so their results must not outlive it, while the
 * lowering functions return strings of their own. Case folding touches only A-Z. Cutting, checking
 * and repairing UTF-8 rest on utf8SeqLen, which decides what counts as a valid sequence. Nothing
 * here keeps state between calls.
 */
#include "base/strings.h"

#include <re2/re2.h>

namespace vostrel::strings {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool blank(char c) { return c == ' ' || c == '\t'; }

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of a Unicode space encoded in UTF-8 at the start of `s`, or 0.
size_t unicodeSpaceAtFront(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The two-byte forms are tested before the length check for three, so a no-break space that is
  // the whole text is still found.
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
  if (s.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000 ideographic space
  return 0;
}

// Tries the last two bytes, then the last three, as if each tail were a text of its own. The match
// must fill the tail: three bytes that begin with a no-break space yield 2, not 3, and so are no
// space at the end.
size_t unicodeSpaceAtBack(std::string_view s) {
  for (size_t n : {size_t{2}, size_t{3}}) {
    if (s.size() >= n && unicodeSpaceAtFront(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

template <class Pred>
std::string_view trimIf(std::string_view s, Pred pred) {
  while (!s.empty() && pred(s.front())) s.remove_prefix(1);
  while (!s.empty() && pred(s.back())) s.remove_suffix(1);
  return s;
}

bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

std::string_view trimBlanks(std::string_view s) { return trimIf(s, blank); }

std::string_view trimASCIISpace(std::string_view s) { return trimIf(s, asciiSpace); }

std::string_view trimUnicodeSpace(std::string_view s) {
  // One pass takes one space of either kind, so a mixed run such as tab, U+3000, blank goes
  // completely. Text made up of spaces is empty after this loop, and the next one stops at once.
  for (;;) {
    if (!s.empty() && asciiSpace(s.front())) {
      s.remove_prefix(1);
    } else if (size_t n = unicodeSpaceAtFront(s); n > 0) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  for (;;) {
    if (!s.empty() && asciiSpace(s.back())) {
      s.remove_suffix(1);
    } else if (size_t n = unicodeSpaceAtBack(s); n > 0) {
      s.remove_suffix(n);
    } else {
      break;
    }
  }
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Folding A-Z never changes the length, so unequal sizes settle it. Bytes outside ASCII must
  // match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (upper(x)) x = static_cast<char>(x - 'A' + 'a');
    if (upper(y)) y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lowerInitial(std::string s) {
  // A single letter stays as it is, since no second letter shows whether it begins a word or an
  // acronym.
  if (s.size() > 1 && upper(s[0]) && lower(s[1])) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

size_t utf8SeqLen(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms. They and stray
  // continuation bytes reach the final return 0.
  if (c >= 0xC2 && c <= 0xDF) {
    return (i + 1 < n && (p[i + 1] & 0xC0) == 0x80) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n) return 0;
    unsigned char c1 = p[i + 1];
    if ((c1 & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    unsigned char c1 = p[i + 1];
    if ((c1 & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80 || (p[i + 3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

std::string_view utf8Prefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len = utf8SeqLen(s, i);
    // Moving by at least one byte keeps the loop going on invalid input. For "aéb" and n = 2, i
    // goes from 0 to 1 to 3, so three bytes are kept.
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = strings::utf8SeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool sanitizeUTF8(CompactString& s) {
  if (validUTF8(s)) return false;
  std::string text = s.str();
  sanitizeUTF8(text);
  s = text;
  return true;
}

bool sanitizeUTF8(std::string& s) {
  if (validUTF8(s)) return false;
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    size_t n = strings::utf8SeqLen(s, i);
    // One replacement per bad byte, not per broken sequence: E2 82 at the end of the text gives
    // two U+FFFD. Each takes three bytes, so the text can grow.
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  s = std::move(out);
  return true;
}

bool validRegexp(std::string_view pattern) { return regexpError(pattern).empty(); }

std::string regexpError(std::string_view pattern) {
  RE2::Options opts;
  // RE2 logs patterns that fail to compile unless told not to; here the failure is an answer for
  // the caller.
  opts.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
  return re.ok() ? std::string() : re.error();
}

}  // namespace vostrel::strings
