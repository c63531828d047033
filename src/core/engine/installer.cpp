#include "core/engine/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <condition_variable>
#include <thread>
#include <unordered_set>
#include <algorithm>

#include <fmt/format.h>

#include "base/archive.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/time.h"
#include "config/config.h"

namespace vostrel::engine {

const ErrorKind kDigestMismatch{"SHA256 校验失败"};
const ErrorKind kNotInArchive{"压缩包内未找到"};

namespace {

using namespace std::chrono_literals;

// An entry larger than this is not a core binary; refusing it keeps a
// hostile archive from filling the disk.
constexpr uint64_t kMaxEntryBytes = 512ull << 20;

// Splits on both kinds of slash, after dropping trailing ones: "a/b/" gives "b", "dir\core" gives
// "core", and "/" gives an empty name, which extract skips.
std::string baseName(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string lastSegment(std::string_view url) {
  size_t q = url.find_first_of("?#");
  if (q != std::string_view::npos) url = url.substr(0, q);
  return baseName(url);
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
bool isExecutable(std::string_view h) { return h.starts_with("MZ") || h.starts_with("\x7f" "ELF"); }

archives::Format readerFormat(ArchiveFormat f) {
  return f == ArchiveFormat::Zip ? archives::Format::Zip : archives::Format::TarGz;
}

}  // namespace

// ---- assets ----------------------------------------------------------------------------------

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

ArchiveFormat archiveFormatOf(std::string_view name) {
  std::string lower = strings::lowerASCII(name);
  if (lower.ends_with(".zip")) return ArchiveFormat::Zip;
  if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return ArchiveFormat::TarGz;
  return ArchiveFormat::Raw;
}

namespace {

constexpr ArchiveFormat kZip = ArchiveFormat::Zip;
constexpr ArchiveFormat kTarGz = ArchiveFormat::TarGz;
constexpr ArchiveFormat kRaw = ArchiveFormat::Raw;
constexpr Build kHard = Build::HardFloat;
constexpr Build kSoft = Build::SoftFloat;
constexpr Build kV5 = Build::ArmV5;
constexpr Build kV6 = Build::ArmV6;
constexpr Build kV7 = Build::ArmV7;

// Files by name go under the latest release's download path; expressions
// pick among the latest release's assets. Names as the projects' release
// builds write them: Xray packs its soft-float MIPS build into the same zip
// ("xray_softfloat"); sing-box, Hysteria ("-sf") and ChinaDNS-NG publish
// separate files; geoview only hard-float MIPS. Rows of one platform are
// tried in table order, so ChinaDNS-NG's TLS build comes before the plain
// one, and on aarch64 the one without assembly (some boards lack the AES
// instructions it would use).
constexpr AssetRow kAssets[] = {
    {"xray", "linux", "amd64", "Xray-linux-64.zip", "", kZip},
    {"xray", "linux", "arm64", "Xray-linux-arm64-v8a.zip", "", kZip},
    {"xray", "linux", "arm", "Xray-linux-arm32-v7a.zip", "", kZip, kV7},
    {"xray", "linux", "arm", "Xray-linux-arm32-v6.zip", "", kZip, kV6},
    {"xray", "linux", "arm", "Xray-linux-arm32-v5.zip", "", kZip, kV5},
    {"xray", "linux", "mipsle", "Xray-linux-mips32le.zip", "", kZip, kHard, "", "xray_softfloat"},
    {"xray", "linux", "mipsle", "Xray-linux-mips32le.zip", "", kZip, kSoft, "xray_softfloat"},
    {"xray", "linux", "mips", "Xray-linux-mips32.zip", "", kZip, kHard, "", "xray_softfloat"},
    {"xray", "linux", "mips", "Xray-linux-mips32.zip", "", kZip, kSoft, "xray_softfloat"},
    {"xray", "windows", "amd64", "Xray-windows-64.zip", "", kZip},
    {"hysteria", "linux", "amd64", "hysteria-linux-amd64", "", kRaw},
    {"hysteria", "linux", "arm64", "hysteria-linux-arm64", "", kRaw},
    {"hysteria", "linux", "arm", "hysteria-linux-arm", "", kRaw, kV7},
    {"hysteria", "linux", "arm", "hysteria-linux-armv5", "", kRaw, kV5},
    {"hysteria", "linux", "mipsle", "hysteria-linux-mipsle", "", kRaw, kHard},
    {"hysteria", "linux", "mipsle", "hysteria-linux-mipsle-sf", "", kRaw, kSoft},
    {"hysteria", "windows", "amd64", "hysteria-windows-amd64.exe", "", kRaw},
    {"sing-box", "linux", "amd64", "", R"((?i)sing-box-.+-linux-amd64\.tar\.gz)", kTarGz},
    {"sing-box", "linux", "arm64", "", R"((?i)sing-box-.+-linux-arm64\.tar\.gz)", kTarGz},
    {"sing-box", "linux", "arm", "", R"((?i)^sing-box-[^/]+-linux-armv7\.tar\.gz$)", kTarGz, kV7},
    {"sing-box", "linux", "arm", "", R"((?i)^sing-box-[^/]+-linux-armv6\.tar\.gz$)", kTarGz, kV6},
    {"sing-box", "linux", "arm", "", R"((?i)^sing-box-[^/]+-linux-armv5\.tar\.gz$)", kTarGz, kV5},
    {"sing-box", "linux", "mipsle", "", R"((?i)^sing-box-[^/]+-linux-mipsle\.tar\.gz$)", kTarGz, kHard},
    {"sing-box", "linux", "mipsle", "", R"((?i)^sing-box-[^/]+-linux-mipsle-softfloat\.tar\.gz$)", kTarGz, kSoft},
    {"sing-box", "linux", "mips", "", R"((?i)^sing-box-[^/]+-linux-mips-softfloat\.tar\.gz$)", kTarGz, kSoft},
    {"sing-box", "windows", "amd64", "", R"((?i)sing-box-.+-windows-amd64\.zip)", kZip},
    {"geoview", "linux", "amd64", "", "(?i)geoview.*linux.*(amd64|x86_64)", kRaw},
    {"geoview", "linux", "arm64", "", "(?i)geoview.*linux.*(arm64|aarch64)", kRaw},
    {"geoview", "linux", "arm", "", "(?i)^geoview-linux-armv7$", kRaw, kV7},
    {"geoview", "linux", "arm", "", "(?i)^geoview-linux-armv6$", kRaw, kV6},
    {"geoview", "linux", "arm", "", "(?i)^geoview-linux-armv5$", kRaw, kV5},
    {"geoview", "linux", "mipsle", "", "(?i)^geoview-linux-mipsle$", kRaw, kHard},
    {"geoview", "linux", "mips", "", "(?i)^geoview-linux-mips$", kRaw, kHard},
    {"geoview", "windows", "amd64", "", "(?i)geoview.*windows.*(amd64|x86_64)", kRaw},
    {"chinadns-ng", "linux", "amd64", "", R"(^chinadns-ng\+wolfssl@x86_64-linux-musl@x86_64@)", kRaw},
    {"chinadns-ng", "linux", "amd64", "", R"(^chinadns-ng@x86_64-linux-musl@x86_64@)", kRaw},
    {"chinadns-ng", "linux", "arm64", "", R"(^chinadns-ng\+wolfssl_noasm@aarch64-linux-musl@generic\+v8a@)", kRaw},
    {"chinadns-ng", "linux", "arm64", "", R"(^chinadns-ng\+wolfssl@aarch64-linux-musl@generic\+v8a@)", kRaw},
    {"chinadns-ng", "linux", "arm64", "", R"(^chinadns-ng@aarch64-linux-musl@generic\+v8a@)", kRaw},
    // The soft-float ABI v7a build runs on every v7 processor, with or without VFP.
    {"chinadns-ng", "linux", "arm", "", R"(^chinadns-ng\+wolfssl@arm-linux-musleabi@generic\+v7a@)", kRaw, kV7},
    {"chinadns-ng", "linux", "arm", "", R"(^chinadns-ng@arm-linux-musleabi@generic\+v7a@)", kRaw, kV7},
    {"chinadns-ng", "linux", "arm", "", R"(^chinadns-ng\+wolfssl@arm-linux-musleabi@generic\+v6\+soft_float@)", kRaw, kV6},
    {"chinadns-ng", "linux", "arm", "", R"(^chinadns-ng@arm-linux-musleabi@generic\+v6\+soft_float@)", kRaw, kV6},
    {"chinadns-ng", "linux", "arm", "", R"(^chinadns-ng\+wolfssl@arm-linux-musleabi@generic\+v5t\+soft_float@)", kRaw, kV5},
    {"chinadns-ng", "linux", "arm", "", R"(^chinadns-ng@arm-linux-musleabi@generic\+v5t\+soft_float@)", kRaw, kV5},
    // mips32 is the baseline every 32-bit MIPS router processor runs.
    {"chinadns-ng", "linux", "mipsle", "", R"(^chinadns-ng\+wolfssl@mipsel-linux-musl@mips32@)", kRaw, kHard},
    {"chinadns-ng", "linux", "mipsle", "", R"(^chinadns-ng@mipsel-linux-musl@mips32@)", kRaw, kHard},
    {"chinadns-ng", "linux", "mipsle", "", R"(^chinadns-ng\+wolfssl@mipsel-linux-musl@mips32\+soft_float@)", kRaw, kSoft},
    {"chinadns-ng", "linux", "mipsle", "", R"(^chinadns-ng@mipsel-linux-musl@mips32\+soft_float@)", kRaw, kSoft},
    {"chinadns-ng", "linux", "mips", "", R"(^chinadns-ng\+wolfssl@mips-linux-musl@mips32@)", kRaw, kHard},
    {"chinadns-ng", "linux", "mips", "", R"(^chinadns-ng@mips-linux-musl@mips32@)", kRaw, kHard},
    {"chinadns-ng", "linux", "mips", "", R"(^chinadns-ng\+wolfssl@mips-linux-musl@mips32\+soft_float@)", kRaw, kSoft},
    {"chinadns-ng", "linux", "mips", "", R"(^chinadns-ng@mips-linux-musl@mips32\+soft_float@)", kRaw, kSoft},
    // Only tar.gz: no xz decoder is linked in.
    {"ssr", "linux", "amd64", "", R"((?i)shadowsocksr-libev.*x86_64.*linux.*tar\.gz)", kTarGz},
    {"ssr", "linux", "arm64", "", R"((?i)shadowsocksr-libev.*(aarch64|arm64).*linux.*tar\.gz)", kTarGz},
};

bool isMIPS(std::string_view arch) { return arch == "mips" || arch == "mipsle"; }

// How well a row's build suits the platform: 0 best, higher worse, -1 not at all.
int suitability(Build b, const Platform& p) {
  switch (b) {
    case Build::Any:
      return 0;
    case Build::HardFloat:
      if (p.fpu) return 0;
      return p.fpuEmulated ? 1 : -1;
    case Build::SoftFloat:
      // Runs everywhere; with an FPU only when no hard-float build is published.
      return p.fpu ? 1 : 0;
    case Build::ArmV5:
    case Build::ArmV6:
    case Build::ArmV7: {
      int level = b == Build::ArmV5 ? 5 : b == Build::ArmV6 ? 6 : 7;
      return level <= p.armLevel ? p.armLevel - level : -1;
    }
  }
  return -1;
}

// The value of a "key : value" line of cpuinfo, for each line with that key.
std::vector<std::string_view> cpuinfoValues(std::string_view text, std::string_view key) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (strings::trimASCIISpace(line.substr(0, colon)) != key) continue;
    out.push_back(strings::trimASCIISpace(line.substr(colon + 1)));
  }
  return out;
}

// Whether the blank-separated list holds `word`.
bool hasWord(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    size_t sp = list.find_first_of(" \t");
    if (list.substr(0, sp) == word) return true;
    if (sp == std::string_view::npos) break;
    list = list.substr(sp + 1);
  }
  return false;
}

}  // namespace

