#include "core/xray/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http/client.h"
#include "base/ids.h"
#include "config/config.h"

namespace vostrel::xray {

const ErrorKind ErrNotRunning{"代理未在运行"};
const ErrorKind ErrNotInstalled{"Xray 核心未安装，请先安装（或手动放置到数据目录 bin/ 下）"};
const ErrorKind ErrBusy{"代理运行中，请先停止再更新核心"};

namespace {

constexpr std::string_view kExitLine = "Xray 进程已退出";
// An entry larger than this is not a core binary; refusing it keeps a
// hostile archive from filling the disk.
constexpr int64_t kMaxEntryBytes = 512LL << 20;

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += " + ";
    out += n;
  }
  return out;
}

// The architecture name of the running build as release assets spell it
// ("amd64", "arm64", "mipsle"…).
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

std::string baseName(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

::vostrel::Status writeEntry(archive* a, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  int64_t total = 0;
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  ::vostrel::Status st;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      st = Fail(std::string(archive_error_string(a) ? archive_error_string(a) : "read error"));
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
    if (!st) break;
  }
  if (st && ::ftruncate(fd, total) != 0) st = Fail(ErrnoError("truncate", path, errno));
  if (::close(fd) != 0 && st) st = Fail(ErrnoError("close", path, errno));
  return st;
}

}  // namespace

// ---- install helpers -------------------------------------------------------------------

Result<std::string> assetFor(std::string_view os, std::string_view arch) {
  if (os == "windows" && arch == "amd64") return std::string("Xray-windows-64.zip");
  if (os == "linux" && arch == "amd64") return std::string("Xray-linux-64.zip");
  if (os == "linux" && arch == "arm64") return std::string("Xray-linux-arm64-v8a.zip");
  if (os == "linux" && arch == "arm") return std::string("Xray-linux-arm32-v7a.zip");
  return Failf("暂不支持的自动安装平台: {}/{}（请手动放置 xray 二进制到 bin/ 目录）", os, arch);
}

Result<std::string> assetName() { return assetFor("linux", buildArch()); }

bool hasGeo(const std::string& dir) {
  if (dir.empty()) return false;
  return files::exists(files::join(dir, "geoip.dat")) || files::exists(files::join(dir, "geosite.dat"));
}

Staged::~Staged() {
  for (const auto& f : files_) ::unlink(f.temp.c_str());
}

::vostrel::Status Staged::commit(std::string_view executable) {
  ::vostrel::Status st;
  for (auto it = files_.begin(); it != files_.end(); it = files_.erase(it)) {
    if (baseName(it->final) == executable) ::chmod(it->temp.c_str(), 0755);
    if (st && ::rename(it->temp.c_str(), it->final.c_str()) != 0) {
      st = Fail(ErrnoError("rename", it->final, errno));
    }
    if (!st) ::unlink(it->temp.c_str());
  }
  return st;
}

Result<Staged> unzip(const std::string& archivePath, const std::string& dir, std::string_view required) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return Fail("archive: out of memory");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Fail(std::string(archive_error_string(a.get()) ? archive_error_string(a.get()) : "open failed"));
  }
  Staged staged;
  std::map<std::string, size_t> byName;  // a later entry of the same name replaces the earlier
  const std::string token = ids::newID().substr(0, 8);
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Fail(std::string(archive_error_string(a.get()) ? archive_error_string(a.get()) : "read error"));
    }
    // Directories, links and devices are not written; only regular files.
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    const char* raw = archive_entry_pathname(e);
    std::string name = baseName(raw ? raw : "");
    auto target = files::joinInside(dir, name);
    if (name.empty() || name == "." || name == ".." || !target) continue;
    std::string temp = files::join(dir, fmt::format(".{}.{}.tmp", name, token));
    auto st = writeEntry(a.get(), temp);
    if (!byName.contains(name)) {
      byName[name] = staged.files_.size();
      staged.files_.push_back({temp, *target});
    }
    if (!st) return std::unexpected(st.error());
  }
  if (!byName.contains(std::string(required))) return Failf("压缩包中没有 {}", required);
  return staged;
}

