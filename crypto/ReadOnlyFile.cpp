/*
 * Reads a regular file through one descriptor, either from the current position or at a given
 * offset. Short and interrupted reads are retried inside the loops, so a result smaller than
 * `count` means that the file ended. Every failed system call goes through fail(), which turns
 * errno into an exception naming the path.
 */
#include "crypto/ReadOnlyFile.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tw {

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path) : path_(path) {
  std::error_code error;
  file_ = openRegularFile(path, 0, error);
  // Kept apart from the other errors only to give the clearer message.
  if (error == std::errc::invalid_argument) {
    throw std::filesystem::filesystem_error("not a regular file", path_, error);
  }
  if (error) throw std::filesystem::filesystem_error("open", path_, error);
}

void ReadOnlyFile::fail(const char* operation) const {
  // errno is copied first, before building the exception can run anything that changes it.
  const std::error_code error(errno, std::generic_category());
  throw std::filesystem::filesystem_error(operation, path_, error);
}

// Moves the position that read() uses, so calling it between reads starts them again from the
// beginning.
std::int64_t ReadOnlyFile::sizeBySeeking() {
  const off_t end = ::lseek(file_.get(), 0, SEEK_END);
  if (end < 0) fail("seek");
  if (::lseek(file_.get(), 0, SEEK_SET) < 0) fail("seek");
  return static_cast<std::int64_t>(end);
}

std::size_t ReadOnlyFile::read(std::uint8_t* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(file_.get(), buffer + done, count - done);
    if (n < 0) {
      // A signal arrived before any data; nothing was read, so the same request is repeated.
      if (errno == EINTR) continue;
      fail("read");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t ReadOnlyFile::readAt(std::int64_t offset, std::uint8_t* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    // Each round continues after what has arrived: with offset 100, count 50 and 30 bytes read,
    // the next one asks for 20 bytes at 130.
    const ssize_t n = ::pread(file_.get(), buffer + done, count - done,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace tw
