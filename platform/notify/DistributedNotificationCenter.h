#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/foundation/concurrency/Mutex.h"

namespace tw {

// Notifications without payload between the processes of one user that share a directory
// (the app group's "notify" directory). Posting replaces the file named after the notification
// atomically; observers watch the directory with inotify. Deliveries may coalesce: several
// posts close together can reach an observer as one call, but a post is never lost while an
// observer is registered.
//
// Thread safety: every method may be called from any thread. Callbacks run on the center's
// watcher thread, one at a time, with no lock held; a callback may post, observe or end an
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

  explicit DistributedNotificationCenter(std::filesystem::path directory);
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
  void watch(std::stop_token stop);
  void removeObserver(std::uint64_t id);

  const std::filesystem::path directory_;  // constant after construction
  int inotifyFd_ = -1;
  int wakeFd_ = -1;

  Mutex mutex_;  // guards everything below but the watcher
  std::multimap<std::string, std::pair<std::uint64_t, std::function<void()>>> observers_
      GUARDED_BY(mutex_);
  std::uint64_t nextId_ GUARDED_BY(mutex_) = 1;
  std::uint64_t delivering_ GUARDED_BY(mutex_) = 0;  // the observer being called, 0 for none
  CondVar delivered_;

  std::jthread watcher_;  // last: started once the state above exists
};

}  // namespace tw
