#include "rules/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "base/files.h"
#include "base/http/client.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/net/address.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "rules/store.h"

namespace vostrel::rules {

namespace {

constexpr std::string_view kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) vostrel/1.0";
// Must keep its final slash: updateGeo appends the bare name and ".dat" directly when no source is
// configured.
constexpr std::string_view kDefaultGeoBase = "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/";
constexpr size_t kMaxLine = 1 << 20;

// Lines of a file, a pipe or a text, one at a time: at most kMaxLine bytes a
// line; a longer one ends the reading (what came before it counts). A
// carriage return before the line feed is dropped.
class LineReader {
 public:
  // The descriptor stays the caller's: the reader never closes it. A view returned by next()
  // points into the reader's buffer and holds only until the following call, which may shift or
  // reallocate that buffer.
  explicit LineReader(int fd) : fd_(fd) {}
  // The text is not copied and must outlive the reader. Setting eof_ from the start keeps next()
  // from ever calling fill(), which would read from descriptor -1.
  explicit LineReader(std::string_view text) : view_(text), eof_(true) {}

  bool next(std::string_view& line) {
    for (;;) {
      // Taken afresh on each pass, because fill() may have moved the buffer and reset pos_.
      std::string_view data = fd_ >= 0 ? std::string_view(buf_) : view_;
      size_t nl = data.find('\n', pos_);
      if (nl != std::string_view::npos) {
        // The limit is needed here too: a 64 KiB read can bring the line feed of a line that was
        // just under the limit before it. pos_ stays put, so later calls return false as well.
        if (nl - pos_ > kMaxLine) return false;
        line = data.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        return true;
      }
      // Checked before reading more, which bounds the buffer to an unfinished line of 1 MiB plus
      // one 64 KiB read, even if no line feed ever comes.
      if (data.size() - pos_ > kMaxLine) return false;
      if (eof_) {
        // A final line without a line feed still counts, but a closing line feed adds no empty
        // line: "a\nb" and "a\nb\n" both give "a" and "b".
        if (pos_ >= data.size()) return false;
        line = data.substr(pos_);
        pos_ = data.size();
        if (line.ends_with('\r')) line.remove_suffix(1);
        return true;
      }
      fill();
    }
  }

 private:
  void fill() {
    // Drops the lines already handed out and keeps the unfinished tail, so a line split across two
    // reads is joined again in the buffer.
    buf_.erase(0, pos_);
    pos_ = 0;
    size_t old = buf_.size();
    buf_.resize(old + 65536);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, 65536);
    } while (n < 0 && errno == EINTR);
    buf_.resize(old + static_cast<size_t>(n > 0 ? n : 0));
    // A read error ends the input just as end of file does; the lines read so far still count, and
    // the caller is not told.
    if (n <= 0) eof_ = true;
  }

  int fd_ = -1;
  std::string buf_;
  std::string_view view_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// The entries of one list, each once, in the order first seen. The texts
// live in large blocks rather than one allocation each: a China list has
// over a hundred thousand of them.
class EntrySet {
 public:
  explicit EntrySet(size_t expected = 0) {
    order_.reserve(expected);
    seen_.reserve(expected);
  }
  void add(std::string_view e) {
    // The lookup uses the caller's view, so a duplicate costs no storage. What goes into order_
    // and seen_ is the kept copy, since the caller's bytes are overwritten as reading goes on.
    if (seen_.contains(e)) return;
    std::string_view kept = keep(e);
    order_.push_back(kept);
    seen_.insert(kept);
  }
  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  std::string render(std::string_view header) const {
    // The extra 32 bytes leave room for the 16-character time stamp and its line feed; each entry
    // then adds its own length plus one.
    size_t bytes = header.size() + 32;
    for (auto e : order_) bytes += e.size() + 1;
    std::string out;
    out.reserve(bytes);
    out += header;
    out += timefmt::dashStamp(timefmt::Clock::now()).substr(0, 16);
    out += '\n';
    for (auto e : order_) {
      out += e;
      out += '\n';
    }
    return out;
  }

