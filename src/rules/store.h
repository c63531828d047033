// The rule files: the fixed table of lists and geo databases, their paths
// under the data directory, rules_meta.json, the defaults written on first
// start, and reading and writing a list with line-by-line validation.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"

namespace vostrel::rules {

extern const ErrorKind kUnsupported;  // "不支持的规则文件"
extern const ErrorKind kNotFound;     // "规则文件不存在"
extern const ErrorKind kInvalid;      // "内容校验失败"
extern const ErrorKind kNoBackup;     // "没有可用的备份"

inline constexpr std::string_view kDomain = "domain";
inline constexpr std::string_view kIP = "ip";
inline constexpr std::string_view kGeo = "geo";

// One rule file of the fixed table: its name, what it holds, and whether the
// user may edit it and the updater replace it.
struct ListDef {
  std::string_view name;
  std::string_view kind;
  bool editable;
  bool updatable;
};

// The table in its fixed order (also the order of List).
const std::vector<ListDef>& table();
// Exact, case-sensitive lookup; nullptr for a name outside the table.
const ListDef* findList(std::string_view name);

// The description of one rule file.
struct Meta {
  std::string Name;
  std::string Kind;
  bool Editable = false;
  bool Exists = false;
  int64_t Lines = 0;
  std::string Date;     // modification time, local "YYYY-MM-DD HH:MM"
  std::string Version;  // geo files: what the updater recorded
  std::string Path;
};
VOSTREL_JSON_FIELDS(Meta) {
  v.field("name", r.Name);
  v.field("kind", r.Kind);
  v.field("editable", r.Editable);
  v.field("exists", r.Exists);
  v.field("lines", r.Lines);
  v.field("date", r.Date, json::omitempty);
  v.field("version", r.Version, json::omitempty);
  v.field("path", r.Path);
}

// Checks one line of a domain or ip list; the error's message says what is wrong.
Status validateLine(std::string_view kind, std::string_view line);
// Editor content as lines: CR-LF becomes LF, trailing blanks and tabs go,
// blank lines at the end are dropped.
std::vector<std::string> splitLines(std::string_view content);
// Writes `data` beside `path` (mode 0644), flushes it and renames it over `path`.
Status atomicWrite(const std::string& path, std::string_view data);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Every file of the table in order, with its metadata refreshed from disk.
  std::vector<Meta> List();
  // The whole text of a domain or ip list.
  Result<std::string> Read(std::string_view name) const;
  // Validates `content` and replaces an editable list with it.
  Status Write(std::string_view name, std::string_view content);
  // Puts the previous geo file back (one level).
  Status RollbackGeo(std::string_view name);

  const std::string& RulesDir() const { return rulesDir_; }
  const std::string& GeoDir() const { return geoDir_; }

  // For the updater ----------------------------------------------------------
  std::string pathOf(const ListDef& l) const;
  // Replaces a list of the table with `data` whole (the updater's own
  // output, not validated line by line).
  Status ReplaceList(std::string_view name, std::string_view data) EXCLUDES(mu_);
  // Keeps the current geo file as its backup, moves `downloaded` (a flushed
  // file beside it) into its place and records `version` for it.
  Status InstallGeo(std::string_view name, const std::string& downloaded, std::string version) EXCLUDES(mu_);

 private:
  friend Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir);
  explicit Store(const std::string& dataDir);
  // Geo files only; empty for other kinds.
  std::string backupPathOf(const ListDef& l) const;
  void loadMeta() EXCLUDES(mu_);
  void ensureDefaults() EXCLUDES(mu_);
  void refreshMetaLocked() REQUIRES(mu_);
  Status saveMetaLocked() const REQUIRES(mu_);
  // Refreshes the metadata from disk and saves rules_meta.json.
  Status refreshAndSaveLocked() REQUIRES(mu_);

  const std::string rulesDir_;
  const std::string geoDir_;
  const std::string metaPath_;
  // Guards the metadata, the versions and every replacement of a file.
  mutable Mutex mu_;
  std::map<std::string, Meta> meta_ GUARDED_BY(mu_);
  std::map<std::string, std::string> geoVersions_ GUARDED_BY(mu_);
};

// Builds the paths, creates rules/ and geo/, loads rules_meta.json and writes
// the default lists that are missing.
Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir);

}  // namespace vostrel::rules
