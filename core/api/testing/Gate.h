#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tw::testing {

// Holds threads (typically scripted-server handlers) until the test opens it. Share it by
// std::shared_ptr with the handlers so that it outlives every waiter.
class Gate {
 public:
  // Blocks until open (or for at most `timeoutSeconds`, so a failing test cannot hang).
  bool wait(double timeoutSeconds = 30) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards open_
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace tw::testing
