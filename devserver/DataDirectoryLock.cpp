/*
 * Holds a directory by keeping an open descriptor with an exclusive flock on it. Both ways in, the
 * throwing constructor and tryAcquire, go through lockDirectory and differ only in how they report
 * failure.
 */
#include "devserver/DataDirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace tw::devserver {
namespace {

// The locked directory's descriptor; -1 with errno set when it cannot be opened or is locked.
int lockDirectory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for its holder.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may overwrite errno, and the constructor still needs the reason flock failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

DataDirectoryLock::DataDirectoryLock(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  fd_ = lockDirectory(directory);
  if (fd_ >= 0) return;
  if (errno == EWOULDBLOCK) {
    throw std::runtime_error("data directory " + directory.string() +
                             " is in use by another server");
  }
  throw std::runtime_error("cannot use data directory " + directory.string() + ": " +
                           std::strerror(errno));
}

std::optional<DataDirectoryLock> DataDirectoryLock::tryAcquire(
    const std::filesystem::path& directory) {
  const int fd = lockDirectory(directory);
  if (fd < 0) return std::nullopt;
  return DataDirectoryLock(fd);
}

DataDirectoryLock::~DataDirectoryLock() {
  // Closing the descriptor releases the lock; -1 marks a moved-from object, which has nothing to
  // close.
  if (fd_ >= 0) ::close(fd_);
}

DataDirectoryLock::DataDirectoryLock(DataDirectoryLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

}  // namespace tw::devserver
