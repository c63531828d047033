/*
 * Lists a fixed set of external programs in the data directory's bin folder and updates them from
 * their GitHub releases. An update runs in order: choose the asset for the platform, look its URL
 * up in a release document when the file name is not fixed, download with resume, check format and
 * digest, then put the binary in place and read its version. One Session carries the mirror, the
 * overall deadline and the cancel state through an update's requests, while a StallGuard watches
 * each download attempt. The Manager's mutex covers the version cache and the set of busy
 * components, not a download or a running program.
 */
#include "core/components/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <re2/re2.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/gzip.h"
#include "base/http/client.h"
#include "base/ids.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/config.h"
#include "core/engine/installer.h"

namespace vostrel::components {

const ErrorKind kUnknown{"未知组件", Fault::kInvalid};
const ErrorKind kUnsupported{"当前平台不支持该组件的在线更新，请手动放置二进制", Fault::kInvalid};
const ErrorKind kNoAsset{"未在最新 Release 中找到匹配当前平台的文件"};
const ErrorKind kBusy{"该组件正在更新，请稍候", Fault::kBusy};

// One updatable program. name is the key for callers, the busy set and the download file, while
// binary is the file name in the bin folder; they can differ, as with ssr and ssr-local.
// versionArgs are tried in order until one yields a version.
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

// GitHub redirects this address to the newest release. It works only for assets whose file name
// carries no version, since the name must be known beforehand.
std::string directURL(std::string_view name, std::string_view file) {
  return fmt::format("https://{}/{}/releases/latest/download/{}", config::kGitHubWebHost, repoOf(name), file);
}

// Query and fragment are cut off first, so a slash inside them is not taken for the last one:
// a/tool.zip?from=x/y gives tool.zip.
std::string lastSegment(std::string_view url) {
  size_t q = url.find_first_of("?#");
  if (q != std::string_view::npos) url = url.substr(0, q);
  size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Raises `abort` when the bytes received over a window fall below the
// minimum rate, also when none arrive at all. One thread per download.
class StallGuard {
 public:
  StallGuard(const Options& o, std::atomic<bool>& abort)
      : minRate_(o.minRate), window_(o.window), grace_(o.grace), abort_(abort) {
    thread_ = std::jthread([this](std::stop_token st) { watch(st); });
  }
  ~StallGuard() {
    thread_.request_stop();
    cv_.notify_all();
  }
  void received(uint64_t total) { bytes_.store(total); }
  uint64_t bytes() const { return bytes_.load(); }
  bool tripped() const { return tripped_.load(); }
  std::string message() const {
    std::lock_guard lk(mu_);
    return message_;
  }

 private:
  void watch(std::stop_token st) {
    const auto start = std::chrono::steady_clock::now();
    auto winStart = start;
    uint64_t winBytes = 0;
    std::unique_lock lk(mu_);
    for (;;) {
      // The first check waits for the grace period or the window, whichever is longer. With a
      // grace of 30 s and a window of 10 s it comes at 30 s and covers all of that time; later
      // checks follow every 10 s.
      auto wake = std::max(start + grace_, winStart + window_);
      // The predicate is constantly false, so only the timeout or a stop request ends the wait,
      // not a spurious wakeup.
      cv_.wait_until(lk, st, wake, [] { return false; });
      if (st.stop_requested()) return;
      auto now = std::chrono::steady_clock::now();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - winStart).count();
      // received() stores a running total, so the window's share is the difference: 30000 bytes in
      // 15000 ms give 30000 * 1000 / 15000 = 2000 B/s. An interval of 0 ms is not judged, which
      // also avoids a division by zero.
      uint64_t got = bytes_.load() - winBytes;
      uint64_t avg = ms > 0 ? got * 1000 / static_cast<uint64_t>(ms) : got;
      if (ms > 0 && avg < minRate_) {
        // The wait has taken the lock again here. The message is written before tripped_ is set,
        // so whoever sees tripped() true finds the text ready; abort_ comes last, so the reason is
        // in place before the request is told to end.
        message_ = fmt::format("低速熔断：近 {} 平均 {}B/s 低于 {}B/s", timefmt::compactDuration(window_), avg, minRate_);
        tripped_ = true;
        abort_ = true;
        return;
      }
      winStart = now;
      winBytes = bytes_.load();
    }
  }

  const uint64_t minRate_;
  const std::chrono::milliseconds window_;
  const std::chrono::milliseconds grace_;
  std::atomic<bool>& abort_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> tripped_{false};
  mutable std::mutex mu_;  // only for the wait and the message
  std::condition_variable_any cv_;
  std::string message_;
  // Must stay the last member: it is destroyed first, which joins the thread while the mutex, the
  // condition variable and the counters still exist.
  std::jthread thread_;
};

// One update's requests: the mirror, the deadline and the abort flag.
class Session {
 public:
  Session(const Options& o, std::string mirror, std::stop_token stop)
      : mirror_(std::move(mirror)), deadline_(std::chrono::steady_clock::now() + o.deadline),
        onStop_(stop, [this] { canceled_ = true; }) {}

