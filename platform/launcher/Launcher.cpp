/*
 * Spawns helper processes and collects them on one background thread. Launching adds a child to a
 * list under the mutex and then writes to an eventfd, because the reaper may be blocked in a poll
 * built from an older list. The reaper rebuilds its poll set each round and removes the children
 * that have ended. Destruction uses the same wake to end the thread, and closes the remaining
 * descriptors only after joining it.
 */
#include "platform/launcher/Launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

extern char** environ;

namespace tw::platform {
namespace {

// Without a pidfd (descriptors exhausted) a child is still reaped, by looking this often.
constexpr int kUnwatchedPollMilliseconds = 1000;

// The spawn's file actions: the three standard streams on /dev/null.
class NullStreams {
 public:
  NullStreams() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  ~NullStreams() { ::posix_spawn_file_actions_destroy(&actions_); }
  // A copy would hold the same initialised actions and destroy them a second time.
  NullStreams(const NullStreams&) = delete;
  NullStreams& operator=(const NullStreams&) = delete;

  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// True when the child is gone: reaped now, or reaped by someone else already.
bool reaped(pid_t pid) {
  int status = 0;
  // With WNOHANG the result is 0 while the child runs, which counts as not gone. ECHILD counts as
  // gone, or the entry would stay in the list for good.
  const pid_t result = ::waitpid(pid, &status, WNOHANG);
  return result == pid || (result < 0 && errno == ECHILD);
}

}  // namespace

Launcher::Launcher() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  reaper_ = std::jthread([this](std::stop_token stop) { reap(stop); });
}

Launcher::~Launcher() {
  // The stop must be requested before the wake: a reaper woken first could see no stop, drain the
  // eventfd and block in poll again, and the join would hang.
  reaper_.request_stop();
  wake();
  reaper_.join();
  MutexLock lock(mutex_);
  for (const auto& child : children_) {
    reaped(child.pid);
    if (child.pidfd >= 0) ::close(child.pidfd);
  }
  ::close(wakeFd_);
}

std::error_code Launcher::launch(const std::string& program, const std::string& argument) {
  // argv takes pointers to mutable characters, hence the copies.
  std::string programCopy = program;
  std::string argumentCopy = argument;
  char* argv[] = {programCopy.data(), argumentCopy.data(), nullptr};
  const NullStreams streams;
  pid_t pid = -1;
  // The error is the return value, not errno.
  const int result = ::posix_spawnp(&pid, program.c_str(), streams.get(), nullptr, argv, environ);
  if (result != 0) return {result, std::generic_category()};
  // The reaper does not know this child yet and so cannot have collected it. A failure gives -1,
  // which puts the reaper on its timed poll.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  {
    MutexLock lock(mutex_);
    children_.push_back({pid, pidfd});
  }
  wake();
  return {};
}

std::size_t Launcher::running() const {
  MutexLock lock(mutex_);
  return children_.size();
}

void Launcher::wake() const {
  // An eventfd adds up what is written, so several wakes before the reaper looks merge into one.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void Launcher::reap(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The descriptors stay valid while polled without the lock, since only this thread closes them
    // as long as it runs.
    std::vector<pollfd> watched{{wakeFd_, POLLIN, 0}};
    bool unwatched = false;
    {
      MutexLock lock(mutex_);
      for (const auto& child : children_) {
        if (child.pidfd >= 0) {
          watched.push_back({child.pidfd, POLLIN, 0});
        } else {
          unwatched = true;
        }
      }
    }
    ::poll(watched.data(), watched.size(), unwatched ? kUnwatchedPollMilliseconds : -1);
    std::uint64_t wakes = 0;
    // Resets the counter, or the next poll would return at once. After a wake by a child or a
    // timeout there may be nothing to read, so the eventfd is non-blocking.
    [[maybe_unused]] const ssize_t drained = ::read(wakeFd_, &wakes, sizeof wakes);
    MutexLock lock(mutex_);
    // Asks about every listed child, not just those poll reported, which also covers children
    // without a pidfd.
    std::erase_if(children_, [](const Child& child) {
      if (!reaped(child.pid)) return false;
      if (child.pidfd >= 0) ::close(child.pidfd);
      return true;
    });
  }
}

}  // namespace tw::platform
