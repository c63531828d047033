#include "server/builders.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/net/address.h"
#include "base/yaml.h"

namespace vostrel::server {

namespace {

using json::Value;

std::unexpected<Error> invalid(std::string_view detail) { return Fail(Error::WrapKind(kInvalid, detail)); }

// Xray, sing-box and Hysteria use different member names for the certificate and the key; these
// two helpers keep them pointing at the same files.
std::string crtPath(std::string_view dir) { return files::join(dir, "server.crt"); }
std::string keyPath(std::string_view dir) { return files::join(dir, "server.key"); }

std::string listenOrAny(const Instance& in) { return in.Listen.empty() ? "0.0.0.0" : in.Listen; }

Value xraySettings(const Instance& in) {
  Value clients = Value::array();
  if (in.Protocol == "vless") {
    // No "encryption" per client: the core refuses an inbound whose clients
    // carry one; "decryption" says it for the whole inbound.
    for (const auto& u : in.users()) clients.push_back({{"id", u.UUID}});
    return {{"clients", clients}, {"decryption", "none"}};
  }
  if (in.Protocol == "vmess") {
    // No alterId: Xray has none any more, and v2ray takes a missing one as 0.
    for (const auto& u : in.users()) clients.push_back({{"id", u.UUID}});
    return {{"clients", clients}};
  }
  for (const auto& u : in.users()) clients.push_back({{"password", u.Password}});
  return {{"clients", clients}};
}

Value tlsFiles(std::string_view dir) {
  return {{"enabled", true}, {"certificate_path", crtPath(dir)}, {"key_path", keyPath(dir)}};
}

std::string indented(const Value& v) { return json::encode(v, 2); }

// The users of a sing-box inbound, in each protocol's own keys: the account
// protocols take `username`, the others a `name` and their secret.
Value singboxUsers(const Instance& in) {
  const std::string& p = in.Protocol;
  Value users = Value::array();
  for (const auto& u : in.users()) {
    if (p == "http" || p == "socks" || p == "naive") {
      users.push_back({{"username", u.Username}, {"password", u.Password}});
    } else if (p == "vless" || p == "vmess") {
      users.push_back({{"name", u.Username}, {"uuid", u.UUID}});
    } else if (p == "tuic") {
      users.push_back({{"name", u.Username}, {"uuid", u.UUID}, {"password", u.Password}});
    } else if (p == "hysteria") {
      users.push_back({{"name", u.Username}, {"auth_str", u.Password}});
    } else {
      users.push_back({{"name", u.Username}, {"password", u.Password}});
    }
  }
  return users;
}

}  // namespace

Result<Value> BuildXrayServerConfig(const Instance& in, std::string_view dir) {
  Value settings;
  if (in.Protocol == "vless" || in.Protocol == "vmess" || in.Protocol == "trojan") {
    settings = xraySettings(in);
  } else if (in.Protocol == "shadowsocks") {
    const User* first = in.firstUser();
    if (first == nullptr) return Fail(kInvalid);
    settings = {{"method", "aes-256-gcm"}, {"password", first->Password}, {"network", "tcp,udp"}};
  } else {
    return invalid(in.Protocol);
  }
  Value stream = {{"network", "tcp"}, {"security", "none"}};
  // Trojan is TLS by definition; VLESS, like VMess, is served plain, since
  // nothing in the record asks for TLS (a certificate the administrator has
  // not placed would keep the core from starting, and plain clients out).
  if (in.Protocol == "trojan") {
    stream["security"] = "tls";
    Value cert = {{"certificateFile", crtPath(dir)}, {"keyFile", keyPath(dir)}};
    stream["tlsSettings"] = {{"certificates", Value::array({cert})}};
  }
  Value inbound = {{"port", in.Port}, {"protocol", in.Protocol}, {"settings", settings}, {"streamSettings", stream}};
  // Without "access" every connection would be logged to the console.
  return Value{{"log", {{"access", "none"}, {"loglevel", "warning"}}},
               {"inbounds", Value::array({inbound})},
               {"outbounds", Value::array({Value{{"protocol", "freedom"}}})}};
}

Result<Value> BuildSingboxServerConfig(const Instance& in, std::string_view dir) {
  const std::string& p = in.Protocol;
  const bool optionalUsers = p == "http" || p == "socks" || p == "shadowsocks";
  const bool needUsers = p == "vless" || p == "vmess" || p == "trojan" || p == "naive" || p == "anytls" ||
                         p == "tuic" || p == "hysteria" || p == "hysteria2";
  if (!optionalUsers && !needUsers) return invalid(fmt::format("协议 {}", p));
  if (needUsers && in.users().empty()) return invalid("sing-box 服务端需至少一个用户");

  Value users = singboxUsers(in);
  Value inbound = {{"type", p}, {"listen", listenOrAny(in)}, {"listen_port", in.Port}};
  if (p == "shadowsocks") {
    // One account is the inbound's own password; more are its users.
    inbound["method"] = in.Method.empty() ? "aes-256-gcm" : in.Method;
    if (const User* first = in.firstUser()) inbound["password"] = first->Password;
    if (users.size() < 2) users = Value::array();
  }
  if (!users.empty()) inbound["users"] = users;
  if (p == "hysteria2" && !in.Method.empty()) {
    inbound["obfs"] = {{"type", in.Method}, {"password", in.SSRProtocolParam}};
  }
  // The protocols that exist only over TLS; vless and vmess are served plain.
  if (p == "trojan" || p == "naive" || p == "anytls" || p == "tuic" || p == "hysteria" || p == "hysteria2") {
    inbound["tls"] = tlsFiles(dir);
  }
  return Value{{"log", {{"level", "info"}, {"timestamp", true}}},
               {"inbounds", Value::array({inbound})},
               {"outbounds", Value::array({Value{{"type", "direct"}, {"tag", "direct"}}})}};
}

// Builds the text line by line and has no failing case, hence no Result. The indentation carries
// the structure, so a changed number of spaces moves a key to another level.
std::string BuildHysteriaServerYAML(const Instance& in, std::string_view dir) {
  // Values are quoted wherever YAML would read them otherwise: a password
  // holding ": " or "#", or one that looks like a number, must reach the core
  // as it was typed.
  std::string y = "listen: " + yaml::plainOrQuoted(net::joinHostPort(listenOrAny(in), in.Port)) + "\n";
  y += "auth:\n  type: user\n  user:\n";
  for (const auto& u : in.users()) {
    // Quoted without a test, since the text serves as a mapping key as well as a value: a password
    // 8080 stays a string in both places.
    const std::string pw = yaml::quoted(u.Password);
    y += "    " + pw + ": " + pw + "\n";
  }
  y += "tls:\n";
  y += "  cert: " + yaml::plainOrQuoted(crtPath(dir)) + "\n";
  y += "  key: " + yaml::plainOrQuoted(keyPath(dir)) + "\n";
  return y;
}

// ShadowsocksR works with stream ciphers, so an empty Method falls back to aes-256-cfb here and
// not to the AEAD cipher of the other builders.
Result<Value> BuildSSRServerConfig(const Instance& in) {
  const User* first = in.firstUser();
  if (first == nullptr) return Fail(kInvalid);
  return Value{{"server", "0.0.0.0"},
               {"server_port", in.Port},
               {"password", first->Password},
               {"method", in.Method.empty() ? "aes-256-cfb" : in.Method},
               {"protocol", in.SSRProtocol},
               {"protocol_param", in.SSRProtocolParam},
               {"obfs", in.SSRObfs},
               {"obfs_param", in.SSRObfsParam},
               {"timeout", 300},
               {"reuse_port", true},
               {"fast_open", false}};
}

// The members sit in a one-element "servers" array, unlike the flat object for ssr. Validate
// demands exactly one user for this core, so taking the first loses nobody.
Result<Value> BuildSSRustServerConfig(const Instance& in) {
  const User* first = in.firstUser();
  if (first == nullptr) return Fail(kInvalid);
  Value server = {{"server", "0.0.0.0"},
                  {"server_port", in.Port},
                  {"password", first->Password},
                  {"method", in.Method.empty() ? "aes-256-gcm" : in.Method},
                  {"timeout", 300}};
  return Value{{"servers", Value::array({server})}};
}

Result<Launch> BuildLaunch(const Instance& in, const std::string& dir) {
  Launch l;
  // Completes l from a finished configuration. For xray in directory /d the arguments become run,
  // -c, /d/config.json, while l.file keeps the bare name, because Manager::Start writes it
  // relative to an open directory.
  auto withFile = [&](std::string file, Result<Value> cfg, std::vector<std::string> before) -> Result<Launch> {
    if (!cfg) return std::unexpected(cfg.error());
    l.content = indented(*cfg);
    l.args = std::move(before);
    // The path is joined before file is moved into l.file on the next line; the other order would
    // join an emptied name.
    l.args.push_back(files::join(dir, file));
    l.file = std::move(file);
    return l;
  };
  const std::string& core = in.Core;
  if (core == "xray") return withFile("config.json", BuildXrayServerConfig(in, dir), {"run", "-c"});
  if (core == "singbox") return withFile("singbox.json", BuildSingboxServerConfig(in, dir), {"run", "-c"});
  if (core == "ssr") return withFile("ssr.json", BuildSSRServerConfig(in), {"-c"});
  if (core == "ss-rust") return withFile("ssrust.json", BuildSSRustServerConfig(in), {"-c"});
  if (core == "hysteria") {
    l.file = "config.yaml";
    l.content = BuildHysteriaServerYAML(in, dir);
    l.args = {"server", "-c", files::join(dir, l.file)};
    return l;
  }
  // l.file stays empty, which tells Manager::Start to write nothing.
  if (core == "socks") {
    l.args = {"-i", listenOrAny(in), "-p", std::to_string(in.Port)};
    if (const User* first = in.firstUser()) {
      // An argument ends at its first NUL: such a name or password would
      // reach microsocks cut short.
      if (first->Username.find('\0') != std::string::npos || first->Password.find('\0') != std::string::npos) {
        return invalid("用户名或密码含有空字符");
      }
      // Without a user neither option is passed; Validate permits that for this core alone. Of
      // several users the first is passed.
      l.args.insert(l.args.end(), {"-u", first->Username, "-P", first->Password});
    }
    return l;
  }
  return Failf("未知核心 {}", core);
}

}  // namespace vostrel::server
