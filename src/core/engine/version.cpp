#include "core/engine/version.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/process.h"

namespace vostrel::engine {

std::string nthField(std::string_view text, size_t n) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t i = 0;
  size_t field = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    if (i == text.size()) break;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // Runs of white space separate once: "  a \t b" with n = 1 gives "b".
    if (field == n) return std::string(text.substr(start, i - start));
    ++field;
  }
  return {};
}

VersionCache::VersionCache(std::vector<std::string> args, Parse parse, timefmt::NowFn now)
    : args_(std::move(args)), parse_(std::move(parse)), now_(now ? std::move(now) : timefmt::systemNow) {}

std::string VersionCache::get(const std::string& binary) {
  struct stat st {};
  if (::stat(binary.c_str(), &st) != 0) return {};
  const std::array<uint64_t, 4> file{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                     static_cast<uint64_t>(st.st_size),
                                     static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                                         static_cast<uint64_t>(st.st_mtim.tv_nsec)};
  MutexLock lk(mu_);
  auto now = now_();
  if (valid_ && file == file_ && now - checked_ < kVersionTTL && now >= checked_) return text_;
  process::Options o;
  o.argv.push_back(binary);
  o.argv.insert(o.argv.end(), args_.begin(), args_.end());
  o.output = process::Output::Pipe;
  auto run = process::runWithTimeout(o, kVersionTimeout);
  if (!run || run->killed || !run->status.success()) return {};
  std::string text = parse_(run->output);
  if (text.empty()) return {};
  text_ = std::move(text);
  checked_ = now;
  valid_ = true;
  file_ = file;
  return text_;
}

void VersionCache::clear() {
  MutexLock lk(mu_);
  valid_ = false;
  text_.clear();
}

}  // namespace vostrel::engine
