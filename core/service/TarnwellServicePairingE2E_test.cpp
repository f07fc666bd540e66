#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/api/testing/ChildProcess.h"
#include "core/foundation/Encoding.h"
#include "core/foundation/FileSystem.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/UUID.h"
#include "core/foundation/testing/Eventually.h"
#include "core/foundation/testing/ThrownBy.h"
#include "core/index/LocalIndex.h"
#include "core/keychain/KeyVault.h"
#include "core/pairing/PairingInvite.h"
#include "core/pairing/PairingService.h"
#include "core/service/TarnwellService.h"
#include "core/service/testing/RemoteFiles.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "crypto/B64.h"

namespace tw::testing_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kJoinChild = "TarnwellServicePairingChild.DISABLED_JoinByPairing";
constexpr const char* kContent = "a file from the first device\n";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The new device's code and link, which its screen would show.
fs::path invitePath(const DevicePlace& place) { return place.root() / "invite.json"; }

class TarnwellServicePairingE2ETest : public ServiceE2E {};

// A new device in a process and container of its own starts a pairing; the signed-in device
// approves it from the typed digits, then (a second new device, which had another account's
// index) from the scanned link; each new device downloads the first device's file.
TEST_F(TarnwellServicePairingE2ETest, NewDeviceJoinsByTypedDigitsAndByScannedLink) {
  const auto approver = makeService();
  const std::string email = freshEmail("pairing");
  const SignupResult account = signUp(*approver, email);
  const RemoteFile file =
      uploadFile(*approver, scratch() / "upload", account.session.rootFolderId, "a.txt", kContent);

  for (const std::string mode : {"typed", "scanned"}) {
    const DevicePlace newPlace(scratch() / ("new-" + mode));
    auto parameters = newPlace.parameters();
    parameters.insert({{"server", baseUrl()},
                       {"mode", mode},
                       {"email", email},
                       {"fileId", file.id},
                       {"userId", account.session.userId}});
    testing::ChildProcess child(kJoinChild, parameters);
    ASSERT_TRUE(eventually([&] { return fs::exists(invitePath(newPlace)); })) << mode;
    const JSON shown = JSON::parse(readFile(invitePath(newPlace)));
    if (mode == "typed") {
      const auto invite = parseTyped(shown["formattedCode"].get<std::string>());
      ASSERT_TRUE(invite.has_value());
      EXPECT_EQ(approver->approvePairing(*invite).deviceName, "New Mac");
    } else {
      const auto invite = parseScanned(shown["qrString"].get<std::string>());
      ASSERT_TRUE(invite.has_value());
      const PendingPairing pending = approver->resolvePairing(*invite);
      EXPECT_EQ(formattedCode(pending), shown["formattedCode"].get<std::string>());
      approver->approvePairing(pending);
    }
    EXPECT_TRUE(child.succeeded()) << mode;
  }
}

TEST(TarnwellServicePairingChild, DISABLED_JoinByPairing) {
  const DevicePlace place = DevicePlace::fromChildParameters();
  place.activate();
  const std::string server = testing::childParameter("server").value_or("");
  const auto service = placeService(place, server);
  const bool scanned = testing::childParameter("mode") == "scanned";
  if (scanned) {
    // The index belongs to another account until the pairing is adopted.
    service->signUp("previous+" + randomUUIDString() + "@example.com", "another password",
                    std::nullopt, "Mac");
    service->index()->setValue("left by the previous account", "marker");
  }

  const PairingSession session = service->startPairing("New Mac");
  ASSERT_FALSE(replaceFile(
      invitePath(place),
      JSON{{"formattedCode", session.formattedCode()}, {"qrString", session.qrString()}}.dump()));
  const SessionInfo adopted = service->completePairing(session);
  EXPECT_EQ(adopted.email, testing::childParameter("email"));
  EXPECT_EQ(adopted.deviceName, "New Mac");
  EXPECT_EQ(service->currentAuthState(), AuthState::signedIn(adopted));
  EXPECT_EQ(service->index()->value("userId"), testing::childParameter("userId"));
  if (scanned) {
    EXPECT_FALSE(service->index()->value("marker").has_value());
  }

  const fs::path destination = place.root() / "downloaded.txt";
  service->download(testing::childParameter("fileId").value_or(""), destination);
  EXPECT_EQ(readFile(destination), kContent);
}

