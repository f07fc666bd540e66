#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/foundation/concurrency/Mutex.h"

namespace tw {

// A stream of events from one producer to one consumer that keeps the newest `capacity`
// undelivered events and drops the oldest when full.
//
// The stream terminates once: when the producer calls `finish()` (the consumer still drains
// what is buffered), or when the consumer's stop token ends a `next` (what is buffered is
// dropped). Either way the termination handler, if one is set, runs exactly once, on the thread
// that terminated the stream and with no lock held. The handler holds its producer weakly, so
// a stream kept by a consumer never keeps the producer alive, and a producer that is gone by
// the time the stream terminates is not called.
//
// Thread safety: every method may be called from any thread. `push` never blocks; `next` blocks
// until an event arrives, the stream finishes or `stop` is requested.
template <class Event>
class BoundedStream {
 public:
  explicit BoundedStream(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedStream(const BoundedStream&) = delete;
  BoundedStream& operator=(const BoundedStream&) = delete;

  // Sets the handler to run at termination; runs it at once when the stream has already
  // terminated.
  template <class Producer>
  void onTermination(std::weak_ptr<Producer> producer, std::function<void(Producer&)> handler) {
    {
      MutexLock lock(mutex_);
      if (!terminated_) {
        onTermination_ = [producer = std::move(producer), handler = std::move(handler)] {
          if (const auto strong = producer.lock()) handler(*strong);
        };
        return;
      }
    }
    if (const auto strong = producer.lock()) handler(*strong);
  }

  // Offers an event; dropped when the stream has terminated.
  void push(Event event) {
    {
      MutexLock lock(mutex_);
      if (terminated_) return;
      if (events_.size() == capacity_) events_.pop_front();
      events_.push_back(std::move(event));
    }
    ready_.notifyOne();
  }

  // No more events will come; the consumer drains what is buffered and then gets nullopt.
  void finish() { terminate(false); }

  // The oldest buffered event; nullopt once the stream has finished and is drained, or when
  // `stop` is requested (which terminates the stream).
  std::optional<Event> next(std::stop_token stop = {}) {
    {
      MutexLock lock(mutex_);
      while (events_.empty() && !terminated_ && !stop.stop_requested()) {
        ready_.wait(mutex_, stop);
      }
      if (!stop.stop_requested() || terminated_) {
        if (events_.empty()) return std::nullopt;
        Event event = std::move(events_.front());
        events_.pop_front();
        return event;
      }
    }
    terminate(true);
    return std::nullopt;
  }

  bool isTerminated() const {
    MutexLock lock(mutex_);
    return terminated_;
  }

 private:
  void terminate(bool dropBuffered) {
    std::function<void()> handler;
    std::deque<Event> dropped;  // destroyed outside the lock
    {
      MutexLock lock(mutex_);
      if (terminated_) return;
      terminated_ = true;
      handler = std::exchange(onTermination_, nullptr);
      if (dropBuffered) dropped.swap(events_);
    }
    ready_.notifyAll();
    if (handler) handler();
  }

  const std::size_t capacity_;  // constant after construction

  mutable Mutex mutex_;  // guards everything below
  CondVar ready_;
  std::deque<Event> events_ GUARDED_BY(mutex_);
  bool terminated_ GUARDED_BY(mutex_) = false;
  std::function<void()> onTermination_ GUARDED_BY(mutex_);
};

}  // namespace tw
