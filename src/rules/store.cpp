/*
 * Keeps a fixed table of rule lists and geo databases as files, with their metadata in
 * rules_meta.json. Calls that take a name look it up in kTable, whose row decides whether the call
 * is allowed and where the file lives. A change goes to the file first; the metadata is then
 * rebuilt from the files and saved, all under mu_, which guards meta_ and geoVersions_. OpenStore
 * must load the saved metadata before ensureDefaults saves it again, or the recorded geo versions
 * would be lost.
 */
#include "rules/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include <re2/re2.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/net/address.h"
#include "base/strings.h"
#include "base/time.h"

namespace vostrel::rules {

const ErrorKind kUnsupported{"不支持的规则文件", Fault::kInvalid};
const ErrorKind kNotFound{"规则文件不存在", Fault::kNotFound};
const ErrorKind kInvalid{"内容校验失败", Fault::kInvalid};
const ErrorKind kNoBackup{"没有可用的备份"};

namespace {

// The order here is the order of List(). findList hands out pointers to these rows, which stay
// valid because the table never changes.
const std::vector<ListDef> kTable = {
    {"direct_host", kDomain, true, false},  {"direct_ip", kIP, true, false},
    {"proxy_host", kDomain, true, false},   {"proxy_ip", kIP, true, false},
    {"block_host", kDomain, true, false},   {"block_ip", kIP, true, false},
    {"lanlist_ipv4", kIP, true, false},     {"lanlist_ipv6", kIP, true, false},
    {"gfwlist", kDomain, false, true},      {"chnlist", kDomain, false, true},
    {"chnroute", kIP, false, true},         {"chnroute6", kIP, false, true},
    {"geoip", kGeo, false, true},           {"geosite", kGeo, false, true},
};

struct Default {
  std::string_view name;
  std::vector<std::string_view> lines;
};

// Written once when a list is missing; the user's edits are never overwritten.
const std::vector<Default>& defaults() {
  // An empty set of lines still creates a file, so block_host exists with 0 entries. chnlist,
  // chnroute and chnroute6 have no default and count as absent until something writes them.
  static const std::vector<Default> d = {
      {"direct_host",
       {"# 直连域名（参考 Corvid 默认值，可编辑）",
        "windowsupdate.com", "update.microsoft.com", "officecdn.microsoft.com", "swcdn.apple.com",
        "mzstatic.com", "steamcontent.com", "download.epicgames.com", "bilivideo.com", "hdslb.com",
        "gs-loc.apple.com", "dns.alidns.com", "doh.pub", "ghfast.top", "gh-proxy.com"}},
      {"direct_ip",
       {"# 国内公共 DNS 直连", "223.5.5.5", "223.6.6.6", "119.29.29.29", "119.28.28.28", "114.114.114.114",
        "114.114.115.115", "180.76.76.76", "180.184.1.1", "180.184.2.2", "1.12.12.12"}},
      {"proxy_host",
       {"# 强制代理域名（参考 Corvid 默认值）", "github.com", "google.com", "engage.cloudflareclient.com",
        "googleapis.com", "google.com.hk", "google.com.tw", "google.co.jp", "gstatic.com"}},
      {"proxy_ip",
       {"# 强制代理 IP（Google/CloudFlare/Telegram）", "8.8.8.8", "8.8.4.4", "1.1.1.1", "1.0.0.1", "9.9.9.9",
        "149.112.112.112", "208.67.222.222", "208.67.220.220", "94.140.14.14", "91.108.4.0/22",
        "91.108.56.0/22", "149.154.160.0/20", "2001:67c:4e8::/48", "2001:b28:f23d::/48"}},
      {"block_host", {}},
      {"block_ip", {}},
      {"lanlist_ipv4",
       {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
        "192.168.0.0/16", "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24", "198.51.100.0/24",
        "203.0.113.0/24", "224.0.0.0/4", "240.0.0.0/4", "255.255.255.255/32"}},
      {"lanlist_ipv6", {"::1/128", "fc00::/7", "fe80::/10"}},
      {"gfwlist",
       {"# GFW 列表（内置精简版，可通过在线更新覆盖）", "# 完整版请使用规则数据源在线更新",
        // search and video
        "google.com", "google.com.hk", "googleapis.com", "gstatic.com", "youtube.com", "googlevideo.com",
        "ytimg.com", "youtu.be", "vimeo.com", "twitch.tv", "netflix.com", "nflxvideo.net",
        // social networks
        "facebook.com", "fbcdn.net", "instagram.com", "cdninstagram.com", "twitter.com", "x.com",
        "twimg.com", "t.co", "tiktok.com", "threads.net", "pinterest.com",
        // messaging
        "telegram.org", "t.me", "whatsapp.com", "whatsapp.net", "signal.org", "line.me", "messenger.com",
        // encyclopedias
        "wikipedia.org", "wikimedia.org", "wikiquote.org",
        // code hosting
        "github.com", "githubusercontent.com", "githubassets.com", "gitlab.com",
        // AI assistants
        "openai.com", "chatgpt.com", "oaistatic.com", "anthropic.com", "claude.ai", "gemini.google.com",
        "perplexity.ai",
        // container registries
        "docker.com", "docker.io", "ghcr.io", "gcr.io", "quay.io",
        // chat
        "discord.com", "discord.gg", "discordapp.com", "slack.com",
        // cloud
        "dropbox.com", "onedrive.live.com", "drive.google.com", "icloud-content.com",
        // forums
        "reddit.com", "redd.it", "quora.com", "medium.com",
        // file hosting
        "mega.nz", "mediafire.com", "archive.org",
        // news
        "nytimes.com", "bbc.com", "bbc.co.uk", "reuters.com", "wsj.com", "bloomberg.com", "theguardian.com",
        "voanews.com", "rfa.org"}},
  };
  return d;
}

bool validGeoAttr(std::string_view a) {
  if (a.empty()) return false;
  for (char c : a) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '-' || c == '@' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "%q" of a line: double quotes with backslash escapes for quotes, backslashes
// and control bytes; printable text, Chinese included, stays as it is.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so the bytes of UTF-8 text (0x80 and up) cannot be taken for negative numbers and
  // pass the c < 0x20 test.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// Counts the lines that are neither blank nor comments, reading in pieces.
Result<int64_t> countLines(int fd) {
  int64_t count = 0;
  bool atStart = true;  // still in the leading white space of a line
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError("read", "", errno));
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        atStart = true;
      } else if (atStart && c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') {
        atStart = false;
        if (c != '#') ++count;
      }
    }
  }
  return count;
}

