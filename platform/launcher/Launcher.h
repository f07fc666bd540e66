#pragma once

#include <sys/types.h>

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/foundation/concurrency/Mutex.h"

namespace tw::platform {

// Starts helper programs that outlive the call (`xdg-open`, and through it a browser or a
// file manager) and reaps them in the background, so the caller never waits for a child and
// no child is left a zombie while the launcher lives.
//
// A child is started with posix_spawnp (found on PATH, no shell) with exactly one argument,
// which therefore cannot be split or interpreted, and with standard input, output and error on
// /dev/null: a helper neither reads the host's input nor writes into its channel.
//
// Each launcher has one reaper thread, which waits on a pidfd per running child. Children still
// running when the launcher is destroyed are left to the process (its parent reaps them when it
// exits).
//
// Thread safety: every method may be called from any thread.
class Launcher {
 public:
  Launcher();
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Starts `program` with `argument`. An empty error when the child runs; otherwise the reason
  // it could not be started (std::errc::no_such_file_or_directory for a missing program).
  std::error_code launch(const std::string& program, const std::string& argument) EXCLUDES(mutex_);

  // Children started and not yet reaped.
  std::size_t running() const EXCLUDES(mutex_);

 private:
  struct Child {
    pid_t pid;
    int pidfd;
  };

  void reap(std::stop_token stop) EXCLUDES(mutex_);
  void wake() const;

  const int wakeFd_;  // an eventfd that tells the reaper to look again; constant

  mutable Mutex mutex_;  // guards everything below
  std::vector<Child> children_ GUARDED_BY(mutex_);

  std::jthread reaper_;  // last: started once the state above exists
};

}  // namespace tw::platform
