/*
 * Builds two constant tables, one of download mirrors and one of DNS resolvers, and hands them out
 * as read-only views. Two local builders turn short row arguments into full records, so a row
 * states only what differs from its neighbours. Each table is created on the first call of its
 * accessor and then shared by later callers.
 */
#include "config/presets.h"

namespace vostrel::config {

namespace {

// The notes are display text: how a mirror rewrites addresses, by prefix or by host replacement,
// and whether it has been tried.
constexpr const char* kPrefixTested = "前缀式，实测可用";
constexpr const char* kHostTested = "主机替换式，实测可用";
constexpr const char* kPrefixRedirects = "前缀式，实测可用（跟随重定向）";
constexpr const char* kPrefixUntested = "前缀式，需自测";
constexpr const char* kHostUntested = "主机替换式，需自测";
constexpr const char* kRawOnly = "raw 专用，需自测";

MirrorPreset mirror(const char* host, const char* note) {
  return MirrorPreset{host, std::string("https://") + host, note};
}

// addr doubles as the plain TCP and UDP server.
DNSPreset dns(const char* name, const char* region, const char* addr, const char* doh = "", const char* dot = "",
              const char* doq = "") {
  return DNSPreset{name, region, addr, addr, addr, doh, dot, doq};
}

}  // namespace

std::span<const MirrorPreset> MirrorPresets() {
  // A function-local static lives until the process ends, so the returned span stays valid; a span
  // over an ordinary local array would dangle.
  static const MirrorPreset table[] = {
      mirror("ghfast.top", kPrefixTested),
      mirror("gh-proxy.com", kPrefixTested),
      mirror("kkgithub.com", kHostTested),
      mirror("ghproxy.net", kPrefixRedirects),
      mirror("gh.llkk.cc", kPrefixUntested),
      mirror("ghproxy.cc", kPrefixUntested),
      mirror("gh.ddlc.top", kPrefixUntested),
      mirror("github.moeyy.xyz", kPrefixUntested),
      mirror("gh.noki.icu", kPrefixUntested),
      mirror("ghps.cc", kPrefixUntested),
      mirror("gh.con.sh", kPrefixUntested),
      mirror("bgithub.xyz", kHostUntested),
      mirror("kgithub.com", kHostUntested),
      mirror("raw.gitmirror.com", kRawOnly),
  };
  return table;
}

std::span<const DNSPreset> DNSPresets() {
  static const DNSPreset table[] = {
      dns("阿里 DNS", "domestic", "223.5.5.5", "https://dns.alidns.com/dns-query", "tls://dns.alidns.com",
          "quic://dns.alidns.com"),
      dns("阿里 DNS(IPv6 备用)", "domestic", "223.6.6.6"),
      dns("腾讯 DNSPod", "domestic", "119.29.29.29", "https://doh.pub/dns-query", "tls://dot.pub", "quic://dot.pub"),
      dns("百度 DNS", "domestic", "180.76.76.76"),
      dns("114 DNS", "domestic", "114.114.114.114", "https://doh.114dns.com/dns-query", "tls://dot.114dns.com"),
      dns("Cloudflare", "remote", "1.1.1.1", "https://cloudflare-dns.com/dns-query", "tls://cloudflare-dns.com",
          "quic://cloudflare-dns.com"),
      dns("Google", "remote", "8.8.8.8", "https://dns.google/dns-query", "tls://dns.google", "quic://dns.google"),
      dns("Quad9", "remote", "9.9.9.9", "https://dns.quad9.net/dns-query", "tls://dns.quad9.net",
          "quic://dns.quad9.net"),
      dns("AdGuard", "remote", "94.140.14.14", "https://dns.adguard-dns.com/dns-query", "tls://dns.adguard-dns.com",
          "quic://dns.adguard-dns.com"),
      dns("OpenDNS", "remote", "208.67.222.222", "https://doh.opendns.com/dns-query"),
      dns("DNS.SB", "remote", "185.222.222.222", "https://doh.dns.sb/dns-query", "tls://dot.sb"),
  };
  return table;
}

}  // namespace vostrel::config
