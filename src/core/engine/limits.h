// Memory bounds of the cores, so that under memory pressure the kernel ends
// a core (which the watchdog revives) and never the supervisor: each Go core
// (Xray, sing-box, Hysteria) is started with GOMEMLIMIT, which makes its
// collector work harder near the bound instead of growing past it, and every
// core with an OOM score above the service's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::engine {

inline constexpr int kCoreOOMScoreAdj = 500;
inline constexpr int kServiceOOMScoreAdj = -500;

// Where the limit in force is read at each spawn (the live setting); unset
// or answering 0: no GOMEMLIMIT.
void SetCoreMemoryLimit(std::function<int32_t()> mib);

// Whether the program (a path or a file name) is one of the Go cores.
bool isGoCore(std::string_view program);

// Adds GOMEMLIMIT to `env` for a Go core `program`, unless `env` already
// names it or no limit is in force.
void addCoreLimits(std::string_view program, std::vector<std::string>& env);

// Writes kCoreOOMScoreAdj into /proc/PID/oom_score_adj; a failure (no /proc,
// the child already gone) is ignored.
void raiseOOMScore(pid_t pid);
// Lowers the service's own score to kServiceOOMScoreAdj where it may (that
// needs CAP_SYS_RESOURCE); a refusal is logged once and left as it is.
void lowerServiceOOMScore();

// The resident memory of `pid` in KiB (the resident pages of /proc/PID/statm); nullopt
// when it cannot be read.
std::optional<int64_t> residentKiB(pid_t pid);

}  // namespace vostrel::engine
