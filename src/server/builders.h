// What a server instance's core is handed: its configuration file and its
// command line. Pure functions of the instance and its directory; nothing
// here touches the disk.
//
// JSON files are generic objects, so their members come out in alphabetical
// order. TLS protocols name "server.crt" and "server.key" in the instance
// directory, which the administrator places there; nothing checks them here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "server/store.h"

namespace vostrel::server {

// Xray's config.json. There is no listen member: Xray listens on every
// address; the shadowsocks cipher is always aes-256-gcm; only Trojan is
// served over TLS.
Result<json::Value> BuildXrayServerConfig(const Instance& in, std::string_view dir);
// sing-box's singbox.json; every protocol but http, socks, shadowsocks,
// vless and vmess is served over TLS.
Result<json::Value> BuildSingboxServerConfig(const Instance& in, std::string_view dir);
// Hysteria 2's config.yaml, one user per line keyed by its password. Every
// value is quoted where a YAML reader would take it for anything else.
std::string BuildHysteriaServerYAML(const Instance& in, std::string_view dir);
// ssr-server's ssr.json and ssserver's ssrust.json; both need a user.
Result<json::Value> BuildSSRServerConfig(const Instance& in);
Result<json::Value> BuildSSRustServerConfig(const Instance& in);

// The file a core reads (none for microsocks) and the arguments after its binary.
struct Launch {
  std::string file;     // name inside the instance directory; empty for microsocks
  std::string content;  // what goes into it
  std::vector<std::string> args;
};

// The launch of `in` from its directory `dir`: the file of its core built by
// the functions above and the arguments that name it. Builder errors come back
// unchanged; a core outside the table gives "未知核心 %s".
Result<Launch> BuildLaunch(const Instance& in, const std::string& dir);

}  // namespace vostrel::server
