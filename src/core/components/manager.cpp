#include "core/components/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/syscall.h>
#include <linux/fs.h>
#include <cerrno>

#include <re2/re2.h>

#include "base/files.h"
#include "base/http/client.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/sync.h"
#include "config/config.h"

namespace vostrel::components {

const ErrorKind kUnknown{"未知组件", Fault::kInvalid};
const ErrorKind kUnsupported{"当前平台不支持该组件的在线更新，请手动放置二进制", Fault::kInvalid};
const ErrorKind kNoAsset{"未在最新 Release 中找到匹配当前平台的文件"};
const ErrorKind kBusy{"该组件正在更新，请稍候", Fault::kBusy};
const ErrorKind kBadRelease{"发布信息格式无效"};
const ErrorKind kRefused{"核心未通过当前运行配置的检查"};
const ErrorKind kNoPrevious{"没有保留的旧版本，无法回滚", Fault::kNotFound};

struct Row {
  std::string_view name;
  std::string_view display;
  std::string_view binary;
  std::string_view cacheKey;  // empty: no cached release answer
  std::vector<std::string_view> versionArgs;
  std::string_view repo;
  // How the core checks a configuration (the file's path follows); empty: it cannot.
  std::vector<std::string_view> checkArgs = {};
};

namespace {

using namespace std::chrono_literals;

const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      {"xray", "Xray", "xray", "xray", {"version"}, "XTLS/Xray-core", {"run", "-test", "-c"}},
      {"sing-box", "Sing-Box", "sing-box", "sing-box", {"version"}, "SagerNet/sing-box", {"check", "-c"}},
      {"hysteria", "Hysteria", "hysteria", "hysteria", {"version"}, "apernet/hysteria"},
      {"chinadns-ng", "ChinaDNS-NG", "chinadns-ng", "chinadns-ng", {"-V", "--version"}, "zfl9/chinadns-ng"},
      {"geoview", "Geoview", "geoview", "geoview", {"-v", "--version", "version"}, "snowie2000/geoview"},
      {"ssr", "ShadowsocksR", "ssr-local", "", {"-v", "--version", "-h"}, "shadowsocksrr/shadowsocksr-libev"},
      {"ss-rust", "Shadowsocks-Rust", "ssserver", "", {"-v", "--version", "-h"}, "shadowsocks/shadowsocks-rust"},
      {"microsocks", "MicroSocks", "microsocks", "", {"-v", "--version", "-h"}, "rofl0r/microsocks"},
  };
  return rows;
}

