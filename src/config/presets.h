// The built-in tables the settings endpoints hand out: public GitHub
// download mirrors and public DNS resolvers. Deployment data: the services
// they name change over time, so they are kept apart from the settings code.
#pragma once

#include <span>

#include "config/config.h"

namespace vostrel::config {

// 14 rows, in the order the console shows them.
std::span<const MirrorPreset> MirrorPresets();
// 11 rows: five domestic, then six remote resolvers.
std::span<const DNSPreset> DNSPresets();

}  // namespace vostrel::config
