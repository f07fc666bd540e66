// The single-sign-on flows of the service against the local test server, whose fake providers
// mint the identity tokens: sign-in and sign-up with a provider, unlocking a second device with
// the recovery code, identity links with password and provider proofs, and the account actions
// that take a provider proof. Standard error is captured at debug level in every test and must
// hold none of the tokens and nonces.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/api/APIErrorInfo.h"
#include "core/api/testing/ChildProcess.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/UUID.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "core/service/testing/StderrSecrets.h"

namespace tw::testing_support {
namespace {

using Proof = TarnwellService::DeleteAccountProof;
using Mode = SignUpAvailability::Mode;

constexpr const char* kClientID = "555-service.apps.googleusercontent.com";
// The suite and test name by which the child process is told what to run. It must match the TEST
// below, whose DISABLED_ prefix keeps it out of ordinary runs.
constexpr const char* kSecondDevice = "SSOSecondDevice.DISABLED_UnlocksWithTheRecoveryCode";

// A provider identity of one test.
struct TestIdentity {
  SSOProvider provider = SSOProvider::google;
  // Tells identities apart on the server: two with the same address but different subjects are
  // different identities.
  std::string subject;
  // When empty, the minted token has no email claim.
  std::optional<std::string> email;
};

// Gives each test known provider settings and a capture of standard error. Tokens made through
// tokenOf are registered as secrets by themselves, but a test must note its recovery codes itself.
class SSOFlowsE2ETest : public ServiceE2E {
 protected:
  void SetUp() override {
    ServiceE2E::SetUp();
    // A fatal assertion in the base class only leaves the base SetUp, so without this check the
    // code below would go on after a failed start.
    if (HasFatalFailure()) return;
    // Sets every option the tests rely on, so that hints configured by an earlier test cannot
    // carry over. A null noAccountDetails makes the server answer with its own hints.
    control().configureSSO({{"googleClientId", kClientID},
                            {"authorizeMode", "ok"},
                            {"tokenMode", "ok"},
                            {"noAccountDetails", nullptr}});
    // Created last, so it stays empty when SetUp returns early, and TearDown then has nothing to
    // check.
    secrets_.emplace();
    secrets_->note(kPassword);
  }
  void TearDown() override {
    if (secrets_) secrets_->check();
    ServiceE2E::TearDown();
  }

  // Each call makes a new subject, so calling it twice with one address gives two identities. A
  // test that needs the same identity again must keep the returned value.
  TestIdentity google(const std::optional<std::string>& email) {
    return TestIdentity{SSOProvider::google, "subject-" + randomUUIDString(), email};
  }
  TestIdentity apple(const std::optional<std::string>& email) {
    return TestIdentity{SSOProvider::apple, "subject-" + randomUUIDString(), email};
  }
  // A fresh token of the identity for a fresh nonce, minted by the server's fake provider; the
  // test's standard error must show neither.
  std::pair<std::string, std::string> tokenOf(const TestIdentity& identity) {
    // A new nonce for each token, so a test can use one identity many times without repeating a
    // credential. Both values are noted before the caller can pass them to the service, ahead of
    // anything it might log.
    const std::string nonce = randomUUIDString();
    JSON claims = {{"provider", identity.provider == SSOProvider::google ? "google" : "apple"},
                   {"subject", identity.subject},
                   {"nonce", nonce}};
    if (identity.email) claims["email"] = *identity.email;
    std::string token = control().mintIdentityToken(claims);
    secrets_->note(token);
    secrets_->note(nonce);
    return {std::move(token), nonce};
  }
  SSOSignInResult signInWith(const TarnwellService& service, const TestIdentity& identity) {
    const auto [token, nonce] = tokenOf(identity);
    return service.signInWithProvider(identity.provider, token, nonce, "SSO Mac");
  }
  // The proof gets a token of its own. Linking with a provider proof therefore involves two
  // tokens, one for the identity being added and one for the identity that proves.
  Proof proofOf(const TestIdentity& identity) {
    const auto [token, nonce] = tokenOf(identity);
    return Proof::withProvider(identity.provider, token, nonce);
  }
  std::vector<std::string> link(const TarnwellService& service, const TestIdentity& identity,
                                const Proof& proof) {
    const auto [token, nonce] = tokenOf(identity);
    return service.linkIdentity(identity.provider, token, nonce, proof);
  }
  // The body of the last sign-in with a provider that the server received.
  static JSON lastSSOLogin() {
    // Later matches overwrite earlier ones, so the last one wins. The result is a null value if no
    // sign-in was logged since the log was cleared.
    JSON body;
    for (const auto& request : requests()) {
      if (request.is("POST", "/v1/auth/sso/login") && request.body) body = *request.body;
    }
    return body;
  }

