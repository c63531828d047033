/*
 * Downloads a release archive, checks it against a published digest and unpacks it into temporary
 * files beside their targets. fetchRelease runs these steps and returns a Staged, which owns the
 * temporaries: commit renames them into place, and dropping it uncommitted deletes them. A stop
 * request reaches both HTTP requests through one shared cancel flag.
 */
#include "core/engine/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "config/config.h"

namespace vostrel::engine {

namespace {

// An entry larger than this is not a core binary; refusing it keeps a
// hostile archive from filling the disk.
constexpr int64_t kMaxEntryBytes = 512LL << 20;

// Splits on both kinds of slash, after dropping trailing ones: "a/b/" gives "b", "dir\core" gives
// "core", and "/" gives an empty name, which extract skips.
std::string baseName(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string archiveError(archive* a, std::string_view fallback) {
  const char* e = archive_error_string(a);
  return std::string(e != nullptr ? e : fallback);
}

// Writes the current entry's data to `path`. A failure can leave a partial file behind; extract
// has it removed through Staged. O_NOFOLLOW makes the open fail if a symbolic link sits at that
// path.
Status writeEntry(archive* a, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  int64_t total = 0;
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  Status st;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      st = Fail(archiveError(a, "read error"));
      break;
    }
    if (offset != total) {
      // Sparse blocks: keep the file's layout.
      if (::lseek(fd, offset, SEEK_SET) < 0) {
        st = Fail(ErrnoError("seek", path, errno));
        break;
      }
      total = offset;
    }
    total += static_cast<int64_t>(size);
    // `total` is the end position of the block, so holes count towards the limit too: a small
    // block at offset 600 MiB is refused. The test comes before the write, so the excess never
    // reaches the disk.
    if (total > kMaxEntryBytes) {
      st = Failf("{}: 文件过大", baseName(path));
      break;
    }
    const char* p = static_cast<const char*>(buf);
    size_t left = size;
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = Fail(ErrnoError("write", path, errno));
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    // The break on a write error leaves only the inner loop; this one ends the entry.
    if (!st) break;
  }
  // A seek with no write after it does not lengthen a file, so the length is set explicitly.
  if (st && ::ftruncate(fd, total) != 0) st = Fail(ErrnoError("truncate", path, errno));
  // Closing can report a delayed write error, so it counts as a failure, but it does not replace
  // an earlier one.
  if (::close(fd) != 0 && st) st = Fail(ErrnoError("close", path, errno));
  return st;
}

}  // namespace

// ---- assets ----------------------------------------------------------------------------------

std::string_view buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__mips__) && !defined(__mips64) && defined(__MIPSEL__)
  return "mipsle";
#elif defined(__mips__) && !defined(__mips64)
  return "mips";
#elif defined(__mips64) && defined(__MIPSEL__)
  return "mips64le";
#elif defined(__mips64)
  return "mips64";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#else
  return "unknown";
#endif
}

// The first match wins. The result points into `table` and is valid only as long as the table's
// storage.
const Asset* findAsset(std::span<const Asset> table, std::string_view os, std::string_view arch) {
  for (const Asset& a : table) {
    if (a.os == os && a.arch == arch) return &a;
  }
  return nullptr;
}

// Everything but the two gzip suffixes counts as Zip, a name without a suffix included.
ArchiveFormat archiveFormatOf(std::string_view name) {
  std::string lower = strings::lowerASCII(name);
  if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return ArchiveFormat::TarGz;
  return ArchiveFormat::Zip;
}

// ---- download and digest ----------------------------------------------------------------------

http::ClientRequest releaseRequest(const std::string& url, const std::string& mirror,
                                   std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) {
  // Only the pointer to the cancel flag is stored, so the flag must outlive the request. `url` is
  // sent as given; the mirror comes in through redirects alone.
  http::ClientRequest req;
  req.url = url;
  req.timeout = timeout;
  req.cancel = cancel;
  if (!mirror.empty()) {
    // Redirects (to the release-object host too) go through the mirror as well.
    req.maxRedirects = 10;
    req.onRedirect = config::MirrorRedirect(mirror);
  }
  return req;
}

// The first SHA-256 line decides: if its value is malformed the result is nullopt, even when a
// good line follows. Lines for other digests, such as "SHA2-512= …", are skipped.
std::optional<std::string> digestFromFile(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // "SHA2-256= hex", or the digest tool's "SHA2-256(file)= hex".
    std::string_view name = line.substr(0, std::min(eq, line.find('(')));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name != "SHA2-256" && name != "SHA256") continue;
    std::string_view v = line.substr(eq + 1);
    std::string hex;
    for (char c : v) {
      if (c == ' ' || c == '\t' || c == '\r') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      // Lower-cased because verifyDigest compares the two digests as plain text.
      hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (hex.size() != 64) return std::nullopt;
    return hex;
  }
  return std::nullopt;
}