std::span<const AssetRow> assetTable() { return kAssets; }

std::vector<const AssetRow*> findAssets(std::string_view component, const Platform& p) {
  std::vector<std::pair<int, const AssetRow*>> ranked;
  for (const AssetRow& a : kAssets) {
    if (a.component != component || a.os != p.os || a.arch != p.arch) continue;
    int s = suitability(a.build, p);
    if (s >= 0) ranked.emplace_back(s, &a);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<const AssetRow*> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.push_back(r.second);
  return out;
}

const AssetRow* findAsset(std::string_view component, const Platform& p) {
  auto rows = findAssets(component, p);
  return rows.empty() ? nullptr : rows.front();
}

const AssetRow* findAsset(std::string_view component, std::string_view os, std::string_view arch) {
  return findAsset(component, Platform{std::string(os), std::string(arch)});
}

Platform platformFrom(std::string_view os, std::string_view arch, const CPUProbe& probe) {
  Platform p{std::string(os), std::string(arch)};
  const std::string lower = strings::lowerASCII(probe.cpuinfo);
  if (isMIPS(arch)) {
    p.fpu = false;
    // The kernel prints "FPU Vx.y" after the model when the core has one,
    // and lists "fpu" among the options.
    for (std::string_view model : cpuinfoValues(probe.cpuinfo, "cpu model")) {
      if (model.find("FPU V") != std::string_view::npos) p.fpu = true;
    }
    for (std::string_view opts : cpuinfoValues(probe.cpuinfo, "Options implemented")) {
      if (hasWord(opts, "fpu")) p.fpu = true;
    }
    p.fpuEmulated = !p.fpu && (probe.kernelEmulatesFPU || lower.find("fpu emulator") != std::string::npos);
  } else if (arch == "arm") {
    auto archs = cpuinfoValues(probe.cpuinfo, "CPU architecture");
    if (!archs.empty()) {
      int level = 0;
      for (char c : archs.front()) {
        if (c < '0' || c > '9') break;
        level = level * 10 + (c - '0');
      }
      std::string_view features;
      auto f = cpuinfoValues(probe.cpuinfo, "Features");
      if (!f.empty()) features = f.front();
      // Go's arm levels: 7 uses VFPv3, 6 VFPv1, 5 none.
      const bool vfp3 = hasWord(features, "vfpv3") || hasWord(features, "vfpv3d16") || hasWord(features, "vfpv4") ||
                        hasWord(features, "vfpd32");
      const bool vfp = vfp3 || hasWord(features, "vfp");
      p.armLevel = level >= 7 && vfp3 ? 7 : level >= 6 && vfp ? 6 : 5;
      p.fpu = vfp;
    }
  }
  return p;
}

CPUProbe readCPUProbe() {
  CPUProbe probe;
  if (auto text = files::readFile("/proc/cpuinfo")) probe.cpuinfo = std::move(*text);
#if defined(__mips__) && defined(__mips_hard_float)
  // This executable is hard-float MIPS code: that it runs at all on a
  // processor without an FPU means the kernel emulates one.
  probe.kernelEmulatesFPU = true;
#else
  probe.kernelEmulatesFPU = files::exists("/sys/kernel/debug/mips/fpuemustats");
#endif
  return probe;
}

const Platform& hostPlatform() {
  // Only MIPS and 32-bit ARM rows depend on the processor.
  static const Platform p = [] {
    const std::string_view arch = buildArch();
    return platformFrom(kBuildOS, arch, isMIPS(arch) || arch == "arm" ? readCPUProbe() : CPUProbe{});
  }();
  return p;
}

// ---- requests ---------------------------------------------------------------------------------

Transfer::Transfer(std::string mirror, std::chrono::milliseconds deadline, std::stop_token stop,
                   net::Resolver* resolver)
    : mirror_(std::move(mirror)),
      deadline_(std::chrono::steady_clock::now() + deadline),
      resolver_(resolver),
      onStop_(std::move(stop), [this] {
        canceled_ = true;
        abort_ = true;
      }) {}

http::ClientRequest Transfer::request(std::string url) {
  http::ClientRequest r;
  r.url = std::move(url);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  r.timeout = std::max(left, std::chrono::milliseconds(1));
  r.cancel = &abort_;
  r.resolver = resolver_;
  if (!mirror_.empty()) {
    // The mirror's hook refuses the tenth hop itself.
    r.maxRedirects = 10;
    r.onRedirect = config::MirrorRedirect(mirror_);
  } else {
    r.maxRedirects = 9;
  }
  return r;
}

bool Transfer::pause(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (canceled_ || abort_) return false;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(50ms, d));
  }
  return !canceled_;
}

