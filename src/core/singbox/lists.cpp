#include "core/singbox/lists.h"

#include "base/files.h"
#include "rules/listfile.h"

namespace vostrel::singbox {

DNSLists ReadDNSLists(const std::string& dataDir, std::string mode) {
  DNSLists l;
  const std::string rules = files::join(dataDir, "rules");
  if (mode == "gfwlist") {
    l.GFWDomains = rules::LoadListFile(files::join(rules, "gfwlist"));
  } else {
    l.ChnDomains = rules::LoadListFile(files::join(rules, "chnlist"));
  }
  l.Mode = std::move(mode);
  return l;
}

}  // namespace vostrel::singbox
