#pragma once

#include <filesystem>

namespace tw::run {

// The run's own directory, "tarnwell-run-<pid>-<uuid>" in $TMPDIR (else /tmp): 0700, as it holds
// plaintext (the random file, the downloaded copies) and the indexes with names, hashes and wrapped
// keys. The run holds an exclusive lock (flock) on it and removes it when it ends, whichever way
// it ends short of SIGKILL. A killed run cannot remove it, so creating one first removes the work
// directories of runs that are gone: their lock is free and their process no longer exists.
//
// Thread safety: construct and destroy on one thread; `path` from any.
class WorkDirectory {
 public:
  static constexpr const char* kPrefix = "tarnwell-run-";

  // Throws std::system_error when the directory cannot be made.
  WorkDirectory();
  ~WorkDirectory();
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Removes the work directories in `parent` whose run is gone.
  static void removeAbandoned(const std::filesystem::path& parent);

 private:
  std::filesystem::path path_;
  int lock_ = -1;  // the directory, opened and locked
};

}  // namespace tw::run
