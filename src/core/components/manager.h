// The core binaries and tools kept in bin/ of the data directory: which are
// installed and at what version, and installing or updating one from its
// publisher's latest release.
//
// An update goes through the release installer (core/engine/installer.h):
// it downloads to bin/<name>.download (resumed by a later attempt while the
// address and the server's validator are the same, as its .meta marker
// records), cuts a download that stays below a minimum rate, checks that the
// file is a plausible archive or executable and matches a published SHA-256
// digest, and extracts the binary to a temporary file that one rename puts
// in place: a failed, corrupt, truncated or stalled download never touches a
// working binary.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "core/engine/installer.h"

namespace vostrel::components {

extern const ErrorKind kUnknown;      // "未知组件"
extern const ErrorKind kUnsupported;  // no online update for this platform
extern const ErrorKind kNoAsset;      // the latest release has no file for this platform
extern const ErrorKind kBusy;         // an update of the same component is running
extern const ErrorKind kBadRelease;   // the release answer is not of the release API's form

struct Info {
  std::string Name;
  std::string Display;
  std::string Repo;
  bool Supported = false;
  bool Installed = false;
  std::string Version;
  std::string Path;
  std::string DownloadURL;
};
VOSTREL_JSON_FIELDS(Info) {
  v.field("name", r.Name);
  v.field("display", r.Display);
  v.field("repo", r.Repo);
  v.field("supported", r.Supported);
  v.field("installed", r.Installed);
  v.field("version", r.Version, json::omitempty);
  v.field("path", r.Path);
  v.field("download_url", r.DownloadURL, json::omitempty);
}

// Replaceable parts, for tests.
struct Options {
  std::string os;    // empty: the platform this program was built for
  std::string arch;  // likewise
  // Base URL of the release-answer cache documents ("<key>-release-api.json"
  // below it); empty: the release API alone is asked.
  std::string releaseCache;
  std::string apiBase = "https://api.github.com";
  std::chrono::milliseconds deadline{600000};  // the whole update
  std::chrono::milliseconds retryStep{2000};   // the n-th retry waits n steps
  uint64_t minRate = 20480;                    // bytes per second…
  std::chrono::milliseconds window{30000};     // …over windows of this length…
  std::chrono::milliseconds grace{5000};       // …once the download is this old
  std::chrono::milliseconds versionTimeout{5000};
  net::Resolver* resolver = nullptr;  // nullptr: the process-wide one
};

// How resolveAsset names the file: a direct URL, or an expression that
// picks it among the latest release's assets; and what the file is.
struct AssetChoice {
  std::string url;
  std::string pattern;
  engine::ArchiveFormat format = engine::ArchiveFormat::Raw;
};
Result<AssetChoice> resolveAsset(std::string_view name, std::string_view os, std::string_view arch);

// The first version-looking token ("1.8.4", "v5.0") of a program's output.
std::string extractVersionToken(std::string_view output);

struct Row;  // one component of the table

// Locking: mu_ guards the version cache and the set of running updates; it
// is never held while a binary runs or a download is under way.
class Manager {
 public:
  Manager(std::string dataDir, std::string mirror, Options opts = {});

  std::vector<Info> List() EXCLUDES(mu_);
  // Installs or reinstalls the component; its fresh Info.
  Result<Info> Update(std::string_view name, std::stop_token stop = {}) EXCLUDES(mu_);

  const std::string& binDir() const { return binDir_; }

 private:
  Info infoOf(const Row& row) EXCLUDES(mu_);
  std::string versionOf(const Row& row, const std::string& path) EXCLUDES(mu_);
  Result<Info> update(const Row& row, std::stop_token stop);

  struct Cached {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtimeNs = 0;
    std::string version;
  };

  const std::string binDir_;
  const std::string mirror_;
  const Options opts_;
  Mutex mu_;
  std::map<std::string, Cached, std::less<>> versions_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> busy_ GUARDED_BY(mu_);
};

}  // namespace vostrel::components
