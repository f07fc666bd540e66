#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/foundation/FileSystem.h"

namespace tw {

// Internal to the cryptography library: one open, read-only descriptor of a regular file, closed
// on every way out. The open never waits: a FIFO or a device is refused ("not a regular file",
// EINVAL), as openRegularFile does; a symbolic link is followed. Failures throw
// std::filesystem::filesystem_error with the system's error.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path);
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // The size found by seeking to the end; the position is back at 0 afterwards.
  std::int64_t sizeBySeeking();
  // Reads until `count` bytes arrived or the file ended; returns the number read.
  std::size_t read(std::uint8_t* buffer, std::size_t count);
  // The same from `offset`, without moving the position.
  std::size_t readAt(std::int64_t offset, std::uint8_t* buffer, std::size_t count);

 private:
  [[noreturn]] void fail(const char* operation) const;

  std::filesystem::path path_;
  FileDescriptor file_;
};

}  // namespace tw
