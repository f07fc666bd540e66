/*
 * Wires the client's components together and moves a device between signed-out and signed-in.
 * `create` makes the shared pieces first (clock, keychain, API client, index, vault) and hands
 * them to the later ones, with closures that look up the key and the session at call time.
 * `adoptSession` turns a server's answer into stored state, and `signOut` takes that state apart
 * again; both work through the same keychain, vault, index and key waits, and both use
 * `wipeAccountFiles`. The reads in between derive their answer from that stored state at each
 * call, so they follow either flow without being told.
 */
#include "core/service/TarnwellService.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "core/api/BlobTransport.h"
#include "core/foundation/BestEffort.h"
#include "core/foundation/DeviceInfo.h"
#include "core/foundation/Log.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/Text.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/RandomSource.h"
#include "core/index/ChangeFeedClient.h"
#include "core/index/LocalIndex.h"
#include "core/index/StatusDatabase.h"
#include "core/keychain/KeyVault.h"
#include "core/keychain/KeychainError.h"
#include "core/keychain/KeychainStore.h"
#include "core/service/EntitlementStore.h"
#include "core/service/SyncSocket.h"
#include "core/sharing/DropArrivals.h"
#include "core/sharing/DropManager.h"
#include "core/sharing/ShareManager.h"
#include "core/sharing/ShareManagerServices.h"
#include "core/transfer/PipelineServices.h"
#include "core/transfer/ServerTransferPipeline.h"
#include "core/transfer/TransferQueue.h"
#include "platform/bookmarks/BookmarkProvider.h"

