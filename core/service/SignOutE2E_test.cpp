// Sign-out end to end: the server session ends before any credential goes, everything of the
// account leaves the device while what the device shares stays, and a token renewal in flight,
// in this process or another, stores nothing once the session is gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "core/api/JWT.h"
#include "core/api/testing/ChildProcess.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/UUID.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/testing/Eventually.h"
#include "core/index/LocalIndex.h"
#include "core/service/EntitlementStore.h"
#include "core/service/SyncSocket.h"
#include "core/service/testing/AccountLeftovers.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "core/transfer/TransferQueue.h"
#include "core/transfer/UploadJob.h"

namespace tw::testing_support {
namespace {

namespace fs = std::filesystem;
using tw::testing::LoggedRequest;

std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The logged requests of `method` whose path begins with `prefix` and ends with `suffix`.
std::vector<LoggedRequest> matching(const std::vector<LoggedRequest>& log,
                                    const std::string& method, const std::string& prefix,
                                    const std::string& suffix = "") {
  std::vector<LoggedRequest> out;
  std::copy_if(log.begin(), log.end(), std::back_inserter(out), [&](const LoggedRequest& r) {
    return r.is(method, prefix) && r.path.ends_with(suffix);
  });
  return out;
}

// Keychain items that call `beforeRemoval` before each removal, then remove.
class RemovalWatch final : public platform::KeychainItems {
 public:
  RemovalWatch(std::shared_ptr<platform::KeychainItems> items, std::function<void()> beforeRemoval)
      : items_(std::move(items)), beforeRemoval_(std::move(beforeRemoval)) {}

  std::int32_t update(const platform::KeychainQuery& query, const Bytes& data,
                      const platform::KeychainWriteAttributes& attributes) override {
    return items_->update(query, data, attributes);
  }
  std::int32_t add(const platform::KeychainQuery& query, const Bytes& data,
                   const platform::KeychainWriteAttributes& attributes) override {
    return items_->add(query, data, attributes);
  }
  std::int32_t copy(const platform::KeychainQuery& query, Bytes& data) override {
    return items_->copy(query, data);
  }
  std::int32_t remove(const platform::KeychainQuery& query) override {
    beforeRemoval_();
    return items_->remove(query);
  }

 private:
  const std::shared_ptr<platform::KeychainItems> items_;
  const std::function<void()> beforeRemoval_;
};

class SignOutE2ETest : public ServiceE2E {
 protected:
  static constexpr const char* kRenewalChild = "SignOutRenewalChild.DISABLED_RenewNearExpiry";

  // The two tables of an empty status database.
  static std::map<std::string, std::int64_t> emptyStatusDatabase() {
    return {{"roots", 0}, {"status", 0}};
  }

  // No keychain item and no token in the client.
  void expectNoTokens(TarnwellService& service) {
    EXPECT_FALSE(service.keychain()->data(KeychainStore::Key::accessToken));
    EXPECT_FALSE(service.keychain()->data(KeychainStore::Key::refreshToken));
    EXPECT_EQ(place().keychainItems()->count(), 0u);
    EXPECT_FALSE(service.api()->hasTokens());
    EXPECT_EQ(service.currentAuthState(), AuthState::signedOut());
  }

  // Nothing of an account is left in this test's place or in `service`.
  void expectNothingOfTheAccount(TarnwellService& service) {
    expectNoTokens(service);
    EXPECT_FALSE(service.session());
    EXPECT_FALSE(service.rootFolderId());
    EXPECT_EQ(service.index()->lastSeq(), 0);
    for (const auto& [table, rows] : indexRowCounts(*service.index())) EXPECT_EQ(rows, 0) << table;
    EXPECT_FALSE(service.entitlements()->cached());
    EXPECT_FALSE(fs::exists(service.index()->url().parent_path() / "entitlement.json"));
    EXPECT_EQ(statusDatabaseRowCounts(), emptyStatusDatabase());
    EXPECT_EQ(presentWorkingDirectories(), std::set<std::string>{});
  }

  // Holds the next token renewal at the server for a while.
  static void delayRenewal() {
    fault({{"action", "delay"}, {"method", "POST"}, {"path", "/v1/auth/refresh"}, {"ms", 3000}});
  }

