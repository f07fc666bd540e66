/*
 * A started session normally gets a thread of its own, which passes the hold gate, performs one
 * request and reports through the session's completion. The authenticator owns those threads and
 * the mutex-guarded switches they consult, while each session keeps a plain reference back to it.
 * Changes to the held or stopping flag are followed by a notification, which is what moves waiting
 * threads on.
 */
#include "platform/webauth/testing/HeadlessWebAuthenticator.h"

#include <utility>

namespace tw::testing {

using platform::WebAuthenticationSessionError;

class HeadlessWebAuthenticator::Session final
    : public platform::WebAuthenticationSession,
      public std::enable_shared_from_this<HeadlessWebAuthenticator::Session> {
 public:
  Session(HeadlessWebAuthenticator& owner, std::string url, std::string scheme,
          Completion completion)
      : owner_(owner),
        url_(std::move(url)),
        scheme_(std::move(scheme)),
        completion_(std::move(completion)) {}

  bool start() override {
    // The switch is read once, here, so changing it later does not affect a session that has
    // already started.
    if (owner_.closesWindows()) {
      completion_.cancel();
      return true;
    }
    // The thread's copy of the shared pointer keeps the session alive until send() returns, even
    // if the caller drops its own.
    owner_.addWorker(std::jthread([self = shared_from_this()] { self->send(); }));
    return true;
  }

  void cancel() override {
    // The same stop source feeds both the wait in awaitRelease() and the HTTP request, so a cancel
    // reaches the worker in either place.
    stop_.request_stop();
    completion_.cancel();
  }

  std::stop_token stopToken() const { return stop_.get_token(); }

 private:
  void send() {
    if (!owner_.awaitRelease(*this)) {
      completion_.cancel();
      return;
    }
    try {
      HTTPRequest request;
      request.url = url_;
      const HTTPResponse response = owner_.http_->perform(request, stop_.get_token());
      const auto location = response.header("Location");
      // A 302 and a 307 both divide to 3 and qualify if the scheme matches; a 200 fails even with
      // a matching Location.
      if (response.status / 100 == 3 && location && platform::schemeOf(*location) == scheme_) {
        completion_.complete(*location, nullptr);
      } else {
        completion_.fail(WebAuthenticationSessionError(WebAuthenticationSessionError::failed,
                                                       "The sign-in page answered " +
                                                           std::to_string(response.status) +
                                                           " without returning to the app."));
      }
    } catch (...) {
      // An exception that left the thread's function would terminate the process, so whatever was
      // thrown is handed to the completion.
      completion_.complete(std::nullopt, std::current_exception());
    }
  }

  HeadlessWebAuthenticator& owner_;  // outlives the session's worker, which it joins
  const std::string url_;
  const std::string scheme_;
  std::stop_source stop_;
  platform::SessionCompletion completion_;
};

HeadlessWebAuthenticator::HeadlessWebAuthenticator(std::shared_ptr<HTTPSession> http)
    : http_(std::move(http)) {}

HeadlessWebAuthenticator::~HeadlessWebAuthenticator() {
  std::vector<std::jthread> workers;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    // The threads are moved out so that they can be joined without the mutex: a held worker must
    // take it again to leave awaitRelease(), and joining under the lock would deadlock.
    workers = std::move(workers_);
  }
  changed_.notifyAll();
  workers.clear();  // joins
}

std::shared_ptr<platform::WebAuthenticationSession> HeadlessWebAuthenticator::makeSession(
    std::string url, std::string callbackScheme,
    platform::WebAuthenticationSession::Completion completion) {
  // The added colon lets the bare scheme go through the same schemeOf() as the Location, so both
  // sides of the later comparison have the same form.
  return std::make_shared<Session>(*this, std::move(url), platform::schemeOf(callbackScheme + ":"),
                                   std::move(completion));
}

void HeadlessWebAuthenticator::closeWindows(bool close) {
  MutexLock lock(mutex_);
  closeWindows_ = close;
}

void HeadlessWebAuthenticator::hold(bool held) {
  {
    MutexLock lock(mutex_);
    held_ = held;
  }
  changed_.notifyAll();
}

int HeadlessWebAuthenticator::heldSessions() const {
  MutexLock lock(mutex_);
  return waiting_;
}

bool HeadlessWebAuthenticator::awaitRelease(const Session& session) {
  const std::stop_token stop = session.stopToken();
  MutexLock lock(mutex_);
  // A session that is not held raises and lowers the count within one hold of the mutex, so
  // heldSessions() sees it only while wait() has released the lock.
  ++waiting_;
  while (held_ && !stopping_ && !stop.stop_requested()) changed_.wait(mutex_, stop);
  --waiting_;
  return !stopping_ && !stop.stop_requested();
}

bool HeadlessWebAuthenticator::closesWindows() const {
  MutexLock lock(mutex_);
  return closeWindows_;
}

void HeadlessWebAuthenticator::addWorker(std::jthread worker) {
  MutexLock lock(mutex_);
  // Finished threads stay in the list too; the destructor joins them all.
  workers_.push_back(std::move(worker));
}

}  // namespace tw::testing
