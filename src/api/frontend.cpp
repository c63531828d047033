#include "api/frontend.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/gzip.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/sync.h"

namespace vostrel::api {

namespace {

constexpr std::string_view kNotBuilt = "前端尚未构建：请先在 web/ 目录执行 npm install && npm run build";
constexpr std::string_view kNotFound = "404 page not found";
// Vite names everything below assets/ by its content: such a file never changes.
constexpr std::string_view kHashedDir = "assets/";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// Far above any console file; only a corrupt tree could come near it.
constexpr size_t kMaxInflated = 64u << 20;

// The request path made relative to the tree: "." and ".." resolved (never
// above the root), repeated slashes collapsed, no leading or trailing slash.
std::string cleanName(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string_view lastSegment(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string_view contentType(std::string_view name) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"webmanifest", "application/manifest+json"},
  };
  std::string_view seg = lastSegment(name);
  auto dot = seg.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = seg.substr(dot + 1);
  for (const Entry& e : kTypes) {
    if (http::equalFold(e.ext, ext)) return e.type;
  }
  return "application/octet-stream";
}

// 128 bits over the bytes: FNV-1a, and beside it a second FNV pass from
// another start with a shift folded in. The files are the program's own, so a validator needs no
// cryptographic hash: the first console page would otherwise start the whole
// crypto library, a few megabytes of code pages, for nothing else.
std::string contentHash(std::string_view data) {
  uint64_t a = 0xcbf29ce484222325ull;
  uint64_t b = 0x84222325cbf29ce4ull ^ data.size();
  for (unsigned char c : data) {
    a = (a ^ c) * 0x100000001b3ull;
    b = (b ^ c) * 0x100000001b3ull;
    b ^= b >> 29;
  }
  return fmt::format("{:016x}{:016x}", a, b);
}

// Strong validator of a file's content, computed once per file. The map is
// bounded by the number of files in the embedded trees.
std::string etagOf(const embed::File& f) {
  static Mutex mu;
  static std::unordered_map<const embed::File*, std::string> cache GUARDED_BY(mu);
  {
    MutexLock lk(mu);
    auto it = cache.find(&f);
    if (it != cache.end()) return it->second;
  }
  std::string tag = "\"" + contentHash(f.data) + "\"";
  MutexLock lk(mu);
  cache.emplace(&f, tag);
  return tag;
}

// True when the If-None-Match list names `etag` (weak comparison) or is "*".
bool noneMatch(std::string_view header, std::string_view etag) {
  auto opaque = [](std::string_view t) {
    if (t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view t = strings::trimBlanks(header.substr(0, comma));
    if (t == "*" || opaque(t) == opaque(etag)) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// A quality value of zero ("0", "0.0", "0.000"): the coding is refused.
bool zeroQuality(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view p = strings::trimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view v = strings::trimBlanks(p.substr(2));
    if (v.empty() || v[0] != '0') return false;
    v.remove_prefix(1);
    if (v.empty()) return true;
    if (v[0] != '.') return false;
    return v.find_first_not_of('0', 1) == std::string_view::npos;
  }
  return false;
}

// True when the Accept-Encoding list takes gzip: "gzip" (or "x-gzip") with a
// non-zero quality, or else a non-zero "*".
bool acceptsGzip(std::string_view header) {
  int gzip = -1;  // -1 not named, 0 refused, 1 accepted
  int any = -1;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = strings::trimBlanks(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view coding = strings::trimBlanks(item.substr(0, semi));
    int ok = semi != std::string_view::npos && zeroQuality(item.substr(semi + 1)) ? 0 : 1;
    if (http::equalFold(coding, "gzip") || http::equalFold(coding, "x-gzip")) {
      gzip = std::max(gzip, ok);
    } else if (coding == "*") {
      any = std::max(any, ok);
    }
  }
  return gzip >= 0 ? gzip == 1 : any == 1;
}

bool parseNumber(std::string_view s, unsigned long long& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

enum class RangeResult { Ignore, Partial, Unsatisfiable };

// One byte range over `size` bytes. Malformed or multi-range headers are
// ignored (the whole file is sent), as the standard allows.
RangeResult parseRange(std::string_view header, size_t size, size_t& first, size_t& last) {
  header = strings::trimBlanks(header);
  if (header.size() < 6 || !http::equalFold(header.substr(0, 6), "bytes=")) return RangeResult::Ignore;
  std::string_view spec = strings::trimBlanks(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeResult::Ignore;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::Ignore;
  std::string_view a = strings::trimBlanks(spec.substr(0, dash));
  std::string_view b = strings::trimBlanks(spec.substr(dash + 1));
  unsigned long long start = 0;
  unsigned long long end = 0;
  if (a.empty()) {
    // The last `b` bytes.
    if (!parseNumber(b, end)) return RangeResult::Ignore;
    if (end == 0 || size == 0) return RangeResult::Unsatisfiable;
    if (end > size) end = size;
    first = size - static_cast<size_t>(end);
    last = size - 1;
    return RangeResult::Partial;
  }
  if (!parseNumber(a, start)) return RangeResult::Ignore;
  if (b.empty()) {
    end = size == 0 ? 0 : size - 1;
  } else {
    if (!parseNumber(b, end) || end < start) return RangeResult::Ignore;
  }
  if (start >= size) return RangeResult::Unsatisfiable;
  if (end >= size) end = size - 1;
  first = static_cast<size_t>(start);
  last = static_cast<size_t>(end);
  return RangeResult::Partial;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A path segment escaped for use in a link.
std::string hrefEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void redirect(http::Request& req, http::Response& res, std::string location) {
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  res.status = 301;
  res.headers.set("Location", std::move(location));
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.body.clear();
}

void listDir(const embed::Tree& tree, const std::string& dir, http::Response& res) {
  std::string body = "<!doctype html>\n<meta charset=\"utf-8\">\n<title>/" + htmlEscape(dir) + "/</title>\n<ul>\n";
  for (std::string_view entry : tree.list(dir)) {
    body += "<li><a href=\"" + hrefEscape(entry) + "\">" + htmlEscape(entry) + "</a></li>\n";
  }
  body += "</ul>\n";
  res.status = 200;
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(body);
}

// Serves one file of the tree. A compressed file goes out as it is stored to
// clients that take gzip and is inflated for the others; the two forms carry
// different validators, and caches are told that the choice depends on
// Accept-Encoding.
void serveFile(const embed::File& f, http::Request& req, http::Response& res) {
  const bool sendGzip = f.gzip && acceptsGzip(req.headers.get("Accept-Encoding"));
  std::string etag = etagOf(f);
  if (sendGzip) etag.insert(etag.size() - 1, "-gzip");
  res.headers.set("Accept-Ranges", "bytes");
  res.headers.set("ETag", etag);
  res.headers.set("Cache-Control", std::string(f.name.starts_with(kHashedDir) ? kImmutable : "no-cache"));
  if (f.gzip) res.headers.set("Vary", "Accept-Encoding");
  std::string_view inm = req.headers.get("If-None-Match");
  if (!inm.empty() && (req.method == "GET" || req.method == "HEAD") && noneMatch(inm, etag)) {
    res.status = 304;
    res.body.clear();
    return;
  }

  std::string inflated;
  std::string_view data = f.data;
  if (f.gzip && !sendGzip) {
    auto plain = gzip::decompress(f.data, kMaxInflated);
    if (!plain) {
      log::printf("console file {}: {}", f.name, plain.error().message());
      res.status = 500;
      res.headers = http::Headers{};
      res.body.clear();
      return;
    }
    inflated = std::move(*plain);
    data = inflated;
  }
  res.headers.set("Content-Type", std::string(contentType(f.name)));
  // A range applies to the form being sent, and only while the client's copy
  // is still the current one.
  std::string_view range = req.headers.get("Range");
  std::string_view ifRange = req.headers.get("If-Range");
  if (!range.empty() && (ifRange.empty() || strings::trimBlanks(ifRange) == etag)) {
    size_t first = 0;
    size_t last = 0;
    switch (parseRange(range, data.size(), first, last)) {
      case RangeResult::Partial:
        res.status = 206;
        if (sendGzip) res.headers.set("Content-Encoding", "gzip");
        res.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", first, last, data.size()));
        res.body.assign(data.substr(first, last - first + 1));
        return;
      case RangeResult::Unsatisfiable:
        res.status = 416;
        res.headers.set("Content-Range", fmt::format("bytes */{}", data.size()));
        res.headers.set("Content-Type", "text/plain; charset=utf-8");
        res.body.clear();
        return;
      case RangeResult::Ignore:
        break;
    }
  }
  res.status = 200;
  if (sendGzip) res.headers.set("Content-Encoding", "gzip");
  if (inflated.empty()) {
    res.body.assign(data);
  } else {
    res.body = std::move(inflated);
  }
}

}  // namespace

void serveFrontend(const embed::Tree& tree, http::Request& req, http::Response& res) {
  std::string name = cleanName(req.path);
  if (name.empty()) name = "index.html";

  const embed::File* file = tree.find(name);
  bool isDir = file == nullptr && tree.isDir(name);
  // "index.html" itself skips this step: without it the tree is not built (503).
  if (file == nullptr && !isDir && name != "index.html") {
    if (lastSegment(name).find('.') != std::string_view::npos) {
      res.status = 404;
      res.headers.set("Content-Type", "text/plain; charset=utf-8");
      res.headers.set("X-Content-Type-Options", "nosniff");
      res.body.assign(kNotFound);
      return;
    }
    // A client-side route of the console.
    name = "index.html";
    file = tree.find(name);
  }

  if (name == "index.html") {
    if (file == nullptr) {
      res.status = 503;
      res.headers.set("Content-Type", "text/plain; charset=utf-8");
      res.body.assign(kNotBuilt);
      return;
    }
    // The console page itself, whatever path led here: never a redirect.
    serveFile(*file, req, res);
    return;
  }

  bool slash = req.path.ends_with('/');
  if (isDir) {
    if (!slash) return redirect(req, res, "/" + hrefEscape(name) + "/");
    if (const embed::File* index = tree.find(name + "/index.html")) return serveFile(*index, req, res);
    return listDir(tree, name, res);
  }
  // A file asked for as if it were a folder.
  if (slash) return redirect(req, res, "/" + hrefEscape(name));
  serveFile(*file, req, res);
}

}  // namespace vostrel::api
