// Backup, restore and factory reset of the data directory's records: a zip
// of the record files and the rule lists, written back from such a zip, or
// deleted. They act on the files only; the stores keep serving what they
// hold until the service restarts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "api/routes.h"
#include "base/error.h"

namespace vostrel::api {

// The record files a backup holds and a reset deletes, in archive order. The
// server records, geo files, binaries and logs are not part of it.
std::span<const std::string_view> backupFiles();

// A refused upload (not a zip, or an entry that may not be restored): 400.
extern const ErrorKind kBadBackup;

// The archive: every listed file that exists, then every regular file below
// rules/ in lexical walk order, deflated.
Result<std::string> makeBackup(const std::string& dataDir);

struct RestoreLimits {
  uint64_t entryBytes = 64ull << 20;   // one entry, decompressed
  uint64_t totalBytes = 256ull << 20;  // all entries together
  size_t entries = 4096;
};

// Writes the archive's files back, all or nothing: every entry is checked
// and staged in a temporary directory inside dataDir first (names only from
// the backup list or below rules/, regular files only, sizes capped, JSON
// files parsed); one bad entry refuses the whole archive and writes nothing.
// Then each staged file is renamed into place. Returns how many were written.
Result<int> restoreBackup(const std::string& dataDir, std::string_view zip, const RestoreLimits& limits = {});

// Deletes the listed files (counting those that existed) and the rules folder.
int resetData(const std::string& dataDir);

Routes backupRoutes(const Deps& deps);

}  // namespace vostrel::api
