// The ShadowsocksR client file run/ssr.json for one "ssr" node: one JSON
// object with its keys in alphabetical order, indented by two blanks. Pure:
// reads no files, keeps no state; every text goes through the JSON writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "node/node.h"

namespace vostrel::ssr {

// The members in alphabetical order, as the file is written.
struct Config {
  bool FastOpen = false;
  std::string LocalAddress;
  int32_t LocalPort = 0;
  std::string Method;
  std::string Obfs;
  std::string ObfsParam;
  std::string Password;
  std::string Protocol;
  std::string ProtocolParam;
  bool ReusePort = false;
  std::string Server;
  int32_t ServerPort = 0;
  int32_t Timeout = 0;
};
VOSTREL_JSON_FIELDS(Config) {
  v.field("fast_open", r.FastOpen);
  v.field("local_address", r.LocalAddress);
  v.field("local_port", r.LocalPort);
  v.field("method", r.Method);
  v.field("obfs", r.Obfs);
  v.field("obfs_param", r.ObfsParam);
  v.field("password", r.Password);
  v.field("protocol", r.Protocol);
  v.field("protocol_param", r.ProtocolParam);
  v.field("reuse_port", r.ReusePort);
  v.field("server", r.Server);
  v.field("server_port", r.ServerPort);
  v.field("timeout", r.Timeout);
}

// The client's configuration for `n`, listening on `listen` ("127.0.0.1"
// when empty) at `localPort`.
Config BuildConfig(const node::Node& n, int32_t localPort, std::string_view listen);

// The file's text.
std::string EncodeConfig(const Config& c);

}  // namespace vostrel::ssr
