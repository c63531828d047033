// Installing a core or tool from its publisher's releases: the asset for
// this platform from one table, the download through the mirror rule
// (retried, resumed, cut when it stalls), the check against the digest
// published beside it, extraction to temporary files and the commit by
// rename.
//
// Nothing is replaced until commit(): a failed download, a digest that does
// not match or a corrupt archive leave the working binary as it was. The
// steps are exposed one by one so that the component manager, which adds a
// release lookup, a plausibility check and messages of its own, composes the
// same pieces; fetchRelease() is the whole sequence with the engines' messages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/client.h"

namespace vostrel::net {
class Resolver;
}

namespace vostrel::engine {

// ---- assets ----------------------------------------------------------------------------

// The platform this program was built for, in the names release tables use
// ("linux", and "amd64", "arm64", "arm", "mipsle" …).
inline constexpr std::string_view kBuildOS = "linux";
std::string_view buildArch();

// What the processor can run, beyond its architecture: the ARM level (5, 6
// or 7, with the floating-point unit each of Go's levels needs) and, on
// MIPS, whether there is a floating-point unit or the kernel emulates one.
struct Platform {
  std::string os;
  std::string arch;
  int armLevel = 7;          // "arm" only
  bool fpu = true;           // the processor has a floating-point unit
  bool fpuEmulated = false;  // without one, the kernel emulates it (hard-float code runs, slowly)
};

// What the platform is read from; replaceable for tests.
struct CPUProbe {
  std::string cpuinfo;             // the text of /proc/cpuinfo
  bool kernelEmulatesFPU = false;  // a sign outside cpuinfo that the kernel emulates the FPU
};
// /proc/cpuinfo, and whether the kernel emulates the FPU: its emulator's
// counters in debugfs, or this executable being hard-float MIPS code that runs.
CPUProbe readCPUProbe();
// The platform of `arch` as the probe describes the processor. MIPS: an FPU
// when a "cpu model" line names one ("FPU V…") or "Options implemented"
// lists "fpu"; an "FPU emulator" line in cpuinfo counts as emulation. ARM:
// the level from "CPU architecture" and the VFP features.
Platform platformFrom(std::string_view os, std::string_view arch, const CPUProbe& probe);
// This machine's, read once.
const Platform& hostPlatform();

enum class ArchiveFormat {
  Zip,
  TarGz,
  Raw,  // the executable itself, or the executable gzip-compressed
};
// By the file name's ending, in any case: ".zip" is zip, ".tar.gz" and
// ".tgz" are tar.gz, anything else raw.
ArchiveFormat archiveFormatOf(std::string_view name);

// Which code a row's binary is.
enum class Build {
  Any,        // no variants published: runs wherever the architecture does
  HardFloat,  // MIPS code using the FPU
  SoftFloat,  // MIPS code without FPU instructions
  ArmV5,
  ArmV6,
  ArmV7,
};

// One row of the asset table: the release file of one component for one
// platform, named either exactly (a file under the latest release's download
// path) or by an RE2 expression that picks it among the latest release's
// assets by name. Some archives hold several builds: `member` is then the
// entry installed as the executable (the one of the executable's own name
// is left out), and `drop` an entry not installed at all.
struct AssetRow {
  std::string_view component;  // "xray", "sing-box", …
  std::string_view os;
  std::string_view arch;
  std::string_view file;     // set for a file named exactly…
  std::string_view pattern;  // …or this expression
  ArchiveFormat format;
  Build build = Build::Any;
  std::string_view member = {};
  std::string_view drop = {};
};
// Every component's rows; a platform without a row has no online install.
std::span<const AssetRow> assetTable();
// The rows the platform can run, best first: on MIPS the build matching the
// FPU (without one, soft-float, then hard-float only when the kernel
// emulates), on ARM the highest level not above the processor's. For
// expressions the first row that matches an asset of the release wins.
std::vector<const AssetRow*> findAssets(std::string_view component, const Platform& p);
// The first of them, or nullptr.
const AssetRow* findAsset(std::string_view component, const Platform& p);
// The same for a processor with an FPU (and ARM v7).
const AssetRow* findAsset(std::string_view component, std::string_view os, std::string_view arch);

// ---- requests ----------------------------------------------------------------------------

extern const ErrorKind kDigestMismatch;  // the file differs from its published digest
extern const ErrorKind kNotInArchive;    // the archive holds no file of the executable's name

inline constexpr std::chrono::milliseconds kDownloadTimeout{600000};
inline constexpr uint64_t kMaxDigestFile = 64 * 1024;

// One install's requests: the mirror rule, one deadline for all of them and
// cancellation (a stop request, or the low-speed guard of a download).
class Transfer {
 public:
  Transfer(std::string mirror, std::chrono::milliseconds deadline, std::stop_token stop = {},
           net::Resolver* resolver = nullptr);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // A GET of `url` (the mirror rule is the caller's) under the deadline. With
  // a mirror, every redirect (to the release-object host too) is rewritten
  // through it; either way the tenth request of one download is refused.
  http::ClientRequest request(std::string url);
  const std::string& mirror() const { return mirror_; }
  bool canceled() const { return canceled_; }
  // Waits `d` unless the install is canceled first; false when canceled.
  bool pause(std::chrono::milliseconds d);
  // A transport failure of `url` (as requested) in words a user can act on
  // when its host could not be reached: enable a mirror, or change the one
  // that failed; otherwise `cause` unchanged.
  Error unreachable(const std::string& url, Error cause) const;
  // The flag every request watches; the low-speed guard raises it, and
  // rearm() lowers it again for the next attempt unless the install was canceled.
  std::atomic<bool>& abortFlag() { return abort_; }
  void rearm() { abort_ = canceled_.load(); }

