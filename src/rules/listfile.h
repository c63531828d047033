// Reading a rule list file as entries, shared by every engine that writes
// lists into its configuration.
#pragma once

#include <string>
#include <vector>

namespace vostrel::rules {

// The entries of a list file in file order (duplicates kept): blank lines and
// "#" comments dropped, a trailing comment cut off. A missing or unreadable
// file gives none; reading stops at a line over 1 MiB.
std::vector<std::string> LoadListFile(const std::string& path);

}  // namespace vostrel::rules
