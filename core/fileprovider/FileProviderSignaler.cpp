/*
 * Gives every countdown a number: `schedule` stores it in `pending_` and arms the timer with a
 * callback carrying it, and `fire` signals only when that number is still pending. `cancel` clears
 * the number and stops the timer. These state changes happen under `mutex_`.
 */
#include "core/fileprovider/FileProviderSignaler.h"

#include <algorithm>
#include <utility>

#include "core/foundation/CheckedArithmetic.h"

namespace tw {

std::shared_ptr<FileProviderSignaler> FileProviderSignaler::create(double delaySeconds,
                                                                   Signal signal,
                                                                   std::shared_ptr<Clock> clock) {
  return std::shared_ptr<FileProviderSignaler>(
      new FileProviderSignaler(delaySeconds, std::move(signal), std::move(clock)));
}

// The delay is raised to at least 0 before the unsigned cast; -3 seconds would otherwise wrap to
// an enormous delay.
FileProviderSignaler::FileProviderSignaler(double delaySeconds, Signal signal,
                                           std::shared_ptr<Clock> clock)
    : delay_(static_cast<std::uint64_t>(
          std::max<std::int64_t>(0, saturatingFromDouble(delaySeconds * 1e9)))),
      signal_(std::move(signal)),
      clock_(std::move(clock)),
      timer_(clock_) {}

void FileProviderSignaler::schedule() {
  MutexLock lock(mutex_);
  if (pending_) return;
  // Numbers are not reused: after a cancel and a new schedule, a late callback carrying 1 finds 2
  // pending and stops.
  const std::uint64_t countdown = nextCountdown_++;
  pending_ = countdown;
  const Date deadline{clock_->now().secondsSince1970 + static_cast<double>(delay_) / 1e9};
  // The callback holds the signaler, so that a pending countdown outlives the outside references.
  timer_.schedule(deadline, [self = shared_from_this(), countdown] { self->fire(countdown); });
}

void FileProviderSignaler::cancel() {
  MutexLock lock(mutex_);
  if (!pending_) return;
  pending_.reset();
  timer_.cancel();
}

std::int64_t FileProviderSignaler::signalCount() const {
  MutexLock lock(mutex_);
  return signalCount_;
}

void FileProviderSignaler::fire(std::uint64_t countdown) {
  {
    MutexLock lock(mutex_);
    // A countdown cancelled after the timer had picked its callback ends without a signal.
    if (pending_ != countdown) return;
    pending_.reset();
    ++signalCount_;
  }
  // Called after the lock is released, since a signal that calls `schedule` locks `mutex_` itself.
  signal_();
}

}  // namespace tw
