#include "core/components/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

struct Row {
  std::string_view name;
  std::string_view display;
  std::string_view binary;
  std::string_view cacheKey;  // empty: no cached release answer
  std::vector<std::string_view> versionArgs;
  std::string_view repo;
};

namespace {

using namespace std::chrono_literals;

const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      {"xray", "Xray", "xray", "xray", {"version"}, "XTLS/Xray-core"},
      {"sing-box", "Sing-Box", "sing-box", "sing-box", {"version"}, "SagerNet/sing-box"},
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

Result<std::string> fetchAssetFromAPI(engine::Transfer& t, const std::string& url, const std::string& pattern) {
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
  re2::RE2 re(pattern);
  for (const auto& a : answer.Assets) {
    if (!a.URL.empty() && re2::RE2::PartialMatch(a.Name, re)) return a.URL;
  }
  return Fail(kNoAsset);
}

Result<std::string> latestAssetURL(engine::Transfer& t, const Options& o, const Row& row, const std::string& pattern) {
  std::vector<std::string> docs;
  if (!row.cacheKey.empty() && !o.releaseCache.empty()) {
    std::string base = o.releaseCache;
    if (!base.ends_with('/')) base.push_back('/');
    docs.push_back(fmt::format("{}{}-release-api.json", base, row.cacheKey));
    docs.push_back(fmt::format("{}{}-pre-release-api.json", base, row.cacheKey));
  }
  docs.push_back(fmt::format("{}/repos/{}/releases/latest", o.apiBase, row.repo));
  Result<std::string> last = Fail(kNoAsset);
  for (const auto& d : docs) {
    last = fetchAssetFromAPI(t, d, pattern);
    if (last) return last;
    if (t.canceled()) break;
  }
  return last;
}

// A release answer may come from a cache outside the publisher's hands: only
// the component's own release downloads are taken from it.
Status checkOwnRelease(const Row& row, const std::string& url) {
  std::string want = strings::lowerASCII(fmt::format("https://{}/{}/releases/", config::kGitHubWebHost, row.repo));
  if (strings::lowerASCII(url).starts_with(want) && url.find("..") == std::string::npos) return {};
  return Failf("发布信息中的下载地址不属于 {} 的发布页: {}", row.repo, url);
}

}  // namespace

Result<AssetChoice> resolveAsset(std::string_view name, std::string_view os, std::string_view arch) {
  if (findRow(name) == nullptr) return Fail(kUnknown);
  const engine::AssetRow* a = engine::findAsset(name, os, arch);
  if (a == nullptr) return Fail(kUnsupported);
  if (!a->file.empty()) return AssetChoice{directURL(name, a->file), "", a->format};
  return AssetChoice{"", std::string(a->pattern), a->format};
}

std::string extractVersionToken(std::string_view output) {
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
    auto it = versions_.find(row.name);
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
  versions_[std::string(row.name)] = key;
  return key.version;
}

Info Manager::infoOf(const Row& row) {
  Info i;
  i.Name = row.name;
  i.Display = row.display;
  i.Repo = row.repo;
  const std::string os = opts_.os.empty() ? std::string(engine::kBuildOS) : opts_.os;
  const std::string arch = opts_.arch.empty() ? std::string(engine::buildArch()) : opts_.arch;
  i.Supported = resolveAsset(row.name, os, arch).has_value();
  i.Path = files::join(binDir_, row.binary);
  struct stat st {};
  i.Installed = ::stat(i.Path.c_str(), &st) == 0;
  if (i.Installed) i.Version = versionOf(row, i.Path);
  i.DownloadURL = fmt::format("https://{}/{}/releases", config::kGitHubWebHost, row.repo);
  return i;
}

std::vector<Info> Manager::List() {
  std::vector<Info> out;
  for (const Row& r : table()) out.push_back(infoOf(r));
  return out;
}

Result<Info> Manager::Update(std::string_view name, std::stop_token stop) {
  const Row* row = findRow(name);
  if (row == nullptr) return Fail(kUnknown);
  {
    MutexLock lk(mu_);
    if (!busy_.insert(std::string(name)).second) return Fail(kBusy);
  }
  // Released on every way out, an exception's included: a mark left behind
  // would refuse every later update of the component until a restart.
  struct Unmark {
    Manager& m;
    std::string_view name;
    ~Unmark() {
      MutexLock lk(m.mu_);
      m.busy_.erase(m.busy_.find(name));
    }
  } unmark{*this, row->name};
  return update(*row, stop);
}

Result<Info> Manager::update(const Row& row, std::stop_token stop) {
  if (auto st = files::mkdirAll(binDir_, 0755); !st) return std::unexpected(st.error());
  const std::string os = opts_.os.empty() ? std::string(engine::kBuildOS) : opts_.os;
  const std::string arch = opts_.arch.empty() ? std::string(engine::buildArch()) : opts_.arch;
  auto choice = resolveAsset(row.name, os, arch);
  if (!choice) return std::unexpected(choice.error());

  engine::Transfer t(mirror_, opts_.deadline, std::move(stop), opts_.resolver);
  std::string url = choice->url;
  if (url.empty()) {
    auto found = latestAssetURL(t, opts_, row, choice->pattern);
    if (!found) return std::unexpected(found.error());
    if (auto st = checkOwnRelease(row, *found); !st) return std::unexpected(st.error());
    url = std::move(*found);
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

  const engine::ArchiveFormat format = choice->format;
  if (auto st = engine::checkDownload(dl, format); !st) return Fail(Error::Wrap("下载内容校验失败", st.error()));
  if (auto st = engine::verifyDigest(t, dl, requested, engine::DigestRule::IfPublished); !st) {
    return std::unexpected(st.error());
  }
  auto staged = engine::extract(dl, format, binDir_, row.binary, /*allFiles=*/false, std::string(row.binary) + ".exe");
  if (!staged) return Fail(Error::Wrap("解压/安装失败", staged.error()));
  if (auto st = staged->commit(row.binary); !st) return Fail(Error::Wrap("解压/安装失败", st.error()));
  return infoOf(row);
}

}  // namespace vostrel::components
