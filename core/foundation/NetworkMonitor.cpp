/*
 * Turns a platform path monitor's updates into calls of one handler, made only when the state
 * differs from the last one stored; both live under one mutex.
 */
#include "core/foundation/NetworkMonitor.h"

namespace tw {

std::shared_ptr<NetworkMonitor> NetworkMonitor::create() {
  return create(platform::makeSystemPathMonitor());
}

std::shared_ptr<NetworkMonitor> NetworkMonitor::create(
    std::shared_ptr<platform::PathMonitor> monitor) {
  return std::shared_ptr<NetworkMonitor>(new NetworkMonitor(std::move(monitor)));
}

NetworkMonitor::NetworkMonitor(std::shared_ptr<platform::PathMonitor> monitor)
    : monitor_(std::move(monitor)) {}

NetworkMonitor::~NetworkMonitor() { monitor_->cancel(); }

void NetworkMonitor::start(Handler handler) {
  {
    MutexLock lock(mutex_);
    handler_ = std::move(handler);
  }
  // A weak reference, because this object owns the path monitor and a strong one in its callback
  // could keep both alive.
  monitor_->start([weak = weak_from_this()](const platform::PathState& path) {
    if (const auto self = weak.lock()) self->receive(path);
  });
}

void NetworkMonitor::stop() { monitor_->cancel(); }

NetworkMonitor::State NetworkMonitor::state() const {
  MutexLock lock(mutex_);
  return state_;
}

void NetworkMonitor::receive(const platform::PathState& path) {
  const State next{path.satisfied, path.expensive, path.constrained};
  Handler handler;
  {
    MutexLock lock(mutex_);
    if (next == state_) return;
    state_ = next;
    // Copied so that the call below runs unlocked; a handler reading state() would otherwise lock
    // the mutex twice.
    handler = handler_;
  }
  if (handler) handler(next);
}

}  // namespace tw
