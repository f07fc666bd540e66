/*
 * Stamps each wait with the session number under one mutex, so ending a session stops registered
 * waits and makes their later commits throw.
 */
#include "core/service/SessionWaits.h"

#include "core/foundation/Error.h"

namespace tw {

SessionWaits::Wait::Wait(SessionWaits& owner, std::stop_token caller)
    : owner_(owner), callerStop_(std::move(caller), RequestStop{stop_}) {
  MutexLock lock(owner_.mutex_);
  id_ = owner_.nextId_++;
  session_ = owner_.session_;
  owner_.inFlight_.emplace(id_, stop_);
}

SessionWaits::Wait::~Wait() {
  MutexLock lock(owner_.mutex_);
  owner_.inFlight_.erase(id_);
}

void SessionWaits::endSession() {
  MutexLock lock(mutex_);
  endSessionLocked();
}

void SessionWaits::commit(const Wait* wait, bool endsSession, const std::function<void()>& body) {
  MutexLock lock(mutex_);
  // Compared before the increment below, so a wait from session 4 can itself begin session 5 and
  // still run its body.
  if (wait != nullptr && wait->session_ != session_) throw CancellationError();
  if (endsSession) endSessionLocked();
  body();
}

void SessionWaits::endSessionLocked() {
  ++session_;
  // Callbacks registered on these tokens run inside this call, with the mutex held.
  for (auto& [id, stop] : inFlight_) stop.request_stop();
}

}  // namespace tw
