/*
 * Turns a core's version text into comparable numbers and decides from them whether that release
 * would load a given node. ParseCoreVersion fills a CoreVersion, whose atLeast answers each
 * threshold question, and refuses applies those thresholds to the node's transport, then its
 * security, then its protocol details. The first rule that matches supplies the message, so a node
 * with several problems reports just one. Nothing is kept between calls.
 */
#include "core/xray/release.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"

namespace vostrel::xray {

// The first component that differs decides: 26.3.0 passes 26.1.13 on its minor number, and the
// patch is not compared. The v2ray test must precede the numbers, or 4.34.0 would pass for newer
// than 1.8.16.
bool CoreVersion::atLeast(int ma, int mi, int pa) const {
  if (!known) return true;
  if (v2ray) return false;
  if (major != ma) return major > ma;
  if (minor != mi) return minor > mi;
  return patch >= pa;
}

std::string CoreVersion::text() const {
  if (!known) return {};
  return fmt::format("{}{}.{}.{}", v2ray ? "v2ray " : "", major, minor, patch);
}

// The reference to an array of three makes a threshold of another length a compile error.
bool atLeast(const CoreVersion& v, const int (&r)[3]) { return v.atLeast(r[0], r[1], r[2]); }

// Text after the last number read is ignored, so "1.8.24-rc" gives 1.8.24.
CoreVersion ParseCoreVersion(std::string_view text) {
  CoreVersion v;
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  std::array<int, 3> parts{};
  size_t i = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (; i < parts.size(); ++i) {
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc()) break;
    p = next;
    if (p == end || *p != '.') {
      // The break skips the loop's own increment, so the component just read is counted here.
      ++i;
      break;
    }
    ++p;
  }
  // Two components are enough: "26.7" is known with patch 0, while "26" or empty text stays
  // unknown.
  if (i < 2) return v;
  v.major = parts[0];
  v.minor = parts[1];
  v.patch = parts[2];
  v.known = true;
  v.v2ray = v.major >= 2 && v.major < 24;
  return v;
}

namespace {

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// An unknown version has empty text, which would leave a gap in the messages.
std::string versionText(const CoreVersion& v) { return v.known ? v.text() : std::string("最新版"); }

constexpr std::array<std::string_view, 9> kAEADCiphers = {
    "aes-128-gcm",       "aes-256-gcm",       "chacha20-poly1305", "chacha20-ietf-poly1305",
    "xchacha20-poly1305", "xchacha20-ietf-poly1305", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305"};

bool knownFingerprint(std::string_view fp) {
  const std::string f = strings::lowerASCII(fp);
  return f.starts_with("hello") ||
         oneOf(f, {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized",
                   "randomizednoalpn", "unsafe"});
}

}  // namespace

// An unknown release meets the removal rules but passes the minimum ones; v2ray does the opposite
// wherever atLeast decides.
std::optional<std::string> refuses(const node::Node& n, const CoreVersion& v) {
  const std::string_view net = n.Network.view();
  const std::string_view sec = n.Security.view();
  const std::string ver = versionText(v);

  // Transports.
  if (oneOf(net, {"h2", "h3", "http", "quic"})) {
    if (atLeast(v, release::kNoH2QUIC)) return fmt::format("Xray {} 已移除 {} 传输（自 24.12.31 前）", ver, net);
  } else if (oneOf(net, {"xhttp", "splithttp"})) {
    if (!atLeast(v, release::kSplitHTTP)) return fmt::format("{} 传输需要 Xray 1.8.16 或更高（当前 {}）", net, ver);
  } else if (oneOf(net, {"httpupgrade", "raw"})) {
    if (v.v2ray) return fmt::format("{} 传输需要 Xray（当前 {}）", net, ver);
  } else if (net == "grpc") {
    // v2ray added gRPC in 4.36 ("unknown transport protocol: grpc" before).
    if (v.v2ray && (v.major < 4 || (v.major == 4 && v.minor < 36))) {
      return fmt::format("grpc 传输需要 Xray 或 v2ray 4.36 以上（当前 {}）", ver);
    }
  } else if (!oneOf(net, {"", "tcp", "ws", "websocket", "kcp", "mkcp"})) {
    return fmt::format("Xray 不支持 {} 传输", net);
  }

  // Security.
  if (sec == "reality") {
    if (v.v2ray) return fmt::format("REALITY 需要 Xray（当前 {}）", ver);
    // A transport accepted above can still fail here: ws passes on its own but not with REALITY.
    if (!oneOf(net, {"", "tcp", "raw", "xhttp", "splithttp", "grpc"})) {
      return fmt::format("Xray 的 REALITY 仅支持 RAW(TCP)、XHTTP 与 gRPC 传输，不支持 {}", net);
    }
  }
  // A release without the key ignores it and shakes hands as Go does: the
  // fingerprint the node asks for would silently not be shown.
  if (sec == "tls" && !n.Fingerprint.empty() && !atLeast(v, release::kFingerprint)) {
    return fmt::format("TLS 指纹(fingerprint) 需要 Xray 1.4.2 或更高（当前 {}）", ver);
  }
  if ((sec == "tls" || sec == "reality") && !v.v2ray && !n.Fingerprint.empty() && !knownFingerprint(n.Fingerprint)) {
    return fmt::format("Xray 不认识 TLS 指纹 {}", n.Fingerprint.view());
  }
  // Skipping certificate checks is a load error from 26.6.1; a pinned
  // certificate replaces the check and needs no skipping.
  if (sec == "tls" && n.Insecure && n.PinnedCertSHA256.empty() && atLeast(v, release::kNoInsecure)) {
    return fmt::format("Xray {} 不再允许跳过证书验证（allowInsecure，自 26.6.1 起）", ver);
  }

  // Protocol details.
  if (n.Protocol == "vless" && !n.Flow.empty() && !v.v2ray &&
      !oneOf(n.Flow.view(), {"xtls-rprx-vision", "xtls-rprx-vision-udp443"})) {
    return fmt::format("Xray 已移除 VLESS 流控 {}（可用 xtls-rprx-vision）", n.Flow.view());
  }
  if (n.Protocol == "shadowsocks" && !v.v2ray) {
    const std::string_view m = n.Method.view();
    const bool plain = m == "none" || m == "plain";
    // Plain methods skip the cipher list, so "none" passes on 26.7.10 and is refused on 26.7.11.
    if (plain && atLeast(v, release::kNoPlainSS)) {
      return fmt::format("Xray {} 已移除 shadowsocks 加密方式 {}（自 26.7.11 起）", ver, m);
    }
    if (!plain && std::find(kAEADCiphers.begin(), kAEADCiphers.end(), m) == kAEADCiphers.end()) {
      return fmt::format("Xray 不支持 shadowsocks 加密方式 {}（仅 AEAD 与 2022 系列）", m);
    }
  }
  return std::nullopt;
}

}  // namespace vostrel::xray
