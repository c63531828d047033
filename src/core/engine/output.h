// What every engine does with a core's output: cut the byte stream into
// lines, and keep the last lines in a bounded ring beside the shared log sink.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "base/time.h"

namespace vostrel::logsink {
class Sink;
}

namespace vostrel::engine {

inline constexpr size_t kReadBuffer = 64 * 1024;  // one read from the pipe
inline constexpr size_t kMaxLine = 256 * 1024;    // longest line kept whole
inline constexpr size_t kRingLines = 1000;
// A ring of 1000 lines of up to 256 KiB each could hold 250 MiB, far beyond a
// router's memory: the oldest lines also leave once the ring holds this many
// bytes. Ordinary core output (lines of a few hundred bytes) never reaches it.
inline constexpr size_t kRingBytes = 4 * 1024 * 1024;

// Splits a byte stream into lines. A line feed ends a line; one carriage
// return before it is dropped. A line longer than `maxLine` is cut after
// `maxLine` bytes and handed on at once; the rest of it, up to its line
// feed, is read and dropped so that the child never blocks on a full pipe
// and memory stays bounded.
class LineSplitter {
 public:
  using Emit = std::function<void(std::string_view line)>;
  explicit LineSplitter(size_t maxLine = kMaxLine) : maxLine_(maxLine) {}

  void feed(std::string_view data, const Emit& emit);
  // Hands on an unterminated last line at the end of the stream.
  void finish(const Emit& emit);

 private:
  void flush(const Emit& emit);
  const size_t maxLine_;
  std::string partial_;
  bool dropping_ = false;  // inside the cut-off rest of an over-long line
};

// The in-memory log of one engine: at most `lines` entries (and at most
// `bytes` bytes of text), oldest first, each "YYYY-MM-DD HH:MM:SS line" in
// local time. append() also hands the raw line to the sink when one is set.
//
// Locking: mu_ (the engine's log lock) guards every member below it. It is
// taken after the engine's state lock, never before it.
class LogRing {
 public:
  explicit LogRing(size_t lines = kRingLines, size_t bytes = kRingBytes,
                   timefmt::NowFn now = timefmt::systemNow);
  LogRing(const LogRing&) = delete;
  LogRing& operator=(const LogRing&) = delete;

  void SetSink(logsink::Sink* sink);
  void append(std::string_view line);
  // The last n entries, oldest first; all of them when n < 1 or n exceeds the count.
  std::vector<std::string> last(int n) const;
  size_t size() const;

 private:
  const size_t capLines_;
  const size_t capBytes_;
  const timefmt::NowFn now_;

  mutable Mutex mu_;
  logsink::Sink* sink_ GUARDED_BY(mu_) = nullptr;
  std::vector<std::string> slots_ GUARDED_BY(mu_);  // circular; room for capLines_ from the start
  size_t head_ GUARDED_BY(mu_) = 0;                 // index of the oldest entry
  size_t count_ GUARDED_BY(mu_) = 0;
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace vostrel::engine
