// The version text of a core binary, read by running it and cached, so that
// status requests do not start a process each time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "base/time.h"

namespace vostrel::engine {

inline constexpr std::chrono::seconds kVersionTTL{60};
inline constexpr std::chrono::milliseconds kVersionTimeout{5000};

// The n-th (from 0) white-space separated field of `text`, or "" when it has fewer.
std::string nthField(std::string_view text, size_t n);

class VersionCache {
 public:
  // Turns the program's output into the version text ("" when unusable).
  using Parse = std::function<std::string(std::string_view output)>;

  VersionCache(std::vector<std::string> args, Parse parse, timefmt::NowFn now = timefmt::systemNow);

  // Empty when `binary` does not exist. A text younger than the TTL, read
  // from the same file (a binary replaced by an update is read afresh), is
  // returned as it is; otherwise the binary runs with `args` under a 5-second
  // time-out. A failed run or unusable output gives "" and keeps the cache.
  std::string get(const std::string& binary);
  // Forgets the cached text (after the binary was replaced).
  void clear();

 private:
  const std::vector<std::string> args_;
  const Parse parse_;
  const timefmt::NowFn now_;

  Mutex mu_;  // held while the binary runs
  std::string text_ GUARDED_BY(mu_);
  timefmt::TimePoint checked_ GUARDED_BY(mu_) = {};
  bool valid_ GUARDED_BY(mu_) = false;
  // The file the text was read from: device, inode, size, modification time.
  std::array<uint64_t, 4> file_ GUARDED_BY(mu_) = {};
};

}  // namespace vostrel::engine
