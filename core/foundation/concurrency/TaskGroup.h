#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>

#include "core/foundation/concurrency/Mutex.h"

namespace tw {

// Owns the threads a component starts for its tasks (job workers, timers, short pumps), each a
// std::jthread with its own stop token. Threads that have ended are joined lazily by the next
// `spawn`, so a task may end itself without anyone waiting for it.
//
// The destructor requests stop on every task and joins them. A component owned through a
// shared_ptr may be destroyed on one of its own tasks (when that task drops the last reference);
// the destructor then detaches the calling thread instead of joining it, and the task's thread
// touches nothing of the group after its body returns.
//
// Thread safety: every method may be called from any thread, including from inside a task.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `body` on a new thread. Returns the task's stop source; requesting stop on it (or
  // destroying the group) makes the token passed to `body` stop. Once the group is being
  // destroyed nothing starts and the returned source is already stopped. Throws
  // std::system_error when the system cannot start a thread; `body` must not throw.
  std::stop_source spawn(std::function<void(std::stop_token)> body);

  // Tasks started and not yet ended.
  std::size_t active() const;

 private:
  struct Entry {
    std::jthread thread;
    bool ended = false;  // guarded by State::mutex
  };
  // Shared with the threads, so that a thread that outlives the group (detached because the
  // group was destroyed on it) still has valid bookkeeping to write into.
  struct State {
    Mutex mutex;  // guards everything below
    std::list<Entry> entries GUARDED_BY(mutex);
    bool closed GUARDED_BY(mutex) = false;
  };

  const std::shared_ptr<State> state_;  // constant after construction
};

}  // namespace tw