 private:
  static constexpr size_t kBlock = 256 << 10;
  std::string_view keep(std::string_view e) {
    // When an entry does not fit, the rest of the current block is abandoned. With 10 bytes left,
    // a 12-byte entry opens a 262144-byte block and leaves 262132; an entry larger than a block
    // gets one of exactly its size.
    if (e.size() > room_) {
      size_t n = std::max(kBlock, e.size());
      blocks_.push_back(std::make_unique<char[]>(n));
      room_ = n;
      next_ = blocks_.back().get();
    }
    std::copy(e.begin(), e.end(), next_);
    std::string_view kept(next_, e.size());
    next_ += e.size();
    room_ -= e.size();
    return kept;
  }
  // Owns the bytes that order_ and seen_ point to. Growing this vector moves only the pointers, so
  // the views stay valid; a block must not be freed or resized while the set is in use.
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t room_ = 0;
  std::vector<std::string_view> order_;
  std::unordered_set<std::string_view> seen_;
};

// cleanRuleLine without a copy: the result points into `line`, or into
// `scratch` when tabs had to become blanks.
std::optional<std::string_view> cleanInto(std::string_view line, std::string& scratch) {
  if (line.find('\t') != std::string_view::npos) {
    scratch.assign(line);
    std::replace(scratch.begin(), scratch.end(), '\t', ' ');
    line = scratch;
  }
  std::string_view l = strings::trimASCIISpace(line);
  if (l.empty() || l.starts_with('#') || l.starts_with("//") || l.starts_with('!')) return std::nullopt;
  std::string_view out;
  if (l.starts_with("server=/") && l.find('/', 8) != std::string_view::npos) {
    out = l.substr(8, l.find('/', 8) - 8);
  } else {
    size_t hash = l.find('#');
    out = strings::trimASCIISpace(hash == std::string_view::npos ? l : l.substr(0, hash));
  }
  if (out.starts_with("full:")) out.remove_prefix(5);
  if (out.empty()) return std::nullopt;
  return out;
}

// Feeds the cleaned, kind-checked entries of every line into `set`.
template <class Keep>
void collect(LineReader& r, EntrySet& set, std::string_view kind, Keep keep) {
  std::string_view line;
  std::string scratch;
  while (r.next(line)) {
    auto cleaned = cleanInto(line, scratch);
    if (!cleaned) continue;
    if (kind == kDomain) {
      if (auto d = normalizeDomain(*cleaned); d && keep(*d)) set.add(*d);
    } else if (keptInIPList(*cleaned) && keep(*cleaned)) {
      set.add(*cleaned);
    }
  }
}

// A gfwlist published as Base64 has no '.' anywhere; its decoded form is used
// when it decodes.
std::optional<std::string> decodeBase64List(const std::string& file) {
  auto text = files::readFile(file);
  if (!text || text->find('.') != std::string::npos) return std::nullopt;
  std::string compact;
  compact.reserve(text->size());
  // Published Base64 may be wrapped over many lines; joining them gives the decoder one unbroken
  // string.
  for (char c : strings::trimASCIISpace(*text)) {
    if (c != '\r' && c != '\n') compact.push_back(c);
  }
  return ids::unbase64(compact);
}

bool fileHasDot(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // An unreadable file is reported as having a dot, which sends updateList down its plain-text
  // path rather than into Base64 decoding.
  if (fd < 0) return true;
  char buf[65536];
  bool dot = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (std::string_view(buf, static_cast<size_t>(n)).find('.') != std::string_view::npos) {
      dot = true;
      break;
    }
  }
  ::close(fd);
  return dot;
}

Status fsyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  int rc = ::fsync(fd);
  // Saved at once, because close() may overwrite errno before the error is built.
  int e = errno;
  ::close(fd);
  if (rc != 0) return Fail(ErrnoError("fsync", path, e));
  return {};
}

// Keeps the current geo file as the backup. The geo file is only ever
// replaced by a rename, never changed in place, so a hard link to it is a
// complete copy; where links are not possible the bytes are copied.
std::string exitText(const process::ExitStatus& st) {
  if (st.exited) return fmt::format("exit status {}", st.code);
  return fmt::format("signal: {}", st.signal);
}

