#pragma once

#include <chrono>

#include "core/foundation/concurrency/Mutex.h"

namespace tw {

// Counts events from any thread and lets another thread wait, with a deadline, until a number
// of them has happened.
//
// Thread safety: every method may be called from any thread.
class EventCounter {
 public:
  void count() {
    {
      MutexLock lock(mutex_);
      ++count_;
    }
    changed_.notifyAll();
  }

  // True when `n` events have happened within `timeout` (real time).
  bool waitFor(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex_);
    while (count_ < n && changed_.waitUntil(mutex_, deadline)) {
    }
    return count_ >= n;
  }

  int value() {
    MutexLock lock(mutex_);
    return count_;
  }

 private:
  Mutex mutex_;  // guards everything below
  CondVar changed_;
  int count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace tw
