#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "core/foundation/concurrency/Mutex.h"
#include "platform/webauth/WebAuthenticationSession.h"

namespace tw {

// Shows one sign-in page at a time through a web authenticator (on Linux the user's browser,
// whose callback the host hands in) and waits for its callback URL. A second `run` cancels the
// session of the first, which then ends with GoogleOIDCError::cancelled. There is no window to
// anchor the page to on Linux.
//
// Thread safety: every method may be called from any thread; `run` blocks its caller until the
// session completes or `stop` is requested (which cancels the session).
class WebAuthPresentationContext {
 public:
  explicit WebAuthPresentationContext(std::shared_ptr<platform::WebAuthenticator> authenticator);

  // The callback URL. Throws GoogleOIDCError::cancelled when the user closed the page, the
  // session was cancelled or `stop` was requested; badCallback("the sign-in window could not be
  // opened") when the page could not be shown; badCallback("no callback URL") when the session
  // ended without one; any other error of the session unchanged.
  std::string run(const std::string& url, const std::string& callbackScheme,
                  std::stop_token stop = {}) EXCLUDES(mutex_);

  // Whether a session is running.
  bool hasActiveSession() const EXCLUDES(mutex_);

 private:
  const std::shared_ptr<platform::WebAuthenticator> authenticator_;  // constant

  mutable Mutex mutex_;  // guards everything below
  std::shared_ptr<platform::WebAuthenticationSession> active_ GUARDED_BY(mutex_);
};

}  // namespace tw
