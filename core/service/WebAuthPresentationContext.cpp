/*
 * Turns a callback-driven browser sign-in into a blocking call that returns the callback URL or
 * throws. The session's completion handler fills a one-shot result on which the calling thread
 * waits, while a mutex-guarded pointer to the newest session lets a later call cancel it.
 */
#include "core/service/WebAuthPresentationContext.h"

#include <optional>
#include <stop_token>
#include <utility>

#include "core/foundation/concurrency/OneShot.h"
#include "core/service/GoogleOIDC.h"

namespace tw {

WebAuthPresentationContext::WebAuthPresentationContext(
    std::shared_ptr<platform::WebAuthenticator> authenticator)
    : authenticator_(std::move(authenticator)) {}

std::string WebAuthPresentationContext::run(const std::string& url,
                                            const std::string& callbackScheme,
                                            std::stop_token stop) {
  // Shared with the completion handler, so the result stays valid even if the handler fires after
  // this call has left.
  auto result = std::make_shared<OneShot<std::string>>();
  auto session = authenticator_->makeSession(
      url, callbackScheme, [result](std::optional<std::string> callback, std::exception_ptr error) {
        if (error) {
          result->fail(error);
        } else if (callback) {
          result->deliver(std::move(*callback));
        } else {
          result->fail(std::make_exception_ptr(GoogleOIDCError::badCallback("no callback URL")));
        }
      });
  std::shared_ptr<platform::WebAuthenticationSession> previous;
  {
    MutexLock lock(mutex_);
    previous = std::exchange(active_, session);
  }
  // Cancelling happens after the lock is released, so no session code runs while mutex_ is held.
  if (previous) previous->cancel();

  const auto finish = [&] {
    MutexLock lock(mutex_);
    // A later run may have put its own session in place already.
    if (active_ == session) active_.reset();
  };
  if (!session->start()) {
    finish();
    throw GoogleOIDCError::badCallback("the sign-in window could not be opened");
  }
  // If stop was already requested, this constructor cancels at once on this thread, so it follows
  // a successful start.
  const std::stop_callback cancelOnStop(stop, [&session] { session->cancel(); });
  try {
    std::string callback = result->wait();
    finish();
    return callback;
  } catch (const platform::WebAuthenticationSessionError& error) {
    finish();
    // Only this code becomes a cancellation; other session errors are rethrown unchanged after
    // cleanup.
    if (error.code() == platform::WebAuthenticationSessionError::canceledLogin) {
      throw GoogleOIDCError::cancelled();
    }
    throw;
  } catch (...) {
    finish();
    throw;
  }
}

bool WebAuthPresentationContext::hasActiveSession() const {
  MutexLock lock(mutex_);
  return active_ != nullptr;
}

}  // namespace tw
