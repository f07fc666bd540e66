#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

// Lock annotations, checked by clang's -Wthread-safety (scripts/check-thread-safety runs it over
// every translation unit); with other compilers they expand to nothing.
//
// The rules they state:
//  - a member that a mutex guards is declared `GUARDED_BY(mutex_)`;
//  - a function that must be called with a mutex held is `REQUIRES(mutex_)` (and is named
//    `...Locked`); one that takes the mutex itself and must not be called with it held is
//    `EXCLUDES(mutex_)` where a caller could plausibly hold it;
//  - where two mutexes of a type nest, the inner one is declared `ACQUIRED_AFTER(outer_)`.
#if defined(__clang__)
#define TW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TW_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TW_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TW_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TW_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TW_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TW_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TW_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TW_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tw {

// A mutex the thread-safety analysis knows about. Not recursive.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis that the calling code holds the mutex where it cannot see it (a
  // predicate that a wait calls with the mutex held).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mutex_;
};

// Holds a mutex for its scope; may be unlocked and locked again inside it, around a call that
// must not run under the mutex.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (locked_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mutex_.unlock();
    locked_ = false;
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    locked_ = true;
  }

 private:
  Mutex& mutex_;
  bool locked_ = true;
};

// A condition variable over a Mutex. Every wait is called with the mutex held, releases it while
// waiting and holds it again when it returns; waits may return spuriously, so callers wait in a
// loop over their condition:
//
//   MutexLock lock(mutex_);
//   while (!ready_ && !stop.stop_requested()) changed_.wait(mutex_, stop);
//
// Thread safety: notify from any thread, with or without the mutex held.
class CondVar {
 public:
  void wait(Mutex& mutex) REQUIRES(mutex) { condition_.wait(mutex); }

  // Also returns once stop is requested on `stop` (at once when it already was).
  void wait(Mutex& mutex, std::stop_token stop) REQUIRES(mutex) {
    // Returns after the first wake-up: the predicate is false only on its first call.
    condition_.wait(mutex, stop, [first = true]() mutable { return !std::exchange(first, false); });
  }

  // False when the deadline passed without a notification.
  template <typename Clock, typename Duration>
  bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    return condition_.wait_until(mutex, deadline) == std::cv_status::no_timeout;
  }
  template <typename Rep, typename Period>
  bool waitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mutex) {
    return condition_.wait_for(mutex, timeout) == std::cv_status::no_timeout;
  }

  // Also returns once stop is requested on `stop`. False when the deadline has passed.
  template <typename Clock, typename Duration>
  bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline,
                 std::stop_token stop) REQUIRES(mutex) {
    condition_.wait_until(mutex, stop, deadline,
                          [first = true]() mutable { return !std::exchange(first, false); });
    return Clock::now() < deadline;
  }

  void notifyOne() { condition_.notify_one(); }
  void notifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable_any condition_;
};

}  // namespace tw
