/*
 * Provides real time through SystemClock and hand-driven time through ManualClock. ManualClock
 * keeps its time and the deadlines of its sleepers under one mutex, and a single condition
 * variable announces changes to either. Sleepers wait on it for the time to move, while the
 * waitFor methods wait on it for sleepers to register.
 */
#include "core/foundation/concurrency/Clock.h"

#include <chrono>
#include <cmath>

namespace tw {

std::shared_ptr<SystemClock> SystemClock::shared() {
  // Initialization of a local static is thread-safe, so concurrent first callers get the same
  // clock.
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

Date SystemClock::now() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date{std::chrono::duration<double>(since).count()};
}

bool SystemClock::sleepUntil(Date deadline, std::stop_token stop) {
  const double seconds = deadline.secondsSince1970 - now().secondsSince1970;
  // Checked before the deadline, so a stop already requested gives false even when the deadline
  // has passed.
  if (stop.stop_requested()) return false;
  // Written as a negation so that a NaN also returns instead of waiting.
  if (!(seconds > 0)) return true;
  // Bound absurd deadlines so the duration arithmetic cannot overflow.
  const auto wait = std::chrono::duration<double>(std::min(seconds, 1e9));
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
  Mutex mutex;
  CondVar wake;  // never notified: only the deadline or a stop request ends the wait
  MutexLock lock(mutex);
  // The loop goes back to waiting after a wake that is neither the deadline nor a stop.
  while (wake.waitUntil(mutex, until, stop) && !stop.stop_requested()) {
  }
  return !stop.stop_requested();
}

ManualClock::ManualClock(Date start) : now_(start) {}

Date ManualClock::now() const {
  MutexLock lock(mutex_);
  return now_;
}

bool ManualClock::sleepUntil(Date deadline, std::stop_token stop) {
  MutexLock lock(mutex_);
  // Sleepers may share a deadline; keeping the iterator lets each one later erase just its own
  // entry.
  const auto entry = deadlines_.insert(deadline.secondsSince1970);
  // Tells threads in waitForSleeperState that a sleeper has registered. They can look only once
  // the wait below releases the mutex.
  changed_.notifyAll();
  while (now_ < deadline && !stop.stop_requested()) changed_.wait(mutex_, stop);
  // Judged by the time alone: a stop requested after the deadline was reached still returns true.
  const bool reached = now_ >= deadline;
  deadlines_.erase(entry);
  changed_.notifyAll();
  return reached;
}

void ManualClock::advance(double seconds) {
  MutexLock lock(mutex_);
  now_.secondsSince1970 += seconds;
  changed_.notifyAll();
}

// The time may also move backwards; sleepers check again and keep waiting.
void ManualClock::set(Date date) {
  MutexLock lock(mutex_);
  now_ = date;
  changed_.notifyAll();
}

int ManualClock::sleepers() const {
  MutexLock lock(mutex_);
  return static_cast<int>(deadlines_.size());
}

std::optional<Date> ManualClock::earliestDeadline() const {
  MutexLock lock(mutex_);
  if (deadlines_.empty()) return std::nullopt;
  // The multiset is ordered, so its first element is the earliest.
  return Date{*deadlines_.begin()};
}

bool ManualClock::waitForSleepers(int count, double timeoutSeconds) const {
  return waitForSleeperState(timeoutSeconds, [&] {
    // The predicate runs with the mutex held by waitForSleeperState; the assertion states that
    // where the lock is not visible.
    mutex_.assertHeld();
    return static_cast<int>(deadlines_.size()) >= count;
  });
}

bool ManualClock::waitForSleeperAt(Date deadline, double timeoutSeconds) const {
  return waitForSleeperState(timeoutSeconds, [&] {
    mutex_.assertHeld();
    // Matches the exact double, so pass the same value that the sleeper used.
    return deadlines_.count(deadline.secondsSince1970) > 0;
  });
}

bool ManualClock::waitForSleeperState(double timeoutSeconds,
                                      const std::function<bool()>& reached) const {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  MutexLock lock(mutex_);
  while (!reached() && changed_.waitUntil(mutex_, until)) {
  }
  // Evaluated once more so that a state reached just as the time ran out still counts.
  return reached();
}

}  // namespace tw
