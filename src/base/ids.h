// Identifiers, random tokens, encodings and constant-time comparison.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::ids {

// `n` bytes from the operating system's cryptographic random source.
Result<std::string> randomBytes(size_t n);

// 16 lowercase hexadecimal digits from 8 random bytes; should the random source
// fail, the current Unix time in nanoseconds in lowercase hexadecimal.
std::string newID();

// `n` random bytes as URL-safe Base64 without padding (43 characters for 32).
Result<std::string> randomToken(size_t n);

std::string hex(std::string_view bytes);
std::string base64(std::string_view bytes);                 // standard, padded
std::string base64URL(std::string_view bytes);              // URL-safe, no padding
std::optional<std::string> unbase64(std::string_view text);  // standard, padded, strict

// Compares in time independent of the contents; texts of different length never match.
bool constantTimeEqual(std::string_view a, std::string_view b);

std::string sha256Hex(std::string_view data);
// The same for a file, read in pieces.
Result<std::string> sha256FileHex(const std::string& path);

// Whether `id` has the form newID gives: 16 lower-case hexadecimal digits.
// Records whose directory or file is named by their id check an id read from
// a hand-edited or restored file with this before it names a path.
bool validID(std::string_view id);

// True when `id` is non-empty and made only of characters safe in a file name
// (letters, digits, '-', '_', '.') and is not "." or "..".
bool safeName(std::string_view id);

}  // namespace vostrel::ids
