// Waiting in tests for a condition that another thread or process brings
// about: polled every few milliseconds, never a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace vostrel::testing {

// Polls `cond` until it holds (true) or `limit` passes (false, after one
// last look).
template <class F>
bool waitUntil(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace vostrel::testing
