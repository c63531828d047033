// How the rule files and the custom rules become Xray routing entries: the
// list files that the routing mode and the list switches call for are read
// before each start into the options, and the custom rules are turned into
// rules while building.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "rules/listfile.h"
#include "core/xray/config_builder.h"

namespace vostrel::xray {

using rules::LoadListFile;

// An IP address or a CIDR block (net::isAddressOrCIDR).
bool isIPEntry(std::string_view entry);
// (domain-like, address-like) in input order; "geoip:" entries are address-like.
std::pair<std::vector<std::string>, std::vector<std::string>> splitByKind(std::vector<std::string> entries);

// One rule per custom rule, in order, sent to its action; other kinds and
// rules without entries are left out.
std::vector<Rule> convertCustomRules(const std::vector<routing::Rule>& rules);

// Fills the mode, DNS switch, log level, settings records, custom rules, the
// list fields and the geo directory of `o` from the settings (read lock held
// by the caller) and the list files in `rulesDir`. Does nothing without `o`.
void ApplyListFiles(BuildOptions* o, const std::string& rulesDir, const std::string& geoDir,
                    const config::Config& settings, std::vector<routing::Rule> custom)
    REQUIRES_SHARED(settings.mutex());

// The list fields of a start's options, compressed. A running proxy keeps
// them for a reload, which builds again from the entries read at the start;
// a China list packed takes a few MiB, compressed a fraction of that.
class KeptLists {
 public:
  // Moves the list fields out of `o` (they are left empty) and compresses them.
  static KeptLists takeFrom(BuildOptions& o);
  // Puts the lists back into `o`.
  Status restoreInto(BuildOptions& o) const;
  // The bytes held, for measurements.
  size_t keptBytes() const;

 private:
  struct List {
    std::string deflated;  // the packed entries, compressed
    size_t bytes = 0;      // their size uncompressed
    size_t count = 0;
    Strings plain;  // when compressing failed: the list as it was
  };
  std::vector<List> lists_;
};

}  // namespace vostrel::xray