  std::optional<StderrSecrets> secrets_;
};

// One device throughout: it holds the key after sign-up, loses it by signing in with the provider,
// and gets it back through the recovery code.
TEST_F(SSOFlowsE2ETest, SignInWithALinkedIdentityNeedsTheKeyUntilTheRecoveryCode) {
  const auto service = makeService();
  const std::string email = freshEmail("sso");
  const SignupResult signup = signUp(*service, email);
  secrets_->note(signup.recoveryCode);
  const TestIdentity identity = google(email);
  EXPECT_EQ(link(*service, identity, Proof::withPassword(kPassword)),
            std::vector<std::string>{"google"});
  // Shows that the key was there beforehand, so its absence further down is the work of the
  // provider sign-in.
  ASSERT_TRUE(service->keychain()->data(KeychainStore::Key::masterKey));

  clearLog();
  const SSOSignInResult result = signInWith(*service, identity);
  ASSERT_EQ(result.kind, SSOSignInResult::Kind::needsKey);
  // The remembered device of this address came back.
  EXPECT_EQ(lastSSOLogin()["deviceId"], signup.session.deviceId);
  EXPECT_EQ(lastSSOLogin()["platform"], "macos");
  EXPECT_EQ(result.session->deviceId, signup.session.deviceId);
  EXPECT_EQ(result.session->email, email);
  // The session was adopted without a key, and the key stored at sign-up must not remain beside
  // it.
  EXPECT_FALSE(service->keychain()->data(KeychainStore::Key::masterKey));
  EXPECT_EQ(service->currentAuthState(), AuthState::needsKey(*result.session));

  service->unlockWithRecoveryCode(signup.recoveryCode);
  EXPECT_EQ(service->currentAuthState().kind, AuthState::Kind::signedIn);
}

TEST_F(SSOFlowsE2ETest, NoAccountFollowsTheServersHints) {
  const auto service = makeService();
  const std::string email = freshEmail("nobody");
  struct Case {
    JSON details;
    SSOSignInResult expected;
  };
  // The cases cover defaults and precedence. With no mode given, sign-up is closed and
  // unavailable. In the fourth, the number 7 is no address and "OPEN" is no known mode, yet the
  // boolean true still makes sign-up available. In the fifth, "yes" is not a boolean, so the
  // closed mode decides.
  const Case cases[] = {
      {JSON{{"reason", "no_account"}, {"email", email}, {"signupMode", "invite"}},
       SSOSignInResult::noAccount(email, true, Mode::invite)},
      {JSON{{"reason", "no_account"}, {"email", email}},
       SSOSignInResult::noAccount(email, false, Mode::closed)},
      {JSON{{"reason", "no_account"}, {"signupMode", "open"}, {"signupAvailable", false}},
       SSOSignInResult::noAccount(std::nullopt, false, Mode::open)},
      {JSON{{"reason", "no_account"},
            {"email", 7},
            {"signupMode", "OPEN"},
            {"signupAvailable", true}},
       SSOSignInResult::noAccount(std::nullopt, true, Mode::closed)},
      {JSON{{"reason", "no_account"}, {"signupMode", "closed"}, {"signupAvailable", "yes"}},
       SSOSignInResult::noAccount(std::nullopt, false, Mode::closed)},
      // The server's own hints for an open server.
      {nullptr, SSOSignInResult::noAccount(email, true, Mode::open)},
  };
  // One identity serves all the cases, because none of these sign-ins creates an account for it.
  const TestIdentity identity = google(email);
  for (const Case& c : cases) {
    control().configureSSO({{"noAccountDetails", c.details}});
    EXPECT_EQ(signInWith(*service, identity), c.expected) << c.details.dump();
  }
  EXPECT_EQ(service->currentAuthState(), AuthState::signedOut());

  // Details without the "no_account" reason, whether empty or with another reason, must reach the
  // caller as the original 404 and not as a noAccount result.
  for (const JSON& details : {JSON::object(), JSON{{"reason", "gone"}, {"email", email}}}) {
    control().configureSSO({{"noAccountDetails", details}});
    const auto error = thrownBy<APIErrorInfo>([&] { signInWith(*service, identity); });
    ASSERT_TRUE(error) << details.dump();
    EXPECT_EQ(error->status(), 404);
  }
}

TEST_F(SSOFlowsE2ETest, ATokenWithoutEmailSendsNoDeviceId) {
  const auto service = makeService();
  // Puts a device id into the defaults, so that its absence from the request shows a skipped
  // lookup and not merely bare defaults.
  SharedDefaults::store().setString("some-device", rememberedDeviceIdKey(""));
  clearLog();
  EXPECT_EQ(signInWith(*service, google(std::nullopt)).kind, SSOSignInResult::Kind::noAccount);
  const JSON body = lastSSOLogin();
  // If no sign-in had been logged the body would be null, and the check for a missing deviceId
  // would pass without proving anything.
  ASSERT_TRUE(body.is_object());
  EXPECT_FALSE(body.contains("deviceId")) << body.dump();
  EXPECT_EQ(body["deviceName"], "SSO Mac");
}

// Covers an account that never had a password: what sign-up sends, how a second device obtains the
// key with only the recovery code, and that the address cannot be registered twice.
TEST_F(SSOFlowsE2ETest, SignUpWithAProviderLetsASecondDeviceUnlock) {
  const auto service = makeService();
  const std::string email = freshEmail("sso-signup");
  const TestIdentity identity = google(email);
  const auto [token, nonce] = tokenOf(identity);
  const SignupResult signup =
      service->signUpWithProvider(SSOProvider::google, token, nonce, std::nullopt, "First Mac");
  secrets_->note(signup.recoveryCode);
  EXPECT_TRUE(signup.credentialsStoredOnDevice());
  EXPECT_EQ(signup.session.email, email);
  EXPECT_EQ(service->currentAuthState().kind, AuthState::Kind::signedIn);
  const User user = service->accountUser();
  EXPECT_EQ(user.hasPassword, false);
  EXPECT_EQ(user.identities, std::vector<std::string>{"google"});
  // Takes the first sign-up in the log. The refused attempt at the end of the test has not been
  // made yet.
  const auto sent = [] {
    for (const auto& request : requests()) {
      if (request.is("POST", "/v1/auth/sso/signup") && request.body) return *request.body;
    }
    return JSON();
  }();
  // Neither a password authenticator nor a key wrapped under a password may be sent. The recovery
  // wrapping is the one form in which the master key leaves the device.
  EXPECT_FALSE(sent.contains("authKey"));
  EXPECT_FALSE(sent.contains("wrappedMasterKey"));
  EXPECT_TRUE(sent["wrappedMasterKeyRecovery"].is_string());

  // A second device, with nothing of the first (its own container, defaults and keychain).
  const DevicePlace second(scratch() / "second");
  const auto [secondToken, secondNonce] = tokenOf(identity);
  // The child has no fixture to mint tokens with, so everything it needs, including the first
  // device's id for comparison, is handed over as parameters.
  auto parameters = second.parameters();
  parameters["server"] = baseUrl();
  parameters["token"] = secondToken;
  parameters["nonce"] = secondNonce;
  parameters["code"] = signup.recoveryCode;
  parameters["firstDevice"] = signup.session.deviceId;
  tw::testing::ChildProcess child(kSecondDevice, parameters);
  EXPECT_TRUE(child.succeeded());
  // The child had no remembered id to send, so the server registered it as a second device instead
  // of reusing the first.
  EXPECT_EQ(service->devices().size(), 2u);

  // The address now belongs to an account: another identity cannot sign up with it.
  const auto other = tokenOf(google(email));
  // The new identity has a different subject but the same address, so the refusal must come from
  // the address.
  const auto refused = thrownBy<APIErrorInfo>([&] {
    service->signUpWithProvider(SSOProvider::google, other.first, other.second, std::nullopt,
                                "Mac");
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason(), "email_in_use");
}

// The second device of SignUpWithAProviderLetsASecondDeviceUnlock.
TEST(SSOSecondDevice, DISABLED_UnlocksWithTheRecoveryCode) {
  // The place is activated before the service is built, so that the service starts in this
  // device's own surroundings.
  const DevicePlace place = DevicePlace::fromChildParameters();
  place.activate();
  const auto parameter = [](const char* name) {
    return tw::testing::childParameter(name).value_or("");
  };
  const auto service = placeService(place, parameter("server"));
  const SSOSignInResult result = service->signInWithProvider(
      SSOProvider::google, parameter("token"), parameter("nonce"), "Second Mac");
  // Has to be fatal, because the next line dereferences the session, which a noAccount result
  // would not supply.
  ASSERT_EQ(result.kind, SSOSignInResult::Kind::needsKey);
  EXPECT_NE(result.session->deviceId, parameter("firstDevice"));
  EXPECT_EQ(service->currentAuthState().kind, AuthState::Kind::needsKey);
  service->unlockWithRecoveryCode(parameter("code"));
  EXPECT_EQ(service->currentAuthState().kind, AuthState::Kind::signedIn);
}

TEST_F(SSOFlowsE2ETest, LinkAndUnlinkWithPasswordAndProviderProofs) {
  const auto service = makeService();
  const std::string email = freshEmail("links");
  secrets_->note(signUp(*service, email).recoveryCode);
  const TestIdentity googleID = google(email);
  // Its address differs from the account's on purpose: linking goes by the proof, and the two
  // addresses need not agree.
  const TestIdentity appleID = apple("relay@privaterelay.example");

  EXPECT_EQ(link(*service, googleID, Proof::withPassword(kPassword)),
            std::vector<std::string>{"google"});
  // The Google identity linked one step earlier already counts as proof for adding the next one.
  EXPECT_EQ(link(*service, appleID, proofOf(googleID)),
            (std::vector<std::string>{"google", "apple"}));
  EXPECT_EQ(service->accountUser().identities, (std::vector<std::string>{"google", "apple"}));

  service->unlinkIdentity(SSOProvider::apple, Proof::withPassword(kPassword));
  EXPECT_EQ(service->accountUser().identities, std::vector<std::string>{"google"});
  // An identity can prove its own removal, and the last one may go too. This account still has its
  // password.
  service->unlinkIdentity(SSOProvider::google, proofOf(googleID));
  EXPECT_EQ(service->accountUser().identities, std::vector<std::string>{});
}

// Every bad proof is tried on both linking and unlinking. Each must give the sentence for its kind
// of proof and leave both the session and the links as they were.
TEST_F(SSOFlowsE2ETest, RefusedProofsGiveTheirSentencesAndKeepTheSession) {
  const auto service = makeService();
  const std::string email = freshEmail("refused");
  secrets_->note(signUp(*service, email).recoveryCode);
  const TestIdentity linked = google(email);
  link(*service, linked, Proof::withPassword(kPassword));

  struct Case {
    Proof proof;
    AccountActionError::Kind kind;
    std::string message;
  };
  // The second proof uses the account's own address but a new subject, which shows that an equal
  // address does not make an identity linked. The third belongs to a provider with no link at all.
  const Case cases[] = {
      {Proof::withPassword("not the password"), AccountActionError::Kind::wrongPassword,
       "That password is incorrect."},
      {proofOf(google(email)), AccountActionError::Kind::identityNotLinked,
       "That Google account isn't linked to this Tarnwell account."},
      {proofOf(apple(std::nullopt)), AccountActionError::Kind::identityNotLinked,
       "That Apple ID isn't linked to this Tarnwell account."},
  };
  // A valid identity that could be linked, so the failure can only be due to the proof.
  const TestIdentity appleID = apple(std::nullopt);
  for (const Case& c : cases) {
    const auto linkError = thrownBy<AccountActionError>([&] { link(*service, appleID, c.proof); });
    ASSERT_TRUE(linkError) << c.message;
    EXPECT_EQ(*linkError, AccountActionError(c.kind, c.message));
    const auto unlinkError = thrownBy<AccountActionError>(
        [&] { service->unlinkIdentity(SSOProvider::google, c.proof); });
    ASSERT_TRUE(unlinkError) << c.message;
    EXPECT_EQ(unlinkError->message(), c.message);
    // The server's 401 here rejects the proof. It must not be taken for an expired session, which
    // would sign the device out.
    EXPECT_EQ(service->currentAuthState().kind, AuthState::Kind::signedIn);
  }
  EXPECT_EQ(service->accountUser().identities, std::vector<std::string>{"google"});
}

TEST_F(SSOFlowsE2ETest, GoogleProofsNeedNoPasswordParameters) {
  const auto service = makeService();
  const std::string email = freshEmail("google-proof");
  secrets_->note(signUp(*service, email).recoveryCode);
  const TestIdentity identity = google(email);
  link(*service, identity, Proof::withPassword(kPassword));

  // Signing up and linking above used the password, so their requests are cleared away before the
  // count below.
  clearLog();
  const std::string code = service->rotateRecoveryCode(proofOf(identity));
  secrets_->note(code);
  EXPECT_FALSE(code.empty());
  // Each action gets a newly minted proof; the one used for the rotation is not presented again.
  service->deleteAccount(proofOf(identity));
  EXPECT_EQ(service->currentAuthState(), AuthState::signedOut());
  int paramsRequests = 0;
  // The match result is added as 0 or 1, which counts the requests for password parameters.
  // Provider proofs derive nothing from a password, so the sum must be 0.
  for (const auto& request : requests()) paramsRequests += request.is("GET", "/v1/auth/params");
  EXPECT_EQ(paramsRequests, 0);
  // Deleting the account also forgets the device id kept for its address, so a later sign-in with
  // that address would not send it.
  EXPECT_FALSE(SharedDefaults::store().string(rememberedDeviceIdKey(email)));
}

}  // namespace
}  // namespace tw::testing_support