// The digest is expected at the archive's address plus ".dgst". Unless the rule is Required, a
// digest that cannot be fetched or parsed is no error; once one has been read, a mismatch or an
// unreadable archive fails under every rule.
Status verifyDigest(const std::string& file, const std::string& url, const std::string& mirror, DigestRule rule,
                    std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) {
  const bool required = rule == DigestRule::Required;
  http::ClientRequest req = releaseRequest(url + ".dgst", mirror, timeout, cancel);
  req.maxBody = kMaxDigestFile;
  auto res = http::fetch(req);
  if (!res) {
    if (!required) return {};
    return Fail(Error::Wrap("校验失败: 无法获取摘要文件", res.error()));
  }
  if (res->status != 200) {
    if (!required) return {};
    return Failf("校验失败: 无法获取摘要文件: HTTP {} ({}.dgst)", res->status, url);
  }
  auto want = digestFromFile(res->body);
  if (!want) {
    if (!required) return {};
    return Fail("校验失败: 摘要文件中没有 SHA2-256");
  }
  auto got = ids::sha256FileHex(file);
  if (!got) return Fail(Error::Wrap("校验失败", got.error()));
  if (*got != *want) return Fail("校验失败: 下载的核心与发布的 SHA2-256 摘要不符");
  return {};
}

// ---- extraction ---------------------------------------------------------------------------------

Staged::~Staged() {
  // Covers the files that commit has not handled, such as those of an extraction that failed
  // halfway.
  for (const auto& f : files_) ::unlink(f.temp.c_str());
}

// Stops renaming at the first failure but still walks the list to delete the remaining
// temporaries. With three files and a failure at the second, the first stays in place and the
// other two are deleted. Files already renamed are not rolled back.
Status Staged::commit(std::string_view executable) {
  Status st;
  for (auto it = files_.begin(); it != files_.end(); it = files_.erase(it)) {
    // The mode is set before the rename, so the binary does not appear under its final name
    // without its execute bits.
    if (baseName(it->final) == executable) ::chmod(it->temp.c_str(), 0755);
    if (st && ::rename(it->temp.c_str(), it->final.c_str()) != 0) {
      st = Fail(ErrnoError("rename", it->final, errno));
    }
    if (!st) ::unlink(it->temp.c_str());
  }
  return st;
}

// Flattens the archive: entries land directly in `dir` under their base names, whatever folder
// they were in. An early return destroys `staged` and with it the temporaries written so far.
Result<Staged> extract(const std::string& archivePath, ArchiveFormat format, const std::string& dir,
                       std::string_view executable, bool allFiles, std::string_view alias) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return Fail("archive: out of memory");
  // Only the formats releases use: the *_all calls would drag in every format.
  if (format == ArchiveFormat::TarGz) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  } else {
    archive_read_support_format_zip(a.get());
  }
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Fail(archiveError(a.get(), "open failed"));
  }
  Staged staged;
  std::map<std::string, size_t> byName;  // a later entry of the same name replaces the earlier
  // Shared by all temporaries of one call, to keep them apart from those of another extraction
  // into the same directory.
  const std::string token = ids::newID().substr(0, 8);
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(archiveError(a.get(), "read error"));
    // Directories, links and devices are not written; only regular files. A
    // tar hard link is a regular entry without data of its own.
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
    const char* raw = archive_entry_pathname(e);
    std::string name = baseName(raw ? raw : "");
    // Done before the filter below, so an entry published under the alias is kept and stored as
    // the executable.
    if (!alias.empty() && name == alias) name = executable;
    if (!allFiles && name != executable) continue;
    auto target = files::joinInside(dir, name);
    // The name is checked before anything is written, as it becomes part of the temporary path as
    // well as the target.
    if (name.empty() || name == "." || name == ".." || !target) continue;
    std::string temp = files::join(dir, fmt::format(".{}.{}.tmp", name, token));
    auto st = writeEntry(a.get(), temp);
    // Recorded before `st` is examined, so a partly written file is deleted too. A repeated name
    // has the same temporary path, which writeEntry truncated and refilled, so it needs no second
    // record.
    if (!byName.contains(name)) {
      byName[name] = staged.files_.size();
      staged.files_.push_back({temp, *target});
    }
    if (!st) return std::unexpected(st.error());
  }
  // Required even with allFiles: an archive holding only data files is rejected and its
  // temporaries are removed.
  if (!byName.contains(std::string(executable))) return Failf("压缩包中没有 {}", executable);
  return staged;
}

// ---- the whole sequence --------------------------------------------------------------------------

Result<Staged> fetchRelease(const Release& r, std::stop_token stop) {
  if (auto st = files::mkdirAll(r.binDir, 0755); !st) return std::unexpected(st.error());
  const std::string archivePath = files::join(r.binDir, r.downloadName);
  // Removed on every path: nothing but the extracted files stays behind.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{archivePath};

  std::atomic<bool> cancel{false};
  // If stop was already requested, the callback runs right here and the flag is set before the
  // download begins. `cancel` must be declared first: the callback refers to it and is destroyed
  // before it.
  std::stop_callback onStop(stop, [&cancel] { cancel = true; });
  http::ClientRequest req = releaseRequest(r.url, r.mirror, r.timeout, &cancel);
  req.outputFile = archivePath;
  auto res = http::fetch(req);
  if (!res) return Fail(Error::Wrap("下载失败", res.error()));
  // An error reply may have been saved to the output file like an archive, so the status is
  // checked before the file is used.
  if (res->status != 200) return Failf("下载失败: HTTP {} ({})", res->status, r.url);
  // Comes before extraction, so an archive that fails the check is never unpacked.
  if (auto st = verifyDigest(archivePath, r.url, r.mirror, r.digest, r.timeout, &cancel); !st) {
    return std::unexpected(st.error());
  }
  auto staged = extract(archivePath, r.format, r.binDir, r.executable, r.allFiles);
  if (!staged) return Fail(Error::Wrap("解压失败", staged.error()));
  return staged;
}

}  // namespace vostrel::engine
