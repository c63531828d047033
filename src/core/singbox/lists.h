// The rule files that DNS anti-pollution reads before each sing-box start.
#pragma once

#include <string>

#include "core/singbox/config.h"

namespace vostrel::singbox {

// The lists the routing mode `mode` calls for, from rules/ of `dataDir`:
// gfwlist for "gfwlist", chnlist otherwise. A missing file gives an empty list.
DNSLists ReadDNSLists(const std::string& dataDir, std::string mode);

}  // namespace vostrel::singbox