struct GeoJob {
  std::string_view target;
  std::string_view type;
  std::string_view value;
  std::string_view kind;
  int family;  // 0: all, 4: IPv4 only, 6: IPv6 only
};

// Each target must be in the store's table, because GeoToRules dereferences findSpec's result
// unchecked. The type serves twice, as the tool's argument and as the database's file name, so
// "geosite" reads geosite.dat. The two routes share one query and differ only in address family.
constexpr GeoJob kGeoJobs[] = {
    {"chnlist", "geosite", "cn", kDomain, 0},
    {"gfwlist", "geosite", "gfw", kDomain, 0},
    {"chnroute", "geoip", "cn", kIP, 4},
    {"chnroute6", "geoip", "cn", kIP, 6},
};

}  // namespace

Context Context::within(std::chrono::steady_clock::duration d, std::stop_token stop) {
  return Context{std::move(stop), std::chrono::steady_clock::now() + d};
}

std::optional<std::string> cleanRuleLine(std::string_view line) {
  std::string scratch;
  auto v = cleanInto(line, scratch);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<std::string_view> normalizeDomain(std::string_view entry) {
  if (entry.starts_with("domain:")) entry.remove_prefix(7);
  for (std::string_view p : {"regexp:", "geosite:", "rule-set:", "rs:", "ext:"}) {
    if (entry.starts_with(p)) return entry;
  }
  if (net::isIPLiteral(entry)) return std::nullopt;
  if (entry.find(':') != std::string_view::npos && entry.find('/') != std::string_view::npos) return std::nullopt;
  if (!net::validHostName(entry)) return std::nullopt;
  return entry;
}

bool keptInIPList(std::string_view entry) {
  if (entry.starts_with("geoip:")) return entry.size() > 6;
  return net::isCIDR(entry);
}

bool verifySHA(std::string_view digestHex, std::string_view checksum) {
  std::string_view t = strings::trimASCIISpace(checksum);
  // Checksum files usually hold the digest followed by a file name, so only the first word counts:
  // "SHA256:AB12  geoip.dat" is compared as "ab12". `digestHex` must therefore be lower case and
  // without a prefix.
  std::string_view first = t.substr(0, t.find_first_of(" \t\r\n\v\f"));
  if (first.empty()) return false;
  std::string f = strings::lowerASCII(first);
  if (f.starts_with("sha256:")) f.erase(0, 7);
  return f == digestHex;
}

std::string deriveSHAURL(std::string_view url) {
  // An empty result tells updateGeo that no checksum is known for this source, and the file is
  // then installed without that check.
  if (url.find("v2ray-rules-dat") == std::string_view::npos && url.find("Loyalsoldier/geoip") == std::string_view::npos) {
    return {};
  }
  std::string_view base = url;
  if (base.ends_with(".dat")) base.remove_suffix(4);
  return std::string(base) + ".dat.sha256sum";
}

Updater::Updater(Store& store, std::string mirror, UpdaterOptions opts)
    : store_(store), mirror_(std::move(mirror)), opts_(std::move(opts)) {}

Result<http::ClientResponse> Updater::fetch(const Context& ctx, const std::string& url, const std::string& file) {
  std::atomic<bool> cancel{false};
  // Declared after `cancel` so that it is destroyed first: the callback can no longer run once the
  // flag is gone. If stop was already requested, the flag is set right here.
  std::stop_callback onStop(ctx.stop, [&cancel] { cancel = true; });
  http::ClientRequest req;
  req.url = config::ApplyMirror(url, mirror_);
  req.userAgent = std::string(kUserAgent);
  req.cancel = &cancel;
  req.timeout = opts_.requestTimeout;
  if (ctx.deadline != std::chrono::steady_clock::time_point::max()) {
    // The run's deadline caps the single request: with a 60 s request timeout and 12 s left, the
    // request gets 12 s. Less than a millisecond left rounds down to zero and fails before any
    // connection is made.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      return Fail(Error::Wrap("下载失败", Error(http::kTimeout, "deadline exceeded")));
    }
    req.timeout = std::min(req.timeout, left);
  }
  req.maxBody = opts_.maxBody;
  req.cutAtMaxBody = true;
  req.outputFile = file;
  req.caFile = opts_.caFile;
  if (!mirror_.empty()) {
    req.maxRedirects = 10;
    req.onRedirect = config::MirrorRedirect(mirror_);
  }
  auto res = http::fetch(req);
  if (!res) return Fail(Error::Wrap("下载失败", res.error()));
  // Only 200 counts, and by then `file` may already hold something, so removing it is left to the
  // caller on failure too.
  if (res->status != 200) return Failf("下载失败: HTTP {}", res->status);
  return res;
}

