// Which Xray release the builders write for, and what a release refuses.
// The installed core's `version` output decides: keys were renamed and
// removed over the releases, and Xray ignores a key it does not know, so a
// file in the wrong release's form fails silently. Debian's v2ray 4.x (the
// core the end-to-end tests run, behind an xray wrapper) is older than every
// Xray form and takes the oldest one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "node/node.h"

namespace vostrel::xray {

struct CoreVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  bool known = false;  // false: the newest form is written
  bool v2ray = false;  // a v2ray 4.x/5.x core: older than any Xray form

  // Whether this release has what Xray `major.minor.patch` introduced. An
  // unknown release is taken for the newest; v2ray for older than all.
  bool atLeast(int ma, int mi, int pa) const;
  // "26.7.28", "v2ray 4.34.0", or "" when unknown.
  std::string text() const;
};

// From the version text ("26.7.28", "v1.8.24", "4.34.0"); anything else is
// unknown. Xray numbered its releases 1.x and then 24.x onwards; 2.x to
// 23.x are v2ray's.
CoreVersion ParseCoreVersion(std::string_view text);

// Releases that changed what the builder writes (the first release sampled
// with the change).
namespace release {
inline constexpr int kFingerprint[] = {1, 4, 2};         // tlsSettings.fingerprint (uTLS)
inline constexpr int kSplitHTTP[] = {1, 8, 16};          // splithttp transport
inline constexpr int kXHTTP[] = {24, 12, 31};            // xhttp name and xhttpSettings
inline constexpr int kNoH2QUIC[] = {24, 12, 31};         // h2/http/quic transports removed
inline constexpr int kNoRuleType[] = {25, 12, 8};        // rule `type`, routing `domainMatcher` gone
inline constexpr int kPinHex[] = {26, 1, 13};            // pinnedPeerCertSha256 replaces the chain list
inline constexpr int kFinalMask[] = {26, 3, 27};         // finalmask fragment/noise settings
inline constexpr int kNoInsecure[] = {26, 6, 1};         // allowInsecure: true refused
inline constexpr int kNoPlainSS[] = {26, 7, 11};         // shadowsocks none/plain removed
inline constexpr int kMetricsListen[] = {25, 6, 8};      // metrics `listen`: the counters over HTTP
}  // namespace release

bool atLeast(const CoreVersion& v, const int (&r)[3]);

// Why the installed release refuses the node at load, or nothing when it
// takes it; the node is then for sing-box (or refused when sing-box is not
// installed). Only what the node record itself decides: protocols Xray
// lacks altogether are for the engine choice.
std::optional<std::string> refuses(const node::Node& n, const CoreVersion& v);

}  // namespace vostrel::xray
