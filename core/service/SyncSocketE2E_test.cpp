/*
 * Drives the socket against a real development server process, with time and chance under the
 * tests' control. A test typically signs in, reads the event stream on a Subscriber's thread,
 * provokes the server through its control endpoints and compares the events with the server's own
 * log of upgrades, messages and close codes. The manual clock moves only when a test advances it,
 * so the usual step is to wait until the socket sleeps towards an expected deadline and only then
 * advance; advancing first would shift that deadline. One server serves the whole suite and is
 * reset before each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/api/APIClient.h"
#include "core/api/testing/DevServerControl.h"
#include "core/api/testing/TLSListener.h"
#include "core/api/testing/TestAccounts.h"
#include "core/api/testing/TestTokens.h"
#include "core/foundation/testing/Eventually.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "core/keychain/KeychainStore.h"
#include "core/service/SyncSocket.h"
#include "core/transfer/testing/TransferTestSupport.h"
#include "core/wire/FolderFileBodies.h"
#include "devserver/testing/DevServerProcess.h"

namespace tw {
namespace {

using testing::PushTarget;
using testing_support::eventually;
using testing_support::FixedRandom;
using Event = SyncSocketEvent;

// Reads a socket's stream on a thread of its own and keeps what arrives.
class Subscriber {
 public:
  explicit Subscriber(std::shared_ptr<SyncSocket::EventStream> stream)
      : stream_(std::move(stream)), thread_([this](std::stop_token stop) { read(stop); }) {}

  std::vector<Event> events() const {
    MutexLock lock(mutex_);
    return events_;
  }
  bool ended() const {
    MutexLock lock(mutex_);
    return ended_;
  }
  // Waits until `count` events have arrived (and gives them), or 20 s pass.
  std::vector<Event> waitFor(std::size_t count) const {
    eventually([&] { return events().size() >= count; });
    return events();
  }
  void cancel() { thread_.request_stop(); }
  void join() { thread_.join(); }

 private:
  void read(std::stop_token stop) {
    // next() gives nothing once the stream has finished or this thread is asked to stop. The lock
    // is taken only after it returns, so events() can be read during the wait.
    while (const auto event = stream_->next(stop)) {
      MutexLock lock(mutex_);
      events_.push_back(*event);
    }
    MutexLock lock(mutex_);
    ended_ = true;
  }

  const std::shared_ptr<SyncSocket::EventStream> stream_;
  mutable Mutex mutex_;  // guards everything below
  std::vector<Event> events_ GUARDED_BY(mutex_);
  bool ended_ GUARDED_BY(mutex_) = false;
  // Being last, it starts when the fields it uses exist, and it is stopped and joined before they
  // are destroyed.
  std::jthread thread_;  // last
};

class SyncSocketE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::DevServerProcess>(); }
  static void TearDownTestSuite() { server_.reset(); }

  // The server outlives a test, so what an earlier test left there has to go, including the
  // account under the address that signIn() uses again.
  void SetUp() override { ASSERT_EQ(control().call("POST", "/__control/reset").status, 204); }
  void TearDown() override { socket_.reset(); }

  static testing::DevServerControl control() {
    return testing::DevServerControl(server_->baseUrl());
  }

  // Has no tokens until a sign-up or setTokens() supplies them, as its in-memory keychain is new.
  std::shared_ptr<APIClient> newClient(const std::string& base) {
    return std::make_shared<APIClient>(
        TWConfiguration(*URL::parse(base), std::nullopt, std::nullopt, "group.e2e"),
        KeychainStore::inMemory(), nullptr,
        APIClient::Environment{.lockDirectory = lockDirectory_.path()});
  }

  // A signed-in client of a new account and a socket over it.
  void signIn(double randomFraction = 0.5) {
    client_ = newClient(server_->baseUrl());
    const AuthResponse account = testing::signUpTestAccount(*client_, "sync@example.com");
    deviceId_ = account.device.id;
    rootFolderId_ = account.user.rootFolderId;
    makeSocket(randomFraction);
  }
  // The fraction places the random factor between 0.5 and 1.0: 0 gives 0.5, 0.5 gives 0.75 and 1
  // gives 1.0. With the default of signIn() a first failure therefore waits 2 s times 0.75 = 1.5
  // s. Called again in one test, this releases the fixture's hold on the earlier socket.
  void makeSocket(double randomFraction) {
    socket_ = SyncSocket::create(std::make_shared<APIClientSyncSocket>(client_), clock_,
                                 std::make_shared<FixedRandom>(randomFraction));
  }

  // The upgrade attempts the server logged, once there are `count`.
  static std::vector<testing::PushUpgrade> upgrades(std::size_t count) {
    std::vector<testing::PushUpgrade> logged;
    eventually([&] {
      logged = control().pushUpgrades();
      return logged.size() >= count;
    });
    return logged;
  }

  void createFolder(int n) {
    CreateFolderRequest request;
    request.parentId = rootFolderId_;
    request.metaEnc = Bytes(48, static_cast<std::uint8_t>(n));
    request.nameBlindIndex = std::string(64, "0123456789abcdef"[n % 16]);
    client_->createFolder(request);
  }

  static inline std::unique_ptr<testing::DevServerProcess> server_;
  testing_support::ScratchDirectory lockDirectory_{"tw-sync"};
  const std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<APIClient> client_;
  std::string deviceId_;
  std::string rootFolderId_;
  std::shared_ptr<SyncSocket> socket_;
};

TEST_F(SyncSocketE2ETest, TurnsServerMessagesIntoEvents) {
  signIn();
  Subscriber first(socket_->events());
  socket_->start();
  const auto connected = first.waitFor(1);
  ASSERT_EQ(connected.size(), 1u);
  ASSERT_EQ(connected[0].kind, Event::Kind::connected);
  const std::int64_t latest = connected[0].latestSeq;
  EXPECT_TRUE(socket_->isConnected());

  // A subscriber arriving while connected gets "connected" first; the first stream ends.
  Subscriber second(socket_->events());
  EXPECT_EQ(second.waitFor(1), std::vector<Event>{Event::connected(latest)});
  EXPECT_TRUE(eventually([&] { return first.ended(); }));

  const PushTarget device = PushTarget::device(deviceId_);
  createFolder(1);
  // One new folder is one change, so the range starts and ends at latest + 1.
  ASSERT_EQ(second.waitFor(2).back(), Event::changes(latest + 1, latest + 1));
  control().pushBinary(device, bytesOf(R"({"type":"changes","fromSeq":7,"toSeq":9})"));
  control().call("PUT", "/__control/quota",
                 JSON{{"email", "sync@example.com"}, {"quotaBytes", 5000}});
  control().pushText(device, R"({"type":"quick-send","op":"new","id":"x"})");
  // Without an id this gives no event, and neither do the three messages after it. The final
  // `changes` is the marker: messages are handled in order, so once it has arrived, an event from
  // any of them would already stand before it and break the comparison.
  control().pushText(device, R"({"type":"quick-send","op":"new"})");
  control().pushText(device, R"({"type":"pong"})");
  control().pushText(device, R"({"type":"unheard-of"})");
  control().pushText(device, "not json");
  control().pushText(device, R"({"type":"changes","fromSeq":10,"toSeq":10})");
  const std::vector<Event> expected = {
      Event::connected(latest), Event::changes(latest + 1, latest + 1),
      Event::changes(7, 9),     Event::quota(0, 5000),
      Event::quickSend(),       Event::changes(10, 10)};
  EXPECT_EQ(second.waitFor(expected.size()), expected);
  EXPECT_TRUE(socket_->isConnected());
  EXPECT_EQ(upgrades(1).size(), 1u);
}

TEST_F(SyncSocketE2ETest, PingsEveryThirtySecondsOfTheClock) {
  signIn();
  Subscriber subscriber(socket_->events());
  socket_->start();
  subscriber.waitFor(1);
  const Date start = clock_->now();
  for (int n = 1; n <= 2; ++n) {
    // The sleeper proves that the ping timer is set. Advancing earlier would make the socket count
    // its 30 s from the later time, and the deadlines of 30 s and 60 s after the start would be
    // missed.
    ASSERT_TRUE(clock_->waitForSleeperAt(Date{start.secondsSince1970 + 30 * n}));
    clock_->advance(30);
    std::vector<testing::PushMessage> messages;
    ASSERT_TRUE(eventually([&] {
      messages = control().pushMessages();
      return messages.size() == static_cast<std::size_t>(n);
    }));
    EXPECT_EQ(messages.back().text, R"({"type":"ping"})");
    EXPECT_EQ(messages.back().text.size(), 15u);
  }
  EXPECT_EQ(subscriber.events().size(), 1u);  // the pongs are ignored
}

TEST_F(SyncSocketE2ETest, ExpiredTokenClosesReconnectAtOnceWithARenewedToken) {
  // Tokens that always fall within the renewal margin: every fetch renews the pair.
  control().call("PATCH", "/__control/settings", JSON{{"accessTokenTtl", 20}});
  signIn();
  Subscriber subscriber(socket_->events());
  socket_->start();
  subscriber.waitFor(1);
  // Clears the requests counted at the end but not the upgrades, whose number below still includes
  // the first connection.
  control().call("DELETE", "/__control/log");
  constexpr int kCloses = 3;
  for (int n = 1; n <= kCloses; ++n) {
    EXPECT_EQ(control().closePush(PushTarget::device(deviceId_), 4003), 1);
    // Connected again without the clock moving: no back-off.
    const auto events = subscriber.waitFor(1 + 2 * n);
    ASSERT_EQ(events.size(), 1u + 2 * n);
    EXPECT_EQ(events[2 * n - 1], Event::disconnected());
    EXPECT_EQ(events[2 * n].kind, Event::Kind::connected);
    EXPECT_TRUE(eventually([&] { return control().pushUpgrades().size() == 1u + n; }));
  }
  EXPECT_GE(control().countRequests("/v1/auth/refresh"), kCloses);
  // The clock still stands at its starting value, so no back-off can have run out in between.
  EXPECT_EQ(clock_->now(), Date{1'700'000'000});
}

// The server's clock runs ahead of ours, so it refuses a token our clock calls fresh: the
// socket renews at once instead of offering the refused token again. When the renewal cannot be
// had, the token refused before any "hello" waits for the back-off, attempt after attempt.
TEST_F(SyncSocketE2ETest, ATokenTheServerCallsExpiredIsRenewedAndRefusalsBackOff) {
  for (const bool renewalsFail : {false, true}) {
    SCOPED_TRACE(renewalsFail);
    ASSERT_EQ(control().call("POST", "/__control/reset").status, 204);
    control().call("PATCH", "/__control/settings", JSON{{"accessTokenTtl", 120}});
    signIn();
    Subscriber subscriber(socket_->events());
    socket_->start();
    ASSERT_EQ(subscriber.waitFor(1).back().kind, Event::Kind::connected);
    control().call("DELETE", "/__control/log");
    if (renewalsFail) {
      // More faults than the test can use up, so no renewal succeeds in this round.
      control().call("POST", "/__control/faults",
                     JSON{{"method", "POST"},
                          {"path", "/v1/auth/refresh"},
                          {"action", "status"},
                          {"status", 503},
                          {"count", 100}});
    }
    // Past the token's lifetime by the server's clock only.
    control().call("POST", "/__control/clock", JSON{{"advanceSeconds", 121}});
    ASSERT_EQ(subscriber.waitFor(2).back(), Event::disconnected());
    if (!renewalsFail) {
      EXPECT_EQ(subscriber.waitFor(3).back().kind, Event::Kind::connected);
      EXPECT_EQ(control().countRequests("/v1/auth/refresh"), 1);
      EXPECT_EQ(upgrades(2).back().status, 101);
      EXPECT_EQ(control().pushUpgrades().size(), 2u);
      socket_->stop();
      continue;
    }
    // Greeted before the refusal: one attempt at once, refused before its "hello", then the
    // back-off (attempt 1, 2 s times 0.75; attempt 2, 4 s times 0.75) before each next one.
    for (const auto& [upgradesSoFar, delay] :
         std::vector<std::pair<std::size_t, double>>{{2, 1.5}, {3, 3.0}}) {
      // The count starts at 2: the greeted connection and the retry made at once. Checking it
      // again before the advance shows that the next upgrade waits for the clock.
      ASSERT_EQ(upgrades(upgradesSoFar).size(), upgradesSoFar);
      const Date deadline{clock_->now().secondsSince1970 + delay};
      ASSERT_TRUE(clock_->waitForSleeperAt(deadline));
      EXPECT_EQ(control().pushUpgrades().size(), upgradesSoFar);
      clock_->advance(delay);
    }
    EXPECT_EQ(upgrades(4).size(), 4u);
    // By now a renewal has been tried after each of the first three refusals; the one after the
    // fourth may still be on its way, hence a lower bound.
    EXPECT_GE(control().countRequests("/v1/auth/refresh"), 3);
    socket_->stop();
  }
}

// A peer that stops answering pings (a half-open connection) is left after two unanswered
// pings, and the back-off connects again.
TEST_F(SyncSocketE2ETest, APeerThatStopsAnsweringPingsIsLeft) {
  signIn();
  Subscriber subscriber(socket_->events());
  socket_->start();
  ASSERT_EQ(subscriber.waitFor(1).back().kind, Event::Kind::connected);
  ASSERT_EQ(control().call("PUT", "/__control/push/pong", JSON{{"withhold", true}}).status, 204);
  const Date start = clock_->now();
  // The rounds at 30 s and 60 s send pings that get no pong. At 60 s the silence only equals the
  // limit, so the connection is given up in the third round, at 90 s.
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock_->waitForSleeperAt(Date{start.secondsSince1970 + 30 * n}));
    EXPECT_EQ(subscriber.events().size(), 1u) << n;
    clock_->advance(30);
  }
  ASSERT_EQ(subscriber.waitFor(2).back(), Event::disconnected());
  ASSERT_EQ(control().call("PUT", "/__control/push/pong", JSON{{"withhold", false}}).status, 204);
  ASSERT_TRUE(clock_->waitForSleeperAt(Date{clock_->now().secondsSince1970 + 1.5}));
  clock_->advance(1.5);
  EXPECT_EQ(subscriber.waitFor(3).back().kind, Event::Kind::connected);
}

TEST_F(SyncSocketE2ETest, RevocationEmitsDisconnectedThenDeviceRevokedAndStartWorksAgain) {
  signIn();
  Subscriber subscriber(socket_->events());
  socket_->start();
  subscriber.waitFor(1);
  // Started again in answer to each event, at once: connects again every time.
  constexpr std::size_t kRounds = 10;
  for (std::size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    control().closePush(PushTarget::device(deviceId_), 4001);
    // A round adds three events to the first `connected`: `disconnected`, `deviceRevoked` and,
    // after start(), `connected`. Round 0 therefore expects 3 and then 4 events, round 1 expects 6
    // and then 7.
    const auto revoked = subscriber.waitFor(3 * round + 3);
    ASSERT_EQ(revoked.size(), 3 * round + 3);
    EXPECT_EQ(std::vector<Event>(revoked.end() - 2, revoked.end()),
              (std::vector<Event>{Event::disconnected(), Event::deviceRevoked()}));
    // Works without a stop() because the loop clears loop_ before it emits `deviceRevoked`;
    // otherwise this call could find the old loop still set and do nothing.
    socket_->start();
    const auto restarted = subscriber.waitFor(3 * round + 4);
    ASSERT_EQ(restarted.size(), 3 * round + 4);
    EXPECT_EQ(restarted.back().kind, Event::Kind::connected);
  }

  // The server's "device-revoked" message: the socket closes with 1000.
  control().pushText(PushTarget::device(deviceId_), R"({"type":"device-revoked"})");
  const std::size_t before = 3 * kRounds + 1;
  const auto events = subscriber.waitFor(before + 2);
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(std::vector<Event>(events.end() - 2, events.end()),
            (std::vector<Event>{Event::disconnected(), Event::deviceRevoked()}));
  EXPECT_TRUE(eventually([] {
    const auto logged = control().pushUpgrades();
    // Eleven upgrades are the first connection and one restart in each of the ten rounds.
    return logged.size() == kRounds + 1 && logged.back().closeCode == 1000;
  }));
}

TEST_F(SyncSocketE2ETest, FailuresBackOffByAttemptWithTheRandomFactor) {
  struct Case {
    double fraction;
    std::vector<double> delays;  // attempts 1 to 8
  };
  // The bases are 2, 4, 8, 16, 32 and then 60 s, times 0.5 in the first row and 1.0 in the second.
  // Attempt 6 would be 64 s and is capped, so the delay stays the same from there on.
  const Case cases[] = {
      {0.0, {1, 2, 4, 8, 16, 30, 30, 30}},
      {1.0, {2, 4, 8, 16, 32, 60, 60, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fraction);
    ASSERT_EQ(control().call("POST", "/__control/reset").status, 204);
    signIn(c.fraction);
    // Refused upgrades, a dropped connection and an unlisted close code all count as failures.
    control().call("POST", "/__control/faults",
                   JSON{{"method", "GET"},
                        {"path", "/v1/sync"},
                        {"action", "status"},
                        {"status", 401},
                        {"count", 2}});
    control().call("POST", "/__control/faults",
                   JSON{{"method", "GET"},
                        {"path", "/v1/sync"},
                        {"action", "status"},
                        {"status", 500},
                        {"count", 4}});
    control().call("POST", "/__control/faults",
                   JSON{{"method", "GET"}, {"path", "/v1/sync"}, {"action", "drop"}, {"count", 2}});
    Subscriber subscriber(socket_->events());
    socket_->start();
    // The attempt has ended once its "disconnected" arrives; its ping timer (whose 30 s may
    // equal the back-off) is gone by then, so the sleeper is the back-off.
    const auto waitAndAdvance = [&](std::size_t upgradesLogged, std::size_t events, double delay) {
      ASSERT_EQ(upgrades(upgradesLogged).size(), upgradesLogged);
      ASSERT_EQ(subscriber.waitFor(events).back(), Event::disconnected());
      const Date deadline{clock_->now().secondsSince1970 + delay};
      ASSERT_TRUE(clock_->waitForSleeperAt(deadline));
      clock_->advance(delay);
    };
    for (std::size_t attempt = 1; attempt <= c.delays.size(); ++attempt) {
      SCOPED_TRACE(attempt);
      // Nothing connects in this phase and each failure emits a single event, so the attempt
      // number serves for both counts.
      waitAndAdvance(attempt, attempt, c.delays[attempt - 1]);
    }
    // The faults are used up: the next attempt connects, and "hello" resets the count.
    EXPECT_EQ(subscriber.waitFor(9).back().kind, Event::Kind::connected);
    EXPECT_EQ(upgrades(9).back().status, 101);

    // An unlisted close code fails as attempt 1; a kick during its wait does not shorten it,
    // and the failure after it waits as attempt 1 again.
    control().call(
        "POST", "/__control/faults",
        JSON{{"method", "GET"}, {"path", "/v1/sync"}, {"action", "status"}, {"status", 503}});
    // Upgrade and event numbers part here. The close gives event 10 without a new upgrade, the
    // refused tenth upgrade gives event 11, and the eleventh upgrade succeeds.
    control().closePush(PushTarget::device(deviceId_), 4100);
    ASSERT_EQ(subscriber.waitFor(10).back(), Event::disconnected());
    const Date deadline{clock_->now().secondsSince1970 + c.delays[0]};
    ASSERT_TRUE(clock_->waitForSleeperAt(deadline));
    // The loop is still set, so the kick only resets the count. The next failure then waits
    // delays[0] again and not delays[1].
    socket_->kick();
    EXPECT_EQ(clock_->earliestDeadline(), deadline);
    clock_->advance(c.delays[0]);
    waitAndAdvance(10, 11, c.delays[0]);
    EXPECT_EQ(upgrades(11).back().status, 101);
    socket_->stop();
  }
}

TEST_F(SyncSocketE2ETest, WithoutTokensStartEmitsOneDisconnectedUntilStopped) {
  client_ = newClient(server_->baseUrl());
  makeSocket(0.5);
  Subscriber subscriber(socket_->events());
  socket_->start();
  EXPECT_EQ(subscriber.waitFor(1), std::vector<Event>{Event::disconnected()});
  // The loop has ended but stays set, so neither this call nor the kick starts another. The stop()
  // after them emits nothing, as the socket was not connected, but it clears the loop and lets the
  // next start() work.
  socket_->start();
  socket_->kick();
  socket_->stop();
  EXPECT_EQ(subscriber.events().size(), 1u);
  socket_->start();
  EXPECT_EQ(subscriber.waitFor(2).size(), 2u);
  socket_->stop();
  EXPECT_EQ(subscriber.events().size(), 2u);
  // The token is asked for before a connection is opened, so the server never saw an upgrade.
  EXPECT_TRUE(control().pushUpgrades().empty());
}

TEST_F(SyncSocketE2ETest, StopWhileConnectedClosesWith1001AndKeepsTheSubscriber) {
  signIn();
  Subscriber subscriber(socket_->events());
  socket_->start();
  subscriber.waitFor(1);
  socket_->stop();
  EXPECT_FALSE(socket_->isConnected());
  EXPECT_EQ(subscriber.events().at(1), Event::disconnected());
  EXPECT_TRUE(eventually([] {
    const auto logged = control().pushUpgrades();
    return logged.size() == 1 && logged[0].closeCode == 1001;
  }));
  const std::size_t before = subscriber.events().size();
  socket_->start();
  EXPECT_EQ(subscriber.waitFor(before + 1).back().kind, Event::Kind::connected);
  EXPECT_FALSE(subscriber.ended());
}

TEST_F(SyncSocketE2ETest, SubscriptionsEndAndKeepTheNewest64) {
  signIn(0.5);
  const auto first = socket_->events();
  auto second = socket_->events();  // ends the first, whose end leaves the second subscribed
  // This stream finished when `second` took its place, and nothing had been pushed to it.
  EXPECT_EQ(first->next(), std::nullopt);
  socket_->start();
  ASSERT_EQ(second->next()->kind, Event::Kind::connected);

  // 100 events while the consumer does not read, then a close: once the socket waits to
  // reconnect, all of them went through the stream.
  const PushTarget device = PushTarget::device(deviceId_);
  for (int i = 1; i <= 100; ++i) {
    control().pushText(device, JSON{{"type", "changes"}, {"fromSeq", i}, {"toSeq", i}}.dump());
  }
  control().closePush(device, 4100);
  // The back-off timer is set after `disconnected` has been emitted, so its sleeper shows that the
  // stream has received everything.
  ASSERT_TRUE(clock_->waitForSleeperAt(Date{clock_->now().secondsSince1970 + 1.5}));
  std::vector<Event> expected;
  // The 100 changes and the `disconnected` make 101 events for 64 places, so the oldest 37 are
  // dropped. What remains is changes 38 to 100, which are 63 events, and `disconnected`.
  for (int i = 38; i <= 100; ++i) expected.push_back(Event::changes(i, i));
  expected.push_back(Event::disconnected());
  std::vector<Event> buffered;
  while (buffered.size() < expected.size()) buffered.push_back(*second->next());
  EXPECT_EQ(buffered, expected);

  // A cancelled consumer ends its stream, and the socket lets go of it.
  std::stop_source cancel;
  cancel.request_stop();
  EXPECT_EQ(second->next(cancel.get_token()), std::nullopt);
  const std::weak_ptr<SyncSocket::EventStream> released = second;
  // This is the test's last reference, so the stream can only expire if endSubscription() has
  // dropped the socket's own.
  second.reset();
  EXPECT_TRUE(released.expired());
}

TEST_F(SyncSocketE2ETest, UntrustedCertificatesNeverConnectAndAreRetried) {
  testing::TLSListener listener;
  client_ = newClient("https://127.0.0.1:" + std::to_string(listener.port()));
  // The token expires far in the future, so no renewal comes before the attempts to connect to the
  // listener.
  client_->setTokens(TokenPair{testing::makeAccessToken("user", 4'000'000'000.0), "refresh"});
  makeSocket(0.0);
  Subscriber subscriber(socket_->events());
  socket_->start();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The smallest factor, 0.5, gives waits of 1, 2 and 4 s.
    const double delay = std::min(1 << attempt, 60) * 0.5;
    ASSERT_TRUE(clock_->waitForSleeperAt(Date{clock_->now().secondsSince1970 + delay}));
    EXPECT_GE(listener.connections(), attempt);
    clock_->advance(delay);
  }
  socket_->stop();
  const auto events = subscriber.events();
  EXPECT_TRUE(std::all_of(events.begin(), events.end(),
                          [](const Event& e) { return e == Event::disconnected(); }));
  // all_of() is true for an empty list, so this makes sure that failures were reported at all.
  EXPECT_FALSE(events.empty());
}

std::size_t threadCount() {
  // Linux lists one entry here for each thread of the process.
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

TEST_F(SyncSocketE2ETest, ReleasingAStartedSocketUnderLoadLeavesNothingRunning) {
  signIn();
  // Taken after the sign-up and before start(), so threads that the client and the idle socket
  // already have belong to the baseline.
  const std::size_t threadsBefore = threadCount();
  std::atomic<bool> done{false};
  const PushTarget device = PushTarget::device(deviceId_);
  std::jthread server([&] {
    for (int i = 0; !done; ++i) {
      // Mixes ordinary messages with three ways of losing the connection, an unlisted close code,
      // a drop and an expired token, so that the callers meet the loop in different states.
      switch (i % 4) {
        case 0:
          control().pushText(device, R"({"type":"changes","fromSeq":1,"toSeq":2})");
          break;
        case 1:
          control().closePush(device, 4100);
          break;
        case 2:
          control().dropPush(device);
          break;
        default:
          control().closePush(device, 4003);
      }
    }
  });
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // Adding `t` makes the threads overlap in different calls: at i = 0 they begin with
        // start(), kick(), events() and stop().
        switch ((i + t) % 4) {
          case 0:
            socket_->start();
            break;
          case 1:
            socket_->kick();
            break;
          case 2:
            socket_->events();
            break;
          default:
            socket_->stop();
        }
        // Moves time on so that back-off waits and ping timers can fire while the calls go on.
        clock_->advance(10);
      }
    });
  }
  // Destroying the jthreads joins them, and the server thread keeps disturbing the connection
  // until the last caller is done.
  callers.clear();
  done = true;
  server.join();
  // The last call above may have been a stop(), so this makes sure that the socket is released
  // while started.
  socket_->start();
  std::weak_ptr<SyncSocket> weak = socket_;
  socket_.reset();
  // A task of the socket may hold it for a moment; then it goes, and its threads with it.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }));
}

}  // namespace
}  // namespace tw
