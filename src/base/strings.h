// Small text helpers shared by every layer. Each trim names the set of
// characters it removes, because callers differ on purpose: HTTP header
// syntax allows only blanks and tabs around values, line-oriented files allow
// any ASCII white space, and text pasted by users carries Unicode spaces too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/cstring.h"

namespace vostrel::strings {

// `s` without blanks and tabs at either end (the optional white space of
// HTTP header syntax).
std::string_view trimBlanks(std::string_view s);

// `s` without ASCII white space (blank, tab, line feed, vertical tab, form
// feed, carriage return) at either end.
std::string_view trimASCIISpace(std::string_view s);

// `s` without ASCII white space and without the Unicode spaces that pasted
// text often carries (next line, no-break space, the U+2000 block, line and
// paragraph separators, ideographic space…) at either end.
std::string_view trimUnicodeSpace(std::string_view s);

// Whether `a` and `b` are equal when A-Z count as a-z.
bool equalFold(std::string_view a, std::string_view b);

// `s` with A-Z turned into a-z; other bytes as they are.
std::string lowerASCII(std::string_view s);

// A system message for use inside a sentence: "Connection refused" becomes
// "connection refused", while a leading acronym ("TLS alert", "I/O error")
// stays as it is.
std::string lowerInitial(std::string s);

// Length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or 0
// when the bytes there are not valid UTF-8 (overlong forms and surrogates
// included). `i` must be below s.size().
size_t utf8SeqLen(std::string_view s, size_t i);

// The first `n` characters of `s` (not bytes); a byte that does not start a
// valid UTF-8 sequence counts as one character.
std::string_view utf8Prefix(std::string_view s, size_t n);

bool validUTF8(std::string_view s);
// Replaces every invalid UTF-8 sequence by U+FFFD; returns true when it changed anything.
bool sanitizeUTF8(std::string& s);
bool sanitizeUTF8(CompactString& s);

// Whether `pattern` compiles as an RE2 regular expression.
bool validRegexp(std::string_view pattern);
// Why `pattern` does not compile as an RE2 regular expression; empty when it does.
std::string regexpError(std::string_view pattern);

}  // namespace vostrel::strings
