/*
 * Cuts streamed output into lines of bounded length, and keeps recent lines in a ring bounded by
 * count and bytes. A line may span several feed() calls, so the splitter carries its beginning in
 * between; finish() must follow the last feed() or an unterminated line is lost.
 */
#include "core/engine/output.h"

#include <algorithm>

#include "logsink/sink.h"

namespace vostrel::engine {

// The emitted view points into partial_, so it is valid only during the callback.
void LineSplitter::flush(const Emit& emit) {
  std::string_view line = partial_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  emit(line);
  // A long line leaves a large buffer behind; give it back.
  if (partial_.capacity() > kReadBuffer) {
    std::string().swap(partial_);
  } else {
    partial_.clear();
  }
}

void LineSplitter::feed(std::string_view data, const Emit& emit) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view segment = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
    if (dropping_) {
      if (nl != std::string_view::npos) dropping_ = false;
      continue;
    }
    size_t room = maxLine_ - partial_.size();
    // With maxLine_ 5, "abcdefgh" emits "abcde" at once; the rest is dropped up to the next
    // newline, even across calls.
    if (segment.size() > room) {
      partial_.append(segment.substr(0, room));
      flush(emit);
      dropping_ = nl == std::string_view::npos;
      continue;
    }
    partial_.append(segment);
    if (nl != std::string_view::npos) flush(emit);
  }
}

void LineSplitter::finish(const Emit& emit) {
  if (!partial_.empty()) flush(emit);
  dropping_ = false;
}

LogRing::LogRing(size_t lines, size_t bytes, timefmt::NowFn now)
    : capLines_(lines), capBytes_(bytes), now_(now ? std::move(now) : timefmt::systemNow) {
  slots_.resize(capLines_);
}

void LogRing::SetSink(logsink::Sink* sink) {
  MutexLock lk(mu_);
  sink_ = sink;
}

void LogRing::append(std::string_view line) {
  std::string entry = timefmt::dashStamp(now_());
  entry += ' ';
  entry += line;
  MutexLock lk(mu_);
  // The sink gets the line without the stamp, even when the ring holds no lines.
  if (sink_ != nullptr) sink_->Write(line);
  if (capLines_ == 0) return;
  auto dropOldest = [&]() REQUIRES(mu_) {
    bytes_ -= slots_[head_].size();
    std::string().swap(slots_[head_]);
    head_ = (head_ + 1) % capLines_;
    --count_;
  };
  // An entry larger than capBytes_ empties the ring and is still stored, alone.
  if (count_ == capLines_) dropOldest();
  while (count_ > 0 && bytes_ + entry.size() > capBytes_) dropOldest();
  bytes_ += entry.size();
  slots_[(head_ + count_) % capLines_] = std::move(entry);
  ++count_;
}

std::vector<std::string> LogRing::last(int n) const {
  MutexLock lk(mu_);
  size_t want = (n < 1 || static_cast<size_t>(n) > count_) ? count_ : static_cast<size_t>(n);
  std::vector<std::string> out;
  out.reserve(want);
  // Oldest first: with 5 held and 2 wanted, i runs over 3 and 4.
  for (size_t i = count_ - want; i < count_; ++i) out.push_back(slots_[(head_ + i) % capLines_]);
  return out;
}

size_t LogRing::size() const {
  MutexLock lk(mu_);
  return count_;
}

}  // namespace vostrel::engine
