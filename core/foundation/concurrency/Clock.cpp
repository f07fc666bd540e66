#include "core/foundation/concurrency/Clock.h"

#include <chrono>
#include <cmath>

namespace tw {

std::shared_ptr<SystemClock> SystemClock::shared() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

Date SystemClock::now() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date{std::chrono::duration<double>(since).count()};
}

bool SystemClock::sleepUntil(Date deadline, std::stop_token stop) {
  const double seconds = deadline.secondsSince1970 - now().secondsSince1970;
  if (stop.stop_requested()) return false;
  if (!(seconds > 0)) return true;
  // Bound absurd deadlines so the duration arithmetic cannot overflow.
  const auto wait = std::chrono::duration<double>(std::min(seconds, 1e9));
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return !cv.wait_until(lock, stop, until, [] { return false; }) && !stop.stop_requested();
}

ManualClock::ManualClock(Date start) : now_(start) {}

Date ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualClock::sleepUntil(Date deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const auto entry = deadlines_.insert(deadline.secondsSince1970);
  changed_.notify_all();
  const bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
  deadlines_.erase(entry);
  changed_.notify_all();
  return reached;
}

void ManualClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  now_.secondsSince1970 += seconds;
  changed_.notify_all();
}

void ManualClock::set(Date date) {
  std::lock_guard lock(mutex_);
  now_ = date;
  changed_.notify_all();
}

int ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(deadlines_.size());
}

std::optional<Date> ManualClock::earliestDeadline() const {
  std::lock_guard lock(mutex_);
  if (deadlines_.empty()) return std::nullopt;
  return Date{*deadlines_.begin()};
}

bool ManualClock::waitForSleepers(int count, double timeoutSeconds) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                           [&] { return static_cast<int>(deadlines_.size()) >= count; });
}

bool ManualClock::waitForSleeperAt(Date deadline, double timeoutSeconds) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                           [&] { return deadlines_.count(deadline.secondsSince1970) > 0; });
}

}  // namespace tw
