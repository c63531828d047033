// Mutexes and lock guards that clang's thread-safety analysis understands.
//
// libstdc++ does not annotate std::mutex or its guards, so the analysis
// (scripts/test runs clang with -Wthread-safety -Werror over the library)
// sees locks only through these thin wrappers. Members name the mutex that
// guards them with GUARDED_BY; functions that expect the caller to hold it
// say REQUIRES and end in Locked. With any other compiler the attributes
// vanish and the wrappers cost nothing over the standard types.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VOSTREL_THREAD_ATTR(x) __attribute__((x))
#else
#define VOSTREL_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) VOSTREL_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY VOSTREL_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) VOSTREL_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) VOSTREL_THREAD_ATTR(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VOSTREL_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VOSTREL_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VOSTREL_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VOSTREL_THREAD_ATTR(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VOSTREL_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VOSTREL_THREAD_ATTR(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VOSTREL_THREAD_ATTR(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VOSTREL_THREAD_ATTR(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VOSTREL_THREAD_ATTR(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VOSTREL_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VOSTREL_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VOSTREL_THREAD_ATTR(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VOSTREL_THREAD_ATTR(no_thread_safety_analysis)

namespace vostrel {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// A reader/writer mutex.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. It can let go early and take the mutex again
// (unlock, lock), and it is what a condition variable waits with.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lk_.unlock(); }
  void lock() ACQUIRE() { lk_.lock(); }

  // Waits on `cv`; the mutex is let go while waiting and held again on
  // return, which the analysis need not see. Test the condition in a loop.
  void wait(std::condition_variable& cv) { cv.wait(lk_); }
  template <class Clock, class Duration>
  std::cv_status waitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t) {
    return cv.wait_until(lk_, t);
  }
  template <class Rep, class Period>
  std::cv_status waitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d) {
    return cv.wait_for(lk_, d);
  }

 private:
  std::unique_lock<std::mutex> lk_;
};

// Holds a SharedMutex for writing for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex for reading for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace vostrel
