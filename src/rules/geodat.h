// Reading one country's entries out of the geo databases (geosite.dat,
// geoip.dat: protobuf lists of GeoSite / GeoIP messages) without loading the
// database: the file is read in order, each entry's country code is looked
// at, and every other entry is skipped over by its length. Only the entry
// asked for is read into memory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vostrel::rules {

extern const ErrorKind kGeoCodeMissing;  // the database has no entry of that code

// One domain of a GeoSite entry, in Xray's four kinds.
struct GeoDomain {
  enum class Type { plain = 0, regex = 1, domain = 2, full = 3 };
  Type type = Type::plain;
  std::string value;
};

// `code` without case ("cn", "geolocation-!cn"); `attr` ("ads" of
// "cn@ads"): only the domains carrying that attribute; empty: all.
Result<std::vector<GeoDomain>> ReadGeoSite(const std::string& path, std::string_view code, std::string_view attr = {});

// An address block: IPv4 as IPv4-mapped IPv6 (prefix + 96).
struct IPBlock {
  std::array<uint8_t, 16> addr{};
  int prefix = 0;
};
struct GeoIPEntry {
  std::vector<IPBlock> blocks;
  bool reverse = false;  // the entry matches every address outside its blocks
};
Result<GeoIPEntry> ReadGeoIP(const std::string& path, std::string_view code);

// "1.2.3.0/24", "2001:db8::/32", a bare address (a host block).
bool parseIPBlock(std::string_view text, IPBlock* out);
bool blockContains(const IPBlock& b, const std::array<uint8_t, 16>& ip);

}  // namespace vostrel::rules
