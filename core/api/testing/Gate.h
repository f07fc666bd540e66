#pragma once

#include <chrono>

#include "core/foundation/concurrency/Mutex.h"

namespace tw::testing {

// Holds threads (typically scripted-server handlers) until the test opens it. Share it by
// std::shared_ptr with the handlers so that it outlives every waiter.
class Gate {
 public:
  // Blocks until open (or for at most `timeoutSeconds`, so a failing test cannot hang).
  bool wait(double timeoutSeconds = 30) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    MutexLock lock(mutex_);
    while (!open_ && changed_.waitUntil(mutex_, deadline)) {
    }
    return open_;
  }
  void open() {
    {
      MutexLock lock(mutex_);
      open_ = true;
    }
    changed_.notifyAll();
  }

 private:
  Mutex mutex_;  // guards everything below
  CondVar changed_;
  bool open_ GUARDED_BY(mutex_) = false;
};

}  // namespace tw::testing
