// libFuzzer target: what `nft list set` prints for the per-client sets of
// transparent proxying, as JSON or as text (the first byte picks). Either
// gives elements or an error, never a crash; every element kept is an
// address, and the top clients come out bounded and in order.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tproxy/clients.h"

namespace {

bool isAddress(const std::string& s) {
  unsigned char out[16];
  return ::inet_pton(AF_INET, s.c_str(), out) == 1 || ::inet_pton(AF_INET6, s.c_str(), out) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto got = data[0] % 2 == 0 ? vostrel::tproxy::parseClients(rest) : vostrel::tproxy::parseClientsText(rest);
  if (!got) {
    if (got.error().message().empty()) std::abort();
    return 0;
  }
  for (const auto& c : *got) {
    if (!isAddress(c.address)) std::abort();
  }
  const size_t before = got->size();
  vostrel::tproxy::keepTop(*got);
  if (got->size() > vostrel::tproxy::kTopClients || got->size() > before) std::abort();
  for (size_t i = 1; i < got->size(); ++i) {
    const auto& a = (*got)[i - 1];
    const auto& b = (*got)[i];
    if (a.bytes < b.bytes || (a.bytes == b.bytes && a.address > b.address)) std::abort();
  }
  return 0;
}
