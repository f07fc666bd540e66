#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stop_token>
#include <variant>

#include "core/foundation/Error.h"
#include "core/foundation/concurrency/Mutex.h"

namespace tw {

// A result that is delivered exactly once: the first `deliver` or `fail` wins and later ones
// are ignored (they return false). Any number of threads may wait for it.
//
// Thread safety: every method may be called from any thread.
template <class T>
class OneShot {
 public:
  bool deliver(T value) { return settle(std::move(value)); }
  bool fail(std::exception_ptr error) { return settle(std::move(error)); }

  bool isSettled() const {
    MutexLock lock(mutex_);
    return state_.index() != 0;
  }

  // Blocks until the result is settled and returns it (or rethrows its error). A stop request
  // throws CancellationError for this waiter only; the result stays deliverable.
  T wait(std::stop_token stop = {}) {
    MutexLock lock(mutex_);
    ++waiters_;
    while (state_.index() == 0 && !stop.stop_requested()) settled_.wait(mutex_, stop);
    --waiters_;
    if (state_.index() == 0) throw CancellationError();
    return takeLocked();
  }

  // Threads blocked in `wait` right now.
  int waiters() const {
    MutexLock lock(mutex_);
    return waiters_;
  }

  // As `wait`, but gives nullopt when nothing arrives within `timeout` (real time).
  template <class Rep, class Period>
  std::optional<T> waitFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex_);
    while (state_.index() == 0 && !stop.stop_requested()) {
      if (!settled_.waitUntil(mutex_, deadline, stop)) break;
    }
    if (state_.index() == 0) {
      if (stop.stop_requested()) throw CancellationError();
      return std::nullopt;
    }
    return takeLocked();
  }

 private:
  template <class V>
  bool settle(V value) {
    {
      MutexLock lock(mutex_);
      if (state_.index() != 0) return false;
      state_ = std::move(value);
    }
    settled_.notifyAll();
    return true;
  }

  T takeLocked() const REQUIRES(mutex_) {
    if (const auto* error = std::get_if<std::exception_ptr>(&state_))
      std::rethrow_exception(*error);
    return std::get<T>(state_);
  }

  mutable Mutex mutex_;  // guards everything below
  CondVar settled_;
  std::variant<std::monostate, T, std::exception_ptr> state_ GUARDED_BY(mutex_);
  int waiters_ GUARDED_BY(mutex_) = 0;
};

}  // namespace tw
