#include "api/diary.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "api/envelope.h"
#include "api/router.h"
#include "base/json.h"
#include "base/time.h"

namespace vostrel::api {

namespace {

// The path comes from the client already percent-decoded; control characters
// go back to their %XX form so that a request cannot forge diary lines.
std::string printablePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A decimal number with an optional sign; anything else (and anything not
// positive, or too large) means "all lines" and gives 0.
int tailCount(const std::string& text) {
  std::string_view s = text;
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n < 0) return 0;
  return n;
}

}  // namespace

http::Middleware diaryMiddleware(diary::Diary* d) {
  return [d](http::Request& req, http::Response& res, const http::Handler& next) {
    auto start = std::chrono::steady_clock::now();
    next(req, res);
    if (d == nullptr || req.method == "GET" || req.method == "HEAD") return;
    auto elapsed = std::chrono::steady_clock::now() - start;
    d->Write(diary::kOperation, fmt::format("{} {} → {} ({})", req.method, printablePath(req.path),
                                            http::reasonPhrase(res.status),
                                            timefmt::compactDuration(elapsed)));
  };
}

Routes diaryRoutes(const Deps& deps) {
  // The diary may be absent: the route is there all the same.
  struct Reader {
    diary::Diary* d;
    void read(http::Request& req, http::Response& res) {
      std::optional<std::vector<std::string>> lines;
      if (d != nullptr) lines = d->TryRead(tailCount(req.query("tail")));
      json::Obj o;
      o.set("ok", true);
      if (lines) {
        o.set("lines", *lines);
      } else {
        o.setRaw("lines", "null");
      }
      writeJSON(res, 200, o);
    }
  };
  return bind(std::make_shared<Reader>(Reader{deps.diary}), {{"GET", "/api/diary", &Reader::read}});
}

}  // namespace vostrel::api