Result<int64_t> Updater::updateList(const Context& ctx, std::string_view name, std::string_view kind,
                                    const std::vector<std::string>& urls) {
  if (urls.empty()) return Fail("未配置更新源");
  const ListDef* def = findList(name);
  if (def == nullptr) return Fail("不支持的更新目标");
  const std::string tmp = files::join(store_.RulesDir(), std::string(name) + ".download-" + ids::newID());
  std::optional<EntrySet> set;
  auto keepAll = [](std::string_view) { return true; };
  for (const std::string& raw : urls) {
    std::string url(strings::trimASCIISpace(raw));
    if (url.empty()) continue;
    auto got = fetch(ctx, url, tmp);
    if (!got) continue;
    // Sized from the first download (a China def has about one entry per 30 bytes).
    if (!set) set.emplace(static_cast<size_t>(std::min<uint64_t>(got->bodyBytes / 32, 1u << 20)));
    if (name == "gfwlist" && !fileHasDot(tmp)) {
      if (auto decoded = decodeBase64List(tmp)) {
        LineReader r{std::string_view(*decoded)};
        collect(r, *set, kind, keepAll);
        continue;
      }
    }
    int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    LineReader r(fd);
    collect(r, *set, kind, keepAll);
    ::close(fd);
  }
  ::unlink(tmp.c_str());
  if (!set || set->empty()) return Fail("全部更新源下载失败或内容为空");
  std::string data = set->render("# 由 vostrel 规则更新生成: ");
  if (auto st = store_.ReplaceList(name, data); !st) return std::unexpected(st.error());
  return static_cast<int64_t>(set->size());
}

Result<std::string> Updater::updateGeo(const Context& ctx, std::string_view name, const config::RuleSources& sources) {
  const ListDef* def = findList(name);
  if (def == nullptr || def->kind != kGeo) return Fail("不支持的更新目标");
  std::string url = name == "geoip" ? sources.GeoIP : sources.Geosite;
  if (url.empty()) url = std::string(kDefaultGeoBase) + std::string(name) + ".dat";

  const std::string path = store_.pathOf(*def);
  const std::string tmp = path + ".download-" + ids::newID();
  struct Cleanup {
    const std::string& p;
    ~Cleanup() { ::unlink(p.c_str()); }
  } cleanup{tmp};

  if (auto got = fetch(ctx, url, tmp); !got) return std::unexpected(got.error());
  auto digest = ids::sha256FileHex(tmp);
  if (!digest) return std::unexpected(digest.error());
  if (std::string shaURL = deriveSHAURL(url); !shaURL.empty()) {
    // A checksum that cannot be fetched leaves the file unchecked; one that
    // arrives must match.
    if (auto sum = fetch(ctx, shaURL, ""); sum && !verifySHA(*digest, sum->body)) {
      return Fail("sha256 校验失败");
    }
  }
  if (auto st = fsyncFile(tmp); !st) return std::unexpected(st.error());
  std::string version = digest->substr(0, 12);
  if (auto st = store_.InstallGeo(name, tmp, version); !st) return std::unexpected(st.error());
  return version;
}

