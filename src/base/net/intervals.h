// IPv4 and IPv6 blocks as closed intervals, merged the way an nftables
// interval set needs them: the kernel refuses overlapping elements, and the
// lists that feed one set (private ranges, node servers, the user's direct
// IPs, the China lists) overlap freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::net {

// An address of either family as one unsigned 128-bit number. A type of its
// own, since 32-bit MIPS and ARM compilers have no __int128; only what the
// interval arithmetic needs.
struct U128 {
  uint64_t hi = 0;
  uint64_t lo = 0;

  constexpr U128(uint64_t v = 0) : lo(v) {}  // NOLINT: numbers convert, as for the built-in type
  constexpr U128(uint64_t h, uint64_t l) : hi(h), lo(l) {}
  explicit constexpr operator unsigned char() const { return static_cast<unsigned char>(lo); }

  friend constexpr bool operator==(const U128& a, const U128& b) = default;
  friend constexpr bool operator<(const U128& a, const U128& b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; }
  friend constexpr bool operator<=(const U128& a, const U128& b) { return !(b < a); }
  friend constexpr bool operator>(const U128& a, const U128& b) { return b < a; }
  friend constexpr bool operator>=(const U128& a, const U128& b) { return !(a < b); }
  friend constexpr U128 operator~(const U128& a) { return {~a.hi, ~a.lo}; }
  friend constexpr U128 operator&(const U128& a, const U128& b) { return {a.hi & b.hi, a.lo & b.lo}; }
  friend constexpr U128 operator|(const U128& a, const U128& b) { return {a.hi | b.hi, a.lo | b.lo}; }
  friend constexpr U128 operator+(const U128& a, const U128& b) {
    const uint64_t lo = a.lo + b.lo;
    return {a.hi + b.hi + (lo < a.lo ? 1 : 0), lo};
  }
  friend constexpr U128 operator-(const U128& a, const U128& b) {
    return {a.hi - b.hi - (a.lo < b.lo ? 1 : 0), a.lo - b.lo};
  }
  friend constexpr U128 operator<<(const U128& a, int n) {
    if (n == 0) return a;
    if (n >= 128) return {};
    if (n >= 64) return {a.lo << (n - 64), 0};
    return {(a.hi << n) | (a.lo >> (64 - n)), a.lo << n};
  }
  friend constexpr U128 operator>>(const U128& a, int n) {
    if (n == 0) return a;
    if (n >= 128) return {};
    if (n >= 64) return {0, a.hi >> (n - 64)};
    return {a.hi >> n, (a.lo >> n) | (a.hi << (64 - n))};
  }
  constexpr U128& operator>>=(int n) { return *this = *this >> n; }
};

struct Interval {
  U128 first = 0;
  U128 last = 0;
};

struct Block {
  bool v6 = false;
  Interval range;
};

// "192.0.2.1", "192.0.2.0/24", "2001:db8::/32", "::1": an address or a CIDR
// block; host bits below the prefix are ignored. Anything else (a domain, a
// "geoip:" entry, a zone) is nothing.
std::optional<Block> parseBlock(std::string_view s);

// Sorted, with overlapping and adjacent intervals joined.
std::vector<Interval> merge(std::vector<Interval> v);

// nft element text: a CIDR block where the interval is one ("10.0.0.0/8",
// "192.0.2.1"), else "first-last".
std::string elementText(const Interval& i, bool v6);

// Intervals of one family from mixed lists; entries of the other family or
// of no address at all are skipped.
class IntervalSet {
 public:
  void add(std::string_view entry);
  void addAll(const std::vector<std::string>& entries);
  // Merged and formatted, in address order.
  std::vector<std::string> elements(bool v6) const;

 private:
  std::vector<Interval> v4_, v6_;
};

}  // namespace vostrel::net
