#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tw {

// Keeps the newest `capacity` events for one consumer and drops the oldest when full.
//
// Thread safety: every method may be called from any thread. `push` never blocks; `next`
// blocks until an event arrives, the stream is finished or `stop` is requested, and then
// returns nullopt once the stream is empty.
template <class Event>
class BoundedStream {
 public:
  explicit BoundedStream(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void push(Event event) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      if (events_.size() == capacity_) events_.pop_front();
      events_.push_back(std::move(event));
    }
    ready_.notify_one();
  }

  // No more events will come; a waiting consumer drains what is left and then gets nullopt.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    ready_.notify_all();
  }

  std::optional<Event> next(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop, [&] { return !events_.empty() || finished_; });
    if (events_.empty()) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

 private:
  const std::size_t capacity_;  // constant after construction

  std::mutex mutex_;  // guards everything below
  std::condition_variable_any ready_;
  std::deque<Event> events_;
  bool finished_ = false;
};

}  // namespace tw