const Row* findRow(std::string_view name) {
  for (const Row& r : table()) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

std::string repoOf(std::string_view name) {
  const Row* r = findRow(name);
  return r != nullptr ? std::string(r->repo) : std::string();
}

// GitHub redirects this address to the newest release. It works only for assets whose file name
// carries no version, since the name must be known beforehand.
std::string directURL(std::string_view name, std::string_view file) {
  return fmt::format("https://{}/{}/releases/latest/download/{}", config::kGitHubWebHost, repoOf(name), file);
}

// The release API's answer, as far as it is read: decoded into values, so
// that a member of another type is an error rather than an exception.
struct ReleaseFile {
  std::string Name;
  std::string URL;
};
VOSTREL_JSON_FIELDS(ReleaseFile) {
  v.field("name", r.Name);
  v.field("browser_download_url", r.URL);
}
struct ReleaseAnswer {
  std::vector<ReleaseFile> Assets;
};
VOSTREL_JSON_FIELDS(ReleaseAnswer) { v.field("assets", r.Assets); }

struct Found {
  size_t index = 0;  // of the choice whose expression matched
  std::string url;
};

// The first choice, in their order, that matches an asset of the answer.
Result<Found> fetchAssetFromAPI(engine::Transfer& t, const std::string& url, const std::vector<AssetChoice>& choices) {
  http::ClientRequest req = t.request(config::ApplyMirror(url, t.mirror()));
  req.headers.set("Accept", "application/vnd.github+json");
  req.maxBody = 8 << 20;
  auto res = http::fetch(req);
  if (!res) {
    if (Is(res.error(), http::kUnreachable)) return Fail(t.unreachable(req.url, res.error()));
    return Fail(Error::Wrap("获取最新版本信息失败", res.error()));
  }
  if (res->status != 200) return Failf("获取最新版本信息失败: HTTP {}", res->status);
  ReleaseAnswer answer;
  if (auto st = json::decode(res->body, answer, true); !st) {
    return Fail(Error::Wrap("获取最新版本信息失败", Error::WrapKind(kBadRelease, st.error().message())));
  }
  for (size_t i = 0; i < choices.size(); ++i) {
    if (choices[i].pattern.empty()) continue;
    re2::RE2 re(choices[i].pattern);
    for (const auto& a : answer.Assets) {
      if (!a.URL.empty() && re2::RE2::PartialMatch(a.Name, re)) return Found{i, a.URL};
    }
  }
  return Fail(kNoAsset);
}

Result<Found> latestAssetURL(engine::Transfer& t, const Options& o, const Row& row,
                             const std::vector<AssetChoice>& choices) {
  std::vector<std::string> docs;
  if (!row.cacheKey.empty() && !o.releaseCache.empty()) {
    std::string base = o.releaseCache;
    if (!base.ends_with('/')) base.push_back('/');
    docs.push_back(fmt::format("{}{}-release-api.json", base, row.cacheKey));
    docs.push_back(fmt::format("{}{}-pre-release-api.json", base, row.cacheKey));
  }
  docs.push_back(fmt::format("{}/repos/{}/releases/latest", o.apiBase, row.repo));
  Result<Found> last = Fail(kNoAsset);
  for (const auto& d : docs) {
    last = fetchAssetFromAPI(t, d, choices);
    if (last) return last;
    if (t.canceled()) break;
  }
  return last;
}

// A release answer may come from a cache outside the publisher's hands: only
// the component's own release downloads are taken from it.
Status checkOwnRelease(const Row& row, const std::string& url) {
  // Case is ignored, as GitHub does for host, owner and repository names. The slash after the
  // repository keeps out names that merely begin the same, and two dots are refused because such a
  // path could climb out of the releases folder after passing the prefix test.
  std::string want = strings::lowerASCII(fmt::format("https://{}/{}/releases/", config::kGitHubWebHost, row.repo));
  if (strings::lowerASCII(url).starts_with(want) && url.find("..") == std::string::npos) return {};
  return Failf("发布信息中的下载地址不属于 {} 的发布页: {}", row.repo, url);
}


// The last lines a core printed, for a message: its own words on why it refused.
std::string lastWords(std::string_view output, size_t n = 3) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = strings::trimASCIISpace(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (!line.empty()) lines.push_back(line);
  }
  std::string out;
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += "; ";
    out += strings::utf8Prefix(lines[i], 300);
  }
  return out;
}

// `binary` checks the configuration `config` (what runs on the binary now),
// with the environment of the process that runs on it; `whose` names it in
// the message when it is not the engine's.
Status checkWith(const Row& row, const std::string& binary, const std::string& config,
                 const std::vector<std::string>& env, std::chrono::milliseconds timeout, std::string_view who,
                 std::string_view whose = {}) {
  process::Options po;
  po.argv = {binary};
  for (std::string_view a : row.checkArgs) po.argv.emplace_back(a);
  po.argv.push_back(config);
  po.env = env;
  po.output = process::Output::Pipe;
  const std::string what = whose.empty() ? std::string("当前运行的配置") : fmt::format(" {} 的运行配置", whose);
  auto run = process::runWithTimeout(po, timeout);
  if (!run) return Fail(Error(kRefused, fmt::format("{}无法检查{}: {}", who, what, run.error().message())));
  if (run->killed) return Fail(Error(kRefused, fmt::format("{}检查{}超时", who, what)));
  if (run->status.success()) return {};
  std::string words = lastWords(run->output);
  if (words.empty()) words = fmt::format("退出码 {}", run->status.exited ? run->status.code : 128 + run->status.signal);
  return Fail(Error(kRefused, fmt::format("{}拒绝了{}: {}", who, what, words)));
}

// What runs on a component's binary now: its engine (when it runs) and the
// other processes the user names.
struct InUse {
  std::optional<CoreUser> user;
  bool engine = false;
  bool any() const { return engine || (user && !user->others.empty()); }
};
InUse inUse(const Row& row, const CoreUsers& users) {
  InUse u;
  u.user = users ? users(row.name) : std::nullopt;
  u.engine = u.user && u.user->engine != nullptr && u.user->engine->Running();
  return u;
}

