// Shared pieces of the access-control tests: the account file in a temporary
// data directory, a clock that tests move by hand and a state file with a
// known password.
//
// bcrypt at cost 12 is slow on purpose, so the tests start from a hash made
// once in advance instead of hashing the password again in every test.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/time.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vostrel::authtest {

// 72 bytes, the longest password bcrypt takes.
inline constexpr std::string_view kKnownPassword =
    "right-password-right-password-right-password-right-password-right-passwo";
inline constexpr std::string_view kKnownHash = "$2b$12$gxL4KB4puylJG6bhtFGXMe0x/4b.v7ndgO.1vbmB6BRO7vp0Ku6Ou";

using testing::TempDir;
using testing::waitUntil;

// The account file in a test's data directory.
inline std::string statePath(const TempDir& dir) { return dir.file("auth_state.json"); }

class FakeClock {
 public:
  timefmt::NowFn fn() {
    return [this] {
      std::lock_guard lk(mu_);
      return now_;
    };
  }
  timefmt::TimePoint now() {
    std::lock_guard lk(mu_);
    return now_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<timefmt::Clock::duration>(d);
  }

 private:
  std::mutex mu_;
  timefmt::TimePoint now_ = timefmt::Clock::now();
};

// Writes an account with the known password.
inline void writeState(const TempDir& dir, int failed = 0, std::string_view lockedUntil = timefmt::kZeroTime,
                       bool mustChange = false) {
  std::string failedMember = failed != 0 ? fmt::format("\n    \"failed_attempts\": {},", failed) : "";
  std::string text = fmt::format(
      "{{\n  \"admin\": {{\n    \"username\": \"admin\",\n    \"password_hash\": \"{}\",\n"
      "    \"must_change\": {},{}\n    \"locked_until\": \"{}\"\n  }}\n}}",
      kKnownHash, mustChange, failedMember, lockedUntil);
  if (!files::atomicWrite(statePath(dir), text, 0600, false)) std::abort();
}

}  // namespace vostrel::authtest
