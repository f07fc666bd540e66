#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tw {

// Counts events from any thread and lets another thread wait, with a deadline, until a number
// of them has happened.
//
// Thread safety: every method may be called from any thread.
class EventCounter {
 public:
  void count() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }

  // True when `n` events have happened within `timeout` (real time).
  bool waitFor(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }

  int value() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;  // guards count_
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace tw
