#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/foundation/Date.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"

namespace tw {

// One cancellable deadline with a callback, measured on the injected clock (so a test's manual
// clock fires it without real waiting). `schedule` replaces whatever was scheduled before; the
// callback runs once, on the timer's own thread, with no lock held. Debounce windows, back-off,
// pings and periodic pulls are all this timer, re-armed as needed.
//
// From inside its own callback the timer may be re-armed, cancelled or destroyed: a destructor
// that runs on the timer's thread lets the thread finish on its own instead of joining it.
// Elsewhere the destructor cancels and waits for a callback that is running; after it returns
// no callback runs.
//
// Thread safety: every method may be called from any thread.
class Timer {
 public:
  explicit Timer(std::shared_ptr<Clock> clock);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void schedule(Date deadline, std::function<void()> callback);
  void cancel();
  bool isScheduled() const;
  // The deadline of the callback that waits, if any.
  std::optional<Date> deadline() const;

 private:
  // Shared with the thread, which may outlive the timer when it is destroyed from its callback.
  struct State {
    explicit State(std::shared_ptr<Clock> c) : clock(std::move(c)) {}

    const std::shared_ptr<Clock> clock;

    mutable Mutex mutex;
    CondVar changed;
    std::optional<Date> deadline GUARDED_BY(mutex);
    std::function<void()> callback GUARDED_BY(mutex);
    // Bumped at every schedule and cancel, so that a sleep that ends finds out whether the
    // deadline it slept for is still the one that stands.
    std::uint64_t generation GUARDED_BY(mutex) = 0;
    // Stopped at every change, so a sleeping thread wakes up to look.
    std::stop_source interrupt GUARDED_BY(mutex);
    bool closed GUARDED_BY(mutex) = false;

    void changeLocked() REQUIRES(mutex);
  };

  static void loop(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> state_;
  std::thread thread_;  // last: started once the state exists
};

}  // namespace tw