// ---- Manager ------------------------------------------------------------------------------

Manager::Manager(std::string dataDir, int32_t socksPort, int32_t httpPort, std::string mirror,
                 ManagerOptions opts)
    : dataDir_(std::move(dataDir)),
      binPath_(files::join(files::join(dataDir_, "bin"), "xray")),
      mirror_(std::move(mirror)),
      opts_(std::move(opts)),
      sup_(engine::Spec{.exitLine = std::string(kExitLine),
                        .notRunning = &ErrNotRunning,
                        .ringLines = engine::kRingLines,
                        .stopWait = engine::kStopWait,
                        .now = opts_.now}),
      version_({"version"}, [](std::string_view out) { return engine::nthField(out, 1); }, opts_.now),
      socksPort_(socksPort),
      httpPort_(httpPort) {}

Manager::~Manager() = default;

std::string Manager::configPath() const { return files::join(files::join(dataDir_, "run"), "config.json"); }

void Manager::SetSink(logsink::Sink* sink) { sup_.setSink(sink); }

void Manager::SetLiveSettings(const config::Config* settings) {
  auto lk = sup_.lock();
  live_ = settings;
}

::vostrel::Status Manager::Start(BuildOptions o) {
  auto lk = sup_.lock();
  if (!files::exists(binPath_)) return Fail(ErrNotInstalled);
  if (o.Mode.empty()) o.Mode = "global";
  if (sup_.runningLocked()) sup_.stopAndWaitLocked(lk);

  auto cfg = BuildConfig(o);
  if (!cfg) return std::unexpected(cfg.error());
  const std::string runDir = files::join(dataDir_, "run");
  if (auto st = files::mkdirAll(runDir, 0755); !st) return st;
  const std::string path = configPath();
  // Rewritten at every start, so it need not survive a crash: no fsync.
  if (auto st = files::atomicWrite(path, EncodeConfig(*cfg), 0600, /*durable=*/false); !st) return st;

  process::Options cmd;
  cmd.argv = {binPath_, "run", "-c", path};
  if (hasGeo(o.GeoDir)) cmd.env.push_back("XRAY_LOCATION_ASSET=" + o.GeoDir);

  std::vector<std::string> names{o.Primary.Name.str()};
  for (const auto& f : o.Failovers) names.push_back(f.Name.str());
  const std::string mode = o.Mode;
  const bool dns = o.DNS;
  const std::string nodeID = o.Primary.ID.str();
  const std::string nodeName = o.Primary.Name.str();
  const int32_t socks = o.SocksPort;
  const int32_t http = o.HTTPPort;

  const std::string startLine = fmt::format("已启动: {} 模式={} dns={}", joinNames(names), mode, dns);
  auto st = sup_.launchLocked(cmd, [this, opts = std::move(o)]() mutable {
    BuildOptions again = opts;
    const config::Config* live = nullptr;
    {
      auto lk2 = sup_.lock();
      live = live_;
    }
    if (live != nullptr) {
      auto rl = live->ReadLock();
      if (again.XrayExtra) again.XrayExtra = live->XrayExtra;
      if (again.DNSEnhanced) again.DNSEnhanced = live->DNSEnhanced;
    }
    return Start(std::move(again));
  }, startLine);
  if (!st) return Fail(Error::Wrap("启动 Xray 失败", st.error()));

  nodeID_ = nodeID;
  nodeName_ = nodeName;
  startNames_ = std::move(names);
  socksPort_ = socks;
  httpPort_ = http;
  return {};
}

::vostrel::Status Manager::Stop() { return sup_.stop(); }

::vostrel::Status Manager::Reload() { return sup_.reload(); }

bool Manager::Expected() const { return sup_.expected(); }

std::vector<std::string> Manager::Logs(int n) const { return sup_.logs(n); }

std::string Manager::Version() { return version_.get(binPath_); }