  // The renewal request the server received, once it has arrived.
  static std::optional<LoggedRequest> renewalRequest() {
    const auto found = matching(requests(), "POST", "/v1/auth/refresh");
    if (found.empty()) return std::nullopt;
    return found.front();
  }
};

TEST_F(SignOutE2ETest, LocalSignOutSendsNothing) {
  const auto service = makeService();
  signUp(*service, freshEmail());
  clearLog();
  service->signOut(false);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(service->currentAuthState(), AuthState::signedOut());
}

TEST_F(SignOutE2ETest, RemoteSignOutEndsTheServerSessionBeforeAnyItemGoes) {
  bool watching = false;
  std::optional<std::vector<LoggedRequest>> seenAtFirstRemoval;
  const auto items = std::make_shared<RemovalWatch>(place().keychainItems(), [&] {
    if (watching && !seenAtFirstRemoval) seenAtFirstRemoval = requests();
  });
  const auto service =
      placeService(place(), baseUrl(), "index.sqlite", {},
                   std::make_shared<KeychainStore>(TWIdentifiers::keychainService(),
                                                   place().accessGroup(), items));
  signUp(*service, freshEmail());
  const TokenPair tokens = *service->keychain()->tokens();
  clearLog();

  watching = true;
  service->signOut(true);
  ASSERT_TRUE(seenAtFirstRemoval) << "no keychain item was removed";
  const auto logouts = matching(*seenAtFirstRemoval, "POST", "/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].header("authorization"), "Bearer " + tokens.accessToken);
  EXPECT_EQ(place().keychainItems()->count(), 0u);

  const JSON oldRefresh{{"refreshToken", tokens.refreshToken}};
  EXPECT_EQ(control().call("POST", "/v1/auth/refresh", oldRefresh).status, 401);

  service->signOut(true);  // a second time in a row
  EXPECT_EQ(service->currentAuthState(), AuthState::signedOut());
}

TEST_F(SignOutE2ETest, RemovesEverythingOfTheAccountAndKeepsWhatTheDeviceShares) {
  const auto service = makeService();
  const std::string email = freshEmail();
  signUp(*service, email);
  service->entitlements()->refresh();
  leaveAccountData(*service->index());

  const fs::path fileProviderQueue = place().container() / "db" / "fileprovider-queue.sqlite";
  LocalIndex(fileProviderQueue).setValue("kept", "marker");
  SharedDefaults::store().setString("kept", "test.marker");
  const fs::path defaults = place().root() / "defaults.json";
  const std::string defaultsBefore = contentOf(defaults);
  ASSERT_NE(defaultsBefore.find("deviceId."), std::string::npos);

  service->signOut(true);

  expectNothingOfTheAccount(*service);
  EXPECT_EQ(LocalIndex(fileProviderQueue).value("marker"), "kept");
  EXPECT_EQ(contentOf(defaults), defaultsBefore);
}

TEST_F(SignOutE2ETest, WithoutStatusDatabaseLeavesAnEmptyOne) {
  ASSERT_EQ(statusDatabaseRowCounts(), (std::map<std::string, std::int64_t>{}));
  makeService()->signOut(false);
  EXPECT_EQ(statusDatabaseRowCounts(), emptyStatusDatabase());
}

TEST_F(SignOutE2ETest, RemovesALinkedDirectoryWithoutFollowingIt) {
  const fs::path outside = scratch() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "kept.bin") << "outside the container";
  const fs::path link = place().container() / "tmp-plain";
  fs::create_directory_symlink(outside, link);

  makeService()->signOut(false);

  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(contentOf(outside / "kept.bin"), "outside the container");
}

TEST_F(SignOutE2ETest, ClosesThePushChannelAndCancelsARunningUploadForGood) {
  const auto service = makeService();
  const SignupResult account = signUp(*service, freshEmail());
  service->socket()->start();
  ASSERT_TRUE(eventually([&] { return service->socket()->isConnected(); }));

  // The upload's one part is held at the server while the sign-out runs.
  fault({{"action", "delay"}, {"method", "PUT"}, {"path", "/storage/uploads/*"}, {"ms", 3000}});
  const fs::path staged = SharedContainer::plaintextTemp() / "uploads" / "staged.bin";
  fs::create_directories(staged.parent_path());
  std::ofstream(staged) << std::string(100000, 's');
  service->queue()->start();
  const std::string id =
      service->queue()->enqueueUpload(UploadJob(UploadRequest{.sourcePath = staged.string(),
                                                              .deleteSourceWhenDone = true,
                                                              .folderId = *service->rootFolderId(),
                                                              .name = "staged.bin",
                                                              .clientFileId = randomUUIDString(),
                                                              .origin = TransferOrigin::manual()}),
                                      randomUUIDString());
  ASSERT_TRUE(eventually([] { return !matching(requests(), "PUT", "/storage/uploads/").empty(); }));

  service->signOut(true);

  EXPECT_FALSE(service->index()->transfer(id));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(presentWorkingDirectories(), std::set<std::string>{});
  EXPECT_TRUE(eventually([&] {
    const auto upgrades = control().pushUpgrades();
    return std::any_of(upgrades.begin(), upgrades.end(), [&](const auto& upgrade) {
      return upgrade.deviceId == account.session.deviceId && upgrade.closeCode == 1001;
    });
  }));

  // Started again, as at the next sign-in, the queue finds nothing to resume; once the held part
  // has been answered, no upload has been completed.
  service->queue()->start();
  EXPECT_TRUE(service->queue()->snapshot().empty());
  ASSERT_TRUE(eventually([] {
    const auto parts = matching(requests(), "PUT", "/storage/uploads/");
    return std::all_of(parts.begin(), parts.end(), [](const auto& r) { return r.status != 0; });
  }));
  service->queue()->stop();
  EXPECT_TRUE(matching(requests(), "POST", "/v1/uploads/", "/complete").empty());
  EXPECT_FALSE(service->index()->transfer(id));
}

TEST_F(SignOutE2ETest, WithTheServerStoppedStillRemovesEverythingLocal) {
  tw::testing::DevServerProcess unreachable;
  const auto service = placeService(place(), unreachable.baseUrl());
  signUp(*service, freshEmail());
  service->entitlements()->refresh();
  leaveAccountData(*service->index());
  ASSERT_EQ(unreachable.stop(), 0);

  service->signOut(true);

  expectNothingOfTheAccount(*service);
}

// --- Sign-out racing a token renewal ----------------------------------------------------------

// Service options whose clock is a little before the expiry of the stored access token, so
// that the service's next request renews the pair first.
TarnwellService::Options optionsNearExpiry(const KeychainStore& keychain) {
  const auto tokens = keychain.tokens();
  if (!tokens) throw std::runtime_error("no tokens stored");
  const auto expiry = JWT::expirationDate(tokens->accessToken);
  if (!expiry) throw std::runtime_error("the access token has no expiry");
  TarnwellService::Options options;
  options.clock = std::make_shared<ManualClock>(Date{expiry->secondsSince1970 - 10});
  return options;
}

TEST_F(SignOutE2ETest, RenewalInFlightStoresNothingAfterSignOut) {
  signUp(*makeService(), freshEmail());
  const auto service = makeService("renewing.sqlite", optionsNearExpiry(*place().keychain()));
  delayRenewal();
  clearLog();

  std::jthread request([&] {
    try {
      service->accountUser();
    } catch (const std::exception&) {
      // Ended by the sign-out; what matters is what it stored.
    }
  });
  ASSERT_TRUE(eventually([] { return renewalRequest().has_value(); }));
  service->signOut(false);
  expectNoTokens(*service);

  request.join();
  ASSERT_TRUE(eventually([] { return renewalRequest()->status != 0; }));
  expectNoTokens(*service);
}

TEST_F(SignOutE2ETest, RenewalInAnotherProcessStoresNothingAfterSignOut) {
  const auto service = makeService();
  signUp(*service, freshEmail());
  delayRenewal();
  clearLog();

  auto parameters = place().parameters();
  parameters["server"] = baseUrl();
  tw::testing::ChildProcess child(kRenewalChild, parameters);
  ASSERT_TRUE(eventually([] { return renewalRequest().has_value(); }));
  service->signOut(false);
  // The removal waited for the other process's renewal, which had its answer by then.
  EXPECT_NE(renewalRequest()->status, 0);
  expectNoTokens(*service);

  EXPECT_TRUE(child.succeeded());
  expectNoTokens(*service);
}

// The other process of RenewalInAnotherProcessStoresNothingAfterSignOut: a service on the same
// container and keychain, on an index of its own, whose clock says the access token is about to
// expire; its request renews the pair first.
TEST(SignOutRenewalChild, DISABLED_RenewNearExpiry) {
  const DevicePlace place = DevicePlace::fromChildParameters();
  place.activate();
  const auto service = placeService(place, tw::testing::childParameter("server").value_or(""),
                                    "child.sqlite", optionsNearExpiry(*place.keychain()));
  try {
    service->accountUser();
  } catch (const std::exception&) {
    // The parent may have ended the session by the time the renewed token is sent.
  }
}

}  // namespace
}  // namespace tw::testing_support
