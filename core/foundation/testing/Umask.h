#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace tw::testing_support {

// Sets the process's umask for the object's life, for tests of the modes of files and
// directories the code creates. The umask is process-wide: only for tests that start no thread
// creating files meanwhile.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  const mode_t previous_;
};

// The permission bits of a file or directory, without following a symbolic link; 01000 (no
// permission set has it) when it cannot be read.
inline unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 0777u) : 01000u;
}

}  // namespace tw::testing_support
