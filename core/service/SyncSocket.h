#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/api/WebSocketTask.h"
#include "core/foundation/URL.h"
#include "core/foundation/concurrency/BoundedStream.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/concurrency/OneShot.h"
#include "core/foundation/concurrency/RandomSource.h"
#include "core/foundation/concurrency/TaskGroup.h"
#include "core/foundation/concurrency/Timer.h"

namespace tw {

class APIClient;

// What the push channel needs of the API client: where the socket is, and a current token.
class SyncSocketAPI {
 public:
  virtual ~SyncSocketAPI() = default;
  // None when no socket URL can be built from the configuration.
  virtual std::optional<URL> webSocketURL() const = 0;
  // Renewed first when near its expiry; throws the client's APIError (notSignedIn without
  // tokens, deviceRevoked when the renewal says so) or CancellationError.
  virtual std::string currentAccessToken(std::stop_token stop) = 0;
  // Renews the pair whatever the local clock says, unless another renewal has already replaced
  // `refused`; throws what `currentAccessToken` throws.
  virtual void renewAccessToken(const std::string& refused, std::stop_token stop) = 0;
};

// The push channel's view of the API client.
class APIClientSyncSocket final : public SyncSocketAPI {
 public:
  explicit APIClientSyncSocket(std::shared_ptr<APIClient> api) : api_(std::move(api)) {}
  std::optional<URL> webSocketURL() const override;
  std::string currentAccessToken(std::stop_token stop) override;
  void renewAccessToken(const std::string& refused, std::stop_token stop) override;

 private:
  const std::shared_ptr<APIClient> api_;
};

// What the push channel tells its subscriber.
struct SyncSocketEvent {
  enum class Kind { connected, changes, quota, quickSend, deviceRevoked, disconnected };
  Kind kind = Kind::disconnected;
  std::int64_t latestSeq = 0;   // connected
  std::int64_t fromSeq = 0;     // changes
  std::int64_t toSeq = 0;       // changes
  std::int64_t usedBytes = 0;   // quota
  std::int64_t quotaBytes = 0;  // quota

  static SyncSocketEvent connected(std::int64_t latestSeq);
  static SyncSocketEvent changes(std::int64_t fromSeq, std::int64_t toSeq);
  static SyncSocketEvent quota(std::int64_t usedBytes, std::int64_t quotaBytes);
  static SyncSocketEvent quickSend();
  static SyncSocketEvent deviceRevoked();
  static SyncSocketEvent disconnected();

  bool operator==(const SyncSocketEvent&) const = default;
};

// Keeps one authenticated WebSocket connection to the server's push endpoint open while it is
// started: pings every 30 s (a connection on which nothing was heard for more than two ping
// intervals has failed), reconnects after failures with a randomised exponential back-off
// (2^attempt s capped at 60 s, times a factor between 0.5 and 1.0), and hands the server's
// messages as events to one subscriber, whose stream keeps the newest 64 undelivered events.
// Close code 4003 (expired token) renews the token (the server's clock, not ours, says when it
// expired) and reconnects at once when the connection had been greeted, else after the back-off,
// so a server that refuses every token is not asked again faster than after failures; 4001, a
// "device-revoked" message or a revoked renewal ends the loop with `disconnected` then
// `deviceRevoked`; no socket URL or no tokens end it with one `disconnected` until `stop()`.
// Nothing is thrown to callers and nothing of the messages or the token is logged.
//
// The run loop and each connection's ping task run on the socket's task group and hold the
// socket weakly: releasing a started socket stops and joins them. Back-off and ping are timers
// on the injected clock.
//
// Thread safety: every method may be called from any thread. Events are pushed from the run
// loop's thread or the caller of `stop`/`events`; the stream's termination handler may run on
// the consumer's thread. After `stop()` returns no task of the socket runs any more (unless it
// was called from one of them). No lock is held across connect, receive, send or an emission.
class SyncSocket : public std::enable_shared_from_this<SyncSocket> {
 public:
  using EventStream = BoundedStream<SyncSocketEvent>;

