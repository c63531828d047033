#include "api/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/envelope.h"
#include "api/router.h"
#include "base/archive.h"
#include "base/files.h"
#include "base/http/multipart.h"
#include "base/ids.h"
#include "config/config.h"

namespace vostrel::api {

const ErrorKind kBadBackup{"不是有效的 zip 备份包", Fault::kInvalid};

namespace {


// One list drives all three operations: a name added here is backed up, accepted by a restore and
// deleted by a reset.
constexpr std::string_view kFiles[] = {
    "config.json", "auth_state.json", "nodes.json", "subscriptions.json",
    "routing_rules.json", "shunt.json", "socks.json", "rules_meta.json",
};
constexpr std::string_view kRulesDir = "rules";
constexpr size_t kChunk = 64 * 1024;
// The upload is read up to this much; the request body is already capped lower.
constexpr size_t kMaxUpload = 65 << 20;

// ---- backup --------------------------------------------------------------------------------

// Adds the file at `path` as `name`, read in pieces; false when the entry
// could not be started (the archive ends there). An unreadable file is skipped.
bool addFile(archives::ZipWriter& zip, const std::string& path, const std::string& name, bool emptyWhenUnreadable) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0 && !emptyWhenUnreadable) return true;
  if (!zip.add(name, fd >= 0 ? (st.st_mode & 0777) : 0644, fd >= 0 ? st.st_size : 0,
               fd >= 0 ? st.st_mtime : std::time(nullptr))) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  // The size was taken from this descriptor: a store renaming a new file in
  // meanwhile does not change what it reads.
  std::vector<char> buf(kChunk);
  int64_t left = fd >= 0 ? st.st_size : 0;
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A failed write shows in close(), which ends the archive.
    (void)zip.write(buf.data(), static_cast<size_t>(n));
    left -= n;
  }
  if (fd >= 0) ::close(fd);
  return true;
}

// Regular files below `dir` (relative names with forward slashes), in the
// order of a depth-first walk with each directory's names sorted.
void walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  const std::string dir = rel.empty() ? root : files::join(root, rel);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir gives no particular order; sorting makes the archive order repeatable. A folder "a"
  // holding x.txt next to a file b.txt yields "a/x.txt", then "b.txt".
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    // lstat describes a link itself, so links are neither followed nor listed and cannot lead the
    // recursion in a circle. An entry that vanished since readdir is skipped.
    if (::lstat(files::join(root, r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(root, r, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(r);
    }
  }
}

// ---- restore ---------------------------------------------------------------------------------

Error refused(std::string_view why, std::string_view name) {
  return Error(kBadBackup, fmt::format("{}: {}", why, name));
}

// Compares the whole name, so "config.json" matches but "sub/config.json" does not.
bool isListed(std::string_view name) { return std::find(std::begin(kFiles), std::end(kFiles), name) != std::end(kFiles); }

// Whether `name` (a directory entry when `dir`) may be restored: a file of
// the backup list, or a plain relative path below rules/.
bool allowedName(std::string_view name, bool dir) {
  // The ".." test is a plain substring search, stricter than needed for path traversal: a name
  // such as "a..b" is refused too.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return false;
  }
  // Zip folder entries usually end in a slash; one is dropped so that the component loop below
  // does not take it for an empty part.
  if (dir && name.ends_with('/')) name.remove_suffix(1);
  if (!dir && isListed(name)) return true;
  if (name == kRulesDir) return dir;
  if (!name.starts_with("rules/")) return false;
  // Checks one component per turn: "rules/geo/a.txt" passes as "rules", "geo" and "a.txt", while
  // "rules//a.txt" fails on its empty second part.
  for (std::string_view rest = name; !rest.empty();) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == ".") return false;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (slash != std::string_view::npos && rest.empty()) return false;  // a trailing slash on a file
  }
  return true;
}

// A directory inside dataDir holding the staged entries, removed with them
// unless they were all renamed away.
class Staging {
 public:
  // Only picks the name; open() creates the directory. It lies inside dataDir because a rename
  // cannot cross file systems.
  explicit Staging(const std::string& dataDir) : path_(files::join(dataDir, ".restore-" + ids::newID())) {}
  ~Staging() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    // The error code overload does not throw on file system errors, which a destructor must not
    // do; a directory that was never created is no error here.
    std::filesystem::remove_all(path_, ec);
  }
  Status open() {
    // mkdir fails if the name is already taken, so the staging directory starts out empty and
    // belongs to this restore alone.
    if (::mkdir(path_.c_str(), 0700) != 0) return Fail(ErrnoError("mkdir", path_, errno));
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return Fail(ErrnoError("open", path_, errno));
    return {};
  }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

