/*
 * Creates browser sign-in sessions and passes incoming callback URLs to those that wait for their
 * scheme. The authenticator and its sessions hold weak references to each other, so neither keeps
 * the other alive. makeSession lists a session; a matching hand-off, a cancel or a failed start
 * takes it off the list. If a hand-off and a cancel race, SessionCompletion lets the first one
 * through.
 */
#include "platform/webauth/BrowserWebAuthenticator.h"

#include <algorithm>

namespace tw::platform {

class BrowserWebAuthenticator::Session final : public WebAuthenticationSession {
 public:
  Session(std::weak_ptr<BrowserWebAuthenticator> owner, std::string url, std::string scheme,
          Completion completion)
      : owner_(std::move(owner)),
        url_(std::move(url)),
        scheme_(std::move(scheme)),
        completion_(std::move(completion)) {}

  bool start() override {
    const auto owner = owner_.lock();
    // A false result of launch means that the opener was started.
    if (owner && !owner->launcher_.launch(owner->opener_, url_)) return true;
    // Taken off the list so that a later URL of its scheme does not complete a session whose start
    // failed.
    if (owner) owner->remove(this);
    return false;
  }

  void cancel() override {
    if (const auto owner = owner_.lock()) owner->remove(this);
    completion_.cancel();
  }

  const std::string& scheme() const { return scheme_; }
  bool deliver(const std::string& callbackURL) {
    return completion_.complete(callbackURL, nullptr);
  }

 private:
  const std::weak_ptr<BrowserWebAuthenticator> owner_;
  const std::string url_;
  const std::string scheme_;  // lower case
  SessionCompletion completion_;
};

std::shared_ptr<BrowserWebAuthenticator> BrowserWebAuthenticator::create(std::string opener) {
  return std::shared_ptr<BrowserWebAuthenticator>(new BrowserWebAuthenticator(std::move(opener)));
}

std::shared_ptr<WebAuthenticationSession> BrowserWebAuthenticator::makeSession(
    std::string url, std::string callbackScheme, WebAuthenticationSession::Completion completion) {
  // schemeOf needs the colon. com.Example.app becomes com.example.app, and an invalid scheme
  // becomes empty, which handOff never matches.
  std::string scheme = schemeOf(callbackScheme + ":");
  auto session = std::make_shared<Session>(weak_from_this(), std::move(url), std::move(scheme),
                                           std::move(completion));
  // Listed before start, so even a quick callback finds it.
  add(session);
  return session;
}

bool BrowserWebAuthenticator::handOff(const std::string& callbackURL) {
  const std::string scheme = schemeOf(callbackURL);
  if (scheme.empty()) return false;
  std::vector<std::shared_ptr<Session>> matching;
  {
    MutexLock lock(mutex_);
    std::erase_if(waiting_, [&](const std::weak_ptr<Session>& weak) {
      const auto session = weak.lock();
      // Entries whose session is gone are dropped on the way.
      if (!session) return true;
      if (session->scheme() != scheme) return false;
      matching.push_back(session);
      return true;
    });
  }
  bool delivered = false;
  // Runs outside the lock, as a completion may call back into this object. deliver stands first so
  // that || cannot skip it.
  for (const auto& session : matching) delivered = session->deliver(callbackURL) || delivered;
  return delivered;
}

void BrowserWebAuthenticator::add(const std::shared_ptr<Session>& session) {
  MutexLock lock(mutex_);
  waiting_.push_back(session);
}

void BrowserWebAuthenticator::remove(const Session* session) {
  MutexLock lock(mutex_);
  std::erase_if(waiting_, [&](const std::weak_ptr<Session>& weak) {
    const auto held = weak.lock();
    return !held || held.get() == session;
  });
}

}  // namespace tw::platform
