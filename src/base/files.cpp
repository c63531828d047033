/*
 * Reads, writes and replaces files through POSIX calls and turns errno into an Error. Both atomic
 * writers send their data through writeAll into a temporary file beside the target and rename it
 * only when the steps before have succeeded, so a reader of the target finds the old content or
 * the new. openSubdir yields a descriptor that atomicWriteAt can work from, which ties those
 * writes to the opened directory even if its path changes meanwhile.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vostrel::files {

const ErrorKind kNotExist{"file does not exist"};

namespace {
// ENOENT also comes from a missing parent directory, so a failed create can carry kNotExist too.
Error errnoErr(std::string_view op, std::string_view path, int e) {
  Error base = ErrnoError(op, path, e);
  if (e == ENOENT) return Error(kNotExist, base.message());
  return base;
}
}  // namespace

Status writeAll(int fd, std::string_view data, std::string_view path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal came before any byte was written; p and left are unchanged, so the same write is
      // tried again.
      if (errno == EINTR) continue;
      return std::unexpected(errnoErr("write", path, errno));
    }
    // A write may take less than asked: of 10 bytes, one that takes 4 leaves 6 for the next round.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoErr("open", path, errno));
  std::string out;
  struct stat st {};
  // The size only guides the reservation. Files under /proc report 0 and still hold data, so the
  // loop below reads until read() returns 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept first, since close() may change errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(errnoErr("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error("mkdir " + path + ": not a directory"));
  }
  std::string parent = dirName(path);
  // The recursion climbs until a directory exists or the parent is "/" or ".", which dirName
  // returns for a bare name.
  if (!parent.empty() && parent != path && parent != "." && parent != "/") {
    auto st2 = mkdirAll(parent, mode);
    if (!st2) return st2;
  }
  // EEXIST is accepted: another process may have created the directory since the stat above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(errnoErr("mkdir", path, errno));
  }
  return {};
}

Status atomicWrite(const std::string& path, std::string_view data, mode_t mode, bool durable) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errnoErr("open", tmp, errno));
  ::fchmod(fd, mode);  // an older temporary file may carry other bits
  auto st = writeAll(fd, data, tmp);
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file.
  if (st && durable && ::fsync(fd) != 0) st = std::unexpected(errnoErr("sync", tmp, errno));
  // close() can report a delayed write error; an error found earlier is kept in its place.
  if (::close(fd) != 0 && st) st = std::unexpected(errnoErr("close", tmp, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errnoErr("rename", tmp + " " + path, e));
  }
  return {};
}

Status appendFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errnoErr("open", path, errno));
  auto st = writeAll(fd, data, path);
  ::close(fd);
  return st;
}

long long fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  // One slash ends up between the two: "/a/" and "//b" give "/a/b".
  if (out.back() != '/') out += '/';
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  out += name;
  return out;
}

// "/a/b/" gives "/a", "/a" gives "/" and "a" gives ".".
std::string dirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto p = path.rfind('/');
  if (p == std::string_view::npos) return ".";
  if (p == 0) return "/";
  return std::string(path.substr(0, p));
}

Result<std::string> joinInside(std::string_view dir, std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return std::unexpected(Error("invalid path: " + std::string(name)));
  }
  size_t start = 0;
  // With <= the part after a trailing slash is looked at too: for "a/" the second round starts at
  // 2, finds an empty part and refuses the name.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      return std::unexpected(Error("invalid path: " + std::string(name)));
    }
    start = end + 1;
  }
  return join(dir, name);
}

namespace {
bool oneComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}
}  // namespace

Result<int> openSubdir(const std::string& parent, std::string_view name) {
  if (!oneComponent(name)) return std::unexpected(Error("invalid directory name: " + std::string(name)));
  if (auto st = mkdirAll(parent); !st) return std::unexpected(st.error());
  const std::string path = join(parent, name);
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return std::unexpected(errnoErr("open", parent, errno));
  const std::string n(name);
  if (::mkdirat(pfd, n.c_str(), 0755) != 0 && errno != EEXIST) {
    int e = errno;
    ::close(pfd);
    return std::unexpected(errnoErr("mkdir", path, e));
  }
  // mkdirat above lets any existing entry pass as EEXIST; this open is what turns down a link or a
  // file.
  int fd = ::openat(pfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int e = errno;
  ::close(pfd);
  if (fd < 0) {
    if (e == ELOOP || e == ENOTDIR) return std::unexpected(Error(path + ": not a directory (a symbolic link or a file)"));
    return std::unexpected(errnoErr("open", path, e));
  }
  return fd;
}

Status atomicWriteAt(int dirfd, std::string_view name, std::string_view data, mode_t mode) {
  if (!oneComponent(name)) return std::unexpected(Error("invalid file name: " + std::string(name)));
  const std::string target(name);
  const std::string tmp = target + ".tmp";
  if (::unlinkat(dirfd, tmp.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errnoErr("remove", tmp, errno));
  // O_EXCL makes the open fail if the name has reappeared since the removal, instead of writing
  // into what is there.
  int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errnoErr("open", tmp, errno));
  ::fchmod(fd, mode);  // the umask may have taken bits away
  auto st = writeAll(fd, data, tmp);
  if (::close(fd) != 0 && st) st = std::unexpected(errnoErr("close", tmp, errno));
  if (st && ::renameat(dirfd, tmp.c_str(), dirfd, target.c_str()) != 0) {
    st = std::unexpected(errnoErr("rename", tmp + " " + target, errno));
  }
  if (!st) ::unlinkat(dirfd, tmp.c_str(), 0);
  return st;
}

}  // namespace vostrel::files
