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

// Writes all of `data` to `fd`, going on after short writes and signals;
// `path` names the file in the error.
Status writeAll(int fd, std::string_view data, std::string_view path);

// Appends `data` to `path` (created with `mode`) in one write call.
Status appendFile(const std::string& path, std::string_view data, mode_t mode = 0600);

// The size of a file, or -1.
long long fileSize(const std::string& path);

std::string join(std::string_view dir, std::string_view name);
std::string dirName(std::string_view path);

// Joins `dir` and a name taken from outside input; refuses names that would
// leave `dir` (absolute names, "..", empty components).
Result<std::string> joinInside(std::string_view dir, std::string_view name);

// A directory named `name` (one path component) inside `parent`, made with
// mode 0755 when missing (parent included), and opened without following a
// symbolic link: a name that is a link or not a directory fails, so whatever
// is written through the descriptor stays inside `parent`. The caller closes
// the descriptor.
Result<int> openSubdir(const std::string& parent, std::string_view name);

// atomicWrite inside the open directory `dirfd`, for one path component
// `name`: written to name + ".tmp" (a stale one is removed first, a link
// never followed) and renamed over `name`, which a link there does not
// redirect either. Not flushed to the disk: for generated files.
Status atomicWriteAt(int dirfd, std::string_view name, std::string_view data, mode_t mode = 0600);

}  // namespace vostrel::files
