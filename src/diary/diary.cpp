/*
 * Appends timestamped lines to a text file, rotates it by size and reads its tail back. One mutex
 * covers file access within a diary, while an atomic pointer lets code anywhere log to the
 * registered diary without holding a reference to it.
 */
#include "diary/diary.h"

#include <cstdio>

#include <atomic>

#include "base/files.h"

namespace vostrel::diary {

namespace {
std::atomic<Diary*> processDiary{nullptr};
}  // namespace

// An empty clock function falls back to the system clock.
Diary::Diary(std::string path, timefmt::NowFn now)
    : path_(std::move(path)), now_(now ? std::move(now) : timefmt::NowFn(timefmt::systemNow)) {}

void Diary::Write(std::string_view category, std::string_view text) {
  if (path_.empty()) return;
  std::string line = timefmt::dashStamp(now_());
  line += " [";
  line += category;
  line += "] ";
  line += text;
  line += '\n';

  MutexLock lk(mu_);
  if (!files::mkdirAll(files::dirName(path_), 0755)) return;
  if (!files::appendFile(path_, line, 0600)) return;
  // Checked after the append, so the entry that crosses the limit stays in the old file. The
  // rename replaces an earlier ".1", so one old file is kept.
  if (files::fileSize(path_) > kRotateBytes) {
    std::string old = path_ + ".1";
    std::rename(path_.c_str(), old.c_str());
  }
}

std::vector<std::string> Diary::Read(int n) const { return TryRead(n).value_or(std::vector<std::string>{}); }

std::optional<std::vector<std::string>> Diary::TryRead(int n) const {
  if (path_.empty()) return std::nullopt;
  std::string text;
  {
    // Held only for the read; splitting works on the private copy.
    MutexLock lk(mu_);
    auto r = files::readFile(path_);
    if (!r) return std::nullopt;
    text = std::move(*r);
  }
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a last line without its line feed is incomplete
    if (end > start) lines.emplace_back(text, start, end - start);
    start = end + 1;
  }
  // With 5 lines and n = 2, the first 3 are erased.
  if (n > 0 && lines.size() > static_cast<size_t>(n)) {
    lines.erase(lines.begin(), lines.end() - n);
  }
  return lines;
}

void SetProcessDiary(Diary* d) { processDiary.store(d); }

void DiaryEvent(std::string_view category, std::string_view text) {
  if (Diary* d = processDiary.load()) d->Write(category, text);
}

}  // namespace vostrel::diary
