#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/foundation/concurrency/Mutex.h"
#include "platform/fsevents/InotifyDispatcher.h"

namespace tw {

// Notifications without payload between the processes of one user that share a directory
// (the app group's "notify" directory). Posting replaces the file named after the notification
// atomically; observers watch the directory through the host's inotify dispatcher. Deliveries
// may coalesce: several posts close together can reach an observer as one call, but a post is
// never lost while an observer is registered (when the kernel's event queue overflows, every
// observer is called).
//
// Thread safety: every method may be called from any thread. Callbacks run on the dispatcher's
// delivery thread, one at a time, with no lock held; a callback may post, observe or end an
// observation, but must not destroy the center. Ending an observation waits for a delivery to
// it that is under way (unless it is ended from inside a callback), so its callback never runs
// after that.
class DistributedNotificationCenter {
 public:
  // Keeps an observation alive; destroying it stops the deliveries.
  class Observation {
   public:
    virtual ~Observation() = default;
  };

  // Throws std::system_error when the directory cannot be made or watched (also when the
  // dispatcher can have no inotify instance).
  DistributedNotificationCenter(std::shared_ptr<InotifyDispatcher> dispatcher,
                                std::filesystem::path directory);
  ~DistributedNotificationCenter();
  DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
  DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

  // Names are reverse-DNS texts of letters, digits, ".", "-" and "_"; anything else throws
  // std::invalid_argument (a name becomes a file name). A post that cannot be written is
  // dropped: notifications are hints, and the reader re-reads its state on the next one.
  void post(std::string_view name);
  [[nodiscard]] std::unique_ptr<Observation> observe(std::string name,
                                                     std::function<void()> callback);

 private:
  struct Observer;
  void receive(std::span<const InotifyDispatcher::Event> events);
  void removeObserver(std::uint64_t id);

  // Constant after construction.
  const std::shared_ptr<InotifyDispatcher> dispatcher_;
  const std::filesystem::path directory_;

  Mutex mutex_;  // guards everything below but the client
  std::multimap<std::string, std::pair<std::uint64_t, std::function<void()>>> observers_
      GUARDED_BY(mutex_);
  std::uint64_t nextId_ GUARDED_BY(mutex_) = 1;
  std::uint64_t delivering_ GUARDED_BY(mutex_) = 0;  // the observer being called, 0 for none
  CondVar delivered_;

  // Last: registered once the state above exists.
  InotifyDispatcher::ClientId client_ = 0;
};

}  // namespace tw
