// Runs the real vostrel executable for a test: a fresh data directory, a free
// loopback port, standard error captured to a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace vostrel::testing {

// A loopback port that was free a moment ago.
int freePort();

// waitUntil under its older name.
template <class F>
bool waitFor(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return waitUntil(std::move(cond), timeout);
}

class Daemon {
 public:
  // Starts the executable with VOSTREL_DATA=dataDir and VOSTREL_LISTEN on a free
  // port, plus `env`.
  Daemon(const std::string& dataDir, std::map<std::string, std::string> env = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Waits until the port accepts connections (false when the process exited first).
  bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the process wrote to standard error so far.
  std::string log() const;
  // Sends `sig` and waits for the exit; returns the exit status (or 128+signal),
  // or nullopt when it did not end within `timeout`.
  std::optional<int> stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Waits for the process to end by itself.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  std::string logPath_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool portOpen(int port);

}  // namespace vostrel::testing
