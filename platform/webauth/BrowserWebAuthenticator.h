#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/foundation/concurrency/Mutex.h"
#include "platform/launcher/Launcher.h"
#include "platform/webauth/WebAuthenticationSession.h"

namespace tw::platform {

// Sign-in pages in the user's own browser: a session opens its URL with `xdg-open` (spawned
// without a shell, the URL as one argument) and completes when the host hands in a URL whose
// scheme equals the session's callback scheme. The containing app installs the handler of that
// URL scheme and passes every URL it receives to `handOff`; a URL of any other scheme is
// refused, so no other page can complete a sign-in.
//
// The browser window is not ours: nothing tells the session that the user closed it. The host
// cancels the session (through the caller of `run`) when the user gives up.
//
// Thread safety: every method may be called from any thread.
class BrowserWebAuthenticator final : public WebAuthenticator,
                                      public std::enable_shared_from_this<BrowserWebAuthenticator> {
 public:
  // `opener` is the program that opens a URL in the user's browser.
  static std::shared_ptr<BrowserWebAuthenticator> create(std::string opener = "xdg-open");

  std::shared_ptr<WebAuthenticationSession> makeSession(
      std::string url, std::string callbackScheme,
      WebAuthenticationSession::Completion completion) override;

  // Completes the running sessions that wait for this URL's scheme; false when none does.
  bool handOff(const std::string& callbackURL);

 private:
  class Session;
  explicit BrowserWebAuthenticator(std::string opener) : opener_(std::move(opener)) {}

  void add(const std::shared_ptr<Session>& session) EXCLUDES(mutex_);
  void remove(const Session* session) EXCLUDES(mutex_);

  const std::string opener_;  // constant after construction
  Launcher launcher_;

  Mutex mutex_;  // guards everything below
  std::vector<std::weak_ptr<Session>> waiting_ GUARDED_BY(mutex_);
};

}  // namespace tw::platform
