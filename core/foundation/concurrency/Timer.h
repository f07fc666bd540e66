#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/foundation/concurrency/Clock.h"

namespace tw {

// One cancellable deadline with a callback, on its own thread. `schedule` replaces whatever was
// scheduled before; the callback runs on the timer's thread with no lock held, so it may call
// `schedule` or `cancel` itself.
//
// Thread safety: every method may be called from any thread. The destructor cancels and joins;
// it must not run on the timer's own thread (from inside the callback).
class Timer {
 public:
  explicit Timer(std::shared_ptr<Clock> clock);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void schedule(Date deadline, std::function<void()> callback);
  void cancel();
  bool isScheduled() const;

 private:
  void loop(std::stop_token stop);

  const std::shared_ptr<Clock> clock_;  // constant after construction

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable_any changed_;
  std::optional<Date> deadline_;
  std::function<void()> callback_;
  std::stop_source interrupt_;  // replaced at each change so a sleeping loop wakes up

  std::jthread thread_;  // last: started after the state above exists
};

}  // namespace tw
