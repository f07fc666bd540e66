#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include "core/foundation/Error.h"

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
    std::lock_guard lock(mutex_);
    return state_.index() != 0;
  }

  // Blocks until the result is settled and returns it (or rethrows its error). A stop request
  // throws CancellationError for this waiter only; the result stays deliverable.
  T wait(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    ++waiters_;
    const bool settled = settled_.wait(lock, stop, [&] { return state_.index() != 0; });
    --waiters_;
    if (!settled) throw CancellationError();
    return take();
  }

  // Threads blocked in `wait` right now.
  int waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_;
  }

  // As `wait`, but gives nullopt when nothing arrives within `timeout` (real time).
  template <class Rep, class Period>
  std::optional<T> waitFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!settled_.wait_for(lock, stop, timeout, [&] { return state_.index() != 0; })) {
      if (stop.stop_requested()) throw CancellationError();
      return std::nullopt;
    }
    return take();
  }

 private:
  template <class V>
  bool settle(V value) {
    {
      std::lock_guard lock(mutex_);
      if (state_.index() != 0) return false;
      state_ = std::move(value);
    }
    settled_.notify_all();
    return true;
  }

  T take() const {
    if (const auto* error = std::get_if<std::exception_ptr>(&state_))
      std::rethrow_exception(*error);
    return std::get<T>(state_);
  }

  mutable std::mutex mutex_;  // guards state_ and waiters_
  std::condition_variable_any settled_;
  std::variant<std::monostate, T, std::exception_ptr> state_;
  int waiters_ = 0;
};

}  // namespace tw
