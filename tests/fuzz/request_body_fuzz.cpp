// libFuzzer target: a JSON request body for each endpoint family that stores
// records. The first byte picks the family; the rest is decoded into its
// record and checked by the same validation the store applies. A record that
// passes must survive its file's round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "config/config.h"
#include "node/node.h"
#include "routing/rules.h"
#include "server/store.h"
#include "shunt/shunt.h"
#include "socks/socks.h"

namespace {

using namespace vostrel;

// Decodes, validates, and for a valid record checks the round trip.
template <class T, class V>
void check(std::string_view body, V validate) {
  T r;
  if (!json::decode(body, r, /*trailing=*/true)) return;
  auto st = validate(r);
  if (!st) {
    if (st.error().message().empty()) std::abort();
    return;
  }
  T back;
  if (!json::decode(json::encode(r, 2), back)) std::abort();
  if (json::encode(back) != json::encode(r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0:
      check<node::Node>(body, [](const node::Node& n) { return n.Validate(); });
      break;
    case 1:
      check<socks::Instance>(body, [](socks::Instance& in) { return in.Validate(); });
      break;
    case 2:
      check<server::Instance>(body, [](const server::Instance& in) { return in.Validate(); });
      break;
    case 3:
      check<routing::Rule>(body, [](const routing::Rule& r) { return r.Validate(); });
      break;
    case 4:
      check<shunt::ShuntRule>(body, [](const shunt::ShuntRule& r) { return shunt::validateRule(r); });
      break;
    case 5:
      check<shunt::ShuntNode>(body, [](shunt::ShuntNode& n) {
        return shunt::validateNode(n, {}, [](std::string_view id) { return id.size() == 16; });
      });
      break;
    default: {
      // The settings endpoints decode over the live record.
      config::Config c;
      WriterLock wl(c.mutex());
      config::ApplyDefaults(c);
      (void)json::decode(body, c, /*trailing=*/true);
      (void)config::ValidMode(c.RoutingMode);
      (void)config::ApplyMirror("https://github.com/a/b/releases/latest/download/x.zip", c.MirrorURL);
      (void)config::DNSProtoOf(c.DNSEnhanced.RemoteDNS, c.DNSEnhanced.RemoteProto);
      (void)config::DNSProtoOfSingbox(c.DNSEnhanced.RemoteDNS, c.DNSEnhanced.RemoteProto);
      break;
    }
  }
  return 0;
}
