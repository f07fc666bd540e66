#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace tw {

// Internal to the cryptography library: one open, read-only file descriptor, closed on every
// way out. Failures throw std::filesystem::filesystem_error with the system's error.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path);
  ~ReadOnlyFile();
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
  int fd_ = -1;
};

}  // namespace tw
