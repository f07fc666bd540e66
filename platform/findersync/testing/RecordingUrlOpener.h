#pragma once

#include <string>
#include <vector>

#include "core/foundation/concurrency/Mutex.h"
#include "platform/findersync/UrlOpener.h"

namespace tw::platform::testing_support {

// Keeps every URL it is asked to open, in order, and opens nothing.
class RecordingUrlOpener final : public UrlOpener {
 public:
  void open(const std::string& url) override EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    opened_.push_back(url);
  }
  std::vector<std::string> opened() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return opened_;
  }
  void clear() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    opened_.clear();
  }

 private:
  mutable Mutex mutex_;  // guards everything below
  std::vector<std::string> opened_ GUARDED_BY(mutex_);
};

}  // namespace tw::platform::testing_support
