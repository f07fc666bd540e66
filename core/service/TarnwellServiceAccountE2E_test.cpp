// The password-based account flows of the service against the local test server: sign-up and its
// availability, sign-in, recovery, unlocking with the recovery code, password change,
// recovery-code rotation and account deletion. Every test captures the process's log at debug
// level and checks that no password, recovery code, token or master key reached it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/api/APIError.h"
#include "core/api/APIErrorInfo.h"
#include "core/foundation/Encoding.h"
#include "core/foundation/Log.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/UUID.h"
#include "core/keychain/KeyVault.h"
#include "core/pairing/ServerKDFCheck.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "crypto/MasterKey.h"
#include "crypto/RecoveryCode.h"
#include "crypto/TWCrypto.h"
#include "crypto/TWCryptoError.h"

namespace tw::testing_support {
namespace {

using tw::testing::LoggedRequest;
using Proof = TarnwellService::DeleteAccountProof;

// Must differ from kPassword, because the tests sign in with the old password after a change and
// expect a refusal.
constexpr const char* kNewPassword = "a brand new passphrase";
// The log check is a plain substring search, so a log message that happened to contain these words
// would count as a leak. Pick phrases that ordinary messages don't use.
constexpr const char* kWrongPassword = "not the password";
// SetUp writes this line once the capture runs and checkLog looks for it. If it is missing, debug
// lines were dropped, and finding no secret would prove nothing.
constexpr const char* kLogMarker = "account flow test: debug logging is on";

// The level is read at the first log line of the process, so it is set before main runs, whatever
// suite of this program logs first.
const bool kDebugLogging = ::setenv("TW_LOG_LEVEL", "debug", 1) == 0;

// The cast to unsigned char is needed because toupper has undefined behaviour for a negative char,
// which a non-ASCII byte can be.
std::string upperCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A well-formed recovery code that belongs to no account.
std::string unknownRecoveryCode() { return formatRecoveryCode(TWCrypto::randomBytes(32)); }

// A body GET /v1/auth/params may answer: a salt, the given Argon2 costs and, when given, the
// sign-up fields.
JSON authParamsBody(const JSON& argon2, const std::optional<std::string>& mode = std::nullopt,
                    std::optional<bool> available = std::nullopt) {
  JSON body = {{"kdfSalt", Base64::encode(Bytes(16, 0x5a))}, {"argon2", argon2}};
  // An absent field is left out of the body, not sent as null or empty text, so a test can tell
  // "no mode" from the mode "".
  if (mode) body["signupMode"] = *mode;
  if (available) body["signupAvailable"] = *available;
  return body;
}

// Memory is counted in KiB: 65536 is 64 MiB and 32768 is 32 MiB.
JSON argon2Costs(int memoryKib, int iterations, int parallelism, int outputLength) {
  return {{"memoryKib", memoryKib},
          {"iterations", iterations},
          {"parallelism", parallelism},
          {"outputLength", outputLength}};
}

// Costs the client accepts, for answers where the sign-up fields are what is being tested.
const JSON kDefaultCosts = argon2Costs(65536, 3, 1, 32);

// A rule that answers the next request to `method path` with 200 and `body`.
JSON answerRule(const std::string& method, const std::string& path, const JSON& body) {
  // The rule carries the body as text, so the JSON is dumped to a string before it is nested in
  // the rule.
  return {{"action", "raw"}, {"method", method},    {"path", path},
          {"status", 200},   {"body", body.dump()}, {"contentType", "application/json"}};
}

// Fixture that ties the log check to the life of a test: SetUp starts capturing stderr, the
// helpers collect secrets as the flows produce them, and TearDown searches the captured text. A
// secret that was not noted is not searched for, so a test that gets a code or token without the
// "Noting" helpers has to note it itself. Tests that change a password or recovery code use
// ownAccount; the others can use sharedAccount.
class AccountFlowsE2ETest : public ServiceE2E {
 protected:
  // The flows derive with the costs a real account has.
  Argon2Params accountArgon2() const override { return Argon2Params::defaults(); }

  // An account the tests of one process share; they leave its password and recovery code as
  // they found them.
  struct SharedAccount {
    // Taken from the session, so it has the spelling the service reports; later sign-ins are
    // compared with it.
    std::string email;
    std::string recoveryCode;
    std::string deviceId;  // of the device that signed it up
  };

  // The account sits in a static member and would outlive the suite. Clearing it makes a repeated
  // run in the same process sign up a new account instead of relying on one from the run before.
  static void TearDownTestSuite() {
    shared_.reset();
    ServiceE2E::TearDownTestSuite();
  }

  // A fatal failure in the base SetUp only returns from that function, hence the explicit test.
  // Leaving early keeps capturing_ false, so TearDown does not ask for a capture that was never
  // started.
  void SetUp() override {
    ServiceE2E::SetUp();
    if (HasFatalFailure()) return;
    // The fixed passwords are noted up front, which covers them in tests that fail or end before
    // they sign in.
    noteSecret(kPassword);
    noteSecret(kNewPassword);
    noteSecret(kWrongPassword);
    ::testing::internal::CaptureStderr();
    // Set only after the capture has started, since GetCapturedStderr may be called only when one
    // is running.
    capturing_ = true;
    Logger("AccountFlowsE2ETest").debug(kLogMarker);
  }

  // The capture ends first, so what the settings call and the base TearDown write to stderr is
  // neither captured nor checked. The settings go back before the base TearDown, so the next test
  // does not inherit them.
  void TearDown() override {
    if (capturing_) checkLog(::testing::internal::GetCapturedStderr());
    if (settingsBefore_) {
      // EXPECT rather than ASSERT: a failed restore must not skip the base TearDown below.
      EXPECT_EQ(control().call("PATCH", "/__control/settings", *settingsBefore_).status, 200);
    }
    ServiceE2E::TearDown();
  }

