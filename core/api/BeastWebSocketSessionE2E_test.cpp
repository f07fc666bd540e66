/*
 * Runs real WebSocket tasks against a local server process and checks both ends: what the task
 * returns or throws, and what the server logged through its control calls. One process serves the
 * whole suite, while each test resets it and signs up an account whose token and device id address
 * the push channel. The last test uses a local TLS listener instead, to see certificates being
 * refused.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/api/APIClient.h"
#include "core/api/BeastWebSocketSession.h"
#include "core/api/testing/DevServerControl.h"
#include "core/api/testing/TLSListener.h"
#include "core/api/testing/TestAccounts.h"
#include "core/foundation/testing/Eventually.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "core/keychain/KeychainStore.h"
#include "devserver/testing/DevServerProcess.h"

namespace tw {
namespace {

using testing::PushTarget;
using testing_support::eventually;

// The Beast WebSocket task against the local test server's push channel.
class BeastWebSocketSessionE2ETest : public ::testing::Test {
 protected:
  // Starting a process is slow, so the tests share one and rely on the reset in SetUp for a clean
  // state.
  static void SetUpTestSuite() { server_ = std::make_unique<testing::DevServerProcess>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // A failed reset stops the test here, before it can run on state left by an earlier one.
    ASSERT_EQ(control().call("POST", "/__control/reset").status, 204);
    client_ = std::make_unique<APIClient>(
        TWConfiguration(*URL::parse(server_->baseUrl()), std::nullopt, std::nullopt, "group.e2e"),
        KeychainStore::inMemory(), nullptr,
        APIClient::Environment{.lockDirectory = lockDirectory_.path()});
    const AuthResponse account = testing::signUpTestAccount(*client_, "ws@example.com");
    deviceId_ = account.device.id;
    token_ = account.accessToken;
  }

  static testing::DevServerControl control() {
    return testing::DevServerControl(server_->baseUrl());
  }
  // Static, like the other helpers, so that lambdas without captures can reach the server and the
  // client.
  static URL socketURL() { return *client().configuration().webSocketURL(); }
  static APIClient& client() { return *client_; }

  // A started task and the server's "hello" on it.
  std::shared_ptr<WebSocketTask> connected(const std::string& token) {
    auto task = session_.webSocketTask(socketURL(), token);
    task->resume();
    // Waiting for the greeting proves that the upgrade is complete, so a cancel that follows takes
    // the path with a close frame instead of just dropping the socket.
    EXPECT_EQ(JSON::parse(task->receive({}))["type"], "hello");
    return task;
  }

  static inline std::unique_ptr<testing::DevServerProcess> server_;
  static inline std::unique_ptr<APIClient> client_;
  testing_support::ScratchDirectory lockDirectory_{"tw-ws"};
  std::string deviceId_;
  std::string token_;
  BeastWebSocketSession session_;
};

TEST_F(BeastWebSocketSessionE2ETest, HandshakeCarriesOnlyTheBearerTokenAndMessagesFlowBothWays) {
  // Drops the requests made by SetUp, such as the sign-up, so that the upgrade is the only entry
  // counted below.
  control().call("DELETE", "/__control/log");
  const auto task = connected(token_);
  task->send(R"({"type":"ping"})", {});
  // The answer also shows that the server has handled the ping, so its message log can be read
  // without polling.
  EXPECT_EQ(task->receive({}), R"({"type":"pong"})");
  const auto messages = control().pushMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, R"({"type":"ping"})");

  const auto log = JSON::parse(stringOf(control().call("GET", "/__control/log").body));
  ASSERT_EQ(log["requests"].size(), 1u);
  std::set<std::string> names;
  for (const auto& header : log["requests"][0]["headers"]) {
    std::string name = header[0];
    // Header names are case-insensitive, so they are compared in lower case. The cast to unsigned
    // char is needed because tolower is undefined for negative values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(name);
    if (name == "authorization") {
      EXPECT_EQ(header[1], "Bearer " + token_);
    }
  }
  // The comparison is exact: one additional header, such as User-Agent, fails the test just as a
  // missing one does.
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                          "sec-websocket-version", "authorization"}));
}

TEST_F(BeastWebSocketSessionE2ETest, BinaryMessagesReadAsRepairedUTF8AndLargeOnesEndTheConnection) {
  const auto task = connected(token_);
  const PushTarget device = PushTarget::device(deviceId_);
  // The byte 0xFF cannot occur in UTF-8, so it has to come back as the three bytes of U+FFFD.
  control().pushBinary(device, bytesOf(std::string("ok \xff!")));
  EXPECT_EQ(task->receive({}), "ok \xEF\xBF\xBD!");
  control().pushText(device, std::string(1 << 20, 'x'));  // exactly 1 MiB passes
  EXPECT_EQ(task->receive({}).size(), 1u << 20);
  // 1048577 bytes, one more than the limit.
  control().pushText(device, std::string((1 << 20) + 1, 'x'));
  EXPECT_THROW(task->receive({}), WebSocketError);
  // The client gave up on the message itself; the peer sent no close code, so there is none to
  // report.
  EXPECT_EQ(task->closeCode(), std::nullopt);
}

TEST_F(BeastWebSocketSessionE2ETest, FailuresTellThePeersCloseCodeOnlyWhenThePeerClosed) {
  struct Case {
    const char* what;
    std::function<void(const PushTarget&)> fault;
    std::optional<std::uint16_t> closeCode;
  };
  // The two closes carry a code that must be passed on unchanged; the dropped connection ends
  // without a close frame and must not yield a made-up one.
  const Case cases[] = {
      {"server close", [](const PushTarget& t) { control().closePush(t, 4100); }, 4100},
      {"revocation code", [](const PushTarget& t) { control().closePush(t, 4001); }, 4001},
      {"dropped connection", [](const PushTarget& t) { control().dropPush(t); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto task = connected(token_);
    c.fault(PushTarget::device(deviceId_));
    // The fault is noticed by reading, so this receive has to come before the close code is
    // checked.
    EXPECT_THROW(task->receive({}), WebSocketError);
    EXPECT_EQ(task->closeCode(), c.closeCode);
    // Once the connection has ended, a send fails at once with the same kind of error instead of
    // waiting in the queue.
    EXPECT_THROW(task->send("late", {}), WebSocketError);
  }

  // A refused upgrade: no token, and a status fault.
  const auto unauthorized = session_.webSocketTask(socketURL(), "not-a-token");
  unauthorized->resume();
  EXPECT_THROW(unauthorized->receive({}), WebSocketError);
  EXPECT_EQ(unauthorized->closeCode(), std::nullopt);
  // The token is valid this time, so the refusal comes from the injected status 500 and not from
  // authorization.
  control().call(
      "POST", "/__control/faults",
      JSON{{"method", "GET"}, {"path", "/v1/sync"}, {"action", "status"}, {"status", 500}});
  const auto refused = session_.webSocketTask(socketURL(), token_);
  refused->resume();
  EXPECT_THROW(refused->receive({}), WebSocketError);
  EXPECT_EQ(refused->closeCode(), std::nullopt);
}

TEST_F(BeastWebSocketSessionE2ETest, CancelFromAnotherThreadEndsAWaitingReceiveWithItsCode) {
  control().clearPushLog();
  const auto task = connected(token_);
  std::jthread receiver([&] { EXPECT_THROW(task->receive({}), WebSocketError); });
  // The receive is waiting (or about to); the cancel ends it either way.
  task->cancel(1001);
  // The receive has thrown by now, so the cancel has been carried out before the close code is
  // read.
  receiver.join();
  // The 1001 was sent by this side; closeCode() reports only what the peer closed with.
  EXPECT_EQ(task->closeCode(), std::nullopt);
  // The server logs the close on its own time, hence the polling.
  EXPECT_TRUE(eventually([] {
    const auto upgrades = control().pushUpgrades();
    return !upgrades.empty() && upgrades.back().closeCode == 1001;
  }));

  // A stop token ends one wait without closing the connection.
  const auto other = connected(token_);
  std::stop_source stop;
  // Requested before the wait begins, so the receive gives up at once. The read it may have
  // started goes on, and the message pushed next must reach the following receive.
  stop.request_stop();
  EXPECT_THROW(other->receive(stop.get_token()), CancellationError);
  control().pushText(PushTarget::device(deviceId_), "still here");
  EXPECT_EQ(other->receive({}), "still here");
}

TEST_F(BeastWebSocketSessionE2ETest, TaskReleasedRightAfterItsCancelStillSendsTheCloseFrame) {
  control().clearPushLog();
  // Whether the close frame gets out depends on thread timing, so a single round could pass by
  // luck.
  constexpr int kConnections = 20;
  for (int i = 0; i < kConnections; ++i) {
    auto task = connected(token_);
    task->cancel(1001);
    // This is the last reference, so the destructor runs here, possibly before the I/O thread has
    // even begun the cancel.
    task.reset();
  }
  EXPECT_TRUE(eventually([] {
    const auto upgrades = control().pushUpgrades();
    return upgrades.size() == kConnections &&
           std::all_of(upgrades.begin(), upgrades.end(),
                       [](const auto& upgrade) { return upgrade.closeCode == 1001; });
  }));
}

TEST_F(BeastWebSocketSessionE2ETest, RefusesPlainSocketsToOtherHostsAndUntrustedCertificates) {
  // Fails on the permission check for unencrypted addresses, before the host name is looked up.
  const auto remote = session_.webSocketTask(*URL::parse("ws://example.com/v1/sync"), token_);
  remote->resume();
  EXPECT_THROW(remote->receive({}), WebSocketError);

  testing::TLSListener listener;
  // An address literal and a name take different paths: the first is sent without SNI, the second
  // with it.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const int before = listener.connections();
    const auto secure = session_.webSocketTask(
        *URL::parse("wss://" + host + ":" + std::to_string(listener.port()) + "/v1/sync"), token_);
    secure->resume();
    EXPECT_THROW(secure->receive({}), WebSocketError);
    // Shows that the listener was reached, so the failure came during the secure connection and
    // not from the URL check.
    EXPECT_GT(listener.connections(), before);
  }
}

}  // namespace
}  // namespace tw