Error Transfer::unreachable(const std::string& url, Error cause) const {
  if (!Is(cause, http::kUnreachable)) return cause;
  auto u = http::parseURL(url);
  const std::string host = u ? u->host : url;
  // A prefix mirror ("https://host/…") or a host-style one ("host", whose
  // subdomains stand in for GitHub's other hosts).
  bool viaMirror = false;
  if (!mirror_.empty()) {
    auto m = http::parseURL(mirror_);
    const std::string mirrorHost = m ? m->host : mirror_;
    viaMirror = strings::lowerASCII(host) == strings::lowerASCII(mirrorHost) ||
                strings::lowerASCII(host).ends_with("." + strings::lowerASCII(mirrorHost));
  }
  if (viaMirror) {
    return Error::Wrap(fmt::format("无法连接下载镜像 {}，可在组件页更换或关闭镜像", host), std::move(cause));
  }
  return Error::Wrap(fmt::format("无法连接 {}，可在组件页启用下载镜像", host), std::move(cause));
}

namespace {

// Raises the transfer's abort flag when the bytes received over a window fall
// below the minimum rate, also when none arrive at all. One thread per download.
class StallGuard {
 public:
  StallGuard(const DownloadPolicy& p, std::atomic<bool>& abort)
      : minRate_(p.minRate), window_(p.window), grace_(p.grace), abort_(abort) {
    thread_ = std::jthread([this](std::stop_token st) { watch(st); });
  }
  ~StallGuard() {
    {
      // Under the lock, so that the watcher is either waiting or sees the stop.
      MutexLock lk(mu_);
      thread_.request_stop();
    }
    cv_.notify_all();
  }
  void received(uint64_t total) { bytes_.store(total); }
  uint64_t bytes() const { return bytes_.load(); }
  bool tripped() const { return tripped_.load(); }
  std::string message() const {
    MutexLock lk(mu_);
    return message_;
  }

