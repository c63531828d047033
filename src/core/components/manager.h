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
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "core/engine/engine.h"
#include "core/engine/installer.h"

namespace vostrel::components {

extern const ErrorKind kUnknown;      // "未知组件"
extern const ErrorKind kUnsupported;  // no online update for this platform
extern const ErrorKind kNoAsset;      // the latest release has no file for this platform
extern const ErrorKind kBusy;         // an update of the same component is running
extern const ErrorKind kBadRelease;   // the release answer is not of the release API's form
extern const ErrorKind kRefused;      // the new (or kept) binary refused the running configuration
extern const ErrorKind kNoPrevious;   // no previous binary is kept

struct Info {
  std::string Name;
  std::string Display;
  std::string Repo;
  bool Supported = false;
  bool Installed = false;
  std::string Version;
  std::string Path;
  std::string DownloadURL;
  bool Previous = false;        // bin/<binary>.prev is kept: a rollback is possible
  std::string PreviousVersion;  // its version, when it tells one
  bool Reloaded = false;        // the running engine was restarted on the new binary
  std::vector<std::string> Restarted;  // the other processes on it restarted as well ("Socks 实例 …")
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
  v.field("previous", r.Previous);
  v.field("previous_version", r.PreviousVersion, json::omitempty);
  v.field("reloaded", r.Reloaded, json::omitempty);
  v.field("restarted", r.Restarted, json::omitempty);
}

// A process on a component's binary beside its engine (a SOCKS instance's
// own sing-box), running when it is named: checked and restarted with it.
struct CoreProcess {
  std::string name;        // in messages and the diary: "Socks 实例 0123abcd"
  std::string configPath;  // the file it runs on
  std::function<Status()> restart;  // on the binary in place then
};

// The engine that runs on a component's binary, as far as a swap of that
// binary needs it: whether it runs, the configuration it runs on (and the
// environment it gives the core), and its reload; and the other processes
// that run on the same binary.
struct CoreUser {
  engine::Engine* engine = nullptr;
  std::string configPath;
  std::vector<std::string> env;
  std::vector<CoreProcess> others;
};
// The user of a component, or nothing (no engine runs it).
using CoreUsers = std::function<std::optional<CoreUser>(std::string_view component)>;

// Replaceable parts, for tests.
struct Options {
  std::string os;    // empty: the platform this program was built for
  std::string arch;  // likewise (os and arch alone: a processor with an FPU)
  std::optional<engine::Platform> platform;  // set: this platform, os and arch aside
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
  std::chrono::milliseconds checkTimeout{60000};  // a core's check of the running configuration
  net::Resolver* resolver = nullptr;  // nullptr: the process-wide one
};

// How resolveAsset names the file: a direct URL, or an expression that
// picks it among the latest release's assets; and what the file is.
struct AssetChoice {
  std::string url;
  std::string pattern;
  engine::ArchiveFormat format = engine::ArchiveFormat::Raw;
  std::string member;  // the archive entry that is the executable, when not its own name
  std::string drop;    // an archive entry left out
};
// Every row the platform can run, best first (kUnsupported when none).
Result<std::vector<AssetChoice>> resolveAssets(std::string_view name, const engine::Platform& p);
// The best for a processor with an FPU.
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
  // Installs or reinstalls the component; its fresh Info. The binary it
  // replaces is kept as bin/<binary>.prev. When `users` names a running
  // engine of it, or other processes on it, the new binary first checks
  // each running configuration (Xray's "run -test", sing-box's "check"; the
  // others have none): on a refusal nothing is replaced and the error
  // (kRefused) names whose file it was and carries the core's last lines;
  // otherwise the engine is reloaded and the others restarted on the new
  // binary, and when one of them fails the previous binary is put back and
  // all of them run on it again.
  Result<Info> Update(std::string_view name, std::stop_token stop = {}, const CoreUsers& users = {}) EXCLUDES(mu_);
  // Swaps the binary and the kept previous one (kNoPrevious without one),
  // under the same check and reload as an update.
  Result<Info> Rollback(std::string_view name, const CoreUsers& users = {}) EXCLUDES(mu_);

  const std::string& binDir() const { return binDir_; }

 private:
  engine::Platform platform() const;
  Info infoOf(const Row& row) EXCLUDES(mu_);
  std::string versionOf(const Row& row, const std::string& path) EXCLUDES(mu_);
  Result<Info> update(const Row& row, std::stop_token stop, const CoreUsers& users);
  Result<Info> rollback(const Row& row, const CoreUsers& users);
  // Claims the component for one update or rollback; kBusy while another runs.
  Status claim(std::string_view name) EXCLUDES(mu_);
  void release(std::string_view name) EXCLUDES(mu_);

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
