/*
 * Drives a running dev server through real WebSocket clients and checks what they receive against
 * the server's own push log. The fixture signs one account up and logs it in a second time, so two
 * devices share it and a push can go to both or to one. A test connects with a device's token,
 * triggers pushes through the API or the /__control endpoints, then reads frames in the order they
 * were sent. Log entries are addressed by position, so the order in which a test connects its
 * clients matters.
 */
#include "devserver/PushChannel.h"

#include "core/foundation/testing/Eventually.h"
#include "devserver/WireFormat.h"
#include "devserver/testing/DevServerTest.h"
#include "devserver/testing/PushClient.h"

namespace tw::devserver {
namespace {

using testing::PushClient;
using testing_support::eventually;

class PushChannelE2ETest : public DevServerTest {
 protected:
  void SetUp() override {
    DevServerTest::SetUp();
    alice_ = signup("alice@example.com");
    laptop_ = login("alice@example.com");
  }

  std::unique_ptr<PushClient> connect(const std::string& token) {
    return std::make_unique<PushClient>(server().port(), token);
  }

  // Nothing received becomes JSON null instead of an exception, so a missing frame shows up as a
  // failed comparison and `is_object()` can end a loop.
  static json message(const std::optional<PushClient::Received>& received) {
    return received ? json::parse(received->data) : json();
  }

  json log() { return send("GET", "/__control/push/log").value(); }
  // The push log's upgrade entries, once `count` of them are there.
  json upgrades(std::size_t count) {
    json entries;
    // Polls because a client can learn the status of its upgrade before the server has logged it.
    // On a timeout the expectation fails and the last entries read are returned.
    EXPECT_TRUE(eventually([&] {
      entries = log()["upgrades"];
      return entries.size() >= count;
    }));
    return entries;
  }

  Session alice_;
  Session laptop_;  // a second device of the same account
};

TEST_F(PushChannelE2ETest, RefusedUpgradesAnswerAStatusAndAreLogged) {
  struct Case {
    const char* what;
    std::string token;
    std::optional<json> fault;
    int status;  // 0: the connection is dropped
  };
  // Both faults come with a good token, so the answer must be the fault's and not a 401.
  const Case cases[] = {
      {"no token", "", std::nullopt, 401},
      {"malformed token", "abc.def.ghi", std::nullopt, 401},
      {"status fault", alice_.accessToken,
       json{{"method", "GET"}, {"path", "/v1/sync"}, {"action", "status"}, {"status", 500}}, 500},
      {"drop fault", alice_.accessToken,
       json{{"method", "GET"}, {"path", "/v1/sync"}, {"action", "drop"}}, 0},
  };
  int logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fault) addFault(*c.fault);
    const auto client = connect(c.token);
    EXPECT_FALSE(client->connected());
    EXPECT_EQ(client->status(), c.status);
    // One more entry is awaited per case, which makes `back()` the entry of this case and not of
    // the one before.
    const json entries = upgrades(static_cast<std::size_t>(++logged));
    // A dropped connection has no HTTP status: the client reports 0 and the log holds -1.
    EXPECT_EQ(entries.back()["status"], c.status == 0 ? -1 : c.status);
    EXPECT_FALSE(entries.back()["open"]);
  }
}

TEST_F(PushChannelE2ETest, AnnouncesHelloChangesQuotaAndAnswersPings) {
  const auto client = connect(alice_.accessToken);
  ASSERT_TRUE(client->connected());
  const json hello = message(client->read());
  EXPECT_EQ(hello["type"], "hello");
  const std::int64_t latest = hello["latestSeq"];
  EXPECT_GT(latest, 0);  // the account's first devices entered the feed

  // One new folder is one step in the feed: if "hello" gave latestSeq 2, the message must say
  // fromSeq 3 and toSeq 3.
  createFolder(laptop_, laptop_.rootFolderId, "Docs");
  EXPECT_EQ(message(client->read()),
            (json{{"type", "changes"}, {"fromSeq", latest + 1}, {"toSeq", latest + 1}}));

  uploadFile(laptop_, laptop_.rootFolderId, "a.bin", ciphertext(100));
  json quota;
  // The upload may announce "changes" before "quota", so up to three messages are read and the
  // loop stops at the first "quota". If none comes, `quota` stays null and the checks below fail.
  // The "pong" check reads the very next frame, so nothing may follow the "quota".
  for (int i = 0; i < 3 && quota.is_null(); ++i) {
    const json next = message(client->read());
    if (next["type"] == "quota") quota = next;
  }
  EXPECT_EQ(quota["usedBytes"], 100);
  EXPECT_EQ(quota["quotaBytes"], 10737418240);

  const std::string ping = R"({"type":"ping"})";
  client->send(ping);
  EXPECT_EQ(message(client->read()), (json{{"type", "pong"}}));
  const json messages = log()["messages"];
  // The log holds what clients sent, so the pushes and the "pong" do not count.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["text"], ping);
  EXPECT_EQ(messages[0]["deviceId"], alice_.deviceId);

  client->close(1001);
  // The server logs the close code when its pending read ends, some time after the client's close;
  // until then `value` yields the default 0.
  EXPECT_TRUE(eventually([&] { return log()["upgrades"][0].value("closeCode", 0) == 1001; }));
  EXPECT_EQ(log()["upgrades"][0]["deviceId"], alice_.deviceId);
}

