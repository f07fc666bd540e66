/*
 * Checks the account bodies against literal JSON, in both directions, and the sign-up availability
 * rules. Answers are mostly decoded from text and compared field by field, requests are built in
 * memory and compared with the text they should write, and faulty bodies are checked for the kind
 * and path of the error. The byte fields hold tiny values so that their base64 text can be checked
 * by eye.
 */
#include "core/wire/AccountBodies.h"

#include <gtest/gtest.h>

#include "core/wire/testing/WireTesting.h"

namespace tw {
namespace {

using testing::expectFailures;
using testing::expectGolden;
using testing::writtenKeys;
using K = JSONDecodingError::Kind;
using Keys = std::vector<std::string>;

// These two texts are read as input and also expected as output, so they must stay in the form
// that User and Device write.
const char* const kUser = R"({"id":"u1","email":"a@b.c","rootFolderId":"r1"})";
const char* const kDevice = R"({"id":"v1","name":"Mac","platform":"macos"})";

TEST(AccountBodiesTest, AnswersReadTheirGoldenBodies) {
  const auto params = decodeWire<AuthParams>(
      R"({"kdfSalt":"AQID","argon2":{"memoryKib":65536,"iterations":3,"parallelism":1,)"
      R"("outputLength":32}})");
  // Base64 "AQID" stands for the three bytes 1, 2, 3.
  EXPECT_EQ(params.kdfSalt, (Bytes{1, 2, 3}));
  EXPECT_EQ(params.argon2, (AuthParams::Argon2{65536, 3, 1, 32}));
  EXPECT_EQ(params.signupMode, std::nullopt);
  EXPECT_EQ(params.signupAvailable, std::nullopt);
  // Negative, zero and beyond-32-bit costs, together with an unknown mode, show that the body
  // carries values without judging them. The false flag shows that a present optional is written
  // even when its value is false.
  expectGolden(AuthParams{{1}, {-1, 0, 9000000000, 1}, "waitlist", false},
               R"({"kdfSalt":"AQ==","argon2":{"memoryKib":-1,"iterations":0,)"
               R"("parallelism":9000000000,"outputLength":1},"signupMode":"waitlist",)"
               R"("signupAvailable":false})");

  // The std::string around the first piece is needed: a literal and a const char* cannot be joined
  // with +.
  const auto auth =
      decodeWire<AuthResponse>(std::string(R"({"user":)") + kUser + R"(,"device":)" + kDevice +
                               R"(,"accessToken":"a","refreshToken":"r",)"
                               R"("wrappedMasterKey":null})");
  EXPECT_EQ(auth.user.id, "u1");
  EXPECT_EQ(auth.device.platform, "macos");
  // wrappedMasterKey was null in the body and keyDelivery was missing; both must read as nullopt.
  EXPECT_EQ(auth.wrappedMasterKey, std::nullopt);
  EXPECT_EQ(auth.keyDelivery, std::nullopt);
  AuthResponse full = auth;
  full.wrappedMasterKey = Bytes{9};
  full.keyDelivery = "inline";
  expectGolden(full, std::string(R"({"user":)") + kUser + R"(,"device":)" + kDevice +
                         R"(,"accessToken":"a","refreshToken":"r","wrappedMasterKey":"CQ==",)"
                         R"("keyDelivery":"inline"})");
  expectGolden(MeResponse{auth.user, auth.device},
               std::string(R"({"user":)") + kUser + R"(,"device":)" + kDevice + "}");

  expectGolden(TokenPair{"", "r"}, R"({"accessToken":"","refreshToken":"r"})");
  expectGolden(RecoveryBeginResponse{{1}, {2}},
               R"({"kdfSalt":"AQ==","wrappedMasterKeyRecovery":"Ag=="})");
}

TEST(AccountBodiesTest, RequestsWriteTheirGoldenBodies) {
  // Each byte field gets its own value, 1 to 5, so two swapped keys would change the expected
  // text.
  SignupRequest signup{"a@b.c", {1}, {2}, {3}, {4}, {5}, "Mac", Platform::macos, std::nullopt};
  expectGolden(signup, R"({"email":"a@b.c","authKey":"AQ==","kdfSalt":"Ag==",)"
                       R"("wrappedMasterKey":"Aw==","wrappedMasterKeyRecovery":"BA==",)"
                       R"("recoveryAuthKey":"BQ==","deviceName":"Mac","platform":"macos"})");
  // An empty code is still a present one, so the key appears, and last, because toJSON adds it
  // last.
  signup.inviteCode = "";
  EXPECT_EQ(writtenKeys(signup).back(), "inviteCode");
  EXPECT_EQ(signup.toJSON()["inviteCode"], "");

  LoginRequest login{"a@b.c", {1}, "Mac", Platform::macos, std::nullopt};
  expectGolden(login,
               R"({"email":"a@b.c","authKey":"AQ==","deviceName":"Mac","platform":"macos"})");
  login.deviceId = "v1";
  // The list is compared in order, so this also pins the order in which toJSON adds its keys.
  EXPECT_EQ(writtenKeys(login), (Keys{"email", "authKey", "deviceName", "platform", "deviceId"}));

  expectGolden(RefreshRequest{"r"}, R"({"refreshToken":"r"})");
  expectGolden(RecoveryCompleteRequest{"a@b.c", {1}, {2}, {3}, {4}, "Mac", Platform::ios},
               R"({"email":"a@b.c","recoveryAuthKey":"AQ==","newAuthKey":"Ag==",)"
               R"("newKdfSalt":"Aw==","newWrappedMasterKey":"BA==","deviceName":"Mac",)"
               R"("platform":"ios"})");
}

TEST(AccountBodiesTest, BadBodiesFail) {
  // Each case gives a body, the error kind and the path. A missing key is reported at the object
  // that lacks it, so the absent parallelism gives "argon2", while a bad value is reported at its
  // own key, as in "argon2.memoryKib". "AQ" fails for want of base64 padding, and hides the empty
  // argon2 because kdfSalt is read first.
  expectFailures<AuthParams>({
      {R"({"kdfSalt":"AQID","argon2":{"memoryKib":1,"iterations":3,"outputLength":32}})",
       K::keyNotFound, "argon2"},
      {R"({"kdfSalt":"AQID","argon2":{"memoryKib":1.5,"iterations":3,"parallelism":1,)"
       R"("outputLength":32}})",
       K::dataCorrupted, "argon2.memoryKib"},
      {R"({"kdfSalt":"AQ","argon2":{}})", K::dataCorrupted, "kdfSalt"},
      {R"({"kdfSalt":"AQID","argon2":{"memoryKib":1,"iterations":3,"parallelism":1,)"
       R"("outputLength":32},"signupAvailable":"yes"})",
       K::typeMismatch, "signupAvailable"},
  });
  // The empty path means the top-level object, which lacks device; in the second case the
  // incomplete object is user.
  expectFailures<AuthResponse>({
      {std::string(R"({"user":)") + kUser + R"(,"accessToken":"a","refreshToken":"r"})",
       K::keyNotFound, ""},
      {std::string(R"({"user":{"id":"u"},"device":)") + kDevice +
           R"(,"accessToken":"a","refreshToken":"r"})",
       K::keyNotFound, "user"},
  });
  expectFailures<LoginRequest>({
      {R"({"email":"e","authKey":"AQ==","deviceName":"n","platform":"Macos"})", K::dataCorrupted,
       "platform"},
  });
  expectFailures<TokenPair>({{R"({"accessToken":"a"})", K::keyNotFound, ""}});
}

TEST(AccountBodiesTest, SignUpAvailability) {
  using Mode = SignUpAvailability::Mode;
  // The mode and the flag contradict each other on purpose: isClosed follows the flag alone.
  const SignUpAvailability closedButAvailable{Mode::closed, true};
  EXPECT_FALSE(closedButAvailable.isClosed());
  EXPECT_FALSE(closedButAvailable.requiresInviteCode());
  // The reverse mix: an invite code is still called for although sign-up is closed.
  const SignUpAvailability inviteUnavailable{Mode::invite, false};
  EXPECT_TRUE(inviteUnavailable.isClosed());
  EXPECT_TRUE(inviteUnavailable.requiresInviteCode());
  EXPECT_TRUE((SignUpAvailability{Mode::open, false}).isClosed());
  EXPECT_NE(closedButAvailable, (SignUpAvailability{Mode::closed, false}));

  // An unknown server mode decodes; only the conversion to Mode finds no case.
  const auto params = decodeWire<AuthParams>(
      R"({"kdfSalt":"AQ==","argon2":{"memoryKib":1,"iterations":1,"parallelism":1,)"
      R"("outputLength":1},"signupMode":"waitlist"})");
  // The dereference relies on the body above carrying signupMode.
  EXPECT_EQ(fromRawText<Mode>(*params.signupMode), std::nullopt);
  EXPECT_EQ(fromRawText<Mode>("invite"), Mode::invite);
  // Raw texts are matched with their case, so "Open" is not "open".
  EXPECT_EQ(fromRawText<Mode>("Open"), std::nullopt);
}

}  // namespace
}  // namespace tw
