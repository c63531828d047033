// The rule list updater: downloads the updatable lists and the geo databases
// from their configured sources, or regenerates the lists from the geo files
// through the external geoview program. Every file is replaced whole or not at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/client.h"
#include "base/json.h"
#include "config/config.h"

namespace vostrel::rules {

class Store;

// The outcome for one target.
struct UpdateResult {
  std::string Name;
  bool Success = false;
  int64_t Lines = 0;
  std::string Error;
  std::vector<std::string> Log;
};
VOSTREL_JSON_FIELDS(UpdateResult) {
  v.field("name", r.Name);
  v.field("success", r.Success);
  v.field("lines", r.Lines, json::omitempty);
  v.field("error", r.Error, json::omitempty);
  v.field("log", r.Log, json::omitempty);
}

// Cancellation and deadline of one run.
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  // A context whose deadline lies `d` from now.
  static Context within(std::chrono::steady_clock::duration d, std::stop_token stop = {});
};

// The deadline both callers give a whole run.
inline constexpr std::chrono::seconds kRunDeadline{900};

struct UpdaterOptions {
  std::chrono::milliseconds requestTimeout{600000};  // per download
  uint64_t maxBody = 256ull << 20;                   // bytes kept of one download; the rest is cut off
  std::string caFile;                                // extra trusted authorities (tests)
};

class Updater {
 public:
  // `mirror` is the download mirror in force now; it is kept for the updater's life.
  Updater(Store& store, std::string mirror, UpdaterOptions opts = {});

  // One result per target, in the order given; never fails as a whole.
  std::vector<UpdateResult> Update(const Context& ctx, const std::vector<std::string>& targets,
                                   const config::RuleSources& sources);

  // Regenerates chnlist, gfwlist, chnroute and chnroute6 from the geo files
  // with the geoview program at `geoview`. Lists written before a failure stay.
  Status GeoToRules(const std::string& geoview, const std::string& geoDir);

  // Exposed for tests and benchmarks: one list target, and its download step.
  Result<int64_t> updateList(const Context& ctx, std::string_view name, std::string_view kind,
                             const std::vector<std::string>& urls);
  Result<std::string> updateGeo(const Context& ctx, std::string_view name, const config::RuleSources& sources);

 private:
  // Downloads `url` (through the mirror) into `file`, or into the reply's body
  // when `file` is empty. Anything but 200 is an error.
  Result<http::ClientResponse> fetch(const Context& ctx, const std::string& url, const std::string& file);

  Store& store_;
  const std::string mirror_;
  const UpdaterOptions opts_;
};

// Line cleaning shared by downloads and geoview output: nothing for blank and
// comment lines, the domain of a "server=/domain/resolver" line, else the text
// before an inline '#', without a leading "full:".
std::optional<std::string> cleanRuleLine(std::string_view line);
// The entry for a domain list, or nothing for addresses, URLs and invalid names.
std::optional<std::string_view> normalizeDomain(std::string_view entry);
// Whether a downloaded ip list keeps `entry`: a CIDR block (not a bare
// address) or a "geoip:" entry that names a country.
bool keptInIPList(std::string_view entry);
// Whether `checksum` (its first field, optionally "sha256:"-prefixed) names the
// SHA-256 `digestHex` (lower-case hexadecimal).
bool verifySHA(std::string_view digestHex, std::string_view checksum);
// The checksum file of a geo download URL, or "" when it has none.
std::string deriveSHAURL(std::string_view url);

// Names as "[a b c]", the form of the log and diary lines.
std::string bracketList(const std::vector<std::string>& names);

// The scheduled update ------------------------------------------------------

// The six updatable lists whose flag is set, in the fixed order.
std::vector<std::string> scheduledTargets(const config::UpdateFlags& flags);

// One scheduled update: logs "规则自动更新开始: [targets]", runs Update with the
// 900-second deadline (cut short when `stop` is requested) and logs each result.
// Converts no geo file, reloads nothing and writes no diary line.
std::vector<UpdateResult> RunScheduledUpdate(Updater& updater, const std::vector<std::string>& targets,
                                             const config::RuleSources& sources, std::stop_token stop = {});

}  // namespace vostrel::rules