  // Each request gets what is left of the one deadline, not a fresh timeout, so lookups, retries
  // and the digest fetch share the time. With 600 s allowed and 590 s used, the next request gets
  // 10 s. Past the deadline, the 1 ms floor keeps the timeout positive.
  http::ClientRequest request(std::string url) {
    http::ClientRequest r;
    r.url = std::move(url);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    r.timeout = std::max(left, std::chrono::milliseconds(1));
    r.cancel = &abort_;
    if (!mirror_.empty()) {
      // One more than in the other branch, because the redirect hook refuses the tenth hop itself
      // with its own message; nine are followed either way.
      r.maxRedirects = 10;
      r.onRedirect = config::MirrorRedirect(mirror_);
    } else {
      r.maxRedirects = 9;
    }
    return r;
  }
  const std::string& mirror() const { return mirror_; }
  std::atomic<bool>& abortFlag() { return abort_; }
  // Waits `d` unless the update is canceled first; false when canceled.
  bool pause(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    // Sleeps in slices of at most 50 ms, so a cancellation is noticed soon and not only after the
    // whole pause.
    while (std::chrono::steady_clock::now() < until) {
      if (canceled_ || abort_) return false;
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(50ms, d));
    }
    return !canceled_;
  }
  bool canceled() const { return canceled_; }
  // Clears a stall-guard abort before the next attempt.
  void rearm() { abort_ = canceled_.load(); }

 private:
  const std::string mirror_;
  const std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> abort_{false};
  std::atomic<bool> canceled_{false};
  // Must stay behind canceled_: a token that is already stopped runs the callback during
  // construction, when the flag has to exist, and the callback is unregistered before the flag is
  // destroyed.
  std::stop_callback<std::function<void()>> onStop_;
};

Result<std::string> fetchAssetFromAPI(Session& s, const std::string& url, const std::string& pattern) {
  http::ClientRequest req = s.request(config::ApplyMirror(url, s.mirror()));
  req.headers.set("Accept", "application/vnd.github+json");
  req.maxBody = 8 << 20;
  auto res = http::fetch(req);
  if (!res) return Fail(Error::Wrap("获取最新版本信息失败", res.error()));
  if (res->status != 200) return Failf("获取最新版本信息失败: HTTP {}", res->status);
  auto doc = json::parse(res->body, true);
  if (!doc) return std::unexpected(doc.error());
  re2::RE2 re(pattern);
  const json::Value* assets = doc->is_object() && doc->contains("assets") ? &(*doc)["assets"] : nullptr;
  // The first matching asset in document order wins. A document without a usable assets array ends
  // in kNoAsset, just like one without a match, so latestAssetURL can try its next source.
  if (assets != nullptr && assets->is_array()) {
    for (const auto& a : *assets) {
      if (!a.is_object()) continue;
      auto name = a.value("name", std::string());
      auto link = a.value("browser_download_url", std::string());
      if (!link.empty() && re2::RE2::PartialMatch(name, re)) return link;
    }
  }
  return Fail(kNoAsset);
}