  static constexpr std::size_t kBufferedEvents = 64;
  static constexpr double kPingInterval = 30;
  // Silence after which the peer counts as gone: two pings unanswered.
  static constexpr double kSilenceLimit = 2 * kPingInterval;
  static constexpr std::uint16_t kNormalClosure = 1000;
  static constexpr std::uint16_t kGoingAway = 1001;
  static constexpr std::uint16_t kRevokedCode = 4001;
  static constexpr std::uint16_t kTokenExpiredCode = 4003;

  // Without a session the socket makes its own over Beast.
  static std::shared_ptr<SyncSocket> create(std::shared_ptr<SyncSocketAPI> api,
                                            std::shared_ptr<Clock> clock,
                                            std::shared_ptr<RandomSource> random,
                                            std::shared_ptr<WebSocketSession> session = nullptr);
  ~SyncSocket();
  SyncSocket(const SyncSocket&) = delete;
  SyncSocket& operator=(const SyncSocket&) = delete;

  bool isConnected() const;
  // A new stream that becomes the only subscriber; the previous subscriber's stream finishes.
  // A subscriber arriving while connected gets `connected` first.
  std::shared_ptr<EventStream> events();
  // Starts the run loop unless it was started (and not stopped) already.
  void start();
  // Stops the run loop and closes the connection with 1001; emits `disconnected` when
  // connected. The subscriber stays subscribed.
  void stop();
  // Resets the back-off count, then does what `start` does.
  void kick();

 private:
  enum class ConnectionOutcome { retryLater, retryNow, revoked, finished };

  SyncSocket(std::shared_ptr<SyncSocketAPI> api, std::shared_ptr<Clock> clock,
             std::shared_ptr<RandomSource> random, std::shared_ptr<WebSocketSession> session);

  static void runLoop(const std::weak_ptr<SyncSocket>& weak, std::uint64_t number,
                      std::stop_token stop);
  static ConnectionOutcome connectOnce(const std::weak_ptr<SyncSocket>& weak, std::stop_token stop);
  // Pings every kPingInterval; ends the connection when nothing was heard on it (`lastHeard`)
  // for longer than kSilenceLimit.
  static void ping(const std::weak_ptr<WebSocketTask>& task, const std::shared_ptr<Clock>& clock,
                   const std::atomic<double>& lastHeard, std::stop_token stop);
  // Acts on one received message (a hello sets `greeted`); returns the outcome that ends the
  // attempt, if any.
  std::optional<ConnectionOutcome> handle(const std::string& text, bool& greeted) EXCLUDES(mutex_);
  // The back-off delay after another failure (counts it).
  double nextDelay() EXCLUDES(mutex_);
  void endSubscription(std::uint64_t subscription) EXCLUDES(mutex_);
  void emit(const SyncSocketEvent& event) EXCLUDES(mutex_);
  void startLocked() REQUIRES(mutex_);

  // Settled when a run loop has ended; `stop` waits for it.
  using Ended = std::shared_ptr<OneShot<bool>>;

  // Constant after construction.
  const std::shared_ptr<SyncSocketAPI> api_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<RandomSource> random_;
  const std::shared_ptr<WebSocketSession> session_;

  mutable Mutex mutex_;  // guards everything below
  std::shared_ptr<WebSocketTask> task_ GUARDED_BY(mutex_);
  std::optional<std::stop_source> loop_ GUARDED_BY(mutex_);
  std::uint64_t loopNumber_ GUARDED_BY(mutex_) = 0;  // of the newest loop
  Ended loopEnded_ GUARDED_BY(mutex_);
  std::shared_ptr<EventStream> continuation_ GUARDED_BY(mutex_);
  std::uint64_t subscription_ GUARDED_BY(mutex_) = 0;
  std::int64_t latestSeq_ GUARDED_BY(mutex_) = 0;
  std::int64_t attempt_ GUARDED_BY(mutex_) = 0;
  bool isConnected_ GUARDED_BY(mutex_) = false;

  Timer backoff_;    // guards itself
  TaskGroup tasks_;  // last: stopped and joined before anything above goes
};

}  // namespace tw