// `binary` checks every configuration that runs on the binary now, the
// engine's first; the first refusal is returned.
Status checkAll(const Row& row, const std::string& binary, const InUse& u, std::chrono::milliseconds timeout,
                std::string_view who) {
  if (row.checkArgs.empty() || !u.any()) return {};
  if (u.engine) {
    if (auto st = checkWith(row, binary, u.user->configPath, u.user->env, timeout, who); !st) return st;
  }
  for (const CoreProcess& p : u.user->others) {
    if (auto st = checkWith(row, binary, p.configPath, {}, timeout, who, p.name); !st) return st;
  }
  return {};
}

// The engine reloaded and the other processes restarted on the binary in
// place now; the first failure, named after its process. `restarted`
// collects the names of the others that came up.
Status runAll(const InUse& u, std::vector<std::string>* restarted) {
  if (!u.any()) return {};
  if (u.engine) {
    if (auto st = u.user->engine->Reload(); !st) return st;
  }
  for (const CoreProcess& p : u.user->others) {
    if (auto st = p.restart(); !st) return Fail(Error::Wrap(p.name, st.error()));
    if (restarted != nullptr) restarted->push_back(p.name);
  }
  return {};
}

// Exchanges two files of one directory; three renames where the file system
// cannot exchange them at once.
Status swapFiles(const std::string& a, const std::string& b) {
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Fail(ErrnoError("rename", a, errno));
  const std::string tmp = a + ".swap";
  if (::rename(a.c_str(), tmp.c_str()) != 0) return Fail(ErrnoError("rename", a, errno));
  if (::rename(b.c_str(), a.c_str()) != 0) {
    int e = errno;
    (void)::rename(tmp.c_str(), a.c_str());
    return Fail(ErrnoError("rename", b, e));
  }
  if (::rename(tmp.c_str(), b.c_str()) != 0) return Fail(ErrnoError("rename", tmp, errno));
  return {};
}

// Keeps the installed binary as `prev`: a hard link (the running core's own
// file, no copy), or a copy where the file system has none.
Status keepAs(const std::string& path, const std::string& prev) {
  const std::string tmp = prev + ".tmp";
  ::unlink(tmp.c_str());
  if (::link(path.c_str(), tmp.c_str()) != 0) {
    auto data = files::readFile(path);
    if (!data) return std::unexpected(data.error());
    if (auto st = files::atomicWrite(tmp, *data, 0755); !st) return st;
  }
  if (::rename(tmp.c_str(), prev.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename", prev, e));
  }
  return {};
}

}  // namespace

Result<std::vector<AssetChoice>> resolveAssets(std::string_view name, const engine::Platform& p) {
  if (findRow(name) == nullptr) return Fail(kUnknown);
  std::vector<AssetChoice> out;
  for (const engine::AssetRow* a : engine::findAssets(name, p)) {
    AssetChoice c{"", std::string(a->pattern), a->format, std::string(a->member), std::string(a->drop)};
    if (!a->file.empty()) c.url = directURL(name, a->file);
    out.push_back(std::move(c));
    // A file named exactly is taken as it is: nothing after it is asked for.
    if (!a->file.empty()) break;
  }
  if (out.empty()) return Fail(kUnsupported);
  return out;
}

Result<AssetChoice> resolveAsset(std::string_view name, std::string_view os, std::string_view arch) {
  auto all = resolveAssets(name, engine::Platform{std::string(os), std::string(arch)});
  if (!all) return std::unexpected(all.error());
  return all->front();
}

std::string extractVersionToken(std::string_view output) {
  // At least one dot is required, so a bare 2024 is not taken for a version, while v1.13.0-beta.1
  // is returned whole. The first line with a match decides.
  static const re2::RE2 re(R"((v?\d+(?:\.\d+)+[-.\w]*))");
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    std::string token;
    if (re2::RE2::PartialMatch(line, re, &token)) return token;
  }
  return {};
}

