/*
 * Keeps a push connection up by alternating attempts and waits: startLocked() spawns one loop
 * task, runLoop() calls connectOnce() repeatedly, and the outcome it returns decides between
 * reconnecting at once, waiting for the back-off timer and ending. Within an attempt a second task
 * pings while the loop's thread blocks in receive() and passes each message to handle(), which
 * updates the state and emits events. Public calls and both tasks meet in the fields under mutex_;
 * emit() pushes and stop() waits only after releasing it. Loop and subscription numbers let late
 * work from an old loop or stream recognise that it has been replaced.
 */
#include "core/service/SyncSocket.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/api/APIClient.h"
#include "core/api/APIError.h"
#include "core/api/BeastWebSocketSession.h"
#include "core/foundation/BestEffort.h"
#include "core/foundation/Log.h"
#include "core/foundation/concurrency/WorkScope.h"
#include "core/wire/SyncMessage.h"

namespace tw {
namespace {

const Logger& logger() {
  static const Logger instance("SyncSocket");
  return instance;
}

constexpr char kPing[] = R"({"type":"ping"})";

// Runs `body` on exit from a scope.
template <class F>
class OnExit {
 public:
  explicit OnExit(F body) : body_(std::move(body)) {}
  // Runs during unwinding too, so `body` must not throw: an exception leaving a destructor ends
  // the process.
  ~OnExit() { body_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F body_;
};

// Blocks until a timer fires `fired`; false when `stop` came first.
bool waitFor(OneShot<bool>& fired, std::stop_token stop) {
  try {
    return fired.wait(std::move(stop));
  } catch (const CancellationError&) {
    return false;
  }
}

}  // namespace

std::optional<URL> APIClientSyncSocket::webSocketURL() const {
  return api_->configuration().webSocketURL();
}

std::string APIClientSyncSocket::currentAccessToken(std::stop_token stop) {
  return api_->currentAccessToken(std::move(stop));
}

void APIClientSyncSocket::renewAccessToken(const std::string& refused, std::stop_token stop) {
  api_->refreshTokens(refused, std::move(stop));
}

SyncSocketEvent SyncSocketEvent::connected(std::int64_t latestSeq) {
  SyncSocketEvent e;
  e.kind = Kind::connected;
  e.latestSeq = latestSeq;
  return e;
}

SyncSocketEvent SyncSocketEvent::changes(std::int64_t fromSeq, std::int64_t toSeq) {
  SyncSocketEvent e;
  e.kind = Kind::changes;
  e.fromSeq = fromSeq;
  e.toSeq = toSeq;
  return e;
}

SyncSocketEvent SyncSocketEvent::quota(std::int64_t usedBytes, std::int64_t quotaBytes) {
  SyncSocketEvent e;
  e.kind = Kind::quota;
  e.usedBytes = usedBytes;
  e.quotaBytes = quotaBytes;
  return e;
}

SyncSocketEvent SyncSocketEvent::quickSend() { return {Kind::quickSend}; }
SyncSocketEvent SyncSocketEvent::deviceRevoked() { return {Kind::deviceRevoked}; }
SyncSocketEvent SyncSocketEvent::disconnected() { return {Kind::disconnected}; }

std::shared_ptr<SyncSocket> SyncSocket::create(std::shared_ptr<SyncSocketAPI> api,
                                               std::shared_ptr<Clock> clock,
                                               std::shared_ptr<RandomSource> random,
                                               std::shared_ptr<WebSocketSession> session) {
  if (!session) session = std::make_shared<BeastWebSocketSession>();
  // The constructor is private, which rules out make_shared, and a shared_ptr must own the socket
  // because its tasks refer to it through weak_from_this().
  return std::shared_ptr<SyncSocket>(
      new SyncSocket(std::move(api), std::move(clock), std::move(random), std::move(session)));
}

// backoff_ is built from the member clock_ because the parameter has been moved from by then; this
// depends on clock_ being declared first.
SyncSocket::SyncSocket(std::shared_ptr<SyncSocketAPI> api, std::shared_ptr<Clock> clock,
                       std::shared_ptr<RandomSource> random,
                       std::shared_ptr<WebSocketSession> session)
    : api_(std::move(api)),
      clock_(std::move(clock)),
      random_(std::move(random)),
      session_(std::move(session)),
      backoff_(clock_) {}

SyncSocket::~SyncSocket() = default;

bool SyncSocket::isConnected() const {
  MutexLock lock(mutex_);
  return isConnected_;
}

std::shared_ptr<SyncSocket::EventStream> SyncSocket::events() {
  auto stream = std::make_shared<EventStream>(kBufferedEvents);
  std::shared_ptr<EventStream> previous;
  {
    MutexLock lock(mutex_);
    // The number tells this stream from its successors: if stream 1 terminates after stream 2 was
    // installed, endSubscription(1) finds subscription_ at 2 and leaves the newer stream in place.
    const std::uint64_t number = ++subscription_;
    stream->onTermination<SyncSocket>(
        weak_from_this(), [number](SyncSocket& socket) { socket.endSubscription(number); });
    // The stream is nobody else's yet, so "connected" comes before anything the loop sends.
    if (isConnected_) stream->push(SyncSocketEvent::connected(latestSeq_));
    previous = std::exchange(continuation_, stream);
  }
  // Finished outside the lock, because the termination handler takes mutex_ itself.
  if (previous) previous->finish();
  return stream;
}

void SyncSocket::endSubscription(std::uint64_t subscription) {
  MutexLock lock(mutex_);
  if (subscription_ == subscription) continuation_.reset();
}

void SyncSocket::emit(const SyncSocketEvent& event) {
  std::shared_ptr<EventStream> stream;
  {
    MutexLock lock(mutex_);
    stream = continuation_;
  }
  if (stream) stream->push(event);
}

void SyncSocket::start() {
  MutexLock lock(mutex_);
  startLocked();
}

// Does not shorten a wait already running; it changes only what the next failure costs. After four
// failures the fifth would be attempt 5 with a base of 32 s, but after a kick it is attempt 1 with
// 2 s.
void SyncSocket::kick() {
  MutexLock lock(mutex_);
  attempt_ = 0;
  startLocked();
}

void SyncSocket::startLocked() {
  // Also true for a loop that ended for want of a URL or tokens, as only stop() and a revocation
  // clear loop_.
  if (loop_) return;
  const std::uint64_t number = ++loopNumber_;
  auto ended = std::make_shared<OneShot<bool>>();
  try {
    // The caller holds mutex_, so a task that runs at once blocks at its first lock until loop_
    // and loopEnded_ are set. If spawn() throws, loop_ stays empty and a later start() can try
    // again.
    loop_ =
        tasks_.spawn([weak = weak_from_this(), number, ended, owner = this](std::stop_token stop) {
          {
            WorkScope scope(owner);
            runLoop(weak, number, std::move(stop));
          }
          ended->deliver(true);
        });
    loopEnded_ = std::move(ended);
  } catch (const std::system_error& error) {
    logger().error(std::string("cannot start the push channel: ") + error.what());
  }
}

void SyncSocket::stop() {
  std::shared_ptr<WebSocketTask> task;
  Ended ended;
  bool wasConnected = false;
  {
    MutexLock lock(mutex_);
    // Requested before the cancel below, so that when receive() fails because of it, connectOnce()
    // sees the stop and returns `finished` instead of planning a retry.
    if (loop_) loop_->request_stop();
    loop_.reset();
    ended = std::exchange(loopEnded_, nullptr);
    task = std::exchange(task_, nullptr);
    wasConnected = std::exchange(isConnected_, false);
  }
  if (task) task->cancel(kGoingAway);
  if (wasConnected) emit(SyncSocketEvent::disconnected());
  // Waits without the lock, which the ending loop needs to clear isConnected_. A call from one of
  // the socket's own tasks skips the wait, since it would hold up the very task it waits for.
  if (ended && !WorkScope::isInside(this)) ended->wait();
}

double SyncSocket::nextDelay() {
  std::int64_t attempt = 0;
  {
    MutexLock lock(mutex_);
    attempt = ++attempt_;
  }
  // 2^6 = 64 already exceeds the cap, so larger exponents would change nothing. Attempt 3 gives 8
  // s, or 6 s with a factor of 0.75; from attempt 6 on the base is 60 s and the delay 30 to 60 s.
  const double base = std::ldexp(1.0, static_cast<int>(std::min<std::int64_t>(attempt, 6)));
  return std::min(base, 60.0) * random_->uniform(0.5, 1.0);
}

void SyncSocket::runLoop(const std::weak_ptr<SyncSocket>& weak, std::uint64_t number,
                         std::stop_token stop) {
  while (!stop.stop_requested()) {
    const ConnectionOutcome outcome = connectOnce(weak, stop);
    auto self = weak.lock();
    if (!self) return;
    {
      MutexLock lock(self->mutex_);
      self->isConnected_ = false;
    }
    // Sent even when the attempt never got a hello, so a subscriber hears of each failed attempt.
    self->emit(SyncSocketEvent::disconnected());
    switch (outcome) {
      case ConnectionOutcome::revoked: {
        // The loop is over before anyone hears of it: a start() in answer to the event
        // starts a new loop instead of finding this one still set.
        {
          MutexLock lock(self->mutex_);
          // After a stop() and start(), loop_ belongs to a newer loop, which this one must not
          // clear.
          if (self->loopNumber_ == number) self->loop_.reset();
        }
        self->emit(SyncSocketEvent::deviceRevoked());
        return;
      }
      case ConnectionOutcome::finished:
        return;  // `loop_` stays set: start() does nothing until stop()
      case ConnectionOutcome::retryNow: {
        MutexLock lock(self->mutex_);
        self->attempt_ = 0;
        break;
      }
      case ConnectionOutcome::retryLater: {
        const double delay = self->nextDelay();
        // Whole nanoseconds, truncated.
        const double seconds = std::floor(delay * 1e9) / 1e9;
        const Date deadline{self->clock_->now().secondsSince1970 + seconds};
        // Shared with the callback, because a stop can end this wait while the timer is still
        // pending.
        const auto fired = std::make_shared<OneShot<bool>>();
        self->backoff_.schedule(deadline, [fired] { fired->deliver(true); });
        // The wait does not hold the socket: releasing it stops this loop, which ends the wait.
        self.reset();
        if (!waitFor(*fired, stop)) return;
        break;
      }
    }
  }
}

// Holds the socket only in short blocks and not while it fetches a token or waits in receive(), so
// that these waits cannot keep a released socket alive.
SyncSocket::ConnectionOutcome SyncSocket::connectOnce(const std::weak_ptr<SyncSocket>& weak,
                                                      std::stop_token stop) {
  std::shared_ptr<SyncSocketAPI> api;
  std::optional<URL> url;
  {
    const auto self = weak.lock();
    if (!self) return ConnectionOutcome::finished;
    api = self->api_;
    url = api->webSocketURL();
  }
  if (!url) return ConnectionOutcome::finished;
  std::string token;
  try {
    token = api->currentAccessToken(stop);
  } catch (const CancellationError&) {
    return ConnectionOutcome::finished;
  } catch (const APIError& error) {
    // Of the API errors, only a revoked device or missing tokens end the loop; the others may pass
    // and are retried after the back-off.
    if (error.kind() == APIError::Kind::deviceRevoked) return ConnectionOutcome::revoked;
    if (error.kind() == APIError::Kind::notSignedIn) return ConnectionOutcome::finished;
    return ConnectionOutcome::retryLater;
  } catch (const std::exception&) {
    return ConnectionOutcome::retryLater;
  }

  std::shared_ptr<WebSocketTask> task;
  std::stop_source pinger;
  auto pingEnded = std::make_shared<OneShot<bool>>();
  std::shared_ptr<Clock> clock;
  std::shared_ptr<std::atomic<double>> lastHeard;  // on the clock, in seconds since 1970
  {
    const auto self = weak.lock();
    if (!self) return ConnectionOutcome::finished;
    task = self->session_->webSocketTask(*url, token);
    {
      MutexLock lock(self->mutex_);
      // Stored before resume() so that a stop() from here on finds the connection and can cancel
      // it.
      self->task_ = task;
    }
    task->resume();
    clock = self->clock_;
    // Starts at the present time, so a server that never answers gets the same silence limit as
    // one that falls quiet later.
    lastHeard = std::make_shared<std::atomic<double>>(clock->now().secondsSince1970);
    try {
      pinger = self->tasks_.spawn([task = std::weak_ptr<WebSocketTask>(task), clock, lastHeard,
                                   pingEnded, owner = self.get()](std::stop_token pingStop) {
        {
          WorkScope scope(owner);
          ping(task, clock, *lastHeard, std::move(pingStop));
        }
        pingEnded->deliver(true);
      });
    } catch (const std::system_error&) {
      // Without this the wait in endPings would never return.
      pingEnded->deliver(true);  // no pings on this connection; the server closes it if it must
    }
  }
  // The ping task ends with the attempt, and the attempt ends after it.
  const OnExit endPings([&] {
    pinger.request_stop();
    pingEnded->wait();
  });

  // Catches a stop() that ran before task_ was stored and so had nothing of this attempt to
  // cancel.
  if (stop.stop_requested()) {
    task->cancel(kGoingAway);
    return ConnectionOutcome::finished;
  }
  bool greeted = false;  // the server said hello on this connection
  for (;;) {
    std::string text;
    try {
      text = task->receive(stop);
    } catch (const CancellationError&) {
      task->cancel(kGoingAway);
      return ConnectionOutcome::finished;
    } catch (const WebSocketError&) {
      // A cancel by stop() can arrive here as an ordinary failure and must not lead to a retry.
      if (stop.stop_requested()) return ConnectionOutcome::finished;
      const auto code = task->closeCode();
      if (code == kTokenExpiredCode) {
        // The server's clock decides: renewing only when ours says the token is due would send
        // the refused token again, for ever.
        bestEffort(logger(), "renewing the access token",
                   [&] { api->renewAccessToken(token, stop); });
        // Returned whether or not the renewal worked. `greeted` starts as false on the next
        // connection, so a second refusal before any hello waits for the back-off.
        return greeted ? ConnectionOutcome::retryNow : ConnectionOutcome::retryLater;
      }
      if (code == kRevokedCode) return ConnectionOutcome::revoked;
      return ConnectionOutcome::retryLater;
    }
    // Whatever arrives counts as a sign of life, even a pong or an unreadable message, so the time
    // is recorded before the text is parsed.
    lastHeard->store(clock->now().secondsSince1970);
    std::optional<ConnectionOutcome> outcome;
    {
      const auto self = weak.lock();
      if (!self) {
        task->cancel(kGoingAway);
        return ConnectionOutcome::finished;
      }
      outcome = self->handle(text, greeted);
    }
    if (outcome) {
      task->cancel(kNormalClosure);
      return *outcome;
    }
    if (stop.stop_requested()) {
      task->cancel(kGoingAway);
      return ConnectionOutcome::finished;
    }
  }
}

std::optional<SyncSocket::ConnectionOutcome> SyncSocket::handle(const std::string& text,
                                                                bool& greeted) {
  const SyncMessage message = SyncMessage::parse(text);
  switch (message.kind) {
    case SyncMessage::Kind::hello: {
      greeted = true;
      {
        MutexLock lock(mutex_);
        // Only the hello resets the count, not the mere opening of a connection, so a server that
        // accepts and then closes still meets growing delays. The state is set before the event
        // goes out, so a subscriber reacting to it sees the socket as connected.
        attempt_ = 0;
        isConnected_ = true;
        latestSeq_ = message.latestSeq;
      }
      emit(SyncSocketEvent::connected(message.latestSeq));
      return std::nullopt;
    }
    case SyncMessage::Kind::changes:
      emit(SyncSocketEvent::changes(message.fromSeq, message.toSeq));
      return std::nullopt;
    case SyncMessage::Kind::quota:
      emit(SyncSocketEvent::quota(message.usedBytes, message.quotaBytes));
      return std::nullopt;
    case SyncMessage::Kind::quickSend:
      emit(SyncSocketEvent::quickSend());
      return std::nullopt;
    case SyncMessage::Kind::deviceRevoked:
      return ConnectionOutcome::revoked;
    case SyncMessage::Kind::pong:
    case SyncMessage::Kind::unknown:
      return std::nullopt;
  }
  return std::nullopt;
}

// Checks for silence before each send. With nothing heard since 0 s, pings go out at 30 s and at
// 60 s, where the silence equals the limit but does not exceed it; at 90 s the connection is
// cancelled, which makes the receive() in connectOnce() fail.
void SyncSocket::ping(const std::weak_ptr<WebSocketTask>& task, const std::shared_ptr<Clock>& clock,
                      const std::atomic<double>& lastHeard, std::stop_token stop) {
  Timer timer(clock);
  while (!stop.stop_requested()) {
    const auto fired = std::make_shared<OneShot<bool>>();
    timer.schedule(Date{clock->now().secondsSince1970 + kPingInterval},
                   [fired] { fired->deliver(true); });
    if (!waitFor(*fired, stop)) return;
    const auto connection = task.lock();
    if (!connection || stop.stop_requested()) return;
    // A peer that answered none of the last pings is gone, whatever TCP says: the attempt
    // fails and the back-off reconnects.
    if (clock->now().secondsSince1970 - lastHeard.load() > kSilenceLimit) {
      connection->cancel(kGoingAway);
      return;
    }
    // A ping that cannot be sent does not end the connection; the next one tries again.
    bestEffort(logger(), "sending a ping", [&] { connection->send(kPing, stop); });
  }
}

}  // namespace tw