namespace tw {

namespace {

// A function-local static is built at the first call, under the language's guarantee of a single
// thread-safe initialisation, so the returned reference can be used from any thread.
const Logger& serviceLog() {
  static const Logger log("TarnwellService");
  return log;
}

}  // namespace

// Lower-casing makes differently typed forms of one address share an entry: "Bob@Host" and
// "bob@host" both give "deviceId.bob@host". Writers and readers must both go through this
// function, or the stored id is not found.
std::string rememberedDeviceIdKey(const std::string& email) {
  return "deviceId." + Text::lowercased(email);
}

// The order of the steps follows the dependencies: each component takes shared ownership of ones
// made before it. Null arguments and empty options are replaced here, so the constructor can take
// its pointers as they come.
std::shared_ptr<TarnwellService> TarnwellService::create(TWConfiguration configuration,
                                                         std::shared_ptr<BlobTransport> transport,
                                                         const std::filesystem::path& indexURL,
                                                         std::shared_ptr<KeychainStore> keychain,
                                                         std::shared_ptr<HTTPSession> session,
                                                         Options options) {
  // Both options are moved from, so everything below must use the locals `clock` and `random`;
  // `options.clock` is no longer meaningful.
  auto clock = options.clock ? std::move(options.clock) : SystemClock::shared();
  auto random = options.random ? std::move(options.random) : SystemRandomSource::shared();
  APIClientEnvironment clientEnvironment = std::move(options.client);
  // A clock set in the client's own environment wins; otherwise the client shares the service's
  // clock, and replacing that one clock in a test moves both.
  if (!clientEnvironment.clock) clientEnvironment.clock = clock;

  // A keychain passed in is used as it is, and the configured access group then plays no part
  // here.
  if (!keychain) {
    keychain = std::make_shared<KeychainStore>(TWIdentifiers::keychainService(),
                                               configuration.keychainAccessGroup);
  }
  auto api = std::make_shared<APIClient>(configuration, keychain, std::move(session),
                                         std::move(clientEnvironment));
  // The only step that can fail; nothing after it has been made yet.
  auto index = std::make_shared<LocalIndex>(indexURL, clock);
  auto vault = std::make_shared<KeyVault>(keychain);

  // The closure asks the vault at every call instead of holding a key, so a key stored by a later
  // sign-in or dropped by a sign-out takes effect without rebuilding the components that share it.
  MasterKeyProvider masterKey = [vault] { return vault->masterKey(); };
  auto feed = std::make_shared<ChangeFeedClient>(
      std::make_shared<APIClientChangeFeed>(api), index, masterKey,
      [keychain]() -> std::optional<std::string> {
        // Read at each call because the device id changes with the session. This local hides the
        // `session` parameter, which is an HTTP session and has already been moved into the
        // client.
        auto session = keychain->session();
        if (!session) return std::nullopt;
        return session->deviceId;
      },
      clock);

  // Settled before the pipeline is built, which keeps its own reference; the service later holds
  // the same transport.
  if (!transport) transport = std::make_shared<ForegroundBlobTransport>(api);
  auto pipeline = std::make_shared<ServerTransferPipeline>(
      PipelineServices{.api = api,
                       .index = index,
                       .transport = transport,
                       .masterKey = masterKey,
                       .deviceName =
                           [keychain] {
                             // Gives the same answer as `deviceName()`, but captures the keychain,
                             // since the service does not exist yet and capturing it would form an
                             // ownership cycle.
                             auto session = keychain->session();
                             return session ? session->deviceName : DeviceInfo::currentDeviceName();
                           },
                       .clock = clock});
  // The pipeline is moved in because nothing else here needs it: the service reaches it only
  // through the queue.
  auto queue = TransferQueue::create(index, std::move(pipeline),
                                     TransferQueue::Options{.clock = clock, .random = random});
  auto shares = std::make_shared<ShareManager>(std::make_shared<APIClientShares>(api),
                                               std::make_shared<LocalIndexShares>(index), vault,
                                               configuration);
  auto drops = std::make_shared<DropManager>(std::make_shared<APIClientDrops>(api),
                                             std::make_shared<LocalIndexDrops>(index), masterKey,
                                             configuration, clock);
  auto arrivals = std::make_shared<DropArrivals>(std::make_shared<LocalIndexArrivals>(index));
  auto socket = SyncSocket::create(std::make_shared<APIClientSyncSocket>(api), clock, random);
  // The plan file lies beside the index: "/data/index.db" leads to "/data/entitlement.json", while
  // a bare "index.db" has an empty parent and gives the relative path "entitlement.json".
  auto entitlements = std::make_shared<EntitlementStore>(
      std::make_shared<APIClientEntitlements>(api),
      indexURL.parent_path() / std::string(entitlementFileName), clock);

  // The constructor is private, which rules out `make_shared`. The configuration and the shared
  // components are moved only in this last statement, because the steps above still read them.
  return std::shared_ptr<TarnwellService>(new TarnwellService(
      std::move(configuration), std::move(keychain), std::move(api), std::move(index),
      std::move(vault), std::move(feed), std::move(transport), std::move(queue), std::move(shares),
      std::move(drops), std::move(arrivals), std::move(socket), std::move(entitlements),
      std::move(clock),
      options.bookmarks ? std::move(options.bookmarks)
                        : std::make_shared<platform::LinuxBookmarkProvider>(),
      options.argon2.value_or(Argon2Params::defaults())));
}

// Only stores what it is given, with no null checks and nothing started. Each initialiser consumes
// its own parameter, so the order in which the members are initialised does not matter.
TarnwellService::TarnwellService(
    TWConfiguration configuration, std::shared_ptr<KeychainStore> keychain,
    std::shared_ptr<APIClient> api, std::shared_ptr<LocalIndex> index,
    std::shared_ptr<KeyVault> vault, std::shared_ptr<ChangeFeedClient> feed,
    std::shared_ptr<BlobTransport> transport, std::shared_ptr<TransferQueue> queue,
    std::shared_ptr<ShareManager> shares, std::shared_ptr<DropManager> drops,
    std::shared_ptr<DropArrivals> arrivals, std::shared_ptr<SyncSocket> socket,
    std::shared_ptr<EntitlementStore> entitlements, std::shared_ptr<Clock> clock,
    std::shared_ptr<platform::BookmarkProvider> bookmarks, Argon2Params argon2)
    : configuration_(std::move(configuration)),
      keychain_(std::move(keychain)),
      api_(std::move(api)),
      index_(std::move(index)),
      vault_(std::move(vault)),
      feed_(std::move(feed)),
      transport_(std::move(transport)),
      queue_(std::move(queue)),
      shares_(std::move(shares)),
      drops_(std::move(drops)),
      arrivals_(std::move(arrivals)),
      socket_(std::move(socket)),
      entitlements_(std::move(entitlements)),
      clock_(std::move(clock)),
      bookmarks_(std::move(bookmarks)),
      argon2_(argon2) {}

// --- Reads ------------------------------------------------------------------------------------

std::optional<std::string> TarnwellService::rootFolderId() const {
  // The session record wins; the index's copy, written by the same adoption, serves when the
  // keychain has no readable session.
  if (auto stored = session()) return stored->rootFolderId;
  std::optional<std::string> fromIndex;
  // An index read that fails is treated like a missing value: `fromIndex` stays empty and the
  // caller gets none.
  bestEffort(serviceLog(), "reading the root folder id",
             [&] { fromIndex = index_->value("rootFolderId"); });
  return fromIndex;
}

std::vector<Device> TarnwellService::devices(std::stop_token stop) const {
  return api_->devices(std::move(stop));
}

std::optional<SessionInfo> TarnwellService::session() const { return keychain_->session(); }

std::string TarnwellService::deviceName() const {
  if (auto stored = session()) return stored->deviceName;
  return DeviceInfo::currentDeviceName();
}

// The checks run from the session to the tokens to the key, and the first gap decides. A session
// with an access token but no refresh token is signed out, even if the vault still holds a master
// key.
AuthState TarnwellService::currentAuthState() const {
  auto stored = session();
  if (!stored) return AuthState::signedOut();
  // The keychain, not the client's cache: a token removed by another process counts.
  if (!keychain_->data(KeychainStore::Key::accessToken) ||
      !keychain_->data(KeychainStore::Key::refreshToken)) {
    return AuthState::signedOut();
  }
  if (vault_->masterKey()) return AuthState::signedIn(std::move(*stored));
  return AuthState::needsKey(std::move(*stored));
}

// --- Session adoption -------------------------------------------------------------------------

TarnwellService::AdoptedSession TarnwellService::adoptSession(
    const AuthResponse& response, const std::optional<MasterKey>& mk, bool tolerateKeychainFailure,
    const SessionWaits::Wait* wait) const {
  AdoptedSession adopted;
  // Filled in before any write, so the caller gets the complete session even when the keychain
  // refuses to store it.
  adopted.session = SessionInfo{.userId = response.user.id,
                                .email = response.user.email,
                                .deviceId = response.device.id,
                                .deviceName = response.device.name,
                                .rootFolderId = response.user.rootFolderId};
  // Wraps one credential write. In tolerant mode a refusal is noted and the following steps still
  // run; only `KeychainError` is covered, so a failing index write is thrown in either mode.
  const auto keychainStep = [&](auto&& write) {
    try {
      write();
    } catch (const KeychainError& error) {
      if (!tolerateKeychainFailure) throw;
      // `credentialsStored` also marks whether a refusal was already seen, so the first status is
      // kept: if the tokens fail with -1 and the session with -2, `keychainStatus` is -1.
      if (adopted.credentialsStored) {
        adopted.credentialsStored = false;
        adopted.keychainStatus = error.status();
      }
    }
  };

  // Must be read before the commit, whose last keychain step replaces the record. With no stored
  // session the answer counts as another user's; signing in again as the same user does not.
  const auto current = session();
  const bool otherUser = !current || current->userId != response.user.id;
  keyWaits_.commit(wait, otherUser, [&] {
    // The session record comes last of the three keychain writes. On a device without one,
    // `currentAuthState` therefore keeps reporting signed out until the tokens, the key and the
    // index's owner are in place.
    keychainStep([&] { api_->setTokens(TokenPair{response.accessToken, response.refreshToken}); });
    // An empty `mk` is passed on as well, so a sign-in that brings no key does not go on with an
    // earlier one.
    keychainStep([&] { vault_->set(mk); });

    // A device whose index belongs to another account starts that account from nothing.
    const auto owner = index_->value("userId");
    // An index without an owner is taken over as it is. With owner "u1", an answer for "u1" keeps
    // the contents and one for "u2" empties them; the new owner is written after the reset so that
    // it is not emptied too.
    if (owner && *owner != response.user.id) {
      index_->reset();
      wipeAccountFiles(false);
    }
    index_->setValue(response.user.id, "userId");
    index_->setValue(response.user.rootFolderId, "rootFolderId");

    keychainStep([&] { keychain_->saveSession(adopted.session); });
    // Kept in the shared defaults rather than the keychain, so the `removeAll` of a sign-out does
    // not take it and the next sign-in with this email can send the same device id.
    SharedDefaults::store().setString(response.device.id,
                                      rememberedDeviceIdKey(response.user.email));
  });

  // Reached only after the commit went through, with a refusal that was tolerated. The log carries
  // the status number alone, never a credential.
  if (!adopted.credentialsStored) {
    Logger("keychain")
        .fault("Signed up, but the Keychain refused the credentials (OSStatus " +
               std::to_string(adopted.keychainStatus) +
               "); the session lives in memory only until the app quits");
  }
  return adopted;
}

// --- Sign-out ---------------------------------------------------------------------------------

void TarnwellService::signOut(bool remote) const {
  // Each fallible step has its own `bestEffort`, so an unreachable server or a failing store does
  // not keep the later steps from running. The order matters: producers stop first, the server is
  // told while the tokens still exist, and local data goes last.
  const Logger& log = serviceLog();
  // A key that arrives from now on belongs to the account being left.
  keyWaits_.endSession();
  bestEffort(log, "stopping the push channel", [&] { socket_->stop(); });
  bestEffort(log, "stopping the transfer queue", [&] { queue_->stop(); });
  drops_->forgetKey();
  if (remote) bestEffort(log, "ending the session on the server", [&] { api_->logout(); });

  // A renewal that is still on the network must not store its pair after the items are gone,
  // in this process (stopped and waited for) or another (which stores under the lock held
  // here, so it has stored before the removal or finds nothing to renew).
  bestEffort(log, "stopping token renewal", [&] { api_->stopRenewals(); });
  bestEffort(log, "removing the keychain items", [&] {
    // Held to the end of this closure, so the keychain removal and the vault's clearing both
    // happen under it; it is released before the client's tokens are dropped.
    const CrossProcessLock lock = api_->holdRefreshLock();
    keychain_->removeAll();
    vault_->set(std::nullopt);
  });
  // The client keeps tokens of its own besides the keychain items, and without this step it could
  // go on using them after the removal.
  bestEffort(log, "forgetting the tokens", [&] { api_->setTokens(std::nullopt); });

  // Comes after the queue and the push channel were told to stop, so that they do not refill what
  // is being emptied.
  bestEffort(log, "emptying the local index", [&] { index_->reset(); });
  wipeAccountFiles(true);
}

// Shared by `adoptSession`, which passes false and leaves note drafts alone, and `signOut`, which
// passes true. The index is not touched here; both callers reset it themselves beforehand.
void TarnwellService::wipeAccountFiles(bool noteDrafts) const {
  const Logger& log = serviceLog();
  bestEffort(log, "clearing the plan store", [&] { entitlements_->clear(); });
  // The database object lives for this one call, and since it is built inside the closure, a
  // failure to open it is handled like a failure to clear it.
  bestEffort(log, "emptying the status database",
             [&] { StatusDatabase(SharedContainer::statusDatabaseURL()).clearAll(); });
  // Each removed whole; a symbolic link in place of a directory is removed, not followed.
  std::vector<std::filesystem::path> directories = {
      SharedContainer::offline(), SharedContainer::plaintextTemp(),
      SharedContainer::cipherStaging(), SharedContainer::importStaging()};
  if (noteDrafts) directories.push_back(SharedContainer::noteDrafts());
  for (const auto& directory : directories) {
    // With an error code, `remove_all` reports filesystem errors instead of throwing, so one
    // stubborn directory does not stop the others. A directory that does not exist is no error and
    // logs nothing. Nothing is recreated here, so later users must make their directory again.
    std::error_code error;
    std::filesystem::remove_all(directory, error);
    if (error)
      log.debug("could not remove " + directory.filename().string() + ": " + error.message());
  }
}

}  // namespace tw