TEST_F(PushChannelE2ETest, ExpiredTokensCloseWith4003) {
  // The lifetime is set before the login, because the token of this new session is the one that
  // has to expire.
  ASSERT_EQ(send("PATCH", "/__control/settings", json{{"accessTokenTtl", 60}}).status, 200);
  Session session = login("alice@example.com");
  const auto open = connect(session.accessToken);
  ASSERT_TRUE(open->connected());
  EXPECT_EQ(message(open->read())["type"], "hello");
  // 61 seconds on a lifetime of 60 puts the clock just past the expiry.
  ASSERT_EQ(send("POST", "/__control/clock", json{{"advanceSeconds", 61}}).status, 200);
  EXPECT_EQ(open->read(), std::nullopt);
  EXPECT_EQ(open->closeCode(), 4003);

  const auto late = connect(session.accessToken);  // accepted, then closed at once
  ASSERT_TRUE(late->connected());
  // A connection that is closed at once is never registered with the channel, so not even "hello"
  // precedes the close.
  EXPECT_EQ(late->read(), std::nullopt);
  EXPECT_EQ(late->closeCode(), 4003);
}

TEST_F(PushChannelE2ETest, RevokedDevicesGetTheMessageThen4001) {
  const auto client = connect(laptop_.accessToken);
  EXPECT_EQ(message(client->read())["type"], "hello");
  ASSERT_EQ(
      send("DELETE", "/v1/devices/" + laptop_.deviceId, std::nullopt, alice_.accessToken).status,
      204);
  json next;
  // The revocation may also reach this device as "changes", which are skipped. A connection that
  // ends early gives null, which stops the loop and fails the comparison below.
  do {
    next = message(client->read());
  } while (next.is_object() && next["type"] == "changes");
  EXPECT_EQ(next, (json{{"type", "device-revoked"}}));
  EXPECT_EQ(client->read(), std::nullopt);
  EXPECT_EQ(client->closeCode(), 4001);

  const auto again = connect(laptop_.accessToken);  // a valid token of a revoked device
  ASSERT_TRUE(again->connected());
  EXPECT_EQ(again->read(), std::nullopt);
  EXPECT_EQ(again->closeCode(), 4001);
}

TEST_F(PushChannelE2ETest, TheControlApiSendsClosesDropsAndWithholdsHello) {
  // The server logs an upgrade once its answer is out: the phone's "hello" before the laptop
  // connects keeps the log in this order.
  const auto phone = connect(alice_.accessToken);
  EXPECT_EQ(message(phone->read())["type"], "hello");
  const auto laptop = connect(laptop_.accessToken);
  EXPECT_EQ(message(laptop->read())["type"], "hello");

  const Reply toAccount =
      send("POST", "/__control/push/send", json{{"email", "alice@example.com"}, {"text", "hi"}});
  // The email addresses the whole account, so both the phone and the laptop count.
  EXPECT_EQ(toAccount.value()["sockets"], 2);
  for (PushClient* client : {phone.get(), laptop.get()}) {
    const auto received = client->read();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->data, "hi");
  }

  // The length is explicit because the second byte is zero: taken as a C string, this would end
  // after one byte.
  const std::string bytes("\xff\x00\x01", 3);
  send("POST", "/__control/push/send",
       json{{"deviceId", laptop_.deviceId}, {"binary", wire::base64Encode(bytes)}});
  const auto binary = laptop->read();
  ASSERT_TRUE(binary);
  EXPECT_TRUE(binary->binary);
  EXPECT_EQ(binary->data, bytes);

  EXPECT_EQ(
      send("POST", "/__control/push/close", json{{"deviceId", laptop_.deviceId}, {"code", 4100}})
          .value()["sockets"],
      1);
  EXPECT_EQ(laptop->read(), std::nullopt);
  EXPECT_EQ(laptop->closeCode(), 4100);
  // 1005 is reserved by the WebSocket protocol and may not appear in a close frame, so the request
  // is refused and the phone stays open for the drop below.
  EXPECT_EQ(
      send("POST", "/__control/push/close", json{{"email", "alice@example.com"}, {"code", 1005}})
          .status,
      400);

  EXPECT_EQ(
      send("POST", "/__control/push/drop", json{{"email", "alice@example.com"}}).value()["sockets"],
      1);
  // The phone had no unread frame, which also shows that the binary message went to the laptop
  // alone.
  EXPECT_EQ(phone->read(), std::nullopt);
  // A drop sends no close frame, so there is no code to report.
  EXPECT_EQ(phone->closeCode(), std::nullopt);

  // Without "hello", the first message the socket gets is the one sent once it is registered.
  ASSERT_EQ(send("PUT", "/__control/push/hello", json{{"withhold", true}}).status, 204);
  const auto quiet = connect(alice_.accessToken);
  ASSERT_TRUE(quiet->connected());
  // With no "hello" to wait for, the test repeats the send until it reaches a socket. Attempts
  // that reach 0 sockets leave nothing behind, so the client gets a single "x".
  EXPECT_TRUE(eventually([&] {
    return send("POST", "/__control/push/send", json{{"email", "alice@example.com"}, {"text", "x"}})
               .value()["sockets"] == 1;
  }));
  const auto first = quiet->read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "x");

  const json entries = log()["upgrades"];
  ASSERT_EQ(entries.size(), 3u);
  // The laptop was the second of the three connections, hence index 1.
  EXPECT_EQ(entries[1].value("serverCloseCode", 0), 4100);
  EXPECT_EQ(send("DELETE", "/__control/push/log").status, 204);
  EXPECT_TRUE(log()["upgrades"].empty());
}

}  // namespace
}  // namespace tw::devserver