 private:
  void watch(std::stop_token st) {
    const auto start = std::chrono::steady_clock::now();
    auto winStart = start;
    uint64_t winBytes = 0;
    MutexLock lk(mu_);
    for (;;) {
      auto wake = std::max(start + grace_, winStart + window_);
      while (!st.stop_requested() && std::chrono::steady_clock::now() < wake) lk.waitUntil(cv_, wake);
      if (st.stop_requested()) return;
      auto now = std::chrono::steady_clock::now();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - winStart).count();
      uint64_t got = bytes_.load() - winBytes;
      uint64_t avg = ms > 0 ? got * 1000 / static_cast<uint64_t>(ms) : got;
      if (ms > 0 && avg < minRate_) {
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
  mutable Mutex mu_;  // only for the wait and the message
  std::condition_variable cv_;
  std::string message_ GUARDED_BY(mu_);
  std::jthread thread_;
};

// What a reply says about the version of its body, for If-Range: a strong
// ETag, else Last-Modified; "" when it gives neither (a weak ETag may not be
// used for a range).
std::string validatorOf(const http::Headers& h) {
  std::string etag(strings::trimASCIISpace(h.get("ETag")));
  if (!etag.empty() && !etag.starts_with("W/")) return etag;
  return std::string(strings::trimASCIISpace(h.get("Last-Modified")));
}

struct Resume {
  uint64_t offset = 0;
  std::string validator;
};

// Where the download continues: the partial file's size when its marker
// names `url` and a validator; otherwise both are removed and it starts afresh.
Resume partialResume(const std::string& dest, const std::string& marker, const std::string& url) {
  long long size = files::fileSize(dest);
  if (size > 0) {
    if (auto m = files::readFile(marker)) {
      std::string_view text = *m;
      size_t nl = text.find('\n');
      std::string_view first = strings::trimASCIISpace(text.substr(0, nl));
      std::string_view second = nl == std::string_view::npos ? std::string_view{} : strings::trimASCIISpace(text.substr(nl + 1));
      if (first == url && !second.empty()) return {static_cast<uint64_t>(size), std::string(second)};
    }
  }
  ::unlink(dest.c_str());
  ::unlink(marker.c_str());
  return {};
}

}  // namespace

Status download(Transfer& t, const DownloadPolicy& p, const std::string& url, const std::string& dest) {
  const std::string marker = dest + ".meta";
  for (int attempt = 1; attempt <= p.attempts; ++attempt) {
    t.rearm();
    Resume from;
    if (p.resume) {
      from = partialResume(dest, marker, url);
    } else {
      ::unlink(dest.c_str());
    }
    http::ClientRequest req = t.request(url);
    req.outputFile = dest;
    if (from.offset > 0) {
      req.rangeFrom = from.offset;
      // A release published since the first part: the server sends all of it.
      req.headers.set("If-Range", from.validator);
    }
    bool changed = false;
    // The marker is written once a reply has begun, and only with a
    // validator: without one the rest could belong to another release.
    req.onReply = [&](const http::ClientResponse& reply) -> Status {
      if (!p.resume || reply.status / 100 != 2) return {};
      std::string v = validatorOf(reply.headers);
      if (reply.status == 206) {
        // A server that ignores If-Range.
        if (!v.empty() && v != from.validator) {
          changed = true;
          return Fail("续传的文件已变化");
        }
        return {};
      }
      if (v.empty()) {
        ::unlink(marker.c_str());
        return {};
      }
      return files::atomicWrite(marker, url + "\n" + v + "\n", 0644, /*durable=*/false);
    };
    std::optional<Result<http::ClientResponse>> res;
    uint64_t received = 0;
    std::string stallMessage;
    {
      StallGuard guard(p, t.abortFlag());
      req.onProgress = [&guard](uint64_t n) -> Status {
        guard.received(n);
        return {};
      };
      res = http::fetch(req);
      received = guard.bytes();
      if (guard.tripped()) stallMessage = guard.message();
    }
    if (!*res) {
      const Error& err = res->error();
      if (changed) {
        ::unlink(dest.c_str());
        ::unlink(marker.c_str());
        continue;
      }
      if (t.canceled()) return Fail(Error::Wrap("下载失败", err));
      // Nothing of the body arrived: the server is not there to retry.
      if (received == 0 && stallMessage.empty()) {
        if (Is(err, http::kUnreachable)) return Fail(t.unreachable(url, err));
        return Fail(Error::Wrap("下载失败", err));
      }
      Error copyErr = stallMessage.empty() ? err : Error(stallMessage);
      if (attempt < p.attempts) continue;  // the next attempt resumes when it can
      if (!p.resume) return Fail(Error::Wrap("下载失败", copyErr));
      return Fail(Error::Wrap("下载中断", copyErr));
    }
    int status = (*res)->status;
    if (status == 200 || status == 206 || (status == 416 && from.offset > 0)) {
      // 416: the validator held and nothing is left past the partial file.
      ::unlink(marker.c_str());
      return {};
    }
    if (from.offset > 0) {
      ::unlink(dest.c_str());
      ::unlink(marker.c_str());
    }
    if (attempt == p.attempts || (status < 500 && status != 429)) return Failf("下载失败: HTTP {} ({})", status, url);
    if (!t.pause(p.retryStep * attempt)) return Fail("下载失败: 已取消");
  }
  return Fail("下载失败");
}

// ---- digest ------------------------------------------------------------------------------------

std::optional<std::string> digestFromFile(std::string_view text, std::string_view assetName) {
  // "SHA2-256", "SHA256", "sha-256", then the digest tool's "(file)", an
  // optional "=", and exactly 64 hexadecimal digits.
  static const re2::RE2 re(R"((?i)sha2?-?256\s*(?:\(([^)]*)\))?\s*=?\s*([0-9a-f]{64})(?:[^0-9a-f]|$))");
  std::optional<std::string> first;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::string named, digest;
    if (!re2::RE2::PartialMatch(line, re, &named, &digest)) continue;
    digest = strings::lowerASCII(digest);
    if (!assetName.empty() && line.find(assetName) != std::string_view::npos) return digest;
    if (!assetName.empty() && !named.empty()) continue;  // the tool's line for another file
    if (!first) first = std::move(digest);
  }
  return first;
}

Status verifyDigest(Transfer& t, const std::string& file, const std::string& url, DigestRule rule) {
  const bool required = rule == DigestRule::Required;
  const std::string dgst = url + ".dgst";
  http::ClientRequest req = t.request(dgst);
  req.maxBody = kMaxDigestFile;
  auto res = http::fetch(req);
  if (!res) {
    if (!required) return {};
    return Fail(Error::Wrap("校验失败: 无法获取摘要文件", res.error()));
  }
  if (res->status != 200) {
    if (!required) return {};
    return Failf("校验失败: 无法获取摘要文件: HTTP {} ({})", res->status, dgst);
  }
  auto want = digestFromFile(res->body, lastSegment(url));
  if (!want) {
    if (!required) return {};
    return Fail("校验失败: 摘要文件中没有 SHA2-256");
  }
  auto got = ids::sha256FileHex(file);
  if (!got) return Fail(Error::Wrap("校验失败", got.error()));
  if (*got != *want) {
    return Fail(Error(kDigestMismatch, fmt::format("SHA256 校验失败: got {} want {}（已拒绝安装）", *got, *want)));
  }
  return {};
}

// ---- extraction ---------------------------------------------------------------------------------

Status checkDownload(const std::string& path, ArchiveFormat format) {
  std::string h = head(path, 4);
  if (h.size() < 4) return Failf("文件过小（{} 字节）", 4);
  if (format == ArchiveFormat::Raw) {
    if (isExecutable(h) || isGzip(h)) return {};
    return Failf("非可执行/压缩格式（文件头 {:x} {:x}）", static_cast<unsigned char>(h[0]),
                 static_cast<unsigned char>(h[1]));
  }
  const bool zip = format == ArchiveFormat::Zip;
  if (!zip && !isGzip(h)) return Fail("gzip 解析失败（可能已损坏）: 不是 gzip 数据");
  auto r = archives::Reader::openFile(path, readerFormat(format));
  if (!r) return Fail(Error::Wrap(zip ? "zip 解析失败（可能已损坏）" : "gzip 解析失败（可能已损坏）", r.error()));
  auto first = r->next();
  if (first && !*first) return Fail(zip ? "zip 内无条目" : "tar 内无有效条目");
  if (!first) {
    if (!zip) return Fail("tar 内无有效条目");
    return Fail(Error::Wrap("zip 解析失败（可能已损坏）", first.error()));
  }
  return {};
}

namespace {

// The current entry's data into a new file at `path`.
Status writeEntry(archives::Reader& r, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  uint64_t total = 0;
  std::vector<char> buf(64 * 1024);
  Status st;
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n) {
      st = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    total += *n;
    if (total > kMaxEntryBytes) {
      st = Failf("{}: 文件过大", baseName(path));
      break;
    }
    if (st = files::writeAll(fd, std::string_view(buf.data(), *n), path); !st) break;
  }
  if (::close(fd) != 0 && st) st = Fail(ErrnoError("close", path, errno));
  return st;
}

// A raw asset: the executable, or the executable gzip-compressed.
Result<Staged> extractRaw(const std::string& src, const std::string& target, const std::string& temp) {
  std::string h = head(src, 4);
  if (h.size() < 2) return Fail("文件过小");
  Staged staged;
  if (isGzip(h)) {
    auto r = archives::Reader::openFile(src, archives::Format::Gzip);
    if (!r) return Fail(Error::Wrap("gzip", r.error()));
    auto entry = r->next();
    if (!entry) return Fail(Error::Wrap("gzip", entry.error()));
    if (!*entry) return Fail("gzip: no data");
    staged.files_.push_back({temp, target});
    if (auto st = writeEntry(*r, temp); !st) return Fail(Error::Wrap("gzip", st.error()));
    return staged;
  }
  if (isExecutable(h)) {
    if (::rename(src.c_str(), temp.c_str()) != 0) return Fail(ErrnoError("rename", temp, errno));
    staged.files_.push_back({temp, target});
    return staged;
  }
  return Failf("非可执行格式（文件头 {:x} {:x}），拒绝安装", static_cast<unsigned char>(h[0]),
               static_cast<unsigned char>(h[1]));
}

}  // namespace

