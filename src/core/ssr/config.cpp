/*
 * Maps one node and the local listener to the client's settings, with fallbacks for values left
 * empty, and encodes them as JSON.
 */
#include "core/ssr/config.h"

namespace vostrel::ssr {

Config BuildConfig(const node::Node& n, int32_t localPort, std::string_view listen) {
  Config c;
  c.Server = n.Address.str();
  c.ServerPort = n.Port;
  c.LocalAddress = listen.empty() ? "127.0.0.1" : std::string(listen);
  c.LocalPort = localPort;
  c.Password = n.Password.str();
  c.Method = n.Method.empty() ? "aes-256-cfb" : n.Method.str();
  c.Protocol = n.SSRProtocol.str();
  c.ProtocolParam = n.SSRProtoParam.str();
  c.Obfs = n.SSRObfs.str();
  c.ObfsParam = n.SSRObfsParam.str();
  // Zero and negative both fall back: 0 gives 300, while 60 stays 60.
  c.Timeout = n.Timeout > 0 ? n.Timeout : 300;
  c.ReusePort = true;
  c.FastOpen = false;
  return c;
}

std::string EncodeConfig(const Config& c) { return json::encode(c, 2); }

}  // namespace vostrel::ssr
