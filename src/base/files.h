// File helpers: whole-file reads, atomic replacement, directories, safe joins.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::files {

// The kind of the error returned for a path that does not exist.
extern const ErrorKind kNotExist;

Result<std::string> readFile(const std::string& path);
bool exists(const std::string& path);

// Creates `path` with all missing parents (mode for the new directories).
Status mkdirAll(const std::string& path, mode_t mode = 0755);

// Writes `data` to path + ".tmp" with `mode`, flushes it to the disk when
// `durable`, then renames it over `path`. On failure the temporary file is
// removed and `path` is left as it was.
Status atomicWrite(const std::string& path, std::string_view data, mode_t mode = 0600,
                   bool durable = true);

// Appends `data` to `path` (created with `mode`) in one write call.
Status appendFile(const std::string& path, std::string_view data, mode_t mode = 0600);

// The size of a file, or -1.
long long fileSize(const std::string& path);

std::string join(std::string_view dir, std::string_view name);
std::string dirName(std::string_view path);

// Joins `dir` and a name taken from outside input; refuses names that would
// leave `dir` (absolute names, "..", empty components).
Result<std::string> joinInside(std::string_view dir, std::string_view name);

}  // namespace vostrel::files
