#pragma once

#include <filesystem>
#include <stop_token>
#include <string_view>

#include "core/foundation/concurrency/Clock.h"

namespace tw {

// An advisory, exclusive lock on the file `<directory>/<name>.lock` (flock(2)), shared by every
// process of the app group. flock locks belong to the open file, so two acquisitions in one
// process exclude each other as well. The file is created 0600 and never read or written.
//
// Acquiring never fails: when the file cannot be opened the lock holds nothing and the caller
// proceeds unguarded; when another holder keeps the lock past the time-out the lock holds the
// open file but not the lock, and the caller proceeds unguarded too. Only a stop request while
// waiting throws (CancellationError), and then nothing is held.
//
// The holder releases with `release()` or by dropping the object; either unlocks and closes.
// A lock object is used by one thread at a time.
class CrossProcessLock {
 public:
  // Tries at once and then every 100 ms (on `clock`) until the lock is held or more than
  // `timeoutSeconds` have passed. Creates `directory` (0700) when it is missing.
  static CrossProcessLock acquire(const std::filesystem::path& directory, std::string_view name,
                                  double timeoutSeconds, Clock& clock, std::stop_token stop = {});

  CrossProcessLock(CrossProcessLock&& other) noexcept;
  CrossProcessLock& operator=(CrossProcessLock&& other) noexcept;
  CrossProcessLock(const CrossProcessLock&) = delete;
  CrossProcessLock& operator=(const CrossProcessLock&) = delete;
  ~CrossProcessLock();

  // Unlocks and closes; does nothing when nothing is held. Idempotent.
  void release();

  // The open descriptor of the lock file, or -1.
  int fd() const { return fd_; }
  // Whether the exclusive lock was obtained (false after a time-out or without a file).
  bool isHeld() const { return held_; }

 private:
  CrossProcessLock(int fd, bool held) : fd_(fd), held_(held) {}

  int fd_ = -1;
  bool held_ = false;
};

}  // namespace tw