Result<std::string> latestAssetURL(Session& s, const Options& o, const Row& row, const std::string& pattern) {
  std::vector<std::string> docs;
  // Cached answers come first, the release before the pre-release, and the API is the last resort.
  // For the key xray the first file is xray-release-api.json. A row with an empty cacheKey goes
  // straight to the API.
  if (!row.cacheKey.empty() && !o.releaseCache.empty()) {
    std::string base = o.releaseCache;
    if (!base.ends_with('/')) base.push_back('/');
    docs.push_back(fmt::format("{}{}-release-api.json", base, row.cacheKey));
    docs.push_back(fmt::format("{}{}-pre-release-api.json", base, row.cacheKey));
  }
  docs.push_back(fmt::format("{}/repos/{}/releases/latest", o.apiBase, row.repo));
  Result<std::string> last = Fail(kNoAsset);
  for (const auto& d : docs) {
    last = fetchAssetFromAPI(s, d, pattern);
    if (last) return last;
    if (s.canceled()) break;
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

// The resume offset: the partial file's size when its marker names `url`;
// otherwise both are removed and the download starts afresh.
uint64_t partialResume(const std::string& dest, const std::string& marker, const std::string& url) {
  long long size = files::fileSize(dest);
  if (size <= 0) return 0;
  auto m = files::readFile(marker);
  if (m && strings::trimASCIISpace(*m) == url) return static_cast<uint64_t>(size);
  ::unlink(dest.c_str());
  ::unlink(marker.c_str());
  return 0;
}

Status download(Session& s, const Options& o, const std::string& url, const std::string& dest) {
  const std::string marker = dest + ".meta";
  // The marker keeps the original URL while the request uses the mirror's form, so a change of
  // mirror does not discard a partial file.
  const std::string requestURL = config::ApplyMirror(url, s.mirror());
  for (int attempt = 1; attempt <= 5; ++attempt) {
    s.rearm();
    uint64_t offset = partialResume(dest, marker, url);
    // Written before any data arrives: without a marker beside it, a partial file left by a broken
    // transfer would be thrown away by partialResume.
    if (offset == 0) {
      if (auto st = files::atomicWrite(marker, url, 0644, false); !st) return st;
    }
    http::ClientRequest req = s.request(requestURL);
    req.outputFile = dest;
    if (offset > 0) req.rangeFrom = offset;
    std::optional<Result<http::ClientResponse>> res;
    uint64_t received = 0;
    std::string stallMessage;
    {
      // The guard lives for one attempt. Leaving the block joins its thread, so a late abort
      // cannot hit the next attempt after rearm(); the byte count and message are copied out
      // before that.
      StallGuard guard(o, s.abortFlag());
      req.onProgress = [&guard](uint64_t n) -> Status {
        guard.received(n);
        return {};
      };
      res = http::fetch(req);
      received = guard.bytes();
      if (guard.tripped()) stallMessage = guard.message();
    }
    if (!*res) {
      if (s.canceled()) return Fail(Error::Wrap("下载失败", res->error()));
      // Nothing of the body arrived: the server is not there to retry.
      if (received == 0 && stallMessage.empty()) return Fail(Error::Wrap("下载失败", res->error()));
      Error copyErr = stallMessage.empty() ? res->error() : Error(stallMessage);
      if (attempt < 5) continue;  // the next attempt resumes
      return Fail(Error::Wrap("下载中断", copyErr));
    }
    int status = (*res)->status;
    if (status == 200 || status == 206) {
      ::unlink(marker.c_str());
      return {};
    }
    // 416 says the range starts past the end: with all 1000 of 1000 bytes on disk, the request
    // asks for byte 1000. The file is taken as complete, and update still runs its checks on it.
    if (status == 416) {
      ::unlink(marker.c_str());
      return {};
    }
    if (offset > 0) ::unlink(dest.c_str());
    // Only 5xx and 429 are retried; a 404 fails at once. The pause grows with the attempt, so a
    // retryStep of 2 s waits 2, 4, 6 and 8 s.
    if (attempt == 5 || (status < 500 && status != 429)) return Failf("下载失败: HTTP {} ({})", status, url);
    if (!s.pause(o.retryStep * attempt)) return Fail("下载失败: 已取消");
  }
  return Fail("下载失败");
}

// The first bytes of a file; fewer when it is shorter.
std::string head(const std::string& path, size_t n) {
  std::string out(n, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t got = ::read(fd, out.data(), n);
  ::close(fd);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

bool isGzip(std::string_view h) { return h.size() >= 2 && h[0] == '\x1f' && h[1] == '\x8b'; }
// The literal is split because a hex escape takes every hex digit that follows it, and the E of
// ELF is one.
bool isExecutable(std::string_view h) { return h.starts_with("MZ") || h.starts_with("\x7f" "ELF"); }

// Checks the leading bytes and, for archives, that a first entry can be read. This turns away an
// error page before extraction; damage further inside the archive is not looked for here. A raw
// asset may also be gzip, since installRaw unpacks it.
Status validateDownload(const std::string& path, Format format) {
  std::string h = head(path, 4);
  if (h.size() < 4) return Failf("文件过小（{} 字节）", 4);
  if (format == Format::Raw) {
    if (isExecutable(h) || isGzip(h)) return {};
    return Failf("非可执行/压缩格式（文件头 {:x} {:x}）", static_cast<unsigned char>(h[0]),
                 static_cast<unsigned char>(h[1]));
  }
  if (format == Format::TarGz && !isGzip(h)) return Fail("gzip 解析失败（可能已损坏）: 不是 gzip 数据");
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (format == Format::TarGz) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  } else {
    archive_read_support_format_zip(a.get());
  }
  const char* what = format == Format::Zip ? "zip" : "gzip";
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const char* e = archive_error_string(a.get());
    return Failf("{} 解析失败（可能已损坏）: {}", what, e != nullptr ? e : "open failed");
  }
  archive_entry* e = nullptr;
  int r = archive_read_next_header(a.get(), &e);
  if (r == ARCHIVE_EOF) return Fail(format == Format::Zip ? "zip 内无条目" : "tar 内无有效条目");
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
    if (format == Format::TarGz) return Fail("tar 内无有效条目");
    const char* msg = archive_error_string(a.get());
    return Failf("zip 解析失败（可能已损坏）: {}", msg != nullptr ? msg : "read error");
  }
  return {};
}

// The digest file sits beside the asset under the same name plus .dgst. The hash is taken over the
// download as received, before unpacking, because the published digest covers the asset and not
// the binary inside it.
Status verifyDgst(Session& s, const std::string& url, const std::string& path) {
  http::ClientRequest req = s.request(config::ApplyMirror(url + ".dgst", s.mirror()));
  req.maxBody = engine::kMaxDigestFile;
  auto res = http::fetch(req);
  // A publisher without digest files is not an error.
  if (!res || res->status != 200) return {};
  std::string want = strings::lowerASCII(parseDgstSHA256(res->body, lastSegment(url)));
  if (want.empty()) return {};
  auto got = ids::sha256FileHex(path);
  if (!got) return std::unexpected(got.error());
  if (*got != want) return Failf("SHA256 校验失败: got {} want {}（已拒绝安装）", *got, want);
  return {};
}

// Writes `data` beside `target` and renames it over.
Status installBytes(const std::string& target, std::string_view data) {
  const std::string tmp = target + ".new";
  // O_NOFOLLOW makes the open fail when a symbolic link sits at the temporary name, so nothing is
  // written through it. The file lies in the target's directory, as the rename needs a single file
  // system.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return Fail(ErrnoError("open", tmp, errno));
  Status st;
  for (size_t done = 0; done < data.size();) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      st = Fail(ErrnoError("write", tmp, errno));
      break;
    }
    done += static_cast<size_t>(w);
  }
  // The umask trims the mode given to open, 077 for example leaving 0700, so fchmod sets the full
  // 0755. Later steps act or report only while st is good, which keeps the first error; close runs
  // in any case.
  if (st && ::fchmod(fd, 0755) != 0) st = Fail(ErrnoError("chmod", tmp, errno));
  if (::close(fd) != 0 && st) st = Fail(ErrnoError("close", tmp, errno));
  // The rename swaps the directory entry in one step: a process running the old binary keeps its
  // file, and a failure before this point leaves the target untouched.
  if (st && ::rename(tmp.c_str(), target.c_str()) != 0) st = Fail(ErrnoError("rename", target, errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// The largest executable a gzip-compressed raw asset may unpack to.
constexpr size_t kMaxRawBinary = 256u << 20;

Status installRaw(const std::string& src, const std::string& target) {
  std::string h = head(src, 4);
  if (h.size() < 2) return Fail("文件过小");
  if (isGzip(h)) {
    auto packed = files::readFile(src);
    if (!packed) return std::unexpected(packed.error());
    auto bytes = gzip::decompress(*packed, kMaxRawBinary);
    if (!bytes) return std::unexpected(bytes.error());
    return installBytes(target, *bytes);
  }
  if (isExecutable(h)) {
    // The mode is set before the move, so the new file already has its execute bit when it appears
    // under the target name. The rename consumes src, and update's clean-up then finds no download
    // left.
    if (::chmod(src.c_str(), 0755) != 0) return Fail(ErrnoError("chmod", src, errno));
    if (::rename(src.c_str(), target.c_str()) != 0) return Fail(ErrnoError("rename", target, errno));
    return {};
  }
  return Failf("非可执行格式（文件头 {:x} {:x}），拒绝安装", static_cast<unsigned char>(h[0]),
               static_cast<unsigned char>(h[1]));
}

Status extract(const std::string& src, Format format, const std::string& binDir, std::string_view binary) {
  const std::string target = files::join(binDir, binary);
  if (format == Format::Raw) return installRaw(src, target);
  auto staged = engine::extract(src, format == Format::Zip ? engine::ArchiveFormat::Zip : engine::ArchiveFormat::TarGz,
                                binDir, binary, /*allFiles=*/false, std::string(binary) + ".exe");
  if (!staged) {
    // This relies on the wording of engine::extract's error text; if that changes, the message
    // naming the component's binary no longer appears.
    if (staged.error().message().starts_with("压缩包中没有")) return Failf("压缩包内未找到 {}", binary);
    return std::unexpected(staged.error());
  }
  return staged->commit(binary);
}

}  // namespace

// Works without network access and fills one of the choice's two members: a complete URL where the
// file name is fixed, else a pattern for the release document. infoOf reports success here as
// Supported, so a new platform line changes both the listing and the update.
Result<AssetChoice> resolveAsset(std::string_view name, std::string_view os, std::string_view arch) {
  // Tested first, so an unknown name gives kUnknown, while a known one without a matching platform
  // line falls through to kUnsupported, as ss-rust and microsocks do on every platform.
  if (findRow(name) == nullptr) return Fail(kUnknown);
  const bool onLinux = os == "linux";
  const bool windows = os == "windows";
  auto direct = [&](std::string_view file) -> Result<AssetChoice> { return AssetChoice{directURL(name, file), ""}; };
  auto pick = [](std::string_view re) -> Result<AssetChoice> { return AssetChoice{"", std::string(re)}; };
  if (name == "xray") {
    if (onLinux && arch == "amd64") return direct("Xray-linux-64.zip");
    if (onLinux && arch == "arm64") return direct("Xray-linux-arm64-v8a.zip");
    if (onLinux && arch == "arm") return direct("Xray-linux-arm32-v7a.zip");
    if (windows && arch == "amd64") return direct("Xray-windows-64.zip");
  } else if (name == "hysteria") {
    if (onLinux && arch == "amd64") return direct("hysteria-linux-amd64");
    if (onLinux && arch == "arm64") return direct("hysteria-linux-arm64");
    if (windows && arch == "amd64") return direct("hysteria-windows-amd64.exe");
  } else if (name == "sing-box") {
    if (onLinux && arch == "amd64") return pick(R"((?i)sing-box-.+-linux-amd64\.tar\.gz)");
    if (onLinux && arch == "arm64") return pick(R"((?i)sing-box-.+-linux-arm64\.tar\.gz)");
    if (onLinux && arch == "arm") return pick(R"((?i)sing-box-.+-linux-arm[^/]*\.tar\.gz)");
    if (windows && arch == "amd64") return pick(R"((?i)sing-box-.+-windows-amd64\.zip)");
  } else if (name == "geoview") {
    if (onLinux && arch == "amd64") return pick("(?i)geoview.*linux.*(amd64|x86_64)");
    if (onLinux && arch == "arm64") return pick("(?i)geoview.*linux.*(arm64|aarch64)");
    if (windows && arch == "amd64") return pick("(?i)geoview.*windows.*(amd64|x86_64)");
  } else if (name == "chinadns-ng") {
    if (onLinux && arch == "amd64") return pick("(?i)chinadns-ng.*x86_64-linux-musl.*");
    if (onLinux && arch == "arm64") return pick("(?i)chinadns-ng.*aarch64-linux-musl.*");
    if (onLinux && arch == "arm") return pick(R"((?i)chinadns-ng.*arm-linux-musleabi@generic\+v7a.*)");
  } else if (name == "ssr") {
    if (onLinux && arch == "amd64") return pick(R"((?i)shadowsocksr-libev.*x86_64.*linux.*(tar\.gz|tar\.xz))");
    if (onLinux && arch == "arm64") return pick(R"((?i)shadowsocksr-libev.*(aarch64|arm64).*linux.*(tar\.gz|tar\.xz))");
  }
  return Fail(kUnsupported);
}

Format assetFormat(std::string_view url) {
  std::string lower = strings::lowerASCII(url);
  if (lower.ends_with(".zip")) return Format::Zip;
  if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return Format::TarGz;
  return Format::Raw;
}

std::string parseDgstSHA256(std::string_view text, std::string_view assetName) {
  // Accepts sha256, sha-256 and sha2-256 in any case, then an optional equals sign and 64 hex
  // digits.
  static const re2::RE2 re(R"((?i)sha2?-?256\s*=?\s*([0-9a-f]{64}))");
  std::string first;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::string digest;
    if (!re2::RE2::PartialMatch(line, re, &digest)) continue;
    // A line that names the asset wins at once. Otherwise the first digest found is the fallback,
    // which serves files that do not repeat the asset name beside the digest.
    if (!assetName.empty() && line.find(assetName) != std::string_view::npos) return digest;
    if (first.empty()) first = digest;
  }
  return first;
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
  // Device, inode, size and modification time stand for the file's contents. An update puts a new
  // file in place, so the cached version lapses without being cleared explicitly.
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
    // Output counts even with a failing exit status, so a program that prints its version and
    // exits non-zero is still understood.
    if (!run || (run->output.empty() && !run->status.success())) continue;
    key.version = extractVersionToken(run->output);
    if (!key.version.empty()) break;
  }
  MutexLock lk(mu_);
  // An empty version is stored too, so a binary that prints none is not started again on each
  // listing. The key was taken before the run: if the file was replaced meanwhile, the next stat
  // does not match and the version is read anew.
  versions_[std::string(row.name)] = key;
  return key.version;
}