xray::Status Manager::Status() {
  auto lk = sup_.lock();
  xray::Status s;
  s.CoreInstalled = files::exists(binPath_);
  s.Version = Version();
  s.Running = sup_.runningLocked();
  s.SocksPort = socksPort_;
  s.HTTPPort = httpPort_;
  if (s.Running) {
    s.NodeID = nodeID_;
    s.NodeName = nodeName_;
    s.Nodes = startNames_;
    if (s.Nodes.empty() && !nodeName_.empty()) s.Nodes.push_back(nodeName_);
    s.PID = static_cast<int32_t>(sup_.pidLocked());
    s.StartedAt = timefmt::rfc3339(sup_.startedAtLocked());
  }
  return s;
}

http::ClientRequest Manager::downloadRequest(const std::string& url, const std::atomic<bool>* cancel) const {
  http::ClientRequest req;
  req.url = url;
  req.timeout = opts_.downloadTimeout;
  req.cancel = cancel;
  if (!mirror_.empty()) {
    // Redirects (to the release-object host too) go through the mirror as well.
    req.maxRedirects = 10;
    req.onRedirect = config::MirrorRedirect(mirror_);
  }
  return req;
}

::vostrel::Status Manager::checkDigest(const std::string& archive, const std::string& url,
                                       const std::atomic<bool>* cancel) const {
  http::ClientRequest req = downloadRequest(url + ".dgst", cancel);
  req.maxBody = kMaxDigestFile;
  auto res = http::fetch(req);
  if (!res) return Fail(Error::Wrap("校验失败: 无法获取摘要文件", res.error()));
  if (res->status != 200) return Failf("校验失败: 无法获取摘要文件: HTTP {} ({}.dgst)", res->status, url);
  auto want = digestFromFile(res->body);
  if (!want) return Fail("校验失败: 摘要文件中没有 SHA2-256");
  auto got = ids::sha256FileHex(archive);
  if (!got) return Fail(Error::Wrap("校验失败", got.error()));
  if (*got != *want) return Fail("校验失败: 下载的核心与发布的 SHA2-256 摘要不符");
  return {};
}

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
      hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (hex.size() != 64) return std::nullopt;
    return hex;
  }
  return std::nullopt;
}

::vostrel::Status Manager::Install(std::stop_token stop) {
  std::lock_guard install(installMu_);
  {
    auto lk = sup_.lock();
    if (sup_.runningLocked()) return Fail(ErrBusy);
  }
  auto asset = assetName();
  if (!asset) return std::unexpected(asset.error());
  const std::string url = config::ApplyMirror(std::string(kReleaseBase) + *asset, mirror_);

  const std::string binDir = files::dirName(binPath_);
  if (auto st = files::mkdirAll(binDir, 0755); !st) return st;
  const std::string archivePath = files::join(binDir, "xray-download.zip");

  std::atomic<bool> cancel{false};
  std::stop_callback onStop(stop, [&cancel] { cancel = true; });
  http::ClientRequest req = downloadRequest(url, &cancel);
  req.outputFile = archivePath;
  auto res = http::fetch(req);
  if (!res) {
    ::unlink(archivePath.c_str());
    return Fail(Error::Wrap("下载失败", res.error()));
  }
  if (res->status != 200) {
    ::unlink(archivePath.c_str());
    return Failf("下载失败: HTTP {} ({})", res->status, url);
  }
  // The release publishes a digest file beside every archive; a core that
  // does not match it is never put in place.
  if (auto st = checkDigest(archivePath, url, &cancel); !st) {
    ::unlink(archivePath.c_str());
    return st;
  }

  auto staged = unzip(archivePath, binDir, "xray");
  ::unlink(archivePath.c_str());
  if (!staged) return Fail(Error::Wrap("解压失败", staged.error()));

  {
    auto lk = sup_.lock();
    // A start that slipped in during the download keeps its binary.
    if (sup_.runningLocked()) return Fail(ErrBusy);
    if (auto st = staged->commit("xray"); !st) return Fail(Error::Wrap("解压失败", st.error()));
  }
  version_.clear();
  std::string v = Version();
  if (!mirror_.empty()) {
    appendLog(fmt::format("核心已安装(经镜像 {}): {}", mirror_, v));
  } else {
    appendLog(fmt::format("核心已安装: {}", v));
  }
  return {};
}

}  // namespace vostrel::xray