Staged::~Staged() {
  // Covers the files that commit has not handled, such as those of an extraction that failed
  // halfway.
  for (const auto& f : files_) ::unlink(f.temp.c_str());
}

// Stops renaming at the first failure but still walks the list to delete the remaining
// temporaries. With three files and a failure at the second, the first stays in place and the
// other two are deleted. Files already renamed are not rolled back.
Status Staged::commit(std::string_view executable) {
  Status st;
  for (auto it = files_.begin(); it != files_.end(); it = files_.erase(it)) {
    // The mode is set before the rename, so the binary does not appear under its final name
    // without its execute bits.
    if (baseName(it->final) == executable) ::chmod(it->temp.c_str(), 0755);
    if (st && ::rename(it->temp.c_str(), it->final.c_str()) != 0) {
      st = Fail(ErrnoError("rename", it->final, errno));
    }
    if (!st) ::unlink(it->temp.c_str());
  }
  return st;
}

Result<Staged> extract(const std::string& archivePath, ArchiveFormat format, const std::string& dir,
                       std::string_view executable, bool allFiles, std::string_view alias, std::string_view member,
                       std::string_view drop) {
  const std::string token = ids::newID().substr(0, 8);
  auto tempFor = [&](std::string_view name) { return files::join(dir, fmt::format(".{}.{}.tmp", name, token)); };
  if (format == ArchiveFormat::Raw) {
    auto target = files::joinInside(dir, executable);
    if (!target) return std::unexpected(target.error());
    return extractRaw(archivePath, *target, tempFor(executable));
  }
  auto r = archives::Reader::openFile(archivePath, readerFormat(format));
  if (!r) return std::unexpected(r.error());
  Staged staged;
  std::unordered_set<std::string> taken;
  for (;;) {
    auto entry = r->next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) break;
    // Directories, links and devices are not written; only regular files. A
    // tar hard link is a regular entry without data of its own.
    if ((*entry)->type != archives::Entry::Type::File) continue;
    std::string name = baseName((*entry)->path);
    if (!drop.empty() && name == drop) continue;
    if (!member.empty() && member != executable) {
      // The archive's other build of the executable stays out.
      if (name == executable) continue;
      if (name == member) name = executable;
    }
    if (!alias.empty() && name == alias) name = executable;
    if (!allFiles && name != executable) continue;
    auto target = files::joinInside(dir, name);
    if (name.empty() || name == "." || name == ".." || !target) continue;
    // The first of several entries of one name is the one installed.
    if (!taken.insert(name).second) continue;
    std::string temp = tempFor(name);
    staged.files_.push_back({temp, *target});
    if (auto st = writeEntry(*r, temp); !st) return std::unexpected(st.error());
  }
  if (!taken.contains(std::string(executable))) {
    return Fail(Error(kNotInArchive, fmt::format("压缩包内未找到 {}", executable)));
  }
  return staged;
}

// ---- the whole sequence --------------------------------------------------------------------------

Result<Staged> fetchRelease(const Release& r, std::stop_token stop) {
  if (auto st = files::mkdirAll(r.binDir, 0755); !st) return std::unexpected(st.error());
  const std::string archivePath = files::join(r.binDir, r.downloadName);
  // Removed on every path: nothing but the extracted files stays behind.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{archivePath};

  Transfer t(r.mirror, r.timeout, std::move(stop));
  DownloadPolicy policy;
  policy.resume = false;  // the download goes on every path, so there is nothing to resume
  if (auto st = download(t, policy, r.url, archivePath); !st) return std::unexpected(st.error());
  if (auto st = verifyDigest(t, archivePath, r.url, r.digest); !st) return std::unexpected(st.error());
  auto staged = extract(archivePath, r.format, r.binDir, r.executable, r.allFiles, {}, r.member, r.drop);
  if (!staged) return Fail(Error::Wrap("解压失败", staged.error()));
  return staged;
}

}  // namespace vostrel::engine