  // The log was written at debug level and holds none of the secrets the test noted.
  void checkLog(const std::string& log) {
    EXPECT_NE(log.find(kLogMarker), std::string::npos)
        << "debug logging is off (" << kDebugLogging << ")";
    // The message gives the position in the list, not the text. Numbering follows the order of
    // noting, so the first entries are the passwords from SetUp.
    for (std::size_t i = 0; i < secrets_.size(); ++i) {
      EXPECT_EQ(log.find(secrets_[i]), std::string::npos) << "secret #" << i << " was logged";
    }
    // Captured stderr is not shown by itself, so a failing test prints it here. HasFailure also
    // covers failures in the test body, not just the checks above.
    if (HasFailure()) std::cout << "--- captured log ---\n" << log << "--- end of log ---\n";
  }

  // Text that must never appear in the log.
  void noteSecret(const std::string& text) {
    // An empty text is skipped because find("") matches at position 0 of any log, which would make
    // the check fail every time.
    if (!text.empty()) secrets_.push_back(text);
  }

  // A secret made of bytes, as the log could spell it: raw, hex in either case, base64 in
  // either alphabet.
  void noteSecretBytes(const Bytes& bytes) {
    const std::string base64 = Base64::encode(bytes);
    std::string base64url = base64;
    // Turns standard base64 into the URL form, and the loop below drops the padding. The bytes FB
    // FF, for example, are "+/8=" in base64 and become "-_8".
    for (char& c : base64url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (base64url.ends_with('=')) base64url.pop_back();
    // Some spellings can coincide, for instance when the base64 has no special character or
    // padding. The duplicates only repeat a search.
    for (const std::string& text :
         {stringOf(bytes), Hex::encode(bytes), upperCased(Hex::encode(bytes)), base64, base64url}) {
      noteSecret(text);
    }
  }

  // The tokens and the master key the service holds now.
  void noteKeys(const TarnwellService& service) {
    // Tokens are stored as text and noted as they are, while the master key is raw bytes and needs
    // its possible spellings. Absent items are skipped. Call this after each step that may bring
    // new tokens: it adds to the list, so the earlier ones are still searched for.
    for (const auto key : {KeychainStore::Key::accessToken, KeychainStore::Key::refreshToken}) {
      if (const auto token = service.keychain()->data(key)) noteSecret(stringOf(*token));
    }
    if (const auto key = service.vault()->masterKey()) noteSecretBytes(toBytes(key->bytes()));
  }

  // The keys are noted after sign-up because the service holds none before it. The recovery code
  // is handed out in the result, so it has to be taken from there.
  SignupResult signUpNoting(TarnwellService& service, const std::string& email) {
    const SignupResult result = signUp(service, email);
    noteSecret(result.recoveryCode);
    noteKeys(service);
    return result;
  }

  SessionInfo signInNoting(const TarnwellService& service, const std::string& email,
                           const std::string& password) {
    // If the sign-in throws, nothing is noted and the exception reaches the test, so tests that
    // expect a refusal call signIn directly.
    const SessionInfo session = service.signIn(email, password, "Test Mac");
    noteKeys(service);
    return session;
  }

  // A missing key becomes empty bytes, so a service that lost its key compares unequal to a real
  // key instead of failing on an empty optional.
  static Bytes masterKeyOf(const TarnwellService& service) {
    const auto key = service.vault()->masterKey();
    return key ? toBytes(key->bytes()) : Bytes();
  }

  // An account of this test alone, signed up on the test's device.
  struct OwnAccount {
    std::shared_ptr<TarnwellService> service;
    std::string email;
    SignupResult signup;
    // A copy made right after sign-up, the reference for showing that later flows keep the same
    // key.
    Bytes masterKey;
  };

  OwnAccount ownAccount(const std::string& prefix) {
    // The service and address come first, in field order. The other two fields stay empty until
    // the sign-up below, and the key can be read only once that has stored it.
    OwnAccount own{makeService(), freshEmail(prefix), {}, {}};
    own.signup = signUpNoting(*own.service, own.email);
    own.masterKey = masterKeyOf(*own.service);
    return own;
  }

  // The account shared by the tests of this process, signed up on a device of its own the
  // first time a test asks for it.
  const SharedAccount& sharedAccount() {
    // Using another device leaves the test's own place without credentials or a remembered device
    // id, which tests such as the device-id one count on. If the sign-up throws, shared_ stays
    // empty and the next caller tries again.
    if (!shared_) {
      onOtherDevice("shared-account-device", [&](TarnwellService& service) {
        const SignupResult result = signUpNoting(service, freshEmail("shared"));
        // Copies the values out, because the service and its device place end with the callback.
        shared_ = SharedAccount{result.session.email, result.recoveryCode, result.session.deviceId};
      });
    }
    // Noted on each call: the list of secrets is new for every test, but the sign-up above runs in
    // just one of them.
    noteSecret(shared_->recoveryCode);
    return *shared_;
  }

  // Runs `body` with a service on another device of the user: a fresh place under this test's
  // directory, made the process's place meanwhile (the test's own comes back afterwards).
  template <class F>
  void onOtherDevice(const std::string& name, F&& body) {
    // The name is the directory under the test's scratch place, so two devices in one test need
    // different names to be separate.
    const DevicePlace other(scratch() / name);
    other.activate();
    // Restores the test's place even when the body throws. Locals are destroyed in reverse order:
    // the service pointer is released first, then this guard reactivates the test's place, and
    // `other` goes last. Declaring the service before the guard would release it with the wrong
    // place active.
    struct Restore {
      const DevicePlace& place;
      ~Restore() { place.activate(); }
    } restore{place()};
    const auto service = makeService(other, "index.sqlite", {});
    body(*service);
  }

  // Changes the server's settings until the end of the test.
  void changeSettings(const JSON& change) {
    // Saved at the first change only. SignInRefusesUnsafeServerArgon2SettingsBeforeSendingAnything
    // changes the settings four times; saving at each call would make TearDown restore the third
    // row's costs rather than the original ones.
    if (!settingsBefore_) {
      const HTTPResponse current = control().call("GET", "/__control/settings");
      // Returns before anything is changed, since settings that could not be read could not be put
      // back. A fatal assertion leaves only this function, so the calling test goes on.
      ASSERT_EQ(current.status, 200);
      settingsBefore_ = TWJSON::parse(stringOf(current.body));
    }
    const HTTPResponse changed = control().call("PATCH", "/__control/settings", change);
    ASSERT_EQ(changed.status, 200) << stringOf(changed.body);
  }

  static std::vector<LoggedRequest> requestsTo(const std::string& method, const std::string& path) {
    std::vector<LoggedRequest> found;
    for (auto& request : requests()) {
      // Compares the path without its query string; the query is in `target`. Moving the entry out
      // is fine because the loop does not look at it again.
      if (request.method == method && request.path == path) found.push_back(std::move(request));
    }
    return found;
  }

  // Gives lines such as "POST /v1/auth/login 401". The path has no query, so an address in the
  // query does not show up in the expected lines.
  static std::string requestLine(const LoggedRequest& request) {
    return request.method + " " + request.path + " " + std::to_string(request.status);
  }

  // Every logged request as "METHOD path status", in order.
  static std::vector<std::string> requestLines() {
    // Comparing the full list shows more than the presence of a request: it also fixes the order
    // and shows that nothing else was sent since clearLog.
    std::vector<std::string> lines;
    for (const auto& request : requests()) lines.push_back(requestLine(request));
    return lines;
  }

  // How many fault rules have uses left.
  static std::size_t pendingRules() {
    // Zero after a call means the rule set for it was used, so the result came from the rule's
    // answer. With no rule set, zero holds trivially.
    const HTTPResponse listed = control().call("GET", "/__control/faults");
    return TWJSON::parse(stringOf(listed.body)).at("faults").size();
  }

  // Looks at the requests since the last clearLog, not at the whole test.
  static bool refreshWasSent() { return !requestsTo("POST", "/v1/auth/refresh").empty(); }

  // Empty when the email has no entry, which is what a device that never signed in with it should
  // show.
  static std::optional<std::string> rememberedDeviceId(const std::string& email) {
    return SharedDefaults::store().string(rememberedDeviceIdKey(email));
  }

 private:
  // Static because GoogleTest builds a new fixture object for each test; the fields below start
  // afresh every time.
  static std::optional<SharedAccount> shared_;
  std::vector<std::string> secrets_;
  bool capturing_ = false;
  // Empty means that the test changed no settings and TearDown has nothing to restore.
  std::optional<JSON> settingsBefore_;
};

std::optional<AccountFlowsE2ETest::SharedAccount> AccountFlowsE2ETest::shared_;

TEST_F(AccountFlowsE2ETest, SignUpThenSignInOnAnotherIndex) {
  auto first = makeService();
  const std::string email = freshEmail();
  const SignupResult result = signUpNoting(*first, email);
  EXPECT_TRUE(result.credentialsStoredOnDevice());
  EXPECT_EQ(first->currentAuthState(), AuthState::signedIn(result.session));
  // Signing out ends the session but keeps the remembered device id, which is why the sign-in
  // below gets the sign-up's device back.
  first->signOut(true);
  EXPECT_EQ(first->currentAuthState(), AuthState::signedOut());
  const SessionInfo again = signInNoting(*first, email, kPassword);
  EXPECT_EQ(again.deviceId, result.session.deviceId);
}

// --- Sign-up availability -------------------------------------------------------------------

TEST_F(AccountFlowsE2ETest, SignUpAvailabilityAsksAboutTheProbeAddressUnlessGivenAnAddress) {
  // The random part makes it an address without an account.
  const std::string address = "someone-" + randomUUIDString() + "@example.com";
  // Missing, empty and malformed addresses all lead to the same probe address; only text that
  // looks like an address is passed on.
  const struct {
    const char* name;
    std::optional<std::string> email;
    std::string asked;
  } cases[] = {
      {"no email", std::nullopt, "availability-probe@example.invalid"},
      {"empty", "", "availability-probe@example.invalid"},
      {"no at sign", "someone.example.com", "availability-probe@example.invalid"},
      {"an address", address, address},
  };
  const auto service = makeService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the count of one request below would include those of earlier cases.
    clearLog();
    const SignUpAvailability availability = service->signUpAvailability(c.email);
    EXPECT_EQ(availability, (SignUpAvailability{SignUpAvailability::Mode::open, true}));
    const auto asked = requestsTo("GET", "/v1/auth/params");
    ASSERT_EQ(asked.size(), 1u) << ::testing::PrintToString(requestLines());
    // The target includes the query, and the "@" is expected there unescaped.
    EXPECT_EQ(asked[0].target, "/v1/auth/params?email=" + c.asked);
  }
}

TEST_F(AccountFlowsE2ETest, SignUpAvailabilityReadsTheModeExactlyAndDefaultsTheAvailability) {
  using Mode = SignUpAvailability::Mode;
  // Three rules are covered. The mode must match exactly, so "Open" and "waitlist" count as
  // closed. A missing availability follows from the mode: true for open and invite, false for
  // closed. An availability that is given wins, so "closed" with true stays closed yet available.
  const struct {
    const char* name;
    std::optional<std::string> mode;
    std::optional<bool> available;
    SignUpAvailability expected;
  } cases[] = {
      {"open", "open", std::nullopt, {Mode::open, true}},
      {"invite", "invite", std::nullopt, {Mode::invite, true}},
      {"closed", "closed", std::nullopt, {Mode::closed, false}},
      {"other text", "Open", std::nullopt, {Mode::closed, false}},
      {"empty text", "", std::nullopt, {Mode::closed, false}},
      {"no mode", std::nullopt, std::nullopt, {Mode::closed, false}},
      {"open, unavailable", "open", false, {Mode::open, false}},
      {"invite, unavailable", "invite", false, {Mode::invite, false}},
      {"closed, available", "closed", true, {Mode::closed, true}},
      {"other text, available", "waitlist", true, {Mode::closed, true}},
      {"no mode, available", std::nullopt, true, {Mode::closed, true}},
      {"no mode, unavailable", std::nullopt, false, {Mode::closed, false}},
  };
  const auto service = makeService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One rule per case, used up by the single call below. The costs are ordinary ones so that
    // only the sign-up fields vary.
    fault(answerRule("GET", "/v1/auth/params", authParamsBody(kDefaultCosts, c.mode, c.available)));
    const SignUpAvailability availability = service->signUpAvailability(std::nullopt);
    // Compared field by field, so a failure says which of the two is wrong.
    EXPECT_EQ(availability.mode, c.expected.mode);
    EXPECT_EQ(availability.available, c.expected.available);
    EXPECT_EQ(pendingRules(), 0u);  // the answer was the rule's
  }
}

// --- Sign-up ----------------------------------------------------------------------------------

TEST_F(AccountFlowsE2ETest, SignUpOfATakenEmailIsRefusedWithTheServersWords) {
  const SharedAccount& account = sharedAccount();
  const auto service = makeService();
  // The upper-case spelling must be refused as well: the server treats both spellings as one
  // address.
  for (const std::string& email : {account.email, upperCased(account.email)}) {
    SCOPED_TRACE(email);
    const auto error = thrownBy<APIErrorInfo>([&] { signUp(*service, email); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 409);
    EXPECT_EQ(error->serverMessage(), "email already registered");
    EXPECT_EQ(service->currentAuthState(), AuthState::signedOut());
    // A refused sign-up must not leave a device id behind. The shared account's own entry was made
    // on another device place, so it does not interfere.
    EXPECT_FALSE(rememberedDeviceId(email));
  }
}

TEST_F(AccountFlowsE2ETest, SignUpOnAnInviteServerNeedsAValidInviteCode) {
  changeSettings({{"signupMode", "invite"}, {"inviteCodes", {"welcome-aboard"}}});
  const auto service = makeService();
  EXPECT_EQ(service->signUpAvailability(std::nullopt),
            (SignUpAvailability{SignUpAvailability::Mode::invite, true}));

  const std::string email = freshEmail("invited");
  // No code, the beginning of the valid code and an empty code. All three reach the server, which
  // does the refusing; the client does not sort them out itself.
  for (const std::optional<std::string>& code :
       {std::optional<std::string>(), std::optional<std::string>("welcome"),
        std::optional<std::string>("")}) {
    SCOPED_TRACE(code.value_or("(none)"));
    clearLog();
    const auto error =
        thrownBy<APIErrorInfo>([&] { service->signUp(email, kPassword, code, "Test Mac"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 403);
    EXPECT_EQ(error->code(), "invalid_invite");
    // Sign-up is a single request, with no earlier question about parameters.
    EXPECT_EQ(requestLines(), (std::vector<std::string>{"POST /v1/auth/signup 403"}));
    EXPECT_EQ(service->currentAuthState(), AuthState::signedOut());
  }

  // Calls signUp on the service because the noting helper takes no invite code, so the secrets are
  // noted by hand. The address is the one refused three times above, which shows that the refusals
  // created no account.
  const SignupResult result = service->signUp(email, kPassword, "welcome-aboard", "Test Mac");
  noteSecret(result.recoveryCode);
  noteKeys(*service);
  EXPECT_EQ(service->currentAuthState(), AuthState::signedIn(result.session));
}

// --- Sign-in ----------------------------------------------------------------------------------

TEST_F(AccountFlowsE2ETest, SignInRefusesUnsafeServerArgon2SettingsBeforeSendingAnything) {
  // Settings apply to addresses without an account; the settings refuse zero lanes, which a
  // rule answers instead.
  const struct {
    const char* name;
    JSON costs;
    // True when the test server accepts these costs as a setting, false when a rule has to answer
    // with them.
    bool bySettings;
  } cases[] = {
      {"32 MiB", argon2Costs(32768, 3, 1, 32), true},
      {"2 iterations", argon2Costs(65536, 2, 1, 32), true},
      {"no lanes", argon2Costs(65536, 3, 0, 32), false},
      {"65 lanes", argon2Costs(65536, 3, 65, 32), true},
      {"31-byte output", argon2Costs(65536, 3, 1, 31), true},
  };
  const auto service = makeService();
  // The same sentence is expected for each row, whichever cost is at fault.
  const std::string expected =
      "The server asked for unsafe password settings, so nothing was sent. Please contact " +
      baseUrl() + "/support.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bySettings) {
      // The four costs are sent together, so a row replaces those of the row before and exactly
      // one value differs from 65536, 3, 1, 32.
      changeSettings({{"argon2", c.costs}});
    } else {
      fault(answerRule("GET", "/v1/auth/params", authParamsBody(c.costs, "open", true)));
    }
    clearLog();
    const auto error =
        thrownBy<ServerKDFError>([&] { service->signIn(freshEmail(), kPassword, "Test Mac"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), expected);
    // The exchange stops after the parameters. No login request follows, so nothing derived from
    // the password has left the device.
    EXPECT_EQ(requestLines(), (std::vector<std::string>{"GET /v1/auth/params 200"}));
    EXPECT_EQ(service->currentAuthState(), AuthState::signedOut());
  }
}

TEST_F(AccountFlowsE2ETest, SignInSendsTheDeviceIdRememberedForTheEmailInAnyLetterCase) {
  const SharedAccount& account = sharedAccount();
  const auto service = makeService();
  // Asks through the signed-in service on each call, so it must not be called while signed out.
  const auto deviceIds = [&] {
    std::vector<std::string> ids;
    for (const Device& device : service->devices()) ids.push_back(device.id);
    return ids;
  };

  // A fresh device has no entry: the server registers a new device.
  const SessionInfo first = signInNoting(*service, account.email, kPassword);
  // The shared account was signed up on another device place, so its device id is unknown here.
  EXPECT_NE(first.deviceId, account.deviceId);
  const std::vector<std::string> devices = deviceIds();
  EXPECT_NE(std::find(devices.begin(), devices.end(), first.deviceId), devices.end());
  EXPECT_EQ(rememberedDeviceId(account.email), first.deviceId);

  // The entry is found whatever the letter case of the email, and the server takes the id
  // back: the same device signs in again.
  std::string mixed = account.email;
  // Raises just the first character, a case between the plain and the fully upper-case spelling.
  mixed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[0])));
  for (const std::string& email : {account.email, upperCased(account.email), mixed}) {
    SCOPED_TRACE(email);
    // Signing out first makes each round a full sign-in that has to look up the remembered id.
    service->signOut(true);
    const SessionInfo again = signInNoting(*service, email, kPassword);
    EXPECT_EQ(again.deviceId, first.deviceId);
    // The session reports the account's own spelling, not the one typed.
    EXPECT_EQ(again.email, account.email);
  }
  // Three more sign-ins added no device. The comparison covers the order of the list too.
  EXPECT_EQ(deviceIds(), devices);

