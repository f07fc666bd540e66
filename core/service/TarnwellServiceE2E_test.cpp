// The service facade end to end: what construction builds and shares, the root folder and the
// auth state read from the keychain and the index, and the adoption of a session over what the
// device already holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <typeindex>

#include "core/foundation/SharedDefaults.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/index/LocalIndex.h"
#include "core/keychain/KeyVault.h"
#include "core/keychain/KeychainError.h"
#include "core/service/EntitlementStore.h"
#include "core/service/testing/AccountLeftovers.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "crypto/MasterKey.h"

namespace tw::testing_support {
namespace {

namespace fs = std::filesystem;

// Each entry of `/proc/self/task` is one live thread of this process, and a directory iterator
// leaves out the dot entries, so the distance to the end iterator is the thread count. Two
// readings can be compared only if nothing unrelated starts or ends a thread between them.
std::size_t threadCount() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

class TarnwellServiceE2ETest : public ServiceE2E {
 protected:
  // A service of this test's place over `keychain`, built without the test support's defaults.
  std::shared_ptr<TarnwellService> serviceOver(std::shared_ptr<KeychainStore> keychain,
                                               TWConfiguration configuration) {
    // The keychain goes through as given, null included, which is how a test reaches the branch
    // where `create` has to make its own store.
    return TarnwellService::create(std::move(configuration), nullptr, place().indexURL(),
                                   std::move(keychain), nullptr);
  }
};

// --- Construction ---------------------------------------------------------------------------

TEST_F(TarnwellServiceE2ETest, IndexThatCannotBeOpenedIsThrownAndLeavesNothingBehind) {
  // `name` is also the directory the case works in, so the two broken indexes never share a
  // parent. The lambdas capture nothing, which lets them convert to a plain function pointer.
  struct Case {
    const char* name;
    void (*make)(const fs::path& index);
  };
  const Case cases[] = {
      {"a directory", [](const fs::path& index) { fs::create_directories(index); }},
      {"not a database",
       [](const fs::path& index) {
         // The parent has to exist first, because an `ofstream` creates a file but no directories;
         // without it the index would be missing rather than malformed.
         fs::create_directories(index.parent_path());
         std::ofstream(index) << std::string(8192, 'x');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path index = place().container() / c.name / "index.sqlite";
    c.make(index);
    // The expected failure is learned by opening the same path directly, so the test repeats no
    // message text. `typeid(void)` only fills the variable until then, as `type_index` has no
    // default constructor.
    std::string expected;
    std::type_index expectedType = typeid(void);
    try {
      LocalIndex direct(index);
    } catch (const std::exception& error) {
      expected = error.what();
      // Through a reference to a polymorphic class `typeid` gives the dynamic type, so the derived
      // error is recorded and not just `std::exception`.
      expectedType = typeid(error);
    }
    // An empty text means the direct open succeeded, and then there would be no failure to compare
    // `create` with.
    ASSERT_FALSE(expected.empty()) << "the index opened";

    // Counted after the direct open and right before `create`, so that only threads started by
    // `create` can change the number.
    const std::size_t threads = threadCount();
    try {
      TarnwellService::create(configuration(), nullptr, index, place().keychain(), nullptr);
      ADD_FAILURE() << "create did not throw";
    } catch (const std::exception& error) {
      // Type and text must both match: the index error has to come out of `create` as it was
      // thrown, neither wrapped nor replaced.
      EXPECT_EQ(std::type_index(typeid(error)), expectedType);
      EXPECT_EQ(error.what(), expected);
    }
    EXPECT_EQ(threadCount(), threads);
    EXPECT_FALSE(fs::exists(index.parent_path() / "entitlement.json"));
  }
}

TEST_F(TarnwellServiceE2ETest, GivenKeychainIsTheOneEveryComponentUses) {
  const auto keychain = place().keychain();
  const auto service = serviceOver(keychain, configuration());
  // Comparing shared pointers compares addresses, so this demands the very same store and not an
  // equal one.
  EXPECT_EQ(service->keychain(), keychain);
  EXPECT_EQ(service->api()->keychain(), keychain);

  const MasterKey mk = MasterKey::generate();
  // Written through the vault and read back through the test's own pointer, which shows that the
  // vault stores into the given keychain. The key also counts towards the signed-in state checked
  // at the end.
  service->vault()->set(mk);
  ASSERT_TRUE(keychain->masterKey());
  EXPECT_EQ(keychain->masterKey()->bytes(), mk.bytes());

  // Tokens and session are stored after the service was built, so the answers below must come from
  // the keychain at the time of the call, not from values read during construction.
  keychain->saveTokens(TokenPair{"access", "refresh"});
  EXPECT_TRUE(service->api()->hasTokens());
  keychain->saveSession(SessionInfo{.userId = "u",
                                    .email = "given@example.com",
                                    .deviceId = "d",
                                    .deviceName = "Given Keychain Mac",
                                    .rootFolderId = "r"});
  EXPECT_EQ(service->deviceName(), "Given Keychain Mac");
  EXPECT_EQ(service->currentAuthState().kind, AuthState::Kind::signedIn);
}

TEST_F(TarnwellServiceE2ETest, WithoutKeychainUsesTheKeychainServiceAndTheConfiguredGroup) {
  TWConfiguration configured = configuration();
  configured.keychainAccessGroup = place().accessGroup();
  const auto service = serviceOver(nullptr, configured);
  EXPECT_EQ(service->keychain()->service(), TWIdentifiers::keychainService());
  EXPECT_EQ(service->keychain()->accessGroup(), configured.keychainAccessGroup);
  EXPECT_EQ(service->api()->keychain(), service->keychain());
}

TEST_F(TarnwellServiceE2ETest, ServicesOnDifferentIndexFilesKeepTheirOwnPlanStores) {
  // The plan file lies beside the index, under a fixed name. The two indexes therefore need
  // different parent directories, not just different file names.
  const fs::path one = place().indexURL("one/index.sqlite");
  const fs::path two = place().indexURL("two/index.sqlite");
  fs::create_directories(one.parent_path());
  fs::create_directories(two.parent_path());
  const auto first = makeService("one/index.sqlite");
  const auto second = makeService("two/index.sqlite");
  signUp(*first, freshEmail());  // the second reads the same keychain

  first->entitlements()->refresh();
  EXPECT_TRUE(fs::exists(one.parent_path() / "entitlement.json"));
  EXPECT_FALSE(fs::exists(two.parent_path() / "entitlement.json"));
  EXPECT_FALSE(second->entitlements()->cached());

  // The second service gets its plan before the first one clears, so a `clear` that reached beyond
  // its own file would show up in the checks below.
  const EntitlementSnapshot snapshot = second->entitlements()->refresh();
  first->entitlements()->clear();
  EXPECT_FALSE(fs::exists(one.parent_path() / "entitlement.json"));
  ASSERT_TRUE(fs::exists(two.parent_path() / "entitlement.json"));
  // Read back from its file (which keeps dates to the millisecond).
  const auto reread = makeService("two/index.sqlite")->entitlements()->cached();
  ASSERT_TRUE(reread);
  // Compared in JSON form because the snapshot in memory may carry finer dates than the ones read
  // back from the file.
  EXPECT_EQ(reread->toJSON(), snapshot.toJSON());
}

TEST_F(TarnwellServiceE2ETest, RootFolderIdPrefersTheSessionOverTheIndex) {
  struct Case {
    std::optional<std::string> inSession;
    std::optional<std::string> inIndex;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"session-root", "index-root", "session-root"},
      {"session-root", std::nullopt, "session-root"},
      {std::nullopt, "index-root", "index-root"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  const auto service = makeService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inSession.value_or("-") + " / " + c.inIndex.value_or("-"));
    // One service runs all the cases, so the session of the previous case has to go first;
    // otherwise the third case would still find "session-root" from the second.
    service->keychain()->remove(KeychainStore::Key::session);
    if (c.inSession) {
      service->keychain()->saveSession(SessionInfo{.userId = "u",
                                                   .email = "root@example.com",
                                                   .deviceId = "d",
                                                   .deviceName = "Mac",
                                                   .rootFolderId = *c.inSession});
    }
    // An empty optional has to clear the stored value: the fourth case expects no root at all,
    // though the third has just stored "index-root".
    service->index()->setValue(c.inIndex, "rootFolderId");
    EXPECT_EQ(service->rootFolderId(), c.expected);
  }
}

// --- Auth state -----------------------------------------------------------------------------

TEST_F(TarnwellServiceE2ETest, AuthStateFollowsTheStoredItems) {
  using Kind = AuthState::Kind;
  struct Case {
    const char* name;
    bool session, accessToken, refreshToken, masterKey;
    Kind expected;
  };
  // A missing session or token means signed out even when the key is there. Only a missing key,
  // with all the rest present, gives `needsKey`.
  const Case cases[] = {
      {"nothing stored", false, false, false, false, Kind::signedOut},
      {"no session", false, true, true, true, Kind::signedOut},
      {"session only", true, false, false, false, Kind::signedOut},
      {"no access token", true, false, true, true, Kind::signedOut},
      {"no refresh token, key in the vault", true, true, false, true, Kind::signedOut},
      {"everything", true, true, true, true, Kind::signedIn},
      {"everything but the key", true, true, true, false, Kind::needsKey},
  };
  const auto service = makeService();
  const KeychainStore& keychain = *service->keychain();
  const SessionInfo session{.userId = "u",
                            .email = "state@example.com",
                            .deviceId = "d",
                            .deviceName = "Mac",
                            .rootFolderId = "r"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->keychain()->removeAll();
    // Runs after `removeAll`, since the vault writes its key into the same keychain and the
    // removal would delete it again. Setting an empty key keeps the last case from inheriting the
    // key of "everything".
    service->vault()->set(c.masterKey ? std::optional(MasterKey::generate()) : std::nullopt);
    if (c.session) service->keychain()->saveSession(session);
    // The tokens are stored one by one because `saveTokens` takes a pair and could not leave one
    // of them out.
    if (c.accessToken) service->keychain()->setString("access", KeychainStore::Key::accessToken);
    if (c.refreshToken) service->keychain()->setString("refresh", KeychainStore::Key::refreshToken);
    // Confirms the setup before the state is judged: the stored key must be present exactly when
    // the case asks for it.
    ASSERT_EQ(keychain.data(KeychainStore::Key::masterKey).has_value(), c.masterKey);

    const AuthState state = service->currentAuthState();
    EXPECT_EQ(state.kind, c.expected);
    // `needsKey` carries the session as well, while a signed-out state carries none, even when a
    // session is stored, as in "session only".
    const bool withSession = c.expected == Kind::signedIn || c.expected == Kind::needsKey;
    EXPECT_EQ(state.session, withSession ? std::optional(session) : std::nullopt);
  }
}

// --- Adoption -------------------------------------------------------------------------------

// A sign-in over what a device holds: nothing of its own account is removed, everything of
// another account is, except the note drafts; the new owner is recorded after the clearing.
TEST_F(TarnwellServiceE2ETest, SignInClearsOnlyAnotherAccountsLeftovers) {
  enum class Previous { nobody, sameAccount, otherAccount };
  struct Case {
    const char* name;
    Previous previous;
    bool cleared;
  };
  const Case cases[] = {
      {"fresh-device", Previous::nobody, false},
      {"same-account", Previous::sameAccount, false},
      {"other-account", Previous::otherAccount, true},
  };
  const std::string email = freshEmail("adopting");
  signUp(*makeService(), email);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A place of its own for each case, so that nothing kept by one case is found by the next.
    const DevicePlace device(scratch() / c.name);
    device.activate();
    const auto service = makeService(device, "index.sqlite", {});
    // The previous owner signs in before the leftovers are planted, so the sign-in under test is
    // the first one to meet them. With `nobody` the index has no recorded owner.
    if (c.previous == Previous::sameAccount) service->signIn(email, kPassword, "Test Mac");
    if (c.previous == Previous::otherAccount) signUp(*service, freshEmail("previous"));
    std::optional<EntitlementSnapshot> plan;
    if (c.previous != Previous::nobody) plan = service->entitlements()->refresh();
    leaveAccountData(*service->index());

    const SessionInfo session = service->signIn(email, kPassword, "Test Mac");

    LocalIndex& index = *service->index();
    EXPECT_EQ(index.value("userId"), session.userId);
    EXPECT_EQ(index.value("rootFolderId"), session.rootFolderId);
    const auto rows = indexRowCounts(index);
    for (const std::string_view table : kIndexTables) {
      // kv: "userId" and "rootFolderId", and "lastSeq" when kept.
      const std::int64_t expected = table == "kv" ? (c.cleared ? 2 : 3) : (c.cleared ? 0 : 1);
      EXPECT_EQ(rows.at(std::string(table)), expected) << table;
    }
    // After clearing, `kv` holds just the two ids, so the 0 here is what `lastSeq` reports when
    // its row is absent.
    EXPECT_EQ(index.lastSeq(), c.cleared ? 0 : kLeftLastSeq);
    // A fresh device never fetched a plan, so nothing is expected there although nothing was
    // cleared; only the same account keeps one.
    const bool planKept = plan && !c.cleared;
    EXPECT_EQ(service->entitlements()->cached(), planKept ? plan : std::nullopt);
    EXPECT_EQ(fs::exists(device.indexURL().parent_path() / "entitlement.json"), planKept);
    const std::int64_t statusRows = c.cleared ? 0 : 1;
    EXPECT_EQ(statusDatabaseRowCounts(),
              (std::map<std::string, std::int64_t>{{"roots", statusRows}, {"status", statusRows}}));
    const std::set<std::string> allDirectories(kWorkingDirectories.begin(),
                                               kWorkingDirectories.end());
    EXPECT_EQ(presentWorkingDirectories(),
              c.cleared ? std::set<std::string>{"NoteDrafts"} : allDirectories);
  }
  // Each case activated its own place, and that object is gone once its turn of the loop ends, so
  // the fixture's place is made active again.
  place().activate();
}

TEST_F(TarnwellServiceE2ETest, SignUpOverARefusingKeychainKeepsTheSessionInMemory) {
  TarnwellService::Options options;
  options.argon2 = accountArgon2();
  const auto service = TarnwellService::create(configuration(), nullptr, place().indexURL(),
                                               KeychainStore::failingWrites(), nullptr, options);
  // The capitals matter: the device id is looked up under the lowercased address, so an id stored
  // under the address as typed would not be found.
  const std::string email = freshEmail("Refused.Keychain");
  std::string lowered = email;
  // The parameter is `unsigned char` because `std::tolower` is undefined for negative values other
  // than `EOF`, which a plain `char` may hold.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });

  ::testing::internal::CaptureStderr();
  // Only the sign-up runs while stderr is captured, so the fault line searched for below comes
  // from it.
  const SignupResult result = signUp(*service, email);
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(result.credentialsStoredOnDevice());
  EXPECT_EQ(result.keychainFailure, KeychainError::unexpectedStatus(-25291).description());
  // The device id lives in the shared defaults rather than the keychain, so it must be stored even
  // though the keychain refused its writes.
  EXPECT_EQ(SharedDefaults::store().string("deviceId." + lowered), result.session.deviceId);
  EXPECT_NE(log.find("[keychain] fault: Signed up, but the Keychain refused the credentials "
                     "(OSStatus -25291); the session lives in memory only until the app quits\n"),
            std::string::npos)
      << log;
  // The whole state is compared, session included. As the keychain took no writes, the session can
  // only come from what the service holds in memory.
  EXPECT_EQ(service->currentAuthState(), AuthState::signedIn(result.session));
}

}  // namespace
}  // namespace tw::testing_support
