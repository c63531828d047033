#include "api/sharelink.h"

#include <map>
#include <string_view>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/json.h"

namespace vostrel::api {

namespace {

bool alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool unreserved(unsigned char c) { return alnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// The name as a URI path segment: besides the unreserved characters,
// "$&+:=@" stay as they are; every other byte is escaped.
std::string escapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// A query key or value: unreserved characters as they are, blank as "+".
std::string escapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// A user id or password in the user-info. Ordinary ids and passwords come out
// unchanged; "@", ":", "/", "?", "#", "%", blanks and non-ASCII bytes are
// escaped, since written bare they would cut the link in the wrong place.
std::string escapeUserInfo(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=':
        out.push_back(static_cast<char>(c));
        continue;
      default:
        if (unreserved(c)) {
          out.push_back(static_cast<char>(c));
        } else {
          appendEscaped(out, c);
        }
    }
  }
  return out;
}

// An IPv6 address needs its brackets in a URI authority.
std::string hostPart(std::string_view address) {
  if (address.find(':') != std::string::npos && !address.starts_with('[')) return fmt::format("[{}]", address);
  return std::string(address);
}

// key=value pairs sorted by key, joined by "&".
std::string encodeQuery(const std::map<std::string, std::string>& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out.push_back('&');
    out += escapeQuery(k);
    out.push_back('=');
    out += escapeQuery(v);
  }
  return out;
}

std::string nameOf(const node::Node& n) { return escapeSegment(n.Name.empty() ? "node" : n.Name); }

std::string vless(const node::Node& n) {
  std::map<std::string, std::string> q;
  q["type"] = n.Network;
  q["security"] = n.Security.empty() ? "none" : n.Security;
  q["encryption"] = "none";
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
  return fmt::format("vless://{}@{}:{}?{}#{}", escapeUserInfo(n.UUID), hostPart(n.Address), n.Port, encodeQuery(q),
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
  return fmt::format("trojan://{}@{}:{}?{}#{}", escapeUserInfo(n.Password), hostPart(n.Address), n.Port,
                     encodeQuery(q), nameOf(n));
}

std::string hysteria2(const node::Node& n) {
  std::map<std::string, std::string> q;
  if (!n.SNI.empty()) q["sni"] = n.SNI;
  if (n.Insecure) q["insecure"] = "1";
  if (!n.Obfs.empty()) {
    q["obfs"] = "salamander";
    q["obfs-password"] = n.Obfs;
  }
  return fmt::format("hysteria2://{}@{}:{}?{}#{}", escapeUserInfo(n.Password), hostPart(n.Address), n.Port,
                     encodeQuery(q), nameOf(n));
}

std::string shadowsocks(const node::Node& n) {
  return fmt::format("ss://{}@{}:{}#{}", ids::base64URL(n.Method + ":" + n.Password), hostPart(n.Address), n.Port,
                     nameOf(n));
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
