#include "api/sharelink.h"

#include <map>
#include <string_view>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/json.h"
#include "base/net/address.h"
#include "base/uri.h"

namespace vostrel::api {

namespace {

// "host:port" for a URI authority; an IPv6 address needs its brackets, which
// an address may already carry.
std::string authority(std::string_view address, int port) {
  // Taken as it stands, so "[::1]" with port 443 becomes "[::1]:443" and does not get a second
  // pair of brackets.
  if (address.starts_with('[')) return fmt::format("{}:{}", address, port);
  return net::joinHostPort(address, port);
}

// key=value pairs sorted by key, joined by "&".
std::string encodeQuery(const std::map<std::string, std::string>& q) {
  // The separator is written before a pair only once something is in the output, so type=ws and
  // sni=a give "sni=a&type=ws", and an empty map gives an empty string.
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out.push_back('&');
    out += uri::escapeQuery(k);
    out.push_back('=');
    out += uri::escapeQuery(v);
  }
  return out;
}

// The fallback keeps a link from ending in a bare "#" when the node has no name.
std::string nameOf(const node::Node& n) { return uri::escapePathSegment(n.Name.empty() ? "node" : n.Name); }

std::string vless(const node::Node& n) {
  std::map<std::string, std::string> q;
  q["type"] = n.Network;
  q["security"] = n.Security.empty() ? "none" : n.Security;
  q["encryption"] = "none";
  // An empty value leaves its key out altogether instead of writing "key="; type, security and
  // encryption are set outside this helper because they are written in every link.
  auto optional = [&](const char* key, std::string_view value) {
    if (!value.empty()) q[key] = value;
  };
  optional("flow", n.Flow);
  optional("sni", n.SNI);
  optional("fp", n.Fingerprint);
  optional("pbk", n.PublicKey);
  optional("sid", n.ShortID);
  if (n.Network == "ws") {
    q["path"] = n.WSPath;
    optional("host", n.WSHost);
  } else if (n.Network == "grpc") {
    optional("serviceName", n.GRPCService);
  }
  return fmt::format("vless://{}@{}?{}#{}", uri::escapeUserInfo(n.UUID), authority(n.Address, n.Port), encodeQuery(q),
                     nameOf(n));
}

std::string vmess(const node::Node& n) {
  json::Obj o;
  o.set("add", n.Address);
  o.set("aid", 0);
  if (n.Network == "ws") {
    o.set("host", n.WSHost);
    o.set("path", n.WSPath);
  }
  o.set("id", n.UUID);
  o.set("net", n.Network);
  o.set("port", n.Port);
  o.set("ps", n.Name);
  if (!n.SNI.empty()) o.set("sni", n.SNI);
  // "none" and an empty value both mean that no tls key is written, unlike vless, which spells out
  // "none".
  if (!n.Security.empty() && n.Security != "none") o.set("tls", n.Security);
  o.set("type", "none");
  o.set("v", "2");
  return "vmess://" + ids::base64(o.str());
}

std::string trojan(const node::Node& n) {
  std::map<std::string, std::string> q;
  if (!n.SNI.empty()) q["sni"] = n.SNI;
  if (n.Network == "ws") {
    q["type"] = "ws";
    q["path"] = n.WSPath;
  }
  return fmt::format("trojan://{}@{}?{}#{}", uri::escapeUserInfo(n.Password), authority(n.Address, n.Port),
                     encodeQuery(q), nameOf(n));
}

std::string hysteria2(const node::Node& n) {
  std::map<std::string, std::string> q;
  if (!n.SNI.empty()) q["sni"] = n.SNI;
  if (n.Insecure) q["insecure"] = "1";
  // Obfs holds the password and decides for both keys: an ObfsType without it writes nothing,
  // while Obfs "x" without a type gives obfs=salamander and obfs-password=x.
  if (!n.Obfs.empty()) {
    q["obfs"] = n.ObfsType.empty() ? "salamander" : n.ObfsType.str();
    q["obfs-password"] = n.Obfs;
  }
  // Bandwidths, so that the link reads back into the same node.
  if (n.UpMBPS > 0) q["upmbps"] = std::to_string(n.UpMBPS);
  if (n.DownMBPS > 0) q["downmbps"] = std::to_string(n.DownMBPS);
  return fmt::format("hysteria2://{}@{}?{}#{}", uri::escapeUserInfo(n.Password), authority(n.Address, n.Port),
                     encodeQuery(q), nameOf(n));
}

std::string shadowsocks(const node::Node& n) {
  // A plugin in the SIP002 form: "name;opts" as one escaped query value.
  std::string plugin;
  if (!n.Plugin.empty()) {
    std::string spec = n.Plugin.str();
    if (!n.PluginOpts.empty()) spec += ";" + n.PluginOpts.str();
    plugin = "/?plugin=" + uri::escapeQuery(spec);
  }
  return fmt::format("ss://{}@{}{}#{}", ids::base64URL(n.Method + ":" + n.Password), authority(n.Address, n.Port),
                     plugin, nameOf(n));
}

}  // namespace

Result<std::string> BuildShareURL(const node::Node& n) {
  if (n.Protocol == "vless") return vless(n);
  if (n.Protocol == "vmess") return vmess(n);
  if (n.Protocol == "trojan") return trojan(n);
  if (n.Protocol == "hysteria2") return hysteria2(n);
  if (n.Protocol == "shadowsocks") return shadowsocks(n);
  return Failf("协议 {} 暂不支持生成分享链接", n.Protocol);
}

}  // namespace vostrel::api
