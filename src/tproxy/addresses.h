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

namespace vostrel::tproxy {

using U128 = unsigned __int128;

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

}  // namespace vostrel::tproxy
