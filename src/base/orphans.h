// Finding and ending processes that outlived the one that started them.
//
// A child dies with the service (PR_SET_PDEATHSIG), but what the child itself
// started does not: a wrapper script's core, a shell's background job. Those
// carry an environment entry the service gave its children (process::
// markChildren), and the environment is inherited, so they can be found by it
// in /proc. A small guard process forked at start-up does that the moment the
// service ends, however it ends; the next start does it again for whatever
// escaped the guard.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace vostrel::orphans {

// Sends SIGKILL to every other process whose environment holds an entry that
// `match` accepts, over and over until a pass finds none (a dying shell may
// fork meanwhile), and returns how many were killed. Processes whose
// environment cannot be read are left alone.
int endMatching(const std::function<bool(std::string_view entry)>& match);

// Forks the guard: it holds on to nothing of the service but one pipe, waits
// until the service has ended (the pipe's other end closes with the service),
// runs `atEnd` and exits. Interrupt, terminate and hang-up signals are
// ignored, as they are meant for the service. Must be called while the
// process still has a single thread.
[[nodiscard]] Status startGuard(std::function<void()> atEnd);

}  // namespace vostrel::orphans
