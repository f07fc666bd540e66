/*
 * Polls a named lock file with non-blocking flock calls, so the time-out and the stop token keep
 * control of the wait. The loop hands the descriptor to the returned object, locked or not, or
 * closes it when a stop ends the sleep. After that, fd_ marks ownership: a move sets the source to
 * -1, and release, also run by the destructor and move assignment, returns early on it.
 */
#include "core/api/CrossProcessLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/foundation/Error.h"
#include "core/foundation/FileSystem.h"

namespace tw {

CrossProcessLock CrossProcessLock::acquire(const std::filesystem::path& directory,
                                           std::string_view name, double timeoutSeconds,
                                           Clock& clock, std::stop_token stop) {
  createDirectories(directory);
  const auto path = directory / (std::string(name) + ".lock");
  // Close-on-exec: a child program started while we hold the lock must not keep it alive.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return CrossProcessLock(-1, false);

  const double deadline = clock.now().secondsSince1970 + timeoutSeconds;
  while (true) {
    int result;
    do {
      result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return CrossProcessLock(fd, true);
    // The comparison is strict: with a time-out of 0 on an unmoved clock, a failed first try
    // sleeps 0.1 s and tries once more.
    if (clock.now().secondsSince1970 > deadline) return CrossProcessLock(fd, false);
    if (!clock.sleepFor(0.1, stop)) {
      ::close(fd);
      throw CancellationError();
    }
  }
}

CrossProcessLock::CrossProcessLock(CrossProcessLock&& other) noexcept
    : fd_(other.fd_), held_(other.held_) {
  other.fd_ = -1;
  other.held_ = false;
}

CrossProcessLock& CrossProcessLock::operator=(CrossProcessLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    held_ = other.held_;
    other.fd_ = -1;
    other.held_ = false;
  }
  return *this;
}

CrossProcessLock::~CrossProcessLock() { release(); }

void CrossProcessLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  held_ = false;
}

}  // namespace tw
