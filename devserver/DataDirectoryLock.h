#pragma once

#include <filesystem>
#include <optional>

// An exclusive advisory lock (flock) on a server's data directory, held for the object's life.
// Two servers on one directory would wreck each other: each clears the directory when it starts
// and keeps what it stored in memory. The kernel drops the lock when its holder dies, however it
// dies, so a free lock marks a directory that no server uses any more.
//
// Thread safety: a value; move it between threads freely.
namespace tw::devserver {

class DataDirectoryLock {
 public:
  // Creates the directory when missing and takes its lock. Throws std::runtime_error ("data
  // directory <dir> is in use by another server") when another process holds it, before
  // anything in it is touched.
  explicit DataDirectoryLock(const std::filesystem::path& directory);
  // The lock of an existing directory, or absent when another process holds it or the
  // directory cannot be opened.
  static std::optional<DataDirectoryLock> tryAcquire(const std::filesystem::path& directory);

  ~DataDirectoryLock();
  DataDirectoryLock(DataDirectoryLock&& other) noexcept;
  DataDirectoryLock& operator=(DataDirectoryLock&&) = delete;
  DataDirectoryLock(const DataDirectoryLock&) = delete;
  DataDirectoryLock& operator=(const DataDirectoryLock&) = delete;

 private:
  explicit DataDirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tw::devserver
