/*
 * Keeps a request's unit counts and its cancellation under one mutex. The count setters all go
 * through `change`, which clamps, compares and then reports. Handlers are taken out under the lock
 * and run after it is released, so they may call back into the progress.
 */
#include "platform/fileprovider/FileProviderProgress.h"

#include <algorithm>
#include <utility>

#include "core/foundation/CheckedArithmetic.h"

namespace tw::platform {

FileProviderProgress::FileProviderProgress(std::int64_t totalUnitCount)
    : total_(std::max<std::int64_t>(totalUnitCount, 0)) {}

std::int64_t FileProviderProgress::totalUnitCount() const {
  MutexLock lock(mutex_);
  return total_;
}

void FileProviderProgress::setTotalUnitCount(std::int64_t count) {
  change(count, std::nullopt, false);
}

std::int64_t FileProviderProgress::completedUnitCount() const {
  MutexLock lock(mutex_);
  return completed_;
}

void FileProviderProgress::setCompletedUnitCount(std::int64_t count) {
  change(std::nullopt, count, false);
}

void FileProviderProgress::addCompletedUnitCount(std::int64_t count) {
  change(std::nullopt, count, true);
}

double FileProviderProgress::fractionCompleted() const {
  MutexLock lock(mutex_);
  if (total_ == 0) return 0;
  return static_cast<double>(completed_) / static_cast<double>(total_);
}

void FileProviderProgress::setChangeHandler(ChangeHandler handler) {
  MutexLock lock(mutex_);
  changeHandler_ = std::move(handler);
}

void FileProviderProgress::setCancellationHandler(std::function<void()> handler) {
  {
    MutexLock lock(mutex_);
    if (!cancelled_) {
      cancellationHandler_ = std::move(handler);
      return;
    }
  }
  if (handler) handler();
}

void FileProviderProgress::cancel() {
  std::function<void()> handler;
  {
    MutexLock lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    // Moved out so that the handler's captures are released once it has run.
    handler = std::move(cancellationHandler_);
    cancellationHandler_ = nullptr;
  }
  if (handler) handler();
}

bool FileProviderProgress::isCancelled() const {
  MutexLock lock(mutex_);
  return cancelled_;
}

void FileProviderProgress::change(std::optional<std::int64_t> total,
                                  std::optional<std::int64_t> completed, bool relative) {
  ChangeHandler handler;
  std::int64_t completedNow = 0;
  std::int64_t totalNow = 0;
  {
    MutexLock lock(mutex_);
    // Compared after clamping, so adding units to a progress that is already full reports nothing.
    const auto before = std::pair(completed_, total_);
    if (total) total_ = std::max<std::int64_t>(*total, 0);
    if (!completed) {
      // Clamps the old count to the new total: with 7 of 10 completed, a total of 4 gives 4 of 4.
      setCompletedLocked(completed_);
    } else {
      setCompletedLocked(relative ? saturatingAdd(completed_, *completed) : *completed);
    }
    if (!changeHandler_ || before == std::pair(completed_, total_)) return;
    handler = changeHandler_;
    completedNow = completed_;
    totalNow = total_;
  }
  handler(completedNow, totalNow);
}

void FileProviderProgress::setCompletedLocked(std::int64_t count) {
  // `std::clamp` needs a lower bound no greater than the upper one, which holds because `total_`
  // is raised to at least 0 wherever it is set.
  completed_ = std::clamp<std::int64_t>(count, 0, total_);
}

}  // namespace tw::platform
