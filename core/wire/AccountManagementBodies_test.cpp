/*
 * Checks the JSON form of the account management bodies, from deletion proofs and identity linking
 * to sign-on, password change and storage usage. Good cases pair a value with its exact text
 * through expectGolden, or decode a text and compare the result; bad texts go through
 * expectFailures with the error kind and the path of the failing value. Bytes travel as padded
 * Base64, so the single byte 1 reads AQ==. A missing key is reported at the object that lacks it,
 * which at top level is the empty path.
 */
#include "core/wire/AccountManagementBodies.h"

#include <gtest/gtest.h>

#include "core/wire/testing/WireTesting.h"

namespace tw {
namespace {

using testing::expectFailures;
using testing::expectGolden;
using K = JSONDecodingError::Kind;

TEST(AccountManagementBodiesTest, ProofsWriteExactlyTheirPresentKeys) {
  expectGolden(DeleteAccountRequest::passwordProof({1, 2, 3}), R"({"authKey":"AQID"})");
  expectGolden(DeleteAccountRequest::providerProof(SSOProvider::google, "tok", "n"),
               R"({"provider":"google","idToken":"tok","nonce":"n"})");
  // With no proof set the keys are left out, not written as null.
  expectGolden(DeleteAccountRequest{}, "{}");

  expectGolden(
      LinkIdentityRequest{SSOProvider::apple, "tok", "n", DeleteAccountRequest::passwordProof({1})},
      R"({"provider":"apple","idToken":"tok","nonce":"n","proof":{"authKey":"AQ=="}})");
  // An empty proof object is accepted and reads as a request with nothing set, but the proof key
  // itself must be there.
  const auto link = decodeWire<LinkIdentityRequest>(
      R"({"provider":"apple","idToken":"t","nonce":"n","proof":{}})");
  EXPECT_EQ(link.proof, DeleteAccountRequest{});

  RotateRecoveryRequest rotate;
  rotate.authKey = Bytes{1};
  rotate.newWrappedMasterKeyRecovery = {2};
  rotate.newRecoveryAuthKey = {3};
  expectGolden(rotate, R"({"authKey":"AQ==","newWrappedMasterKeyRecovery":"Ag==",)"
                       R"("newRecoveryAuthKey":"Aw=="})");
  // The object is reused for the provider form, so authKey has to be emptied first or its key
  // would still be written.
  rotate.authKey.reset();
  rotate.provider = SSOProvider::google;
  rotate.idToken = "t";
  rotate.nonce = "n";
  expectGolden(rotate, R"({"provider":"google","idToken":"t","nonce":"n",)"
                       R"("newWrappedMasterKeyRecovery":"Ag==","newRecoveryAuthKey":"Aw=="})");
}

TEST(AccountManagementBodiesTest, SingleSignOnBodies) {
  EXPECT_EQ(decodeWire<SSOConfig>("{}"), SSOConfig{});
  // An empty google object still counts as a present provider, unlike a missing key.
  const auto google = decodeWire<SSOConfig>(R"({"google":{}})");
  ASSERT_TRUE(google.google);
  EXPECT_EQ(*google.google, SSOConfig::Google{});
  EXPECT_EQ(google.apple, std::nullopt);
  expectGolden(SSOConfig{SSOConfig::Apple{"com.x"}, SSOConfig::Google{"g", "gi"}},
               R"({"apple":{"clientId":"com.x"},"google":{"clientId":"g","iosClientId":"gi"}})");

  expectGolden(SSOLoginRequest{SSOProvider::google, "t", "n", "Mac", Platform::macos, "v1"},
               R"({"provider":"google","idToken":"t","nonce":"n","deviceName":"Mac",)"
               R"("platform":"macos","deviceId":"v1"})");
  expectGolden(
      SSOSignupRequest{
          SSOProvider::apple, "t", "n", {1}, {2}, "Mac", Platform::macos, std::nullopt},
      R"({"provider":"apple","idToken":"t","nonce":"n","wrappedMasterKeyRecovery":"AQ==",)"
      R"("recoveryAuthKey":"Ag==","deviceName":"Mac","platform":"macos"})");
  // Identities are plain strings, so a name outside SSOProvider passes here, while an unknown
  // provider in a proof is corrupt data.
  expectGolden(IdentitiesResponse{{"apple", "myspace"}}, R"({"identities":["apple","myspace"]})");
  expectGolden(ChangePasswordRequest{{1}, {2}, {3}, {4}},
               R"({"currentAuthKey":"AQ==","newAuthKey":"Ag==","newKdfSalt":"Aw==",)"
               R"("newWrappedMasterKey":"BA=="})");
  expectGolden(RecoveryWrappedKeyResponse{{1}}, R"({"wrappedMasterKeyRecovery":"AQ=="})");

  expectFailures<LinkIdentityRequest>({
      {R"({"provider":"Apple","idToken":"t","nonce":"n","proof":{}})", K::dataCorrupted,
       "provider"},
      {R"({"provider":"apple","idToken":"t","nonce":"n"})", K::keyNotFound, ""},
      {R"({"provider":"apple","idToken":"t","nonce":"n","proof":{"provider":"yahoo"}})",
       K::dataCorrupted, "proof.provider"},
  });
  expectFailures<SSOConfig>({{R"({"google":{"clientId":1}})", K::typeMismatch, "google.clientId"}});
  expectFailures<IdentitiesResponse>(
      {{R"({"identities":["apple",1]})", K::typeMismatch, "identities[1]"}});
}

TEST(AccountManagementBodiesTest, UsageAndItsFraction) {
  const auto usage = decodeWire<Usage>(R"({"usedBytes":5,"quotaBytes":10})");
  EXPECT_EQ(usage, (Usage{5, 10, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  expectGolden(Usage{1, 2, 3, 4, 5, 6},
               R"({"usedBytes":1,"quotaBytes":2,"fileCount":3,"folderCount":4,"trashBytes":5,)"
               R"("versionBytes":6})");
  expectFailures<Usage>({{R"({"usedBytes":5})", K::keyNotFound, ""}});

  struct Case {
    std::int64_t used, quota;
    double fraction;
  };
  // A quota of zero or less gives 0, which avoids the division; 150 of 100 is capped at 1.0, while
  // -5 of 10 stays at -0.5.
  for (const auto& c : std::vector<Case>{
           {0, 0, 0}, {5, 0, 0}, {50, 100, 0.5}, {150, 100, 1.0}, {5, -1, 0}, {-5, 10, -0.5}}) {
    Usage u;
    u.usedBytes = c.used;
    u.quotaBytes = c.quota;
    EXPECT_EQ(u.fraction(), c.fraction) << c.used << "/" << c.quota;
  }
}

}  // namespace
}  // namespace tw
