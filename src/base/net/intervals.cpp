/*
 * Reads address and CIDR text into number ranges and writes them back as few set elements.
 * IntervalSet collects the parsed ranges by family as they come; sorting and joining wait until
 * elements() is called, which runs merge() and then elementText() on each result. IPv4 values sit
 * in the low 32 bits of a U128, so the family has to travel beside the number.
 */
#include "base/net/intervals.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace vostrel::net {

namespace {

U128 fromBytes(const unsigned char* b, int n) {
  U128 v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

std::string toText(U128 v, bool v6) {
  char buf[INET6_ADDRSTRLEN];
  if (v6) {
    unsigned char b[16];
    for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<unsigned char>(v);
    inet_ntop(AF_INET6, b, buf, sizeof buf);
  } else {
    unsigned char b[4];
    for (int i = 3; i >= 0; --i, v >>= 8) b[i] = static_cast<unsigned char>(v);
    inet_ntop(AF_INET, b, buf, sizeof buf);
  }
  return buf;
}

// The prefix length whose block is exactly `i`, or -1.
int prefixOf(const Interval& i, int bits) {
  const U128 size = i.last - i.first;  // block size minus one
  if ((size & (size + 1)) != 0) return -1;  // size + 1 is not a power of two
  if ((i.first & size) != 0) return -1;     // not aligned to it
  int host = 0;
  for (U128 s = size; s != 0; s >>= 1) ++host;
  return bits - host;
}

}  // namespace

std::optional<Block> parseBlock(std::string_view s) {
  std::string addr(s.substr(0, s.find('/')));
  const bool v6 = addr.find(':') != std::string::npos;
  const int bits = v6 ? 128 : 32;
  unsigned char b[16];
  if (inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), b) != 1) return std::nullopt;
  int prefix = bits;
  if (auto slash = s.find('/'); slash != std::string_view::npos) {
    auto p = s.substr(slash + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    // from_chars accepts a minus sign and stops at the first non-digit, so the sign and leftovers
    // such as "24x" are refused here.
    if (ec != std::errc() || end != p.data() + p.size() || p.empty() || prefix < 0 || prefix > bits) {
      return std::nullopt;
    }
  }
  const U128 v = fromBytes(b, bits / 8);
  const int host = bits - prefix;
  const U128 hostMask = host == 0 ? 0 : (host == 128 ? ~U128(0) : (U128(1) << host) - 1);
  return Block{v6, {v & ~hostMask, v | hostMask}};
}

std::vector<Interval> merge(std::vector<Interval> v) {
  // With the starts in order, each interval need only be compared with the last one put out.
  std::sort(v.begin(), v.end(), [](const Interval& a, const Interval& b) { return a.first < b.first; });
  std::vector<Interval> out;
  out.reserve(v.size());
  for (const auto& i : v) {
    // Adjacent blocks join too: nft would take them, but fewer elements load faster.
    if (!out.empty() && (out.back().last == ~U128(0) || i.first <= out.back().last + 1)) {
      // The later interval may lie wholly inside the earlier one, so its end must not shorten the
      // run.
      out.back().last = std::max(out.back().last, i.last);
    } else {
      out.push_back(i);
    }
  }
  return out;
}

std::string elementText(const Interval& i, bool v6) {
  const int bits = v6 ? 128 : 32;
  const int prefix = prefixOf(i, bits);
  if (prefix == bits) return toText(i.first, v6);
  if (prefix >= 0) return toText(i.first, v6) + "/" + std::to_string(prefix);
  // A joined run that no single block covers stays one range element.
  return toText(i.first, v6) + "-" + toText(i.last, v6);
}

void IntervalSet::add(std::string_view entry) {
  if (auto b = parseBlock(entry)) (b->v6 ? v6_ : v4_).push_back(b->range);
}

void IntervalSet::addAll(const std::vector<std::string>& entries) {
  for (const auto& e : entries) add(e);
}

std::vector<std::string> IntervalSet::elements(bool v6) const {
  std::vector<std::string> out;
  // merge() works on a copy, so entries can still be added afterwards.
  for (const auto& i : merge(v6 ? v6_ : v4_)) out.push_back(elementText(i, v6));
  return out;
}

}  // namespace vostrel::net