std::vector<UpdateResult> Updater::Update(const Context& ctx, const std::vector<std::string>& targets,
                                          const config::RuleSources& sources) {
  std::vector<UpdateResult> results;
  results.reserve(targets.size());
  for (const std::string& name : targets) {
    UpdateResult r;
    r.Name = name;
    const ListDef* def = findList(name);
    if (def == nullptr || !def->updatable) {
      r.Error = "不支持的更新目标";
      results.push_back(std::move(r));
      continue;
    }
    if (def->kind == kGeo) {
      const std::string& source = name == "geoip" ? sources.GeoIP : sources.Geosite;
      r.Log.push_back("开始下载 " + name + " (源: " + source + ")");
      auto version = updateGeo(ctx, name, sources);
      if (version) {
        r.Log.push_back("下载成功，sha256 指纹: " + *version);
        r.Success = true;
      } else {
        r.Log.push_back("下载失败: " + version.error().message());
        r.Error = version.error().message();
      }
    } else {
      const std::optional<std::vector<std::string>>* list = name == "gfwlist"    ? &sources.GFWList
                                                            : name == "chnlist"  ? &sources.ChnList
                                                            : name == "chnroute" ? &sources.ChnRoute
                                                                                 : &sources.ChnRoute6;
      static const std::vector<std::string> none;
      const std::vector<std::string>& urls = *list ? **list : none;
      r.Log.push_back(fmt::format("开始更新 {}（{} 个源）", name, urls.size()));
      auto count = updateList(ctx, name, def->kind, urls);
      if (count) {
        r.Log.push_back(fmt::format("更新成功，共 {} 条", *count));
        r.Success = true;
        r.Lines = *count;
      } else {
        r.Log.push_back("更新失败: " + count.error().message());
        r.Error = count.error().message();
      }
    }
    results.push_back(std::move(r));
  }
  return results;
}

Status Updater::GeoToRules(const std::string& geoview, const std::string& geoDir) {
  for (const GeoJob& job : kGeoJobs) {
    process::Options o;
    o.argv = {geoview,
              "-type",
              std::string(job.type),
              "-input",
              files::join(geoDir, std::string(job.type) + ".dat"),
              "-value",
              std::string(job.value)};
    // Only standard output is the list; complaints go to the service's log.
    o.output = process::Output::StdoutPipe;
    auto child = process::spawn(o);
    if (!child) return Fail(Error::Wrap(fmt::format("geoview 解析 {}/{} 失败", job.type, job.value), child.error()));
    EntrySet set;
    LineReader r(child->outputFd());
    collect(r, set, job.kind, [&job](std::string_view e) {
      bool v6 = e.find(':') != std::string_view::npos;
      return job.family == 0 || (job.family == 6) == v6;
    });
    // Stop a child that still writes after an over-long line, then reap it.
    child->closeOutput();
    process::ExitStatus st = child->wait();
    if (!st.success()) return Failf("geoview 解析 {}/{} 失败: {}", job.type, job.value, exitText(st));
    if (set.empty()) return Failf("geoview 输出为空: {}/{}", job.type, job.value);
    std::string data = set.render("# 由 geoview 从 Geo 文件生成: ");
    if (auto w = store_.ReplaceList(job.target, data); !w) return w;
  }
  return {};
}

std::string bracketList(const std::vector<std::string>& names) {
  // Gives "[geoip gfwlist]" for two names and "[]" for none.
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

std::vector<std::string> scheduledTargets(const config::UpdateFlags& flags) {
  std::vector<std::string> out;
  for (const ListDef& s : table()) {
    if (!s.updatable) continue;
    if (auto it = flags.find(std::string(s.name)); it != flags.end() && it->second) out.emplace_back(s.name);
  }
  return out;
}

std::vector<UpdateResult> RunScheduledUpdate(Updater& updater, const std::vector<std::string>& targets,
                                             const config::RuleSources& sources, std::stop_token stop) {
  log::printf("规则自动更新开始: {}", bracketList(targets));
  // One deadline covers the whole run, so time spent on early targets is lost to later ones.
  auto results = updater.Update(Context::within(kRunDeadline, std::move(stop)), targets, sources);
  for (const UpdateResult& r : results) {
    if (r.Success) {
      log::printf("规则更新成功: {} ({} 行)", r.Name, r.Lines);
    } else {
      log::printf("规则更新失败: {}: {}", r.Name, r.Error);
    }
  }
  return results;
}

}  // namespace vostrel::rules
