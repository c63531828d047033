/*
 * Takes output lines one at a time, appends them to a rotating file and hands matching ones to
 * worker threads that run a shell command. Writing to the file and starting events use separate
 * locks that are never held together. A line is either accepted under the run lock or dropped at
 * once, so the caller does not wait for a command to finish.
 */
#include "logsink/sink.h"

#include <cstdio>

#include <re2/re2.h>

#include "base/files.h"
#include "base/process.h"

namespace vostrel::logsink {

std::unique_ptr<Sink> Sink::New(bool persist, const std::string& dataDir, std::string_view filter,
                                std::string cmd, Options opts) {
  std::string path;
  if (persist && !dataDir.empty()) path = files::join(files::join(dataDir, "logs"), "proxy.log");
  std::unique_ptr<re2::RE2> re;
  if (!filter.empty()) {
    re2::RE2::Options o;
    o.set_log_errors(false);
    re = std::make_unique<re2::RE2>(re2::StringPiece(filter.data(), filter.size()), o);
    // A null filter turns events off; persistence is unaffected.
    if (!re->ok()) re.reset();
  }
  if (!opts.now) opts.now = timefmt::systemNow;
  // Zero would drop every matching line, so the bound is at least one.
  if (opts.maxEventRuns == 0) opts.maxEventRuns = 1;
  return std::unique_ptr<Sink>(new Sink(std::move(path), std::move(re), std::move(cmd), std::move(opts)));
}

Sink::Sink(std::string path, std::unique_ptr<re2::RE2> filter, std::string cmd, Options opts)
    : path_(std::move(path)), filter_(std::move(filter)), cmd_(std::move(cmd)), opts_(std::move(opts)) {}

Sink::~Sink() {
  std::vector<std::jthread> workers;
  {
    MutexLock lk(runMu_);
    // Moved out so that the join below runs without runMu_, which the workers need in order to
    // finish. They use this object's members, so they must be joined before it goes away.
    workers = std::move(workers_);
  }
  // Stop all first so that their running commands are killed together.
  for (auto& w : workers) w.request_stop();
  runCv_.notify_all();
  workers.clear();
}

void Sink::Write(std::string_view line) {
  if (!path_.empty()) persist(line);
  if (filter_ != nullptr && !cmd_.empty() &&
      re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *filter_)) {
    startEvent(line);
  }
}

void Sink::persist(std::string_view line) {
  std::string entry = timefmt::dashStamp(opts_.now());
  entry += ' ';
  entry += line;
  entry += '\n';
  MutexLock lk(fileMu_);
  if (!files::mkdirAll(files::dirName(path_), 0755)) return;
  if (!files::appendFile(path_, entry, 0600)) return;
  if (files::fileSize(path_) > kRotateBytes) {
    std::string old = path_ + ".1";
    std::rename(path_.c_str(), old.c_str());
  }
}

void Sink::startEvent(std::string_view line) {
  MutexLock lk(runMu_);
  // With a bound of 4, three busy workers and one pending line, the next match is dropped.
  if (busy_ + pending_.size() >= opts_.maxEventRuns) {
    ++dropped_;
    return;
  }
  pending_.emplace_back(line);
  // Idle workers include those notified but not yet awake, so the count of pending lines decides:
  // one idle worker covers the first line, a second one arriving before it wakes needs a new
  // thread.
  if (pending_.size() > idle_) {
    // busy_ + idle_ workers exist and busy_ + pending_ <= the bound, so there is room.
    try {
      workers_.emplace_back([this](std::stop_token st) { worker(st); });
    } catch (const std::system_error&) {
      // Takes back the line just added; earlier pending lines stay.
      pending_.pop_back();
      ++dropped_;
      return;
    }
  }
  ++started_;
  runCv_.notify_one();
}

void Sink::worker(std::stop_token stop) {
  MutexLock lk(runMu_);
  for (;;) {
    ++idle_;
    runCv_.wait(lk, stop, [this]() REQUIRES(runMu_) { return !pending_.empty(); });
    --idle_;
    // Checked before taking a line, so lines still pending at shutdown are discarded although
    // counted as started.
    if (stop.stop_requested()) return;
    std::string line = std::move(pending_.front());
    pending_.pop_front();
    ++busy_;
    // Released while the command runs, so that new lines can be accepted and other workers can
    // proceed.
    lk.unlock();
    runEvent(line, stop);
    lk.lock();
    --busy_;
  }
}

void Sink::runEvent(const std::string& line, std::stop_token stop) {
  // The line is the shell's $1: data, never part of the command text.
  process::Options o;
  // The second "sh" fills $0, which makes the line $1.
  o.argv = {"sh", "-c", cmd_, "sh", line};
  o.output = process::Output::Null;
  (void)process::runWithTimeout(o, opts_.eventTimeout, stop);
}

uint64_t Sink::eventsStarted() const {
  MutexLock lk(runMu_);
  return started_;
}

uint64_t Sink::eventsDropped() const {
  MutexLock lk(runMu_);
  return dropped_;
}

size_t Sink::eventsRunning() const {
  MutexLock lk(runMu_);
  // Includes accepted lines that no worker has picked up yet.
  return busy_ + pending_.size();
}

}  // namespace vostrel::logsink
