#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/api/HTTPSession.h"
#include "core/foundation/concurrency/Mutex.h"
#include "platform/webauth/WebAuthenticationSession.h"

namespace tw::testing {

// Plays the user's browser for tests: a session sends its URL as a GET through an HTTPSession,
// follows no redirect, and completes with the answer's "Location" when that location's scheme
// is the callback scheme (what a browser hands back to the app). Any other answer completes
// with WebAuthenticationSessionError::failed; a transport failure completes with that failure.
//
// Switches: `closeWindows` plays the user closing the sign-in window (a started session
// completes with canceledLogin and sends nothing); `hold` keeps started sessions waiting before
// they send anything until they are cancelled or `hold(false)` releases them.
//
// Thread safety: every method may be called from any thread. Each session sends on a thread of
// its own, joined by the authenticator's destructor; sessions still held then end cancelled.
class HeadlessWebAuthenticator final : public platform::WebAuthenticator {
 public:
  explicit HeadlessWebAuthenticator(std::shared_ptr<HTTPSession> http);
  ~HeadlessWebAuthenticator() override;

  std::shared_ptr<platform::WebAuthenticationSession> makeSession(
      std::string url, std::string callbackScheme,
      platform::WebAuthenticationSession::Completion completion) override;

  void closeWindows(bool close) EXCLUDES(mutex_);
  void hold(bool held) EXCLUDES(mutex_);
  // Sessions waiting in `hold` right now.
  int heldSessions() const EXCLUDES(mutex_);

 private:
  class Session;

  // True once the session may send; false when it was cancelled while held.
  bool awaitRelease(const Session& session) EXCLUDES(mutex_);
  void wakeHeld() EXCLUDES(mutex_);
  bool closesWindows() const EXCLUDES(mutex_);
  void addWorker(std::jthread worker) EXCLUDES(mutex_);

  const std::shared_ptr<HTTPSession> http_;  // constant after construction

  mutable Mutex mutex_;  // guards everything below
  CondVar changed_;
  bool closeWindows_ GUARDED_BY(mutex_) = false;
  bool held_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;  // held sessions end cancelled
  int waiting_ GUARDED_BY(mutex_) = 0;
  std::vector<std::jthread> workers_ GUARDED_BY(mutex_);
};

}  // namespace tw::testing
