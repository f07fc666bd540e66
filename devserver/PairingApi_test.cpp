/*
 * Drives the pairing routes through requests to a test server, playing both the new device and the
 * approver. The helpers pass along the JSON that start() answered, so a test can poll or approve
 * with its id, code and secret. The tests cover the digits, an unbound request up to a working
 * session, bound requests with rejection and expiry, and the control route that changes the codes.
 */
#include "devserver/PairingApi.h"

#include "devserver/WireFormat.h"
#include "devserver/testing/DevServerTest.h"

namespace tw::devserver {
namespace {

class PairingApiE2ETest : public DevServerTest {
 protected:
  // One repeated byte gives a valid length and a key that is the same on each run, so codes can be
  // written out as literals.
  static std::string key(char fill) { return std::string(32, fill); }

  // Without a token the request is unbound; with one it belongs to the token's account.
  Reply start(const std::string& publicKey, const std::string& token = {}) {
    return send("POST", "/v1/auth/pair/start",
                json{{"devicePublicKey", wire::base64Encode(publicKey)},
                     {"deviceName", "New Mac"},
                     {"platform", "macos"}},
                token);
  }
  Reply poll(const json& started, const std::string& code, const std::string& secret) {
    return send("GET", "/v1/auth/pair/" + started["pairingId"].get<std::string>() + "?code=" + code,
                std::nullopt, {}, {{"X-Pairing-Secret", secret}});
  }
  // Polls with the right code and secret; the longer form lets a test get one of them wrong.
  Reply poll(const json& started) { return poll(started, started["code"], started["pollSecret"]); }
  Reply approve(const json& started, const std::string& token) {
    return send("POST", "/v1/auth/pair/approve",
                json{{"pairingId", started["pairingId"]},
                     {"code", started["code"]},
                     {"approverPublicKey", wire::base64Encode(key('a'))},
                     {"encryptedMasterKey", wire::base64Encode("sealed master key")}},
                token);
  }
};

TEST_F(PairingApiE2ETest, DigitsAreTheLabelledHashOfTheKey) {
  // Fixed values pin the label, the byte order and the padding, since a change to any of them
  // could alter codes. The empty key hashes the label alone.
  EXPECT_EQ(PairingApi::pairingDigits(key(0x11)), "4359443624053066");
  EXPECT_EQ(PairingApi::pairingDigits(""), "7718587317413365");
}

TEST_F(PairingApiE2ETest, UnboundRequestIsFoundByCodeApprovedAndDelivered) {
  const Session approver = signup("approver@example.com");
  const Reply started = start(key(0x11));
  ASSERT_EQ(started.status, 201) << started.body;
  const json request = started.value();
  // The first 8 of the 16 digits checked above.
  EXPECT_EQ(request["code"], "43594436");
  EXPECT_TRUE(wire::parseDate(request["expiresAt"].get<std::string>()).has_value());

  EXPECT_EQ(poll(request).value()["status"], "pending");
  // First a wrong secret with the right code, then the right secret with a code off by one in its
  // last digit: each alone must be enough for a 404.
  EXPECT_EQ(poll(request, request["code"], "wrong").status, 404);
  EXPECT_EQ(poll(request, "43594437", request["pollSecret"]).status, 404);
  EXPECT_EQ(send("GET", "/v1/auth/pair/pending?code=43594436").status, 401);

  const Reply byCode =
      send("GET", "/v1/auth/pair/pending?code=43594436", std::nullopt, approver.accessToken);
  ASSERT_EQ(byCode.value()["pairings"].size(), 1u);
  EXPECT_EQ(byCode.value()["pairings"][0]["bound"], false);
  EXPECT_EQ(byCode.value()["pairings"][0]["devicePublicKey"], wire::base64Encode(key(0x11)));
  // Without a code only bound requests are listed, so this unbound one must not appear even though
  // it is pending.
  EXPECT_TRUE(send("GET", "/v1/auth/pair/pending", std::nullopt, approver.accessToken)
                  .value()["pairings"]
                  .empty());

  ASSERT_EQ(approve(request, approver.accessToken).status, 204);
  // The first approval decided the request, so repeating it is a conflict.
  EXPECT_EQ(approve(request, approver.accessToken).status, 409);
  const json delivered = poll(request).value();
  EXPECT_EQ(delivered["status"], "approved");
  EXPECT_EQ(delivered["encryptedMasterKey"], wire::base64Encode("sealed master key"));
  EXPECT_EQ(delivered["user"]["id"], approver.userId);
  EXPECT_EQ(delivered["device"]["name"], "New Mac");
  // Uses the delivered token for a real request, which shows that it belongs to the device created
  // by the approval.
  EXPECT_EQ(send("GET", "/v1/auth/me", std::nullopt, delivered["accessToken"].get<std::string>())
                .value()["device"]["id"],
            delivered["device"]["id"]);
}

TEST_F(PairingApiE2ETest, BoundRequestsStayInTheirAccountAndLapse) {
  Session owner = signup("owner@example.com");
  Session stranger = signup("stranger@example.com");
  const json bound = start(key(0x22), owner.accessToken).value();
  const std::string code = bound["code"];

  EXPECT_EQ(send("GET", "/v1/auth/pair/pending", std::nullopt, owner.accessToken)
                .value()["pairings"][0]["pairingId"],
            bound["pairingId"]);
  // The code is correct, yet a request bound to another account stays hidden.
  EXPECT_TRUE(send("GET", "/v1/auth/pair/pending?code=" + code, std::nullopt, stranger.accessToken)
                  .value()["pairings"]
                  .empty());
  EXPECT_EQ(approve(bound, stranger.accessToken).status, 404);
  ASSERT_EQ(approve(bound, owner.accessToken).status, 204);
  const json delivered = poll(bound).value();
  EXPECT_EQ(delivered["status"], "approved");
  // The device already had a token when it started, so it gets the key material and no new
  // session.
  EXPECT_FALSE(delivered.contains("accessToken"));
  EXPECT_FALSE(delivered.contains("user"));

  // Started without a token, so the owner's approval below finds it by its code and gets 410
  // instead of 404.
  const json lapsing = start(key(0x33)).value();
  const json rejected = start(key(0x44)).value();
  ASSERT_EQ(
      send("POST", "/__control/pairing/reject", json{{"pairingId", rejected["pairingId"]}}).status,
      204);
  EXPECT_EQ(poll(rejected).value()["status"], "rejected");
  // Exactly the lifetime is enough, because a request counts as pending only before expiresAt.
  advanceClock(PairingApi::kLifetimeSeconds, owner);
  EXPECT_EQ(poll(lapsing).value()["status"], "expired");
  EXPECT_EQ(approve(lapsing, owner.accessToken).status, 410);
}

TEST_F(PairingApiE2ETest, ControlChoosesTheCodes) {
  ASSERT_EQ(send("PUT", "/__control/pairing/codes", json{{"mode", "short"}}).status, 204);
  // Seven digits: "43594436" without its last.
  EXPECT_EQ(start(key(0x11)).value()["code"], "4359443");
  ASSERT_EQ(
      send("PUT", "/__control/pairing/codes", json{{"mode", "fixed"}, {"code", "12345678"}}).status,
      204);
  EXPECT_EQ(start(key(0x11)).value()["code"], "12345678");
  // An unknown mode is refused before the settings are touched.
  EXPECT_EQ(send("PUT", "/__control/pairing/codes", json{{"mode", "other"}}).status, 400);
}

}  // namespace
}  // namespace tw::devserver
