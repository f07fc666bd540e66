#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>

#include "core/foundation/Date.h"
#include "core/foundation/concurrency/Mutex.h"

namespace tw {

// The source of time of every component: production uses the system clock, tests a manual
// clock they advance, so that debounce windows, back-off and long periods run without waiting.
//
// Thread safety: every method may be called from any thread.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual Date now() const = 0;

  // Blocks until now() reaches `deadline` or `stop` is requested. Returns true when the
  // deadline was reached, false when stopped first.
  virtual bool sleepUntil(Date deadline, std::stop_token stop) = 0;

  bool sleepFor(double seconds, std::stop_token stop) {
    return sleepUntil(Date{now().secondsSince1970 + seconds}, std::move(stop));
  }
};

// Wall-clock time; sleeps measure intervals on the steady clock so that a change of the
// system time neither shortens nor stretches a wait.
class SystemClock final : public Clock {
 public:
  static std::shared_ptr<SystemClock> shared();
  Date now() const override;
  bool sleepUntil(Date deadline, std::stop_token stop) override;
};

// Time that moves only when a test says so. Sleepers wake when `advance` or `set` carries the
// time to their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Date start = Date{1'700'000'000});

  Date now() const override;
  bool sleepUntil(Date deadline, std::stop_token stop) override;

  void advance(double seconds);
  void set(Date date);

  // Threads blocked in sleepUntil right now, and their earliest deadline; tests wait on these
  // before advancing so that a sleeper is not overtaken by the advance.
  int sleepers() const;
  std::optional<Date> earliestDeadline() const;
  // Blocks (real time, at most `timeoutSeconds`) until at least `count` threads sleep.
  bool waitForSleepers(int count, double timeoutSeconds = 10) const;
  // Blocks (real time) until some thread sleeps with exactly this deadline.
  bool waitForSleeperAt(Date deadline, double timeoutSeconds = 10) const;

 private:
  // Blocks (real time) until `reached`, called with the mutex held, is true.
  bool waitForSleeperState(double timeoutSeconds, const std::function<bool()>& reached) const
      EXCLUDES(mutex_);

  mutable Mutex mutex_;  // guards everything below
  mutable CondVar changed_;
  Date now_ GUARDED_BY(mutex_);
  std::multiset<double> deadlines_ GUARDED_BY(mutex_);
};

}  // namespace tw
