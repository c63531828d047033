// The log sink shared by the engine managers: persists core output lines to
// logs/proxy.log and runs the event command for lines that match a filter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/time.h"

namespace re2 {
class RE2;
}

namespace vostrel::logsink {

inline constexpr long long kRotateBytes = 10LL * 1024 * 1024;
inline constexpr std::chrono::milliseconds kEventTimeout{5000};
// At most this many event commands run at once. A chatty core must not be
// able to fork one shell per output line: lines that match while all runs are
// busy are dropped (and counted), never queued.
inline constexpr size_t kMaxEventRuns = 4;

struct Options {
  std::chrono::milliseconds eventTimeout = kEventTimeout;
  size_t maxEventRuns = kMaxEventRuns;
  timefmt::NowFn now = timefmt::systemNow;
};

class Sink {
 public:
  // `persist` with a non-empty `dataDir` writes dataDir/logs/proxy.log. A
  // `filter` that does not compile (RE2 syntax) means no filter; events run
  // only with a filter and a non-empty `cmd`.
  static std::unique_ptr<Sink> New(bool persist, const std::string& dataDir, std::string_view filter,
                                   std::string cmd, Options opts = {});
  ~Sink();  // kills event commands still running and joins their threads
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Persists the line (when enabled) and starts the event command for it (when
  // it matches). Never fails and never waits for an event command.
  void Write(std::string_view line);

  const std::string& path() const { return path_; }
  bool hasFilter() const { return filter_ != nullptr; }
  uint64_t eventsStarted() const;
  uint64_t eventsDropped() const;
  // Event commands accepted and not yet finished.
  size_t eventsRunning() const;

 private:
  Sink(std::string path, std::unique_ptr<re2::RE2> filter, std::string cmd, Options opts);
  void persist(std::string_view line) EXCLUDES(fileMu_);
  void startEvent(std::string_view line) EXCLUDES(runMu_);
  void worker(std::stop_token stop) EXCLUDES(runMu_);
  void runEvent(const std::string& line, std::stop_token stop);

  const std::string path_;  // empty: persistence off
  const std::unique_ptr<re2::RE2> filter_;
  const std::string cmd_;
  const Options opts_;

  Mutex fileMu_;  // serialises appends, the size check and the rename

  // Event workers: started on demand up to opts_.maxEventRuns and kept for
  // the sink's life. runMu_ guards everything below it.
  mutable Mutex runMu_;
  std::condition_variable_any runCv_;
  std::deque<std::string> pending_ GUARDED_BY(runMu_);  // never longer than the idle workers can take
  size_t busy_ GUARDED_BY(runMu_) = 0;
  size_t idle_ GUARDED_BY(runMu_) = 0;
  uint64_t started_ GUARDED_BY(runMu_) = 0;
  uint64_t dropped_ GUARDED_BY(runMu_) = 0;
  std::vector<std::jthread> workers_ GUARDED_BY(runMu_);
};

}  // namespace vostrel::logsink
