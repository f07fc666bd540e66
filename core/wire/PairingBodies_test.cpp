/*
 * Checks the pairing bodies in the order a pairing uses them, then the two shapes of the pending
 * list, then the invite and the digit grouping. Expected JSON is built from literals and from
 * pending(), which writes one list entry, so that the same entry can be placed in either shape.
 * Failure rows give the error kind and path.
 */
#include "core/wire/PairingBodies.h"

#include <gtest/gtest.h>

#include "core/wire/testing/WireTesting.h"

namespace tw {
namespace {

using testing::date;
using testing::expectFailures;
using testing::expectGolden;
using K = JSONDecodingError::Kind;

// The text below is the Base64 form of this key, so the two have to change together. 32 bytes are
// ten groups of three plus two, which gives 40 + 4 = 44 characters with one "=" at the end.
const Bytes kKey(32, 0xab);
const char* const kKeyText = "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=";

// The extra text is pasted in just before the closing brace, so it has to start with a comma, as
// in ,"bound":true.
std::string pending(const std::string& id, const std::string& extra = "") {
  return R"({"pairingId":")" + id +
         R"(","code":"12345678","deviceName":"Phone",)"
         R"("platform":"android","devicePublicKey":")" +
         kKeyText + '"' + extra + "}";
}

TEST(PairingBodiesTest, StartAndPollBodies) {
  const auto start = encodeWire(PairStartRequest{kKey, "Mac", Platform::macos});
  // Compares the raw text, so the order of the keys counts here.
  EXPECT_EQ(start, std::string(R"({"devicePublicKey":")") + kKeyText +
                       R"(","deviceName":"Mac","platform":"macos"})");
  EXPECT_EQ(std::string(kKeyText).size(), 44u);

  const auto response = decodeWire<PairStartResponse>(
      R"({"pairingId":"p1","code":"12345678","pollSecret":"s","expiresAt":null})");
  EXPECT_EQ(response.expiresAt, std::nullopt);
  expectGolden(PairStartResponse{"p1", "12345678", "s", date("2024-01-02T03:04:05Z")},
               R"({"pairingId":"p1","code":"12345678","pollSecret":"s",)"
               R"("expiresAt":"2024-01-02T03:04:05.000Z"})");
  // The body lacks pollSecret, without which the new device could not poll.
  expectFailures<PairStartResponse>({{R"({"pairingId":"p1","code":"1"})", K::keyNotFound, ""}});

  const auto waiting = decodeWire<PairPollResponse>(R"({"status":"pending"})");
  PairPollResponse onlyStatus;
  onlyStatus.status = "pending";
  EXPECT_EQ(waiting, onlyStatus);
  // Sets each of the seven members. The empty optionals inside the device and the user must still
  // be left out of the nested objects.
  PairPollResponse approved{
      "approved",
      Bytes{1},
      Bytes{2},
      "a",
      "r",
      Device{"v", "Mac", "macos", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      User{"u", "e", "r", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  expectGolden(approved,
               R"({"status":"approved","approverPublicKey":"AQ==","encryptedMasterKey":"Ag==",)"
               R"("accessToken":"a","refreshToken":"r",)"
               R"("device":{"id":"v","name":"Mac","platform":"macos"},)"
               R"("user":{"id":"u","email":"e","rootFolderId":"r"}})");
  EXPECT_EQ(approved.toJSON().size(), 7u);

  expectGolden(PairApproveRequest{"p1", "12345678", {1}, {2}},
               R"({"pairingId":"p1","code":"12345678","approverPublicKey":"AQ==",)"
               R"("encryptedMasterKey":"Ag=="})");
}

TEST(PairingBodiesTest, PendingPairingsAreReadInBothShapes) {
  const PendingPairing first{"p1", "12345678",   "Phone",     "android",
                             kKey, std::nullopt, std::nullopt};
  PendingPairing second = first;
  second.pairingId = "p2";
  second.createdAt = date("2024-01-02T03:04:05Z");
  second.bound = true;
  const std::string secondText =
      pending("p2", R"(,"createdAt":"2024-01-02T03:04:05.000Z","bound":true)");

  struct Case {
    std::string body;
    std::vector<PendingPairing> expected;
  };
  // Covers both shapes, each empty and filled; the list of two also shows that the order is kept.
  const std::vector<Case> cases = {
      {R"({"pairings":[]})", {}},
      {"[]", {}},
      {"[" + pending("p1") + "," + secondText + "]", {first, second}},
      {R"({"pairings":[)" + pending("p1") + "]}", {first}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeWire<PendingPairingsResponse>(c.body).pairings, c.expected) << c.body;
  }
  expectGolden(PendingPairingsResponse{{first, second}},
               R"({"pairings":[)" + pending("p1") + "," + secondText + "]}");

  // Only the error of the second reading (as a bare list) is reported.
  expectFailures<PendingPairingsResponse>({
      {R"({"pairings":null})", K::typeMismatch, ""},
      {R"({"pairings":[{"pairingId":"p1"}]})", K::typeMismatch, ""},
      {"[" + pending("p1") + R"(,{"pairingId":"p2"}])", K::keyNotFound, "[1]"},
      {R"("none")", K::typeMismatch, ""},
  });
}

TEST(PairingBodiesTest, InviteAndCodeFormatting) {
  const PendingPairing request{"p1", "12345678", "Phone", "web", kKey, std::nullopt, true};
  // The device name, platform and bound flag are dropped, and the digits stay unset.
  EXPECT_EQ(request.invite(), (PairingInvite{"p1", "12345678", kKey, std::nullopt}));

  // The lengths sit around the edge of a group: 0 and 4 characters give no blank, 5 gives one and
  // 16 gives three.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"1234", "1234"},
      {"12345", "1234 5"},
      {"1234567890123456", "1234 5678 9012 3456"},
      {"ab\u0301cde", "ab\u0301cd e"},  // characters, not bytes
  };
  for (const auto& [digits, formatted] : cases) {
    EXPECT_EQ(PairingInvite::format(digits), formatted) << digits;
  }
}

}  // namespace
}  // namespace tw