  // Without the entry the server registers another device.
  SharedDefaults::store().removeObject(rememberedDeviceIdKey(account.email));
  service->signOut(true);
  const SessionInfo other = signInNoting(*service, account.email, kPassword);
  EXPECT_NE(other.deviceId, first.deviceId);
  // The earlier device stays registered beside the new one, so the list grows by exactly one.
  EXPECT_EQ(deviceIds().size(), devices.size() + 1);
}

TEST_F(AccountFlowsE2ETest, FailedSignInsAdoptNothing) {
  const SharedAccount& account = sharedAccount();
  // A login answer with user, device and tokens but without wrappedMasterKey. Since tokens are
  // present, the checks below show that the client does not keep them when the key is missing.
  const JSON answerWithoutKey = {{"user",
                                  {{"id", "user-without-key"},
                                   {"email", account.email},
                                   {"rootFolderId", "root-without-key"},
                                   {"plan", "free"},
                                   {"quotaBytes", 1000000},
                                   {"createdAt", "2026-01-01T00:00:00.000Z"},
                                   {"hasPassword", true},
                                   {"identities", JSON::array()}}},
                                 {"device",
                                  {{"id", "device-without-key"},
                                   {"name", "Test Mac"},
                                   {"platform", "macos"},
                                   {"createdAt", "2026-01-01T00:00:00.000Z"},
                                   {"lastSeenAt", "2026-01-01T00:00:00.000Z"},
                                   {"current", true}}},
                                 {"accessToken", "access-token-without-key"},
                                 {"refreshToken", "refresh-token-without-key"}};
  // Two points of failure: the server refuses the login, or it answers 200 and the client rejects
  // the contents.
  const struct {
    const char* name;
    std::string password;
    std::optional<JSON> rule;
    APIError expected;
    std::string loginLine;
  } cases[] = {
      {"wrong password", kWrongPassword, std::nullopt, APIError::unauthorized(),
       "POST /v1/auth/login 401"},
      {"no wrapped master key", kPassword, answerRule("POST", "/v1/auth/login", answerWithoutKey),
       APIError::decoding("wrappedMasterKey missing"), "POST /v1/auth/login 200"},
  };
  const auto service = makeService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule covers only the login request; the parameters still come from the server, as the
    // expected lines show.
    if (c.rule) fault(*c.rule);
    clearLog();
    const auto error =
        thrownBy<APIError>([&] { service->signIn(account.email, c.password, "Mac"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.expected) << error->what();
    EXPECT_EQ(pendingRules(), 0u);
    EXPECT_EQ(requestLines(), (std::vector<std::string>{"GET /v1/auth/params 200", c.loginLine}));
    // From here on, each place that could hold a trace of the attempt is checked: the state, the
    // session, the client's tokens, the vault, the remembered device id and the keychain.
    EXPECT_EQ(service->currentAuthState(), AuthState::signedOut());
    EXPECT_FALSE(service->session());
    EXPECT_FALSE(service->api()->hasTokens());
    EXPECT_FALSE(service->vault()->masterKey());
    EXPECT_FALSE(rememberedDeviceId(account.email));
    EXPECT_EQ(place().keychainItems()->count(), 0u);
  }
}

// --- Recovery ---------------------------------------------------------------------------------

TEST_F(AccountFlowsE2ETest, RecoveryCodeSetsANewPasswordAndKeepsWorking) {
  // An account of its own, because the password changes here and the shared account must keep its
  // password.
  const OwnAccount own = ownAccount("recover");

  clearLog();
  const SessionInfo recovered =
      own.service->recover(own.email, own.signup.recoveryCode, kNewPassword, "Recovered Mac");
  noteKeys(*own.service);
  // Two requests, and no separate one for the Argon2 parameters as in a password sign-in.
  EXPECT_EQ(requestLines(), (std::vector<std::string>{"POST /v1/auth/recovery/begin 200",
                                                      "POST /v1/auth/recovery/complete 200"}));
  EXPECT_EQ(recovered.userId, own.signup.session.userId);
  EXPECT_EQ(recovered.deviceName, "Recovered Mac");
  EXPECT_EQ(own.service->currentAuthState(), AuthState::signedIn(recovered));
  // Recovery keeps the master key and changes only the password that gives access to it.
  EXPECT_EQ(masterKeyOf(*own.service), own.masterKey);

  onOtherDevice("second-device", [&](TarnwellService& second) {
    const SessionInfo session = signInNoting(second, own.email, kNewPassword);
    EXPECT_EQ(session.userId, own.signup.session.userId);
    // Signing in with the new password on a device that never had the key yields the same key, so
    // the server holds it in a form the new password opens.
    EXPECT_EQ(masterKeyOf(second), own.masterKey);
  });
  onOtherDevice("third-device", [&](TarnwellService& third) {
    // Checked before the recovery below, which sets this very password again; afterwards the
    // refusal could not be observed.
    const auto error = thrownBy<APIError>([&] { third.signIn(own.email, kPassword, "Test Mac"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, APIError::unauthorized());
    EXPECT_EQ(third.currentAuthState(), AuthState::signedOut());

    // Recovery does not use up the code.
    const SessionInfo again =
        third.recover(own.email, own.signup.recoveryCode, kPassword, "Third Mac");
    noteKeys(third);
    EXPECT_EQ(again.userId, own.signup.session.userId);
    EXPECT_EQ(masterKeyOf(third), own.masterKey);
  });
}

TEST_F(AccountFlowsE2ETest, RecoveryWithAMistypedCodeSendsNothing) {
  const std::string code = unknownRecoveryCode();
  const std::string lastSwapped = code.substr(0, code.size() - 1) + "B";  // fill bits set
  // Each row except the empty one damages a well-formed code in one way. A group takes five
  // characters with its separator, so index 5 is the first character of the second group, and
  // cutting five characters from the end removes one group.
  const struct {
    const char* name;
    std::string code;
  } cases[] = {
      {"a zero for an O", "0" + code.substr(1)},
      {"a one for an I", code.substr(0, 5) + "1" + code.substr(6)},
      {"a group short", code.substr(0, code.size() - 5)},
      {"a character too many", code + "A"},
      {"a last character with fill bits", lastSwapped},
      {"nothing", ""},
  };
  const auto service = makeService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mistyped code is still nearly a real one and must stay out of the log too. The empty row
    // adds nothing to the list.
    noteSecret(c.code);
    clearLog();
    // The address has no account, which does not matter: the code is rejected before the server is
    // asked.
    const auto error = thrownBy<TWCryptoError>(
        [&] { service->recover(freshEmail(), c.code, kNewPassword, "Test Mac"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), TWCryptoError::Case::invalidRecoveryCode);
    EXPECT_TRUE(requests().empty()) << ::testing::PrintToString(requestLines());
  }
}

TEST_F(AccountFlowsE2ETest, RecoveryWithAnotherAccountsCodeStopsBeforeCompleting) {
  const SharedAccount& account = sharedAccount();
  const auto service = makeService();
  // Gives a well-formed code that passes the format check, and leaves this device signed in to the
  // other account for the last check.
  const SignupResult other = signUpNoting(*service, freshEmail("other"));

  clearLog();
  const auto error = thrownBy<TWCryptoError>(
      [&] { service->recover(account.email, other.recoveryCode, kNewPassword, "Test Mac"); });
  ASSERT_TRUE(error);
  // The code cannot open what the server returned for this email, so the failure appears on the
  // client after "begin". As "complete" is not sent, the shared account keeps its password.
  EXPECT_EQ(error->errorCase(), TWCryptoError::Case::authenticationFailed);
  EXPECT_EQ(requestLines(), (std::vector<std::string>{"POST /v1/auth/recovery/begin 200"}));
  // The device keeps the account it had.
  EXPECT_EQ(service->currentAuthState(), AuthState::signedIn(other.session));
}

// --- Unlocking with the recovery code ---------------------------------------------------------

TEST_F(AccountFlowsE2ETest, UnlockWithRecoveryCodeWhileSignedOutSendsNothing) {
  const auto service = makeService();
  clearLog();
  // Well formed on purpose, so the refusal comes from being signed out and not from the code's
  // format.
  const std::string code = unknownRecoveryCode();
  noteSecret(code);
  const auto error = thrownBy<APIError>([&] { service->unlockWithRecoveryCode(code); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, APIError::notSignedIn());
  EXPECT_TRUE(requests().empty()) << ::testing::PrintToString(requestLines());
  EXPECT_EQ(service->currentAuthState(), AuthState::signedOut());
}

TEST_F(AccountFlowsE2ETest, UnlockWithRecoveryCodeGivesADeviceWithoutKeyItsKey) {
  const SharedAccount& account = sharedAccount();
  const auto service = makeService();
  const SessionInfo session = signInNoting(*service, account.email, kPassword);
  // Read before the key is removed, as the value the unlock has to bring back.
  const Bytes masterKey = masterKeyOf(*service);
  // Removes the key but leaves the session and tokens, which is the state needsKey stands for.
  service->vault()->set(std::nullopt);
  // Fatal, because unlocking a service that still had its key would prove nothing.
  ASSERT_EQ(service->currentAuthState(), AuthState::needsKey(session));

  clearLog();
  EXPECT_EQ(service->unlockWithRecoveryCode(account.recoveryCode), session);
  // One request made within the existing session; unlocking does not sign in again.
  EXPECT_EQ(requestLines(), (std::vector<std::string>{"GET /v1/account/recovery-wrapped-key 200"}));
  EXPECT_EQ(service->currentAuthState(), AuthState::signedIn(session));
  EXPECT_EQ(masterKeyOf(*service), masterKey);
  // Stored, not only cached: a new vault over the same keychain finds it.
  EXPECT_EQ(masterKeyOf(*makeService("second-index.sqlite")), masterKey);
}

// --- Password, recovery code, deletion --------------------------------------------------------

// A refused proof ends nothing: the session, the tokens, the key, the account's password and
// recovery code stay, no renewal is attempted and the client reports no auth failure.
TEST_F(AccountFlowsE2ETest, RefusedProofsKeepTheSessionAndChangeNothing) {
  const SharedAccount& account = sharedAccount();
  // Atomic so that a handler call from another thread would be counted without a race. Declared
  // before the service, so it is still alive while the service is being destroyed.
  std::atomic<int> authFailures = 0;
  const auto service = makeService();
  const SessionInfo session = signInNoting(*service, account.email, kPassword);
  const Bytes masterKey = masterKeyOf(*service);
  service->api()->setAuthFailureHandler([&](const APIError&) { ++authFailures; });

  using Kind = AccountActionError::Kind;
  const std::string wrongPassword = "That password is incorrect.";
  const std::string google = "That Google account isn't linked to this Tarnwell account.";
  const std::string apple = "That Apple ID isn't linked to this Tarnwell account.";
  const std::string subscription(TarnwellService::deleteAccountSubscriptionMessage);
  // The values are placeholders: these proofs only have to fail as identities not linked to the
  // account.
  const auto googleProof = [] { return Proof::withProvider(SSOProvider::google, "id", "n"); };
  const auto appleProof = [] { return Proof::withProvider(SSOProvider::apple, "id", "n"); };
  // Sends the same error code with a chosen status. The rows below show that the status decides:
  // 409 gives subscriptionActive, while 401 counts as a refused proof even with the code
  // "subscription_active".
  const auto deleteRule = [](int status) {
    return JSON{{"action", "status"},
                {"method", "POST"},
                {"path", "/v1/account/delete"},
                {"status", status},
                {"code", "subscription_active"},
                {"message", "an active subscription blocks deletion"}};
  };
  // The actions capture the service by reference and run in the loop below, within the same scope.
  // The same refusal may read differently by action: a wrong password has its own sentence for a
  // password change and another for rotation and deletion.
  const struct {
    const char* name;
    std::function<void()> action;
    std::optional<JSON> rule;
    Kind kind;
    std::string message;
    std::string endpoint;
    int status;
    bool passwordProof;  // fetches the account's Argon2 costs first
  } cases[] = {
      {"password change, wrong password",
       [&] { service->changePassword(kWrongPassword, kNewPassword); }, std::nullopt,
       Kind::wrongPassword, "Your current password is incorrect.", "/v1/account/password", 401,
       true},
      {"rotation, wrong password",
       [&] { service->rotateRecoveryCode(Proof::withPassword(kWrongPassword)); }, std::nullopt,
       Kind::wrongPassword, wrongPassword, "/v1/account/recovery-key", 401, true},
      {"rotation, unlinked Google account", [&] { service->rotateRecoveryCode(googleProof()); },
       std::nullopt, Kind::identityNotLinked, google, "/v1/account/recovery-key", 401, false},
      {"deletion, wrong password",
       [&] { service->deleteAccount(Proof::withPassword(kWrongPassword)); }, std::nullopt,
       Kind::wrongPassword, wrongPassword, "/v1/account/delete", 401, true},
      {"deletion, unlinked Google account", [&] { service->deleteAccount(googleProof()); },
       std::nullopt, Kind::identityNotLinked, google, "/v1/account/delete", 401, false},
      {"deletion, unlinked Apple ID", [&] { service->deleteAccount(appleProof()); }, std::nullopt,
       Kind::identityNotLinked, apple, "/v1/account/delete", 401, false},
      {"deletion, active subscription",
       [&] { service->deleteAccount(Proof::withPassword(kPassword)); }, deleteRule(409),
       Kind::subscriptionActive, subscription, "/v1/account/delete", 409, true},
      {"deletion, active subscription with 401",
       [&] { service->deleteAccount(Proof::withPassword(kPassword)); }, deleteRule(401),
       Kind::wrongPassword, wrongPassword, "/v1/account/delete", 401, true},
      {"deletion, active subscription, Google proof",
       [&] { service->deleteAccount(googleProof()); }, deleteRule(409), Kind::subscriptionActive,
       subscription, "/v1/account/delete", 409, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rule) fault(*c.rule);
    clearLog();
    const auto error = thrownBy<AccountActionError>(c.action);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->message(), c.message);
    EXPECT_EQ(std::string(error->what()), c.message);
    // A rule left over here would answer the next deletion row with the wrong result.
    EXPECT_EQ(pendingRules(), 0u);

    // Builds the full exchange: a password proof fetches the parameters first, a provider proof
    // goes straight to the endpoint. The 409 row with a password gives "GET /v1/auth/params 200"
    // and then "POST /v1/account/delete 409".
    std::vector<std::string> expected;
    if (c.passwordProof) expected.push_back("GET /v1/auth/params 200");
    expected.push_back("POST " + c.endpoint + " " + std::to_string(c.status));
    EXPECT_EQ(requestLines(), expected);
    // A 401 here is about the proof, not the access token, so it must not start a token renewal.
    EXPECT_FALSE(refreshWasSent());
    EXPECT_EQ(authFailures.load(), 0);
    EXPECT_EQ(service->currentAuthState(), AuthState::signedIn(session));
    EXPECT_EQ(masterKeyOf(*service), masterKey);
    EXPECT_EQ(rememberedDeviceId(account.email), session.deviceId);
  }

  // The server still knows the session, the password and the recovery code.
  EXPECT_EQ(service->accountUser().email, account.email);
  // Without the key, the next line has to get it through the recovery code, which shows that the
  // refused rotations did not replace that code.
  service->vault()->set(std::nullopt);
  EXPECT_EQ(service->unlockWithRecoveryCode(account.recoveryCode), session);
  // Shows that the password is unchanged and that the device kept its id.
  EXPECT_EQ(signInNoting(*service, account.email, kPassword).deviceId, session.deviceId);
  EXPECT_EQ(masterKeyOf(*service), masterKey);
  EXPECT_EQ(authFailures.load(), 0);
}

TEST_F(AccountFlowsE2ETest, ChangedPasswordSignsInElsewhereAndTheOldOneNoLonger) {
  const OwnAccount own = ownAccount("password");

  clearLog();
  own.service->changePassword(kPassword, kNewPassword);
  // The parameters are fetched to derive from the password; the change itself is one request
  // without a response body.
  EXPECT_EQ(requestLines(),
            (std::vector<std::string>{"GET /v1/auth/params 200", "POST /v1/account/password 204"}));
  // The session from sign-up goes on; changing the password does not sign this device out.
  EXPECT_EQ(own.service->currentAuthState(), AuthState::signedIn(own.signup.session));
  EXPECT_EQ(masterKeyOf(*own.service), own.masterKey);

  onOtherDevice("second-device", [&](TarnwellService& second) {
    const auto error = thrownBy<APIError>([&] { second.signIn(own.email, kPassword, "Test Mac"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, APIError::unauthorized());
    signInNoting(second, own.email, kNewPassword);
    EXPECT_EQ(masterKeyOf(second), own.masterKey);
  });
}

TEST_F(AccountFlowsE2ETest, RotatedRecoveryCodeReplacesTheOldOne) {
  const OwnAccount own = ownAccount("rotate");

  // codes[0] comes from sign-up, codes[1] and codes[2] from the two rotations. The second rotation
  // shows that a rotated code is replaced as well, not just the first one.
  std::vector<std::string> codes = {own.signup.recoveryCode};
  for (int i = 0; i < 2; ++i) {
    codes.push_back(own.service->rotateRecoveryCode(Proof::withPassword(kPassword)));
    noteSecret(codes.back());
    // The parser throws on a malformed code, so this checks the format without knowing the value.
    EXPECT_NO_THROW(parseRecoveryCode(codes.back()));
  }
  EXPECT_NE(codes[1], codes[0]);
  EXPECT_NE(codes[2], codes[0]);
  EXPECT_NE(codes[2], codes[1]);
  EXPECT_EQ(own.service->currentAuthState(), AuthState::signedIn(own.signup.session));

  // A refused rotation leaves the current code in force.
  const auto refused = thrownBy<AccountActionError>(
      [&] { own.service->rotateRecoveryCode(Proof::withPassword(kWrongPassword)); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(), "That password is incorrect.");

  // Both old codes are still well formed, so they pass the format check and fail only when the
  // client tries to open the server's answer.
  for (const std::string& old : {codes[0], codes[1]}) {
    clearLog();
    const auto error = thrownBy<TWCryptoError>(
        [&] { own.service->recover(own.email, old, kNewPassword, "Test Mac"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), TWCryptoError::Case::authenticationFailed);
    EXPECT_EQ(requestLines(), (std::vector<std::string>{"POST /v1/auth/recovery/begin 200"}));
  }
  // The one recovery that completes, and so the point where the password really changes.
  const SessionInfo recovered = own.service->recover(own.email, codes[2], kNewPassword, "Test Mac");
  noteKeys(*own.service);
  EXPECT_EQ(recovered.userId, own.signup.session.userId);
  EXPECT_EQ(masterKeyOf(*own.service), own.masterKey);
}

TEST_F(AccountFlowsE2ETest, DeletedAccountSignsOutForgetsTheDeviceAndCannotSignIn) {
  const OwnAccount own = ownAccount("delete");
  // Makes sure the entry exists; otherwise its absence after the deletion would prove nothing.
  ASSERT_EQ(rememberedDeviceId(own.email), own.signup.session.deviceId);

  clearLog();
  own.service->deleteAccount(Proof::withPassword(kPassword));
  // Signed out without the server: the session ended with the account.
  EXPECT_EQ(requestLines(),
            (std::vector<std::string>{"GET /v1/auth/params 200", "POST /v1/account/delete 204"}));
  EXPECT_EQ(own.service->currentAuthState(), AuthState::signedOut());
  EXPECT_FALSE(own.service->session());
  EXPECT_FALSE(own.service->api()->hasTokens());
  // Unlike an ordinary sign-out, deletion also forgets the device id.
  EXPECT_FALSE(rememberedDeviceId(own.email));
  EXPECT_EQ(place().keychainItems()->count(), 0u);

  const auto error =
      thrownBy<APIError>([&] { own.service->signIn(own.email, kPassword, "Test Mac"); });
  ASSERT_TRUE(error);
  // A deleted account is refused with the same error as a wrong password.
  EXPECT_EQ(*error, APIError::unauthorized());
  // Asking about the deleted address gives the same answer as for an address without an account.
  EXPECT_EQ(own.service->signUpAvailability(own.email),
            (SignUpAvailability{SignUpAvailability::Mode::open, true}));
}

}  // namespace
}  // namespace tw::testing_support
