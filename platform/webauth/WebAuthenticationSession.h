#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/Error.h"
#include "core/foundation/concurrency/Mutex.h"

namespace tw::platform {

// How a web authentication session ended without a callback URL. `canceledLogin` is the one
// code callers tell apart: the user closed the sign-in window (or the session was cancelled).
class WebAuthenticationSessionError : public Error {
 public:
  enum Code : int {
    canceledLogin = 1,
    failed = 2,  // the sign-in page could not be shown or did not come back to the app
  };

  WebAuthenticationSessionError(Code code, std::string description)
      : Error(std::move(description)), code_(code) {}
  static WebAuthenticationSessionError cancelledByUser() {
    return WebAuthenticationSessionError(canceledLogin, "The user cancelled the sign-in.");
  }

  Code code() const { return code_; }

 private:
  Code code_;
};

// One sign-in shown to the user on a web page: it is started once, and it completes once,
// with the callback URL (the page's redirect to `callbackScheme`) or with an error. Cancelling
// a session that has not completed completes it with `canceledLogin`.
//
// Thread safety: every method may be called from any thread; the completion runs on whichever
// thread completes the session (the host's, a worker's or the canceller's) and never under a
// lock of the session.
class WebAuthenticationSession {
 public:
  // Exactly one of the two is set.
  using Completion =
      std::function<void(std::optional<std::string> callbackURL, std::exception_ptr error)>;

  virtual ~WebAuthenticationSession() = default;

  // False when the page cannot be shown at all; the completion is then never called.
  virtual bool start() = 0;
  virtual void cancel() = 0;
};

// The completion of one session, called at most once whoever finishes first (the page, the
// host or a cancellation). Thread safety: any thread; the completion runs without the lock.
class SessionCompletion {
 public:
  explicit SessionCompletion(WebAuthenticationSession::Completion completion)
      : completion_(std::move(completion)) {}

  // False when the session had completed already.
  bool complete(std::optional<std::string> callbackURL, std::exception_ptr error) EXCLUDES(mutex_);
  bool fail(const WebAuthenticationSessionError& error) {
    return complete(std::nullopt, std::make_exception_ptr(error));
  }
  bool cancel() { return fail(WebAuthenticationSessionError::cancelledByUser()); }
  bool isComplete() const EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;  // guards everything below
  WebAuthenticationSession::Completion completion_ GUARDED_BY(mutex_);
  bool done_ GUARDED_BY(mutex_) = false;
};

// Makes the sessions of one way of showing sign-in pages (the user's browser, or a headless
// stand-in in tests).
class WebAuthenticator {
 public:
  virtual ~WebAuthenticator() = default;
  virtual std::shared_ptr<WebAuthenticationSession> makeSession(
      std::string url, std::string callbackScheme,
      WebAuthenticationSession::Completion completion) = 0;
};

// The scheme of a URL ("com.example.app" of "com.example.app:/done?x=1"), lower-cased; empty
// when the text does not begin with a valid scheme.
std::string schemeOf(std::string_view url);

}  // namespace tw::platform
