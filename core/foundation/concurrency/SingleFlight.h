#pragma once

#include <functional>
#include <list>
#include <memory>
#include <set>
#include <stop_token>
#include <thread>

#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/concurrency/OneShot.h"

namespace tw {

// Concurrent callers share one run of a piece of work: the first caller starts it, every caller
// that arrives while it runs waits for the same result (or error). The work runs on a thread of
// its own, so a caller that gives up (its stop token) throws CancellationError without
// cancelling the shared run for the others. A call after the run finished starts a new one.
//
// Thread safety: every method may be called from any thread. The destructor waits for a run in
// progress to end.
template <class T>
class SingleFlight {
 public:
  SingleFlight() = default;
  ~SingleFlight() {
    std::list<std::jthread> threads;
    {
      MutexLock lock(mutex_);
      threads = std::move(threads_);
    }
    threads.clear();  // joins
  }
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // `work` is used only when no run is in flight.
  T run(std::function<T()> work, std::stop_token stop = {}) {
    std::shared_ptr<OneShot<T>> flight;
    {
      MutexLock lock(mutex_);
      // Threads of finished runs are joined here, off the hot path of the run itself.
      for (auto it = threads_.begin(); it != threads_.end();) {
        it = finished_.count(&*it) ? (finished_.erase(&*it), threads_.erase(it)) : std::next(it);
      }
      flight = current_;
      if (!flight) {
        flight = current_ = std::make_shared<OneShot<T>>();
        auto& thread = threads_.emplace_back();
        thread = std::jthread([this, flight, work = std::move(work), self = &thread] {
          try {
            T value = work();
            finish(flight, self);
            flight->deliver(std::move(value));
          } catch (...) {
            finish(flight, self);
            flight->fail(std::current_exception());
          }
        });
      }
      ++waiting_;
    }
    struct Leave {
      SingleFlight* owner;
      ~Leave() {
        MutexLock lock(owner->mutex_);
        --owner->waiting_;
      }
    } leave{this};
    return flight->wait(stop);
  }

  bool inFlight() const {
    MutexLock lock(mutex_);
    return current_ != nullptr;
  }

  // Callers blocked in `run` right now.
  int waiting() const {
    MutexLock lock(mutex_);
    return waiting_;
  }

 private:
  // Closes the flight before its result is published, so that a caller woken by the result
  // and calling again starts a fresh run.
  void finish(const std::shared_ptr<OneShot<T>>& flight, std::jthread* self) {
    MutexLock lock(mutex_);
    if (current_ == flight) current_.reset();
    finished_.insert(self);
  }

  mutable Mutex mutex_;  // guards everything below
  std::shared_ptr<OneShot<T>> current_ GUARDED_BY(mutex_);
  std::list<std::jthread> threads_ GUARDED_BY(mutex_);
  std::set<std::jthread*> finished_ GUARDED_BY(mutex_);
  int waiting_ GUARDED_BY(mutex_) = 0;
};

}  // namespace tw
