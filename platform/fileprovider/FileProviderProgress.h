#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/foundation/concurrency/Mutex.h"

namespace tw::platform {

// The progress of one request, shared between the extension (which advances it) and the
// system (which shows and may cancel it). Unit counts are never negative and the completed
// count never exceeds the total: setters clamp, and additions saturate instead of overflowing.
//
// Thread safety: every method may be called from any thread. The cancellation handler runs on
// the thread that cancels (or, when it is set on a progress that is already cancelled, at once
// on the thread that sets it), without the progress's lock held, and at most once. The change
// handler runs after every change of a unit count, on the thread that made it, without the lock
// held, with both counts as they were right after that change; changes made on several threads
// at once may reach it out of order.
class FileProviderProgress {
 public:
  using ChangeHandler = std::function<void(std::int64_t completed, std::int64_t total)>;

  explicit FileProviderProgress(std::int64_t totalUnitCount = 0);

  std::int64_t totalUnitCount() const EXCLUDES(mutex_);
  void setTotalUnitCount(std::int64_t count) EXCLUDES(mutex_);
  std::int64_t completedUnitCount() const EXCLUDES(mutex_);
  void setCompletedUnitCount(std::int64_t count) EXCLUDES(mutex_);
  void addCompletedUnitCount(std::int64_t count) EXCLUDES(mutex_);
  // Completed over total, 0 without units.
  double fractionCompleted() const EXCLUDES(mutex_);

  // Replaces the change handler; null removes it.
  void setChangeHandler(ChangeHandler handler) EXCLUDES(mutex_);

  void setCancellationHandler(std::function<void()> handler) EXCLUDES(mutex_);
  void cancel() EXCLUDES(mutex_);
  bool isCancelled() const EXCLUDES(mutex_);

 private:
  // Sets the total when given, then the completed count when given (added to the current one
  // when `relative`), and calls the change handler when either moved.
  void change(std::optional<std::int64_t> total, std::optional<std::int64_t> completed,
              bool relative) EXCLUDES(mutex_);
  void setCompletedLocked(std::int64_t count) REQUIRES(mutex_);

  mutable Mutex mutex_;  // guards everything below
  std::int64_t total_ GUARDED_BY(mutex_) = 0;
  std::int64_t completed_ GUARDED_BY(mutex_) = 0;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  std::function<void()> cancellationHandler_ GUARDED_BY(mutex_);
  ChangeHandler changeHandler_ GUARDED_BY(mutex_);
};

}  // namespace tw::platform
