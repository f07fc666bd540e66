#pragma once

#include <functional>
#include <memory>

#include "core/foundation/concurrency/Mutex.h"
#include "platform/network/PathMonitor.h"

namespace tw {

// The current network path (online, expensive, constrained) with a change callback; the
// content indexer reads it for its pause rules.
//
// Thread safety: `state` may be read from any thread. The callback runs on the path monitor's
// thread, one call at a time and never under the lock, so it may read `state`. Updates that
// arrive after the monitor is gone are ignored.
class NetworkMonitor : public std::enable_shared_from_this<NetworkMonitor> {
 public:
  struct State {
    bool isOnline = true;
    bool isExpensive = false;
    bool isConstrained = false;

    bool operator==(const State&) const = default;
  };
  using Handler = std::function<void(const State&)>;

  // Watches the system's network path; does not start watching yet.
  static std::shared_ptr<NetworkMonitor> create();
  static std::shared_ptr<NetworkMonitor> create(std::shared_ptr<platform::PathMonitor> monitor);

  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Stores `handler` (replacing an earlier one) and starts watching. The handler is called with
  // each new state that differs from the last known one.
  void start(Handler handler);
  // Stops watching for good; a stopped monitor does not start again.
  void stop();
  // The last known state; online, not expensive, not constrained until the first update.
  State state() const;

 private:
  explicit NetworkMonitor(std::shared_ptr<platform::PathMonitor> monitor);
  void receive(const platform::PathState& path);

  const std::shared_ptr<platform::PathMonitor> monitor_;  // constant after construction

  mutable Mutex mutex_;  // guards everything below
  State state_ GUARDED_BY(mutex_);
  Handler handler_ GUARDED_BY(mutex_);
};

}  // namespace tw
