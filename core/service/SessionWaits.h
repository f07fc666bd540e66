#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>

#include "core/foundation/concurrency/Mutex.h"

namespace tw {

// The waits of one service for a key to arrive (a pairing waiting for its approval, a recovery
// code's unlock) and the session they began in. Ending the session (signing out, taking on
// another user's session) ends every wait in flight, and a wait stores what it got only while
// its session is still the current one: a key that arrives for an account the device has left
// never lands in the next account's vault.
//
// Thread safety: every method may be called from any thread; `commit` runs its body under the
// lock that ending a session takes, so the two never interleave.
class SessionWaits {
 public:
  // One wait in flight, from construction to destruction. Its token is stopped by the caller's
  // token and by the end of the session it began in.
  class Wait {
   public:
    Wait(SessionWaits& owner, std::stop_token caller) EXCLUDES(owner.mutex_);
    ~Wait() EXCLUDES(owner_.mutex_);
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    std::stop_token token() const { return stop_.get_token(); }

   private:
    friend class SessionWaits;
    struct RequestStop {
      std::stop_source source;
      void operator()() const { source.request_stop(); }
    };

    SessionWaits& owner_;
    std::stop_source stop_;
    std::uint64_t id_ = 0;
    std::uint64_t session_ = 0;
    std::stop_callback<RequestStop> callerStop_;
  };

  // Ends every wait in flight and begins a new session.
  void endSession() EXCLUDES(mutex_);

  // Runs `body` under the lock: when `wait` is given, only while its session is still the
  // current one (otherwise throws CancellationError and runs nothing); with `endsSession`, the
  // session ends first (every other wait in flight ends).
  void commit(const Wait* wait, bool endsSession, const std::function<void()>& body)
      EXCLUDES(mutex_);

 private:
  void endSessionLocked() REQUIRES(mutex_);

  Mutex mutex_;  // guards everything below
  std::uint64_t session_ GUARDED_BY(mutex_) = 0;
  std::uint64_t nextId_ GUARDED_BY(mutex_) = 0;
  std::map<std::uint64_t, std::stop_source> inFlight_ GUARDED_BY(mutex_);
};

}  // namespace tw