std::string join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

struct MetaFile {
  std::map<std::string, Meta> files;
  std::map<std::string, std::string> geoVersions;
};
VOSTREL_JSON_FIELDS(MetaFile) {
  v.field("files", r.files);
  v.field("geo_versions", r.geoVersions);
}

// Makes `backup` the current geo file before it is replaced: a second name
// for the same file where the file system allows it, a copy otherwise. No
// current file, no backup.
void keepBackup(const std::string& path, const std::string& backup) {
  if (::access(path.c_str(), R_OK) != 0) return;
  // A leftover from an interrupted run must go first, since link() refuses a name that exists. For
  // the same reason the link gets a temporary name and is then renamed over the old backup.
  const std::string tmp = backup + ".tmp";
  ::unlink(tmp.c_str());
  // Sharing one file works only because InstallGeo renames a new file over path; writing into the
  // current one would change the backup as well.
  if (::link(path.c_str(), tmp.c_str()) == 0) {
    if (::rename(tmp.c_str(), backup.c_str()) != 0) ::unlink(tmp.c_str());
    return;
  }
  if (auto data = files::readFile(path)) (void)atomicWrite(backup, *data);
}

}  // namespace

const std::vector<ListDef>& table() { return kTable; }

const ListDef* findList(std::string_view name) {
  for (const ListDef& l : kTable) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

Status validateLine(std::string_view kind, std::string_view line) {
  std::string_view v = line.substr(0, line.find('#'));
  v = strings::trimASCIISpace(v);
  if (v.empty()) return {};
  if (v.starts_with("geosite:") || v.starts_with("geoip:")) {
    if (!validGeoAttr(v.substr(v.find(':') + 1))) return Fail("geosite/geoip 属性为空或含非法字符");
    return {};
  }
  if (v.starts_with("domain:") || v.starts_with("full:")) {
    if (v.starts_with("domain:")) v.remove_prefix(7);
    if (v.starts_with("full:")) v.remove_prefix(5);
    if (!net::validHostName(v)) return Fail("不是合法域名");
    return {};
  }
  if (v.starts_with("regexp:")) {
    RE2::Options opts;
    // Keeps RE2 from logging a bad pattern itself; the caller gets re.error() in the status.
    opts.set_log_errors(false);
    RE2 re(re2::StringPiece(v.data() + 7, v.size() - 7), opts);
    if (!re.ok()) return Failf("无效正则: {}", re.error());
    return {};
  }
  if (kind == kIP) {
    if (net::isAddressOrCIDR(v)) return {};
    return Fail("不是合法 IP/CIDR");
  }
  if (!net::validHostName(v)) return Fail("不是合法域名");
  return {};
}

// Blank lines inside the text stay, so the line numbers in Write's messages match the user's text.
// "a \r\n\nb\n" gives "a", "" and "b": the loop runs once more with start equal to the size and
// adds an empty last line, which the closing loop drops.
std::vector<std::string> splitLines(std::string_view content) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= content.size()) {
    size_t nl = content.find('\n', start);
    std::string_view l = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A carriage return before the line feed belongs to the line end.
    if (nl != std::string_view::npos && l.ends_with('\r')) l.remove_suffix(1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
    lines.emplace_back(l);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (!lines.empty() && strings::trimASCIISpace(lines.back()).empty()) lines.pop_back();
  return lines;
}

Status atomicWrite(const std::string& path, std::string_view data) {
  return files::atomicWrite(path, data, 0644, /*durable=*/true);
}

Store::Store(const std::string& dataDir)
    : rulesDir_(files::join(dataDir, "rules")),
      geoDir_(files::join(dataDir, "geo")),
      metaPath_(files::join(dataDir, "rules_meta.json")) {}

// Only the two directories decide whether opening succeeds; unreadable metadata or a default that
// cannot be written does not stop it.
Result<std::unique_ptr<Store>> OpenStore(const std::string& dataDir) {
  std::unique_ptr<Store> s(new Store(dataDir));
  if (auto st = files::mkdirAll(s->rulesDir_, 0755); !st) return std::unexpected(st.error());
  if (auto st = files::mkdirAll(s->geoDir_, 0755); !st) return std::unexpected(st.error());
  s->loadMeta();
  s->ensureDefaults();
  return s;
}

std::string Store::pathOf(const ListDef& l) const {
  if (l.kind == kGeo) return files::join(geoDir_, std::string(l.name) + ".dat");
  return files::join(rulesDir_, l.name);
}

std::string Store::backupPathOf(const ListDef& l) const {
  if (l.kind != kGeo) return {};
  return files::join(geoDir_, std::string(l.name) + ".dat.bak");
}

void Store::loadMeta() {
  // A missing file leaves both maps empty. The next refresh fills meta_ from the table and the
  // files, but geo versions cannot be read back from there.
  auto text = files::readFile(metaPath_);
  if (!text) return;
  MetaFile f;
  (void)json::decode(*text, f);  // whatever decoded before an error is kept
  MutexLock lk(mu_);
  meta_ = std::move(f.files);
  geoVersions_ = std::move(f.geoVersions);
}

void Store::ensureDefaults() {
  for (const Default& d : defaults()) {
    std::string path = files::join(rulesDir_, d.name);
    // An existing file is kept even when it is empty, so a list the user cleared is not filled
    // again.
    if (files::exists(path)) continue;
    // A default that cannot be written leaves the list absent; the others still get theirs.
    (void)atomicWrite(path, join(d.lines));
  }
  MutexLock lk(mu_);
  (void)refreshAndSaveLocked();
}

// The caller holds mu_. Editable and Path are taken from the table and the data directory each
// time, while a saved Name or Kind is kept and only filled in when empty.
void Store::refreshMetaLocked() {
  for (const ListDef& s : kTable) {
    auto [it, added] = meta_.try_emplace(std::string(s.name));
    Meta& m = it->second;
    if (added || m.Name.empty()) m.Name = s.name;
    if (added || m.Kind.empty()) m.Kind = s.kind;
    m.Editable = s.editable;
    m.Path = pathOf(s);
    int fd = ::open(m.Path.c_str(), O_RDONLY | O_CLOEXEC);
    // Starts as a success with 0, so a readable geo file passes the check below without a count.
    Result<int64_t> lines = 0;
    // Geo files are only checked for readability: they are large and have no lines to count.
    if (fd >= 0 && s.kind != kGeo) lines = countLines(fd);
    if (fd < 0 || !lines) {
      if (fd >= 0) ::close(fd);
      m.Exists = false;
      m.Lines = 0;
      continue;
    }
    m.Exists = true;
    m.Lines = *lines;
    struct stat st {};
    // Asking the open descriptor, not the path, ties the date to the file just counted, even if
    // another has been renamed into place since.
    if (::fstat(fd, &st) == 0) {
      auto t = timefmt::TimePoint(std::chrono::duration_cast<timefmt::Clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      m.Date = timefmt::dashStamp(t).substr(0, 16);
    }
    ::close(fd);
    if (s.kind == kGeo) {
      if (auto v = geoVersions_.find(std::string(s.name)); v != geoVersions_.end()) m.Version = v->second;
    }
  }
}

Status Store::saveMetaLocked() const {
  MetaFile f{meta_, geoVersions_};
  return files::atomicWrite(metaPath_, json::encode(f, 2), 0600, /*durable=*/true);
}

Status Store::refreshAndSaveLocked() {
  refreshMetaLocked();
  return saveMetaLocked();
}

// Takes the data as it comes, without Write's line checks or its editable test, so it also serves
// lists that users cannot edit.
Status Store::ReplaceList(std::string_view name, std::string_view data) {
  const ListDef* s = findList(name);
  if (s == nullptr || s->kind == kGeo) return Fail(kUnsupported);
  MutexLock lk(mu_);
  if (auto st = atomicWrite(pathOf(*s), data); !st) return st;
  // The list is in place; metadata that cannot be saved now is rebuilt from
  // the files at the next listing.
  (void)refreshAndSaveLocked();
  return {};
}

// Takes over the downloaded file by renaming it, so that file must lie on the same file system as
// the geo directory; if the rename fails it stays where it was. The backup comes first because the
// rename takes the old file's name away.
Status Store::InstallGeo(std::string_view name, const std::string& downloaded, std::string version) {
  const ListDef* s = findList(name);
  if (s == nullptr || s->kind != kGeo) return Fail(kUnsupported);
  const std::string path = pathOf(*s);
  MutexLock lk(mu_);
  keepBackup(path, backupPathOf(*s));
  if (::rename(downloaded.c_str(), path.c_str()) != 0) return Fail(ErrnoError("rename", downloaded, errno));
  // Set only once the file is in place, and before the refresh, which copies it into Version.
  geoVersions_[std::string(name)] = std::move(version);
  (void)refreshAndSaveLocked();  // as in ReplaceList
  return {};
}

// Looks at the files again on each call, so changes made outside the store show up; nothing is
// saved. at() cannot throw, as the refresh has just made sure of an entry for each table row.
std::vector<Meta> Store::List() {
  MutexLock lk(mu_);
  refreshMetaLocked();
  std::vector<Meta> out;
  out.reserve(kTable.size());
  for (const ListDef& s : kTable) out.push_back(meta_.at(std::string(s.name)));
  return out;
}

// Takes no lock: it uses no member that changes after construction, and the store's writers
// replace a list through atomicWrite. Any failure to read is reported as kNotFound.
Result<std::string> Store::Read(std::string_view name) const {
  const ListDef* s = findList(name);
  if (s == nullptr || s->kind == kGeo) return Fail(kUnsupported);
  auto text = files::readFile(pathOf(*s));
  if (!text) return Fail(kNotFound);
  return text;
}

Status Store::Write(std::string_view name, std::string_view content) {
  const ListDef* s = findList(name);
  if (s == nullptr || s->kind == kGeo || !s->editable) return Fail(kUnsupported);
  std::vector<std::string> lines = splitLines(content);
  std::string data;
  // Trimming never lengthens the text, so one byte more than the input is enough: "a\nb" (3 bytes)
  // becomes "a\nb\n" (4).
  data.reserve(content.size() + 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    // All lines are checked before anything is written, so one bad line leaves the old file whole.
    if (auto st = validateLine(s->kind, lines[i]); !st) {
      return Fail(Error::WrapKind(kInvalid,
                                  fmt::format("第 {} 行 {}: {}", i + 1, quote(lines[i]), st.error().message())));
    }
    if (i > 0) data += '\n';
    data += lines[i];
  }
  // Text without entries ends up as a single line feed, which countLines counts as 0.
  data += '\n';
  MutexLock lk(mu_);
  if (auto st = atomicWrite(pathOf(*s), data); !st) return st;
  // Unlike in ReplaceList, a failed save is reported, though the new list is already in place by
  // then.
  return refreshAndSaveLocked();
}

Status Store::RollbackGeo(std::string_view name) {
  const ListDef* s = findList(name);
  if (s == nullptr || s->kind != kGeo) return Fail(kUnsupported);
  const std::string backup = backupPathOf(*s);
  if (!files::exists(backup)) return Fail(kNoBackup);
  MutexLock lk(mu_);
  // Taken before the rename, while the backup still has its name; a failure here leaves both files
  // untouched.
  auto sum = ids::sha256FileHex(backup);
  if (!sum) return std::unexpected(sum.error());
  // The backup was written durably when it was taken: moving it into place
  // restores the file whole and removes the backup in one step.
  const std::string path = pathOf(*s);
  if (::rename(backup.c_str(), path.c_str()) != 0) return Fail(ErrnoError("rename", backup, errno));
  // No version label is kept with the backup, so the first 12 hex digits of its SHA-256 serve as
  // one. The backup is used up: a second rollback gives kNoBackup until InstallGeo makes a new
  // one.
  geoVersions_[std::string(name)] = sum->substr(0, 12);
  return refreshAndSaveLocked();
}

}  // namespace vostrel::rules
