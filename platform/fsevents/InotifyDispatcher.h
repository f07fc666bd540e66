#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tw {

// One inotify instance and one delivery thread that hands each client the events of the watches
// it added. A user has few inotify instances (fs.inotify.max_user_instances, 128 by default,
// shared by all of the user's processes), so a host makes one dispatcher and gives it to every
// file-system watcher and notification center it builds. The instance is opened, and the thread
// started, when the first client registers.
//
// Several clients may watch the same directory: the kernel keeps one watch per directory and
// instance, whose mask grows to cover every client's; each client receives only the events its
// own mask asks for, plus IN_IGNORED and IN_UNMOUNT of its watches and every IN_Q_OVERFLOW.
//
// Thread safety: every method may be called from any thread, also from inside a receiver or a
// posted task. Receivers and tasks run on the delivery thread, one at a time, with no lock held.
// After `removeClient` returns, no receiver or task of that client runs any more (from the
// delivery thread itself it does not wait for the call it is made from). The last owner may
// release the dispatcher on its delivery thread: the thread then ends on its own.
class InotifyDispatcher {
 public:
  // The label of the delivery thread in logs.
  static constexpr std::string_view kLabel = "com.velkor.tarnwell.fsevents";

  struct Event {
    int watch = -1;  // -1 for IN_Q_OVERFLOW
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string_view name;  // empty for an event of the watched directory itself
  };
  using ClientId = std::uint64_t;
  // Called with the events of one read, in the kernel's order; the names live for the call.
  using Receiver = std::function<void(std::span<const Event> events)>;

  struct WatchResult {
    int watch = -1;
    int error = 0;  // an errno value when no watch was added
  };

  InotifyDispatcher();
  ~InotifyDispatcher();
  InotifyDispatcher(const InotifyDispatcher&) = delete;
  InotifyDispatcher& operator=(const InotifyDispatcher&) = delete;

  // Throws std::system_error when no inotify instance can be had; its text names the limit
  // (fs.inotify.max_user_instances) when that is the cause. A later call tries again.
  ClientId addClient(Receiver receiver);
  // Removes the client's watches and its tasks that have not run.
  void removeClient(ClientId client);

  // inotify_add_watch for the client with `mask` (event bits and IN_ONLYDIR, IN_DONT_FOLLOW,
  // IN_EXCL_UNLINK). The same directory added twice by one client gives the same watch.
  WatchResult addWatch(ClientId client, const std::string& path, std::uint32_t mask);
  void removeWatch(ClientId client, int watch);

  // Runs `task` on the delivery thread later, unless the client is removed first.
  void post(ClientId client, std::function<void()> task);
  // Runs `task` on the delivery thread and waits for it (at once when called on that thread).
  // False when it did not run because the client was removed.
  bool run(ClientId client, const std::function<void()>& task);

  // For tests: while paused, nothing is read from the instance, so events queue up in the
  // kernel (up to fs.inotify.max_queued_events, then IN_Q_OVERFLOW). Tasks still run.
  // `pauseReading` returns once a read under way has ended.
  void pauseReading();
  void resumeReading();
  // For tests: an errno that addWatch answers for a path instead of adding a watch (0: add it).
  void setWatchFault(std::function<int(const std::string& path)> fault);

 private:
  struct Core;
  static void loop(const std::shared_ptr<Core>& core);

  const std::shared_ptr<Core> core_;
};

}  // namespace tw
