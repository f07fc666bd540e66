/*
 * Drives the pairing steps end to end against a test server process, with real clients playing the
 * new device and the approver. The server is shared by the suite and reset before each test, and
 * its control endpoints set the codes it hands out, inject faults, move its clock and expose its
 * request log. Waits run on a `ManualClock`, so polling intervals are checked without real delays.
 * Where a wait has to sleep, it runs on a second thread while the test advances the clock or
 * requests a stop.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <random>
#include <thread>

#include "core/api/APIClient.h"
#include "core/api/testing/DevServerControl.h"
#include "core/api/testing/TestAccounts.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/testing/ThrownBy.h"
#include "core/keychain/KeychainStore.h"
#include "core/pairing/PairingInvite.h"
#include "core/pairing/PairingService.h"
#include "crypto/PairingCrypto.h"
#include "devserver/testing/DevServerProcess.h"

namespace tw {
namespace {

using testing_support::thrownBy;
using Codes = testing::DevServerControl::PairingCodes;

// The pairing steps against the local test server, which computes the codes itself.
class PairingServiceE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::DevServerProcess>(); }
  static void TearDownTestSuite() { server_.reset(); }

  // The reset clears what the previous test left on the shared server. The process id and a random
  // number keep the lock directories of parallel runs apart.
  void SetUp() override {
    ASSERT_EQ(control().call("POST", "/__control/reset").status, 204);
    lockDirectory_ =
        std::filesystem::temp_directory_path() /
        ("tw-pairing-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  }
  void TearDown() override { std::filesystem::remove_all(lockDirectory_); }

  static testing::DevServerControl control() {
    return testing::DevServerControl(server_->baseUrl());
  }

  // Each client gets its own in-memory keychain, so two clients in a test act as separate devices,
  // although they share the test's lock directory.
  std::unique_ptr<APIClient> newClient() {
    return std::make_unique<APIClient>(
        TWConfiguration(*URL::parse(server_->baseUrl()), std::nullopt, std::nullopt, "group.e2e"),
        KeychainStore::inMemory(), nullptr,
        APIClient::Environment{.lockDirectory = lockDirectory_});
  }
  // A new account's first device.
  std::unique_ptr<APIClient> signedIn(const std::string& email) {
    auto client = newClient();
    testing::signUpTestAccount(*client, email);
    return client;
  }
  // Another device of that account.
  std::unique_ptr<APIClient> secondDevice(const std::string& email) {
    auto client = newClient();
    const AuthResponse answer = client->login(
        LoginRequest{email, testing::testAuthKey(), "Other Mac", Platform::macos, {}});
    // Installs the login's tokens so that this client can start a bound request, which goes out
    // with the bearer token.
    client->setTokens(TokenPair{answer.accessToken, answer.refreshToken});
    return client;
  }

  // Polls of the test server since the log was cleared.
  static int polls() {
    int n = 0;
    for (const auto& request : control().requests()) {
      // The list of pending requests shares the path prefix and the method of a poll, so it is
      // excluded by name. Starts and approvals are not GETs and drop out on the method.
      if (request.method == "GET" && request.path.starts_with("/v1/auth/pair/") &&
          request.path != "/v1/auth/pair/pending") {
        ++n;
      }
    }
    return n;
  }

  // Makes the server answer a poll with `status`. Only GETs are matched, so the POST that starts a
  // pairing still succeeds. Faults added one after another are used up in that order, one per
  // request.
  static void fault(int status) {
    ASSERT_EQ(control()
                  .call("POST", "/__control/faults",
                        JSON{{"action", "status"},
                             {"method", "GET"},
                             {"path", "/v1/auth/pair/*"},
                             {"status", status}})
                  .status,
              201);
  }

  static inline std::unique_ptr<testing::DevServerProcess> server_;
  std::filesystem::path lockDirectory_;
};

TEST_F(PairingServiceE2ETest, StartAcceptsOnlyTheCodeOfItsOwnKey) {
  auto device = newClient();
  const PairingSession session = PairingService::start(*device, "New Mac", false);
  EXPECT_EQ(session.code, pairingDigits(session.keyPair.publicKey()).substr(0, 8));
  EXPECT_FALSE(session.pollSecret.empty());
  ASSERT_TRUE(session.expiresAt.has_value());

  // A shortened code fails the length check, even where its digits agree with the key.
  ASSERT_TRUE(control().setPairingCodes(Codes::shortened));
  EXPECT_EQ(thrownBy<PairingError>([&] { PairingService::start(*device, "New Mac", false); }),
            PairingError::serverMismatch());
  // This code has the right length and belonged to the first session's key, but each `start`
  // generates a fresh pair, so the prefix no longer fits.
  ASSERT_TRUE(control().setPairingCodes(Codes::fixed, session.code));
  EXPECT_EQ(thrownBy<PairingError>([&] { PairingService::start(*device, "New Mac", false); }),
            PairingError::serverMismatch());
}

TEST_F(PairingServiceE2ETest, TypedDigitsSelectAmongRequestsOfOneCodeAndTheKeyIsDelivered) {
  auto approver = signedIn("approver@example.com");
  const MasterKey mk = MasterKey::generate();
  auto device = newClient();
  // Another key's request filed first under the code of this device's key, then this device's.
  const PairingKeyPair key = PairingKeyPair::generate();
  // The key is made before the request so that its code is known in time to file another key's
  // request under it. `PairingService::start` generates its pair internally, which is why this
  // test calls `pairStart` directly and builds the session by hand.
  const std::string code = pairingDigits(key.publicKey()).substr(0, 8);
  ASSERT_TRUE(control().setPairingCodes(Codes::fixed, code));
  const PairStartResponse other = device->pairStart(
      PairStartRequest{PairingKeyPair::generate().publicKey(), "Other Mac", Platform::macos});
  ASSERT_TRUE(control().setPairingCodes(Codes::key));
  const PairStartResponse started =
      device->pairStart(PairStartRequest{key.publicKey(), "New Mac", Platform::macos});
  ASSERT_EQ(other.code, code);
  ASSERT_EQ(started.code, code);
  const PairingSession first(started.pairingId, started.code, started.expiresAt, key,
                             started.pollSecret);
  // Both requests pass the code filter and the other one was filed first, so this holds only if
  // all 16 digits are compared.
  EXPECT_EQ(PairingService::resolve(*approver, *parseTyped(first.formattedCode())).pairingId,
            first.pairingId);

  control().call("DELETE", "/__control/log");
  // The code matches, the key does not: nothing is posted.
  const PairingInvite wrongKey = *parseTyped(first.code + "00000000");
  // Code and key are right, but the invite's id belongs to neither request. Both are dropped
  // before any key is compared, hence `notFound`.
  const PairingInvite wrongId{"", first.code, first.keyPair.publicKey(), std::nullopt};
  const PairingInvite noCode = *parseTyped("0000000000000000");
  EXPECT_EQ(thrownBy<PairingError>([&] { PairingService::approve(*approver, wrongKey, mk); }),
            PairingError::keyMismatch());
  EXPECT_EQ(thrownBy<PairingError>([&] { PairingService::approve(*approver, wrongId, mk); }),
            PairingError::notFound());
  EXPECT_EQ(thrownBy<PairingError>([&] { PairingService::approve(*approver, noCode, mk); }),
            PairingError::notFound());
  // The log was cleared above, so zero means that none of the three refused invites led to an
  // approval.
  EXPECT_EQ(control().countRequests("/v1/auth/pair/approve"), 0);

  // The scanned link takes the other branch of `resolve`, which compares the full public key
  // instead of the digits.
  const PendingPairing approved =
      PairingService::approve(*approver, *parseScanned(first.qrString()), mk);
  EXPECT_EQ(approved.pairingId, first.pairingId);
  EXPECT_EQ(approved.deviceName, "New Mac");

  // Nobody advances this clock: the approval is already posted, so the first poll delivers it and
  // the wait never sleeps.
  ManualClock clock;
  const auto [answer, delivered] = PairingService::waitForApproval(*device, first, clock);
  EXPECT_EQ(delivered, mk);
  EXPECT_EQ(answer.user.email, "approver@example.com");
  EXPECT_EQ(answer.device.name, "New Mac");
  EXPECT_FALSE(answer.wrappedMasterKey.has_value());
  // Calling `me` with the delivered tokens shows that the server accepts them and ties them to the
  // device named in the approval.
  device->setTokens(TokenPair{answer.accessToken, answer.refreshToken});
  EXPECT_EQ(device->me().device.id, answer.device.id);
}

TEST_F(PairingServiceE2ETest, PollOutcomes) {
  auto device = newClient();
  ManualClock clock;
  struct Case {
    int status;
    bool expired;  // else the poll's own APIError
  };
  // 404 and 410 are both turned into `expired`, while 400 is neither that nor retryable and leaves
  // the wait as the client threw it. Each round starts a new request, and its fault is consumed by
  // that round's first poll.
  for (const Case c : {Case{404, true}, Case{410, true}, Case{400, false}}) {
    const PairingSession session = PairingService::start(*device, "New Mac", false);
    fault(c.status);
    if (c.expired) {
      EXPECT_EQ(thrownBy<PairingError>(
                    [&] { PairingService::waitForKeyDelivery(*device, session, clock); }),
                PairingError::expired())
          << c.status;
    } else {
      const auto error =
          thrownBy<APIError>([&] { PairingService::waitForKeyDelivery(*device, session, clock); });
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind(), APIError::Kind::badRequest);
    }
  }

  // A wrong secret finds nothing; a request past its expiry on the server is expired; a session
  // past its own expiry asks nothing.
  PairingSession session = PairingService::start(*device, "New Mac", false);
  // A copy, so that the original session keeps its valid secret for the checks that follow.
  PairingSession wrongSecret = session;
  wrongSecret.pollSecret = "wrong";
  EXPECT_EQ(thrownBy<PairingError>(
                [&] { PairingService::waitForKeyDelivery(*device, wrongSecret, clock); }),
            PairingError::expired());
  // Moves the server's clock only; `clock`, which the session's own expiry is compared with, stays
  // where it was.
  control().call("POST", "/__control/clock", JSON{{"advanceSeconds", 601}});
  EXPECT_EQ(
      thrownBy<PairingError>([&] { PairingService::waitForKeyDelivery(*device, session, clock); }),
      PairingError::expired());
  control().call("DELETE", "/__control/log");
  // One second in the past trips the expiry check at the top of the loop, before any request,
  // which is why the cleared log must show no polls.
  session.expiresAt = Date{clock.now().secondsSince1970 - 1};
  EXPECT_EQ(
      thrownBy<PairingError>([&] { PairingService::waitForKeyDelivery(*device, session, clock); }),
      PairingError::expired());
  EXPECT_EQ(polls(), 0);
}

TEST_F(PairingServiceE2ETest, BusyAnswersPollAgainEveryTwoSecondsUntilRejected) {
  auto device = newClient();
  ManualClock clock;
  const PairingSession session = PairingService::start(*device, "New Mac", false);
  control().call("DELETE", "/__control/log");
  fault(429);
  fault(503);
  // The wait blocks in its sleeps until this thread advances the clock, so it needs a thread of
  // its own.
  auto waiting = std::async(std::launch::async, [&] {
    return thrownBy<PairingError>(
        [&] { PairingService::waitForKeyDelivery(*device, session, clock); });
  });
  // 429, 503, then "pending": each followed by a 2 s sleep on the clock.
  for (int poll = 1; poll <= 3; ++poll) {
    // Finding a sleeper due in exactly 2 seconds proves the interval and also that the poll before
    // it has finished, so the count below cannot race with it.
    ASSERT_TRUE(clock.waitForSleeperAt(Date{clock.now().secondsSince1970 + 2})) << poll;
    EXPECT_EQ(polls(), poll);
    // Rejecting while the waiter sleeps after its third poll lets the fourth poll be the one that
    // sees it, which gives the total of 4.
    if (poll == 3) {
      ASSERT_TRUE(control().rejectPairing(session.pairingId));
    }
    clock.advance(2);
  }
  EXPECT_EQ(waiting.get(), PairingError::rejected());
  EXPECT_EQ(polls(), 4);
}

TEST_F(PairingServiceE2ETest, CancellingEndsTheWaitPromptly) {
  auto device = newClient();
  ManualClock clock;
  const PairingSession session = PairingService::start(*device, "New Mac", false);
  std::stop_source stop;
  // True only for a `CancellationError`; a normal return gives false, and any other exception
  // resurfaces at `waiting.get()`.
  auto waiting = std::async(std::launch::async, [&] {
    try {
      PairingService::waitForKeyDelivery(*device, session, clock, stop.get_token());
    } catch (const CancellationError&) {
      return true;
    }
    return false;
  });
  // Stopping only once the waiter sleeps makes this a test of interrupting the sleep, not of the
  // check at the top of the loop.
  ASSERT_TRUE(clock.waitForSleepers(1));
  stop.request_stop();
  // The clock is never advanced, so nothing but the stop can end the sleep. The 10 real seconds
  // are just an upper limit for noticing it.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST_F(PairingServiceE2ETest, WatcherReportsBoundRequestsOnceAndTheyReceiveOnlyTheKey) {
  auto approver = signedIn("bound@example.com");
  auto keyless = secondDevice("bound@example.com");
  auto stranger = newClient();
  // Filed without a bearer token, so it belongs to no account and must not appear in the watcher's
  // report.
  PairingService::start(*stranger, "Unbound Mac", false);
  const PairingSession session = PairingService::start(*keyless, "Other Mac", true);

  PairingRequestWatcher watcher(std::shared_ptr<APIClient>(std::move(approver)));
  auto reported = watcher.newRequests();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].pairingId, session.pairingId);
  EXPECT_EQ(reported[0].bound, true);
  EXPECT_EQ(formattedCode(reported[0]), session.formattedCode());
  // The request is still pending on the server; it is left out because its id is now in the
  // watcher's set. After `forget` it shows up again.
  EXPECT_TRUE(watcher.newRequests().empty());
  watcher.forget(session.pairingId);
  EXPECT_EQ(watcher.newRequests().size(), 1u);
}

TEST_F(PairingServiceE2ETest, BoundApprovalCarriesOnlyKeyMaterial) {
  auto approver = signedIn("keyonly@example.com");
  auto keyless = secondDevice("keyonly@example.com");
  const PairingSession session = PairingService::start(*keyless, "Other Mac", true);
  const MasterKey mk = MasterKey::generate();
  const auto pending = approver->pairPending(std::nullopt);
  ASSERT_EQ(pending.size(), 1u);
  // This overload takes the listed request as it is and seals to its key without going through
  // `resolve`.
  PairingService::approve(*approver, pending[0], mk);

  ManualClock clock;
  const auto [answer, delivered] = PairingService::waitForKeyDelivery(*keyless, session, clock);
  EXPECT_EQ(delivered, mk);
  EXPECT_FALSE(answer.accessToken.has_value());
  EXPECT_FALSE(answer.user.has_value());
  // Polls the same approved request again, this time as a sign-in. The missing tokens and user
  // make it fail, though the key itself was deliverable.
  const auto error =
      thrownBy<APIError>([&] { PairingService::waitForApproval(*keyless, session, clock); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text(), "incomplete pairing approval");
}

}  // namespace
}  // namespace tw