// A device of the account without the master key (here: signed in with the password on a
// device whose "master-key" keychain item was then removed) gets the key from a device that
// learns of its bound request through the watcher.
TEST_F(TarnwellServicePairingE2ETest, BoundPairingThroughTheWatcherDeliversOnlyTheKey) {
  const auto approver = makeService();
  const std::string email = freshEmail("bound");
  signUp(*approver, email);
  const MasterKey mk = *approver->vault()->masterKey();

  // A second device signs in with an identity linked to the account: it has no key.
  const std::string subject = "subject-" + randomUUIDString();
  const auto appleToken = [&](const std::string& nonce) {
    return control().mintIdentityToken(
        {{"provider", "apple"}, {"subject", subject}, {"email", email}, {"nonce", nonce}});
  };
  const std::string linkNonce = randomUUIDString();
  approver->linkIdentity(SSOProvider::apple, appleToken(linkNonce), linkNonce,
                         TarnwellService::DeleteAccountProof::withPassword(kPassword));
  SharedDefaults::store().removeObject(rememberedDeviceIdKey(email));
  const DevicePlace keylessPlace(scratch() / "keyless");
  const auto keyless =
      placeService(place(), baseUrl(), "keyless.sqlite", {}, keylessPlace.keychain());
  const std::string signInNonce = randomUUIDString();
  ASSERT_EQ(keyless
                ->signInWithProvider(SSOProvider::apple, appleToken(signInNonce), signInNonce,
                                     "Keyless Mac")
                .kind,
            SSOSignInResult::Kind::needsKey);
  ASSERT_EQ(keyless->currentAuthState().kind, AuthState::Kind::needsKey);
  const auto tokensBefore = keylessPlace.keychain()->tokens();
  ASSERT_TRUE(tokensBefore.has_value());

  // Approving needs the key this device lacks: refused before anything is asked.
  clearLog();
  const auto refused = thrownBy<APIError>([&] {
    keyless->approvePairing(
        PairingInvite{std::nullopt, "12345678", std::nullopt, "1234567812345678"});
  });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), APIError::Kind::notSignedIn);
  EXPECT_TRUE(requests().empty());

  ::testing::internal::CaptureStderr();
  const PairingSession session = keyless->startBoundPairing();
  PairingRequestWatcher watcher(approver->api());
  auto reported = watcher.newRequests();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(watcher.newRequests().empty());
  watcher.forget(reported[0].pairingId);
  reported = watcher.newRequests();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].pairingId, session.pairingId);
  // What the user compares on both screens before approving.
  EXPECT_EQ(formattedCode(reported[0]), session.formattedCode());
  approver->approvePairing(reported[0]);

  const SessionInfo stored = keyless->completeBoundPairing(session);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stored, *keyless->session());
  EXPECT_EQ(keyless->currentAuthState(), AuthState::signedIn(stored));
  EXPECT_EQ(keyless->vault()->masterKey(), mk);
  EXPECT_EQ(keylessPlace.keychain()->masterKey(), mk);
  EXPECT_EQ(keylessPlace.keychain()->tokens(), tokensBefore);

  const SecretBytes privateKey = session.keyPair.privateKey().rawRepresentation();
  for (const std::string& secret :
       {session.pollSecret, Hex::encode(Bytes(privateKey.begin(), privateKey.end())),
        B64::encode(privateKey), B64::encodeURL(privateKey),
        Hex::encode(Bytes(mk.bytes().begin(), mk.bytes().end())), B64::encode(mk.bytes()),
        B64::encodeURL(mk.bytes())}) {
    EXPECT_EQ(logged.find(secret), std::string::npos);
  }
}

// A device of account A waits for its key while the user leaves A (signing out first, or not)
// and signs up account C. The wait ends at once with a cancellation, and A's approval, which
// arrives later, never puts A's key into C's vault or keychain.
TEST_F(TarnwellServicePairingE2ETest, ABoundPairingEndsWhenTheAccountChangesAndStoresNothing) {
  for (const bool signsOutFirst : {true, false}) {
    const auto approver = makeService("approver-" + std::to_string(signsOutFirst) + ".sqlite");
    const std::string emailA = freshEmail("left");
    signUp(*approver, emailA);
    const MasterKey mkA = *approver->vault()->masterKey();

    const DevicePlace devicePlace(scratch() / ("device-" + std::to_string(signsOutFirst)));
    const auto device = makeService(devicePlace, "device.sqlite", {});
    SharedDefaults::store().removeObject(rememberedDeviceIdKey(emailA));  // a device of its own
    device->signIn(emailA, kPassword, "Waiting Mac");
    device->vault()->set(std::nullopt);  // a device of A without the key
    const PairingSession session = device->startBoundPairing();

    clearLog();
    std::optional<std::string> outcome;
    // Stopped and joined however the test ends.
    std::jthread waiting([&](std::stop_token stop) {
      try {
        device->completeBoundPairing(session, std::move(stop));
        outcome = "stored";
      } catch (const CancellationError&) {
        outcome = "cancelled";
      } catch (const std::exception& error) {
        outcome = error.what();
      }
    });
    // The account changes once the device is polling for its key.
    ASSERT_TRUE(eventually([&] {
      const auto logged = requests();
      return std::any_of(logged.begin(), logged.end(), [&](const testing::LoggedRequest& r) {
        return r.method == "GET" && r.path == "/v1/auth/pair/" + session.pairingId;
      });
    })) << signsOutFirst;
    if (signsOutFirst) device->signOut(false);
    signUp(*device, freshEmail("next"));
    const MasterKey mkC = *device->vault()->masterKey();

    // A's other device approves the request that was left waiting.
    PairingRequestWatcher watcher(approver->api());
    const auto requests = watcher.newRequests();
    ASSERT_EQ(requests.size(), 1u) << signsOutFirst;
    approver->approvePairing(requests[0]);
    waiting.join();

    EXPECT_EQ(outcome, "cancelled") << signsOutFirst;
    EXPECT_EQ(device->vault()->masterKey(), mkC) << signsOutFirst;
    EXPECT_EQ(devicePlace.keychain()->masterKey(), mkC) << signsOutFirst;
    EXPECT_NE(mkC, mkA);
  }
}

}  // namespace
}  // namespace tw::testing_support
