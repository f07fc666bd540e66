/*
 * Makes sure that a session's completion runs at most once, whichever thread ends the session
 * first, and extracts lower-cased schemes from URLs.
 */
#include "platform/webauth/WebAuthenticationSession.h"

#include <cctype>

namespace tw::platform {

bool SessionCompletion::complete(std::optional<std::string> callbackURL, std::exception_ptr error) {
  WebAuthenticationSession::Completion completion;
  {
    MutexLock lock(mutex_);
    if (done_) return false;
    done_ = true;
    // Moved out so that it can run after the lock is released and its captures are freed once it
    // returns.
    completion = std::move(completion_);
  }
  if (completion) completion(std::move(callbackURL), std::move(error));
  return true;
}

bool SessionCompletion::isComplete() const {
  MutexLock lock(mutex_);
  return done_;
}

std::string schemeOf(std::string_view url) {
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    // Unsigned, because isalpha and tolower are undefined for negative values other than EOF.
    const auto c = static_cast<unsigned char>(url[i]);
    const bool valid =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!valid) return {};
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

}  // namespace tw::platform