Manager::Manager(std::string dataDir, std::string mirror, Options opts)
    : binDir_(files::join(dataDir, "bin")), mirror_(std::move(mirror)), opts_(std::move(opts)) {}

std::string Manager::versionOf(const Row& row, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  Cached key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
             static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, ""};
  {
    MutexLock lk(mu_);
    auto it = versions_.find(path);
    if (it != versions_.end() && it->second.dev == key.dev && it->second.ino == key.ino &&
        it->second.size == key.size && it->second.mtimeNs == key.mtimeNs) {
      return it->second.version;
    }
  }
  // The binary runs outside the lock; the answer is kept until the file changes.
  for (std::string_view arg : row.versionArgs) {
    process::Options po;
    po.argv = {path, std::string(arg)};
    po.output = process::Output::Pipe;
    auto run = process::runWithTimeout(po, opts_.versionTimeout);
    if (!run || (run->output.empty() && !run->status.success())) continue;
    key.version = extractVersionToken(run->output);
    if (!key.version.empty()) break;
  }
  MutexLock lk(mu_);
  versions_[path] = key;
  return key.version;
}

engine::Platform Manager::platform() const {
  if (opts_.platform) return *opts_.platform;
  if (opts_.os.empty() && opts_.arch.empty()) return engine::hostPlatform();
  return engine::Platform{opts_.os.empty() ? std::string(engine::kBuildOS) : opts_.os,
                          opts_.arch.empty() ? std::string(engine::buildArch()) : opts_.arch};
}

Info Manager::infoOf(const Row& row) {
  Info i;
  i.Name = row.name;
  i.Display = row.display;
  i.Repo = row.repo;
  i.Supported = resolveAssets(row.name, platform()).has_value();
  i.Path = files::join(binDir_, row.binary);
  struct stat st {};
  i.Installed = ::stat(i.Path.c_str(), &st) == 0;
  if (i.Installed) i.Version = versionOf(row, i.Path);
  const std::string prev = i.Path + ".prev";
  i.Previous = ::stat(prev.c_str(), &st) == 0;
  if (i.Previous) i.PreviousVersion = versionOf(row, prev);
  i.DownloadURL = fmt::format("https://{}/{}/releases", config::kGitHubWebHost, row.repo);
  return i;
}

std::vector<Info> Manager::List() {
  std::vector<Info> out;
  for (const Row& r : table()) out.push_back(infoOf(r));
  return out;
}

Status Manager::claim(std::string_view name) {
  MutexLock lk(mu_);
  if (!busy_.insert(std::string(name)).second) return Fail(kBusy);
  return {};
}

void Manager::release(std::string_view name) {
  MutexLock lk(mu_);
  busy_.erase(busy_.find(name));
}

Result<Info> Manager::Update(std::string_view name, std::stop_token stop, const CoreUsers& users) {
  const Row* row = findRow(name);
  if (row == nullptr) return Fail(kUnknown);
  if (auto st = claim(row->name); !st) return std::unexpected(st.error());
  // Released on every way out, an exception's included: a mark left behind
  // would refuse every later update of the component until a restart.
  struct Unmark {
    Manager& m;
    std::string_view name;
    ~Unmark() { m.release(name); }
  } unmark{*this, row->name};
  return update(*row, stop, users);
}

Result<Info> Manager::Rollback(std::string_view name, const CoreUsers& users) {
  const Row* row = findRow(name);
  if (row == nullptr) return Fail(kUnknown);
  if (auto st = claim(row->name); !st) return std::unexpected(st.error());
  struct Unmark {
    Manager& m;
    std::string_view name;
    ~Unmark() { m.release(name); }
  } unmark{*this, row->name};
  return rollback(*row, users);
}

Result<Info> Manager::rollback(const Row& row, const CoreUsers& users) {
  const std::string path = files::join(binDir_, row.binary);
  const std::string prev = path + ".prev";
  if (!files::exists(prev)) return Fail(kNoPrevious);
  const InUse u = inUse(row, users);
  if (auto st = checkAll(row, prev, u, opts_.checkTimeout, "旧版本核心"); !st) return std::unexpected(st.error());
  if (!files::exists(path)) {
    if (::rename(prev.c_str(), path.c_str()) != 0) return Fail(ErrnoError("rename", path, errno));
  } else if (auto st = swapFiles(path, prev); !st) {
    return std::unexpected(st.error());
  }
  std::vector<std::string> restarted;
  if (auto st = runAll(u, &restarted); !st) {
    // Back to the binary that ran, and everything on it again.
    (void)swapFiles(path, prev);
    (void)runAll(u, nullptr);
    return Fail(Error::Wrap("旧版本核心启动失败，已换回当前版本", st.error()));
  }
  Info info = infoOf(row);
  info.Reloaded = u.engine;
  info.Restarted = std::move(restarted);
  return info;
}