 private:
  const std::string mirror_;
  const std::chrono::steady_clock::time_point deadline_;
  net::Resolver* const resolver_;
  std::atomic<bool> abort_{false};
  std::atomic<bool> canceled_{false};
  std::stop_callback<std::function<void()>> onStop_;
};

struct DownloadPolicy {
  int attempts = 5;
  std::chrono::milliseconds retryStep{2000};  // the n-th retry of a busy server waits n steps
  uint64_t minRate = 20480;                   // bytes per second…
  std::chrono::milliseconds window{30000};    // …over windows of this length…
  std::chrono::milliseconds grace{5000};      // …once the download is this old
  // Keep a broken-off download and its marker (dest + ".meta": the URL and
  // the reply's validator) so that a later call asks only for the rest; the
  // rest is taken only while the validator still holds.
  bool resume = true;
};

// Downloads `url` (as requested: the caller applied the mirror rule) to `dest`. Busy servers (5xx, 429) and bodies that break off or stall are
// tried again; a host that cannot be reached is not. Messages: "下载失败: …",
// "下载失败: HTTP %d (%s)", "下载中断: …" (resumable), Transfer::unreachable.
Status download(Transfer& t, const DownloadPolicy& p, const std::string& url, const std::string& dest);

// ---- digest --------------------------------------------------------------------------------

// The SHA-256 value in a digest file, in lower case: lines such as
// "SHA2-256= <hex>", "SHA256=<hex> <file>", "sha256 <hex>" and the digest
// tool's "SHA2-256(<file>)= <hex>". The first line that names `assetName`
// wins; otherwise the first line with a value, except that a line of the
// digest tool's form naming another file never counts. Nothing when no line
// holds 64 hexadecimal digits.
std::optional<std::string> digestFromFile(std::string_view text, std::string_view assetName = {});

enum class DigestRule {
  Required,     // no readable digest file refuses the install
  IfPublished,  // checked when the publisher gives one, skipped otherwise
};

// `file` against the digest published at url + ".dgst" (`url` as requested).
Status verifyDigest(Transfer& t, const std::string& file, const std::string& url, DigestRule rule);

// ---- extraction -----------------------------------------------------------------------------

// Whether a download is plausibly what its format says before anything is
// extracted: an archive that opens and has a first entry, or a raw file that
// starts as an executable or gzip data.
Status checkDownload(const std::string& path, ArchiveFormat format);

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
// installed under that name. Of entries with the same name the first, in
// archive order, is taken. A raw file is the executable: decompressed when
// it is gzip data, otherwise moved (not copied) to the temporary name.
// With `member`, the entry of that name is the executable instead, and an
// entry of the executable's own name is left out; an entry named `drop` is
// never installed.
// Fails with kNotInArchive when no file named `executable` is found.
// Nothing is replaced yet.
Result<Staged> extract(const std::string& archive, ArchiveFormat format, const std::string& dir,
                       std::string_view executable, bool allFiles = true, std::string_view alias = {},
                       std::string_view member = {}, std::string_view drop = {});

// ---- the whole sequence -------------------------------------------------------------------

struct Release {
  std::string url;  // the release file as requested (the caller applied the mirror rule)
  ArchiveFormat format = ArchiveFormat::Zip;
  std::string binDir;
  std::string executable;    // must be in the archive; mode 0755 on commit
  bool allFiles = true;      // install every file of the archive, not only the executable
  std::string downloadName;  // the archive's temporary name in binDir
  DigestRule digest = DigestRule::Required;
  std::string mirror;  // requests and their redirects go through it when set
  std::chrono::milliseconds timeout = kDownloadTimeout;  // for the whole sequence
  std::string member;  // the archive entry installed as `executable` (AssetRow::member)
  std::string drop;    // an entry not installed (AssetRow::drop)
};

// Downloads the release into binDir, checks it against url + ".dgst", and
// extracts it. The download is removed on every path; the caller commits the
// result (under its own lock) or drops it. Messages: those of download(),
// "校验失败: …", "解压失败: …".
Result<Staged> fetchRelease(const Release& r, std::stop_token stop = {});

}  // namespace vostrel::engine
