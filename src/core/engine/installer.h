// Installing a core from its publisher's releases: the asset for this
// platform from a table, the download through the mirror rule, the check
// against the digest published beside it, extraction to temporary files and
// the commit by rename.
//
// Nothing is replaced until commit(): a failed download, a digest that does
// not match or a corrupt archive leave the working binary as it was. The
// steps are exposed one by one so that an installer with other messages or a
// resumable download (the component manager) composes them its own way;
// fetchRelease() is the whole sequence with the engines' messages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/client.h"

namespace vostrel::engine {

// ---- assets ----------------------------------------------------------------------------

// The platform this program was built for, in the names release tables use
// ("linux", and "amd64", "arm64", "arm", "mipsle" …).
inline constexpr std::string_view kBuildOS = "linux";
std::string_view buildArch();

// One row of an asset table: the release file for one platform.
struct Asset {
  std::string_view os;
  std::string_view arch;
  std::string_view file;
};
// The row for the platform, or nullptr when the table has none.
const Asset* findAsset(std::span<const Asset> table, std::string_view os, std::string_view arch);

enum class ArchiveFormat { Zip, TarGz };
// By the file name's ending, in any case: ".tar.gz" and ".tgz" are tar.gz,
// anything else zip.
ArchiveFormat archiveFormatOf(std::string_view name);

// ---- download and digest ----------------------------------------------------------------

inline constexpr std::chrono::seconds kDownloadTimeout{600};
inline constexpr uint64_t kMaxDigestFile = 64 * 1024;

// A GET of a release file. With a mirror, every redirect (to the release-object
// host too) is rewritten through it, and the tenth redirect is refused.
http::ClientRequest releaseRequest(const std::string& url, const std::string& mirror,
                                   std::chrono::milliseconds timeout, const std::atomic<bool>* cancel);

// The SHA2-256 value of a digest file ("SHA2-256= <hex>" or "SHA256=<hex>"
// lines; the digest tool's "SHA2-256(file)= <hex>" as well), in lower case;
// nothing when there is none or it is malformed.
std::optional<std::string> digestFromFile(std::string_view text);

enum class DigestRule {
  Required,     // no readable digest file refuses the install
  IfPublished,  // checked when the publisher gives one, skipped otherwise
};

// ---- extraction -----------------------------------------------------------------------------

// Files extracted next to their final names, waiting to be renamed into
// place. Whatever was not committed is removed on destruction.
class Staged {
 public:
  Staged() = default;
  Staged(Staged&& o) noexcept : files_(std::move(o.files_)) {}
  Staged& operator=(Staged&&) = delete;
  Staged(const Staged&) = delete;
  ~Staged();
  // Makes `executable` mode 0755 and renames every file into place.
  Status commit(std::string_view executable);
  struct File {
    std::string temp;
    std::string final;
  };
  std::vector<File> files_;
};

// Extracts the archive into `dir`, each file to a temporary file beside its
// final name, under its base name (paths inside the archive are dropped;
// directories, links and devices are skipped). With `allFiles` every
// regular file is taken, otherwise only `executable`. An entry named
// `alias` (a Windows build's "name.exe", say) counts as `executable` and is
// installed under that name. Fails when no file named `executable` is found.
// Nothing is replaced yet.
Result<Staged> extract(const std::string& archive, ArchiveFormat format, const std::string& dir,
                       std::string_view executable, bool allFiles = true, std::string_view alias = {});

// ---- the whole sequence -------------------------------------------------------------------

struct Release {
  std::string url;  // the release file as requested (the caller applied the mirror rule)
  ArchiveFormat format = ArchiveFormat::Zip;
  std::string binDir;
  std::string executable;    // must be in the archive; mode 0755 on commit
  bool allFiles = true;      // install every file of the archive, not only the executable
  std::string downloadName;  // the archive's temporary name in binDir
  DigestRule digest = DigestRule::Required;
  std::string mirror;  // redirects go through it when set
  std::chrono::milliseconds timeout = kDownloadTimeout;
};

// Downloads the release into binDir, checks it against url + ".dgst", and
// extracts it. The download is removed on every path; the caller commits the
// result (under its own lock) or drops it. Messages: "下载失败: …",
// "下载失败: HTTP %d (%s)", "校验失败: …", "解压失败: …".
Result<Staged> fetchRelease(const Release& r, std::stop_token stop = {});

// The digest check of fetchRelease on its own: `file` against the digest
// published at url + ".dgst".
Status verifyDigest(const std::string& file, const std::string& url, const std::string& mirror, DigestRule rule,
                    std::chrono::milliseconds timeout, const std::atomic<bool>* cancel);

}  // namespace vostrel::engine
