// Per-client totals of transparent proxying: the elements of the table's
// dynamic sets clients4 and clients6, one per LAN source address, each with
// the counter of the packets from it that went to the core (ruleset.h).
//
// The listings come from nft: `nft -j list set inet vostrel clients4` and,
// for an nft built without JSON (OpenWrt's nftables-nojson), the text form
// of the same command. Both parsers are fed outside text and never trust it:
// an element that is not an address, or whose counter does not read, is
// passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vostrel::tproxy {

struct ClientCounter {
  std::string address;  // as the kernel prints it
  uint64_t packets = 0;
  uint64_t bytes = 0;
  bool operator==(const ClientCounter&) const = default;
};

VOSTREL_JSON_FIELDS(ClientCounter) {
  v.field("address", r.address);
  v.field("packets", r.packets);
  v.field("bytes", r.bytes);
}

// How many clients the status names.
inline constexpr size_t kTopClients = 10;

// The elements with their counters from `nft -j list set …`; an error when
// the text is not such a listing.
[[nodiscard]] Result<std::vector<ClientCounter>> parseClients(std::string_view json);
// The same from the text listing.
[[nodiscard]] Result<std::vector<ClientCounter>> parseClientsText(std::string_view text);

// The `n` clients with the most bytes, most first (ties by address, so that
// the order holds still between two reads).
void keepTop(std::vector<ClientCounter>& clients, size_t n = kTopClients);

}  // namespace vostrel::tproxy
