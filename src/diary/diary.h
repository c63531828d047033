// The operations diary: one append-only text file of what was done and what happened.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "base/time.h"

namespace vostrel::diary {

inline constexpr std::string_view kOperation = "操作";  // API requests
inline constexpr std::string_view kState = "状态";      // engine state changes
inline constexpr std::string_view kUpdate = "更新";     // rule and component updates

inline constexpr long long kRotateBytes = 10LL * 1024 * 1024;

class Diary {
 public:
  // `path` is the diary file (logs/diary.log of the data directory); an empty
  // path records nothing. `now` replaces the clock in tests.
  explicit Diary(std::string path, timefmt::NowFn now = timefmt::systemNow);
  Diary(const Diary&) = delete;
  Diary& operator=(const Diary&) = delete;

  // Appends "YYYY-MM-DD HH:MM:SS [category] text\n" (local time). Never fails:
  // an entry that cannot be written is lost. Past 10 MiB the file becomes
  // path + ".1".
  void Write(std::string_view category, std::string_view text);

  // The last `n` complete, non-empty lines of the current file, oldest first
  // (all of them when n <= 0); none when the file cannot be read.
  std::vector<std::string> Read(int n) const;
  // The same, telling a missing or unreadable file (nullopt) from an empty one.
  std::optional<std::vector<std::string>> TryRead(int n) const;

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const timefmt::NowFn now_;
  mutable Mutex mu_;  // serialises the file's writes, rotation and reads
};

// Registers the diary that DiaryEvent writes to (nullptr: none). The diary must
// outlive its registration.
void SetProcessDiary(Diary* d);
// Writes to the process-wide diary when one is registered.
void DiaryEvent(std::string_view category, std::string_view text);

}  // namespace vostrel::diary
