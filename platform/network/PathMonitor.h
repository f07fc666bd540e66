#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/foundation/concurrency/Mutex.h"

namespace tw::platform {

// The state of the network path: satisfied when traffic can leave the machine; expensive
// (metered) and constrained (low-data mode) as the system reports them.
struct PathState {
  bool satisfied = false;
  bool expensive = false;
  bool constrained = false;

  bool operator==(const PathState&) const = default;
};

// Watches the network path and reports it: first the current path, then each change.
//
// Thread safety: `start` and `cancel` may be called from any thread. Updates are delivered one
// at a time on the monitor's own thread. After `cancel` returns no further update is delivered
// (when `cancel` runs inside an update, none after that update).
class PathMonitor {
 public:
  using Update = std::function<void(const PathState&)>;

  virtual ~PathMonitor() = default;
  // Starts delivering to `update`. A monitor starts once; later calls, and calls after
  // `cancel`, do nothing.
  virtual void start(Update update) = 0;
  virtual void cancel() = 0;
};

// Linux: rtnetlink. The path is satisfied while a unicast default route (IPv4 or IPv6, in any
// routing table but the local one) exists; route, address and link events trigger a fresh
// look. Expensive and constrained are false unless the environment variables
// TW_NETWORK_EXPENSIVE or TW_NETWORK_CONSTRAINED are "1" when the monitor is made. Where
// netlink cannot be opened, no update is delivered.
class NetlinkPathMonitor final : public PathMonitor {
 public:
  NetlinkPathMonitor();
  ~NetlinkPathMonitor() override;

  void start(Update update) override;
  void cancel() override;

  // Reads one buffer of a route dump: true when it holds a default route, false when not;
  // `done` is set when the buffer ends the dump (or reports an error).
  static bool containsDefaultRoute(const void* buffer, std::size_t length, bool& done);

 private:
  struct Worker;

  const bool expensive_;    // constant after construction
  const bool constrained_;  // constant after construction

  Mutex mutex_;  // guards everything below
  bool started_ GUARDED_BY(mutex_) = false;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<Worker> worker_ GUARDED_BY(mutex_);
  std::thread thread_ GUARDED_BY(mutex_);
};

// A monitor whose path the owner sets, for tests. `publish` delivers on the calling thread;
// publish from one thread at a time.
class SettablePathMonitor final : public PathMonitor {
 public:
  void start(Update update) override;
  void cancel() override;

  // Delivers `state` when started and not cancelled.
  void publish(const PathState& state);
  bool isStarted() const;
  bool isCancelled() const;

 private:
  mutable Mutex mutex_;  // guards everything below
  Update update_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  bool cancelled_ GUARDED_BY(mutex_) = false;
};

// The monitor of this platform.
std::unique_ptr<PathMonitor> makeSystemPathMonitor();

}  // namespace tw::platform