Info Manager::infoOf(const Row& row) {
  Info i;
  i.Name = row.name;
  i.Display = row.display;
  i.Repo = row.repo;
  // An empty option means the platform this program was built for. update derives the pair the
  // same way; the two must agree, or Supported would not match what Update does.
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
    // insert reports false when the name is already present, so a second update of one component
    // is turned away at once; both would write the same .download file. Different components may
    // update side by side.
    if (!busy_.insert(std::string(name)).second) return Fail(kBusy);
  }
  // Runs without mu_, because it ends in versionOf, which takes that lock itself, and a long
  // download would otherwise hold up List.
  auto out = update(*row, stop);
  MutexLock lk(mu_);
  busy_.erase(busy_.find(name));
  return out;
}

Result<Info> Manager::update(const Row& row, std::stop_token stop) {
  if (auto st = files::mkdirAll(binDir_, 0755); !st) return std::unexpected(st.error());
  const std::string os = opts_.os.empty() ? std::string(engine::kBuildOS) : opts_.os;
  const std::string arch = opts_.arch.empty() ? std::string(engine::buildArch()) : opts_.arch;
  auto choice = resolveAsset(row.name, os, arch);
  if (!choice) return std::unexpected(choice.error());

  Session s(opts_, mirror_, stop);
  std::string url = choice->url;
  if (url.empty()) {
    auto found = latestAssetURL(s, opts_, row, choice->pattern);
    if (!found) return std::unexpected(found.error());
    if (auto st = checkOwnRelease(row, *found); !st) return std::unexpected(st.error());
    url = std::move(*found);
  }

  const std::string dl = files::join(binDir_, std::string(row.name) + ".download");
  if (auto st = download(s, opts_, url, dl); !st) return std::unexpected(st.error());
  // Set up only after the download has succeeded. A failed download thus leaves its partial file
  // and marker for the next Update to resume, while from here on every return removes both, also
  // when a check rejects the file.
  struct Remove {
    const std::string& path;
    ~Remove() {
      ::unlink(path.c_str());
      ::unlink((path + ".meta").c_str());
    }
  } remove{dl};

  // Taken from the original URL, because the local name ends in .download and says nothing about
  // the format.
  const Format format = assetFormat(url);
  if (auto st = validateDownload(dl, format); !st) return Fail(Error::Wrap("下载内容校验失败", st.error()));
  if (auto st = verifyDgst(s, url, dl); !st) return std::unexpected(st.error());
  if (auto st = extract(dl, format, binDir_, row.binary); !st) return Fail(Error::Wrap("解压/安装失败", st.error()));
  return infoOf(row);
}

}  // namespace vostrel::components