Result<Info> Manager::update(const Row& row, std::stop_token stop, const CoreUsers& users) {
  if (auto st = files::mkdirAll(binDir_, 0755); !st) return std::unexpected(st.error());
  auto choices = resolveAssets(row.name, platform());
  if (!choices) return std::unexpected(choices.error());

  engine::Transfer t(mirror_, opts_.deadline, std::move(stop), opts_.resolver);
  AssetChoice choice = choices->front();
  std::string url = choice.url;
  if (url.empty()) {
    auto found = latestAssetURL(t, opts_, row, *choices);
    if (!found) return std::unexpected(found.error());
    if (auto st = checkOwnRelease(row, found->url); !st) return std::unexpected(st.error());
    choice = (*choices)[found->index];
    url = std::move(found->url);
  }

  const std::string dl = files::join(binDir_, std::string(row.name) + ".download");
  engine::DownloadPolicy policy;
  policy.retryStep = opts_.retryStep;
  policy.minRate = opts_.minRate;
  policy.window = opts_.window;
  policy.grace = opts_.grace;
  // The asset and its digest file through the mirror rule; redirects follow it too.
  const std::string requested = config::ApplyMirror(url, mirror_);
  if (auto st = engine::download(t, policy, requested, dl); !st) return std::unexpected(st.error());
  struct Remove {
    const std::string& path;
    ~Remove() {
      ::unlink(path.c_str());
      ::unlink((path + ".meta").c_str());
    }
  } remove{dl};

  const engine::ArchiveFormat format = choice.format;
  if (auto st = engine::checkDownload(dl, format); !st) return Fail(Error::Wrap("下载内容校验失败", st.error()));
  if (auto st = engine::verifyDigest(t, dl, requested, engine::DigestRule::IfPublished); !st) {
    return std::unexpected(st.error());
  }
  auto staged = engine::extract(dl, format, binDir_, row.binary, /*allFiles=*/false, std::string(row.binary) + ".exe",
                                choice.member, choice.drop);
  if (!staged) return Fail(Error::Wrap("解压/安装失败", staged.error()));

  const std::string path = files::join(binDir_, row.binary);
  const std::string prev = path + ".prev";
  const InUse u = inUse(row, users);
  if (u.any() && !row.checkArgs.empty()) {
    // The new binary, still under its temporary name beside the old one (so
    // that it finds the same files next to it), checks what the engine and
    // the other processes on it run: a refusal replaces nothing.
    for (auto& f : staged->files_) {
      if (f.final != path) continue;
      ::chmod(f.temp.c_str(), 0755);
      if (auto st = checkAll(row, f.temp, u, opts_.checkTimeout, "新版本核心"); !st) return std::unexpected(st.error());
    }
  }
  const bool hadBinary = files::exists(path);
  if (hadBinary) {
    if (auto st = keepAs(path, prev); !st) return Fail(Error::Wrap("保留旧版本失败", st.error()));
  }
  if (auto st = staged->commit(row.binary); !st) return Fail(Error::Wrap("解压/安装失败", st.error()));
  std::vector<std::string> restarted;
  if (auto st = runAll(u, &restarted); !st) {
    if (hadBinary) {
      // The previous binary back in place, and everything on it again.
      (void)::rename(prev.c_str(), path.c_str());
      (void)runAll(u, nullptr);
      return Fail(Error::Wrap("新版本核心启动失败，已恢复原版本", st.error()));
    }
    return Fail(Error::Wrap("新版本核心启动失败", st.error()));
  }
  Info info = infoOf(row);
  info.Reloaded = u.engine;
  info.Restarted = std::move(restarted);
  return info;
}

}  // namespace vostrel::components
