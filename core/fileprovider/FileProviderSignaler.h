#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/concurrency/Timer.h"

namespace tw {

// Turns a burst of change notices into one call of `signal` a fixed delay after the first of
// them (a debouncer for asking the system to enumerate the working set again). A `schedule` while
// a countdown is pending is covered by it and does not restart it; `cancel` drops the pending
// countdown. The countdown ends before `signal` is called, so a `schedule` made while a signal
// runs starts a new countdown of the full delay.
//
// A pending countdown keeps the signaler alive until it ends: dropping the last outside
// reference cancels nothing.
//
// Thread safety: every method may be called from any thread. `signal` runs on the timer's
// thread with no lock held, one call at a time; it may call `schedule` and `cancel`.
class FileProviderSignaler : public std::enable_shared_from_this<FileProviderSignaler> {
 public:
  using Signal = std::function<void()>;

  // `delaySeconds` becomes whole nanoseconds (the fraction dropped); a negative delay, or one that
  // is not a number, counts as 0 and fires as soon as the timer runs. Delays beyond 2^63
  // nanoseconds (about 292 years) are cut to it. Time is measured on `clock`.
  static std::shared_ptr<FileProviderSignaler> create(double delaySeconds, Signal signal,
                                                      std::shared_ptr<Clock> clock);
  FileProviderSignaler(const FileProviderSignaler&) = delete;
  FileProviderSignaler& operator=(const FileProviderSignaler&) = delete;

  // Asks for one signal; nothing when a countdown is pending already.
  void schedule();
  // Drops the pending countdown, if any.
  void cancel();
  // The signals fired so far.
  std::int64_t signalCount() const;

  // The delay in whole nanoseconds.
  std::uint64_t delayNanoseconds() const { return delay_; }

 private:
  FileProviderSignaler(double delaySeconds, Signal signal, std::shared_ptr<Clock> clock);

  void fire(std::uint64_t countdown);

  // Constant after construction.
  const std::uint64_t delay_;
  const Signal signal_;
  const std::shared_ptr<Clock> clock_;

  mutable Mutex mutex_;  // guards everything below
  // The pending countdown, if any, by number: a timer callback of an earlier one does nothing.
  std::optional<std::uint64_t> pending_ GUARDED_BY(mutex_);
  std::uint64_t nextCountdown_ GUARDED_BY(mutex_) = 1;
  std::int64_t signalCount_ GUARDED_BY(mutex_) = 0;

  // Armed and cancelled only under `mutex_`, so the timer's deadline always belongs to the
  // countdown in `pending_`; the timer never calls back or waits inside schedule and cancel.
  Timer timer_;  // last: destroyed (and its thread joined) first
};

}  // namespace tw