struct Staged {
  std::string name;  // as in the archive
  std::string temp;  // inside the staging directory
};

// Opens (creating it when missing) each directory of `rel` below `dirfd`,
// never following a link; the caller closes the result.
Result<int> openDirs(int dirfd, std::string_view rel) {
  // The duplicate lets the loop close `cur` at every step without closing the caller's descriptor.
  // An empty `rel` returns the duplicate itself.
  int cur = ::dup(dirfd);
  if (cur < 0) return Fail(ErrnoError("dup", "", errno));
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string part(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view{} : rel.substr(slash + 1);
    // EEXIST is accepted whatever the existing thing is; the openat below then fails if it is a
    // link or not a directory.
    if (::mkdirat(cur, part.c_str(), 0755) != 0 && errno != EEXIST) {
      int e = errno;
      ::close(cur);
      return Fail(ErrnoError("mkdir", part, e));
    }
    int next = ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(cur);
    if (next < 0) return Fail(ErrnoError("open", part, e));
    cur = next;
  }
  return cur;
}

}  // namespace

std::span<const std::string_view> backupFiles() { return kFiles; }

Result<std::string> makeBackup(const std::string& dataDir) {
  std::string out;
  {
    // The writer appends to `out` until it is closed and gone.
    auto zip = archives::ZipWriter::toString(out);
    if (!zip) return std::unexpected(zip.error());
    bool going = true;
    for (std::string_view name : kFiles) {
      going = addFile(*zip, files::join(dataDir, name), std::string(name), false);
      if (!going) break;
    }
    if (going) {
      std::vector<std::string> rules;
      walk(files::join(dataDir, kRulesDir), "", rules);
      for (const auto& r : rules) {
        if (!addFile(*zip, files::join(files::join(dataDir, kRulesDir), r), "rules/" + r, true)) break;
      }
    }
    if (auto st = zip->close(); !st) return std::unexpected(st.error());
  }
  return out;
}

Result<int> restoreBackup(const std::string& dataDir, std::string_view zip, const RestoreLimits& limits) {
  auto a = archives::Reader::openMemory(zip, archives::Format::Zip);
  if (!a) return Fail(kBadBackup);

  Staging staging(dataDir);
  if (auto st = staging.open(); !st) return std::unexpected(st.error());
  std::vector<Staged> staged;
  std::set<std::string, std::less<>> seen;
  uint64_t total = 0;
  std::vector<char> buf(kChunk);
  for (;;) {
    auto e = a->next();
    if (!e) {
      return Fail(staged.empty() && seen.empty() ? Error(kBadBackup) : refused("备份包已损坏", e.error().message()));
    }
    if (!*e) break;
    const std::string& name = (*e)->path;
    const bool dir = (*e)->type == archives::Entry::Type::Dir;
    if ((*e)->type != archives::Entry::Type::File && !dir) {
      return Fail(refused("备份包含不允许的条目（链接或特殊文件）", name));
    }
    if (!allowedName(name, dir)) return Fail(refused("备份包含不允许的条目", name));
    if (dir) continue;  // folders come with the files below them
    if (!seen.insert(name).second) return Fail(refused("备份包含重复的条目", name));
    if (seen.size() > limits.entries) return Fail(refused("备份包条目过多", name));
    if ((*e)->size && *(*e)->size > limits.entryBytes) {
      return Fail(refused("备份包中的文件过大", name));
    }

    const std::string temp = std::to_string(staged.size());
    int fd = ::openat(staging.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(ErrnoError("open", temp, errno));
    const bool isJSON = name.ends_with(".json");
    std::string content;  // JSON files only, for the syntax check
    uint64_t size = 0;
    Status st;
    for (;;) {
      auto got = a->read(buf.data(), buf.size());
      if (!got) {
        st = Fail(refused("备份包已损坏", name));
        break;
      }
      const size_t n = *got;
      if (n == 0) break;
      size += n;
      total += n;
      // Counted as it comes, whatever the header declared: a bomb stops here.
      if (size > limits.entryBytes || total > limits.totalBytes) {
        st = Fail(refused("备份包中的文件过大", name));
        break;
      }
      if (isJSON) content.append(buf.data(), n);
      if (st = files::writeAll(fd, std::string_view(buf.data(), n), name); !st) break;
    }
    if (st && ::fdatasync(fd) != 0) st = Fail(ErrnoError("sync", name, errno));
    ::close(fd);
    if (!st) return std::unexpected(st.error());
    if (isJSON && !nlohmann::json::accept(content)) return Fail(refused("备份中的 JSON 文件无效", name));
    staged.push_back({name, temp});
  }

  // Everything checked: now the files go into place, each by one rename.
  int dataFd = ::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dataFd < 0) return Fail(ErrnoError("open", dataDir, errno));
  int restored = 0;
  Status st;
  for (const Staged& s : staged) {
    size_t slash = s.name.rfind('/');
    std::string_view parent = slash == std::string::npos ? std::string_view{} : std::string_view(s.name).substr(0, slash);
    std::string base = slash == std::string::npos ? s.name : s.name.substr(slash + 1);
    auto pfd = openDirs(dataFd, parent);
    if (!pfd) {
      st = Fail(pfd.error());
      break;
    }
    int rc = ::renameat(staging.fd(), s.temp.c_str(), *pfd, base.c_str());
    int e = errno;
    if (rc == 0) ::fsync(*pfd);
    ::close(*pfd);
    if (rc != 0) {
      st = Fail(ErrnoError("rename", s.name, e));
      break;
    }
    ++restored;
  }
  ::close(dataFd);
  if (!st) return Fail(Error::Wrap(fmt::format("恢复中断（已写入 {} 个文件）", restored), st.error()));
  return restored;
}

int resetData(const std::string& dataDir) {
  int removed = 0;
  for (std::string_view name : kFiles) {
    const std::string path = files::join(dataDir, name);
    struct stat st {};
    // lstat also finds a link whose target is gone, so it is counted and unlinked like a file.
    if (::lstat(path.c_str(), &st) != 0) continue;
    ::unlink(path.c_str());
    ++removed;  // counted even when the deletion failed
  }
  std::error_code ec;
  // The rules folder does not add to the count, and a missing one is no error.
  std::filesystem::remove_all(files::join(dataDir, kRulesDir), ec);
  return removed;
}

namespace {

class Backup {
 public:
  explicit Backup(std::string dataDir) : dataDir_(std::move(dataDir)) {}

  void download(http::Request&, http::Response& res) {
    auto zip = makeBackup(dataDir_);
    if (!zip) return writeFailure(res, zip.error());
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    res.status = 200;
    res.headers.set("Content-Type", "application/zip");
    res.headers.set("Content-Disposition", fmt::format("attachment; filename=vostrel-backup-{}.zip", stamp));
    res.body = std::move(*zip);
  }

  void restore(http::Request& req, http::Response& res) {
    if (req.bodyTooLarge) {
      res.close = true;
      return writeError(res, 400, "读取上传内容失败");
    }
    auto file = http::formField(req, "file");
    if (!file) return writeError(res, 400, "缺少上传文件（字段名 file）");
    // 65 << 20 is 68157440 bytes; a file of exactly that size is still accepted.
    if (file->empty() || file->size() > kMaxUpload) return writeError(res, 400, "读取上传内容失败");
    auto n = restoreBackup(dataDir_, *file);
    if (!n) return writeFailure(res, n.error());
    writeJSON(res, 200,
              json::Obj().set("ok", true).set("restored", *n).set("hint", "恢复完成，请重启服务使配置生效"));
  }

  void reset(http::Request&, http::Response& res) {
    int n = resetData(dataDir_);
    writeJSON(res, 200,
              json::Obj()
                  .set("ok", true)
                  .set("removed", n)
                  .set("hint", "已恢复出厂，请重启服务（将重新生成 admin 初始密码）"));
  }

 private:
  const std::string dataDir_;
};

}  // namespace

Routes backupRoutes(const Deps& deps) {
  // Without a config there is no data directory to act on, so no routes are offered. Otherwise the
  // path is read once, here.
  if (deps.config == nullptr) return {};
  return bind(std::make_shared<Backup>(deps.config->GetDataDir()),
              {
                  {"GET", "/api/backup", &Backup::download},
                  {"POST", "/api/backup/restore", &Backup::restore},
                  {"POST", "/api/reset", &Backup::reset},
              });
}

}  // namespace vostrel::api
