#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/api/APIClient.h"
#include "core/foundation/Date.h"
#include "core/foundation/Error.h"
#include "core/foundation/TWConfiguration.h"
#include "core/keychain/SessionInfo.h"
#include "core/service/SessionWaits.h"
#include "core/wire/AccountBodies.h"
#include "core/wire/Entities.h"
#include "core/wire/WireForward.h"
#include "crypto/Argon2Params.h"
#include "crypto/CryptoBytes.h"

namespace tw {

// The components the facade holds, and the values its calls take and return; a caller includes
// the headers of those it uses.
class AccountActionError;  // core/api/APIErrorInfo.h
class BlobTransport;       // core/api/BlobTransport.h
class Clock;               // core/foundation/concurrency/Clock.h
class RandomSource;        // core/foundation/concurrency/RandomSource.h
class ChangeFeedClient;    // core/index/ChangeFeedClient.h
struct IndexItem;          // core/index/IndexItem.h
class LocalIndex;          // core/index/LocalIndex.h
class KeyVault;            // core/keychain/KeyVault.h
class KeychainStore;       // core/keychain/KeychainStore.h
struct PairingSession;     // core/pairing/PairingService.h
class EntitlementStore;    // core/service/EntitlementStore.h
class SyncSocket;          // core/service/SyncSocket.h
class DropArrivals;        // core/sharing/DropArrivals.h
class DropManager;         // core/sharing/DropManager.h
class ShareManager;        // core/sharing/ShareManager.h
struct TransferOrigin;     // core/transfer/TransferOrigin.h
class TransferQueue;       // core/transfer/TransferQueue.h
struct Change;             // core/wire/Changes.h
struct PairingInvite;      // core/wire/PairingBodies.h
struct PendingPairing;     // core/wire/PairingBodies.h
class MasterKey;           // crypto/MasterKey.h
namespace platform {
class BookmarkProvider;  // platform/bookmarks/BookmarkProvider.h
}  // namespace platform

// Whether anybody is signed in on this device, and whether the master key is at hand.
struct AuthState {
  enum class Kind {
    signedIn,   // session and both tokens stored, master key available
    needsKey,   // session and both tokens stored, no master key on this device
    signedOut,  // no usable session
    revoked,    // the device was revoked; never computed here, the host sets it
  };

  Kind kind = Kind::signedOut;
  std::optional<SessionInfo> session;  // signedIn and needsKey only

  static AuthState signedIn(SessionInfo session) { return {Kind::signedIn, std::move(session)}; }
  static AuthState needsKey(SessionInfo session) { return {Kind::needsKey, std::move(session)}; }
  static AuthState signedOut() { return {Kind::signedOut, std::nullopt}; }
  static AuthState revoked() { return {Kind::revoked, std::nullopt}; }

  bool operator==(const AuthState&) const = default;
};

// What a sign-up returns: the adopted session, the new account's recovery code (shown to the
// user once) and, when the keychain refused a credential, the text for its first refusal.
struct SignupResult {
  SessionInfo session;
  std::string recoveryCode;
  std::optional<std::string> keychainFailure;

  bool credentialsStoredOnDevice() const { return !keychainFailure.has_value(); }
  bool operator==(const SignupResult&) const = default;
};

// How a sign-in with a provider's identity ended: signed in without the master key (which
// comes later from the recovery code or a paired device), or no account for that identity, with
// the server's hints for offering a sign-up.
struct SSOSignInResult {
  enum class Kind { needsKey, noAccount };

  Kind kind = Kind::needsKey;
  std::optional<SessionInfo> session;                                // needsKey only
  std::optional<std::string> email;                                  // noAccount only
  bool signupAvailable = false;                                      // noAccount only
  SignUpAvailability::Mode mode = SignUpAvailability::Mode::closed;  // noAccount only

  static SSOSignInResult needsKey(SessionInfo session) {
    return {Kind::needsKey, std::move(session), std::nullopt, false,
            SignUpAvailability::Mode::closed};
  }
  static SSOSignInResult noAccount(std::optional<std::string> email, bool signupAvailable,
                                   SignUpAvailability::Mode mode) {
    return {Kind::noAccount, std::nullopt, std::move(email), signupAvailable, mode};
  }

  bool operator==(const SSOSignInResult&) const = default;
};

// What an import did: files queued, local folders walked, files left out because the cloud
// folder already holds them, and the names of the entries skipped, in walk order.
struct ImportSummary {
  std::int64_t files = 0;
  std::int64_t folders = 0;
  std::int64_t alreadyUploaded = 0;
  std::vector<std::string> skipped;

  bool operator==(const ImportSummary&) const = default;
};

// The cloud folder an import (or a scan) was to go into no longer exists.
class ImportError : public Error {
 public:
  enum class Case { destinationMissing };

  static ImportError destinationMissing();

  Case kind() const { return Case::destinationMissing; }
  const std::string& errorDescription() const { return description(); }
  bool operator==(const ImportError&) const { return true; }

 private:
  ImportError();
};

// What a service takes from its surroundings besides its arguments; tests replace it.
struct TarnwellServiceOptions {
  std::shared_ptr<Clock> clock;          // the system clock when null
  std::shared_ptr<RandomSource> random;  // the system source when null (back-off jitter)
  APIClientEnvironment client;           // its clock, when absent, is `clock`
  // Access to the files an import reads; the Linux provider when null.
  std::shared_ptr<platform::BookmarkProvider> bookmarks;
  // The Argon2id costs of the keys derived from a new password, and the least a server may ask
  // for; the library's defaults when absent. Tests whose subject is not the derivation pass
  // cheaper ones (and give the same to their server for new accounts).
  std::optional<Argon2Params> argon2;
};

// The core's one facade: for one local index file it builds the client's stateful components,
// owns them for its whole life and runs the account flows over them. The service itself holds
// no state and no lock: every component is built once by `create` and never replaced, and
// everything that changes lives in the components. The closures handed to components capture
// components, never the service.
//
// Nothing is started by construction: the host starts the transfer queue and the push channel.
// Sign-out stops and empties the components and leaves the service usable for the next sign-in.
//
// Secrets: passwords, recovery codes and keys never reach a log or an error text; derived keys
// live in SecretBytes, and the request bodies that carry authenticators are wiped after use.
//
// Thread safety: every method may be called from any thread; nothing keeps two account flows
// from interleaving their steps (the host runs one at a time). Each Argon2 derivation runs on a
// thread of its own that the caller's stop token does not stop; the flow waits for it.
class TarnwellService {
 public:
  using Options = TarnwellServiceOptions;

  // A second proof of the user's identity for the actions that ask for one.
  struct DeleteAccountProof {
    enum class Kind { password, provider };

    Kind kind = Kind::password;
    std::string password;  // password proofs; wiped when the proof is destroyed
    SSOProvider provider = SSOProvider::apple;
    std::string idToken;
    std::string nonce;

    static DeleteAccountProof withPassword(std::string password);
    static DeleteAccountProof withProvider(SSOProvider provider, std::string idToken,
                                           std::string nonce);
    DeleteAccountProof() = default;
    DeleteAccountProof(const DeleteAccountProof&) = default;
    DeleteAccountProof& operator=(const DeleteAccountProof&) = default;
    ~DeleteAccountProof();
  };

  // One stored version of a file, as the version history shows it.
  struct VersionInfo {
    std::int64_t version = 0;
    std::int64_t size = 0;  // plaintext bytes; encrypted size less 16 per chunk when unreadable
    std::string name;       // "?" when the version's metadata does not open
    std::optional<Date> createdAt;
    std::optional<std::string> deviceId;

    bool operator==(const VersionInfo&) const = default;
  };

  // Called after each chunk of a download with the bytes written so far and the file's size.
  using DownloadProgress = std::function<void(std::int64_t written, std::int64_t total)>;

  static constexpr std::string_view deleteAccountSubscriptionMessage =
      "This account has an active subscription. It must be cancelled before the account can be "
      "deleted. You can cancel it from your account on the Tarnwell website.";
  // The address `signUpAvailability` asks about when it has no usable email.
  static constexpr std::string_view availabilityProbeAddress = "availability-probe@example.invalid";
  // The file of the plan store, beside the index.
  static constexpr std::string_view entitlementFileName = "entitlement.json";

  // Builds every component in order: the configuration's copy; `keychain`, else a store of
  // the keychain service with the configuration's access group; the API client over `session`
  // (a CurlHTTPSession when null); the local index on `indexURL`, whose failure to open is
  // thrown and is the only failure; the key vault; the change feed client; `transport`, else a
  // ForegroundBlobTransport over the client; the transfer queue (not started); the share
  // manager; the drop manager and the drop arrivals; the push channel (not started); the plan
  // store on "entitlement.json" beside the index.
  static std::shared_ptr<TarnwellService> create(TWConfiguration configuration,
                                                 std::shared_ptr<BlobTransport> transport,
                                                 const std::filesystem::path& indexURL,
                                                 std::shared_ptr<KeychainStore> keychain,
                                                 std::shared_ptr<HTTPSession> session,
                                                 Options options = {});
  TarnwellService(const TarnwellService&) = delete;
  TarnwellService& operator=(const TarnwellService&) = delete;

  // --- Components ------------------------------------------------------------------------------
  const TWConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<KeychainStore>& keychain() const { return keychain_; }
  const std::shared_ptr<APIClient>& api() const { return api_; }
  const std::shared_ptr<LocalIndex>& index() const { return index_; }
  const std::shared_ptr<KeyVault>& vault() const { return vault_; }
  const std::shared_ptr<ChangeFeedClient>& feed() const { return feed_; }
  const std::shared_ptr<BlobTransport>& transport() const { return transport_; }
  const std::shared_ptr<TransferQueue>& queue() const { return queue_; }
  const std::shared_ptr<ShareManager>& shares() const { return shares_; }
  const std::shared_ptr<DropManager>& drops() const { return drops_; }
  const std::shared_ptr<DropArrivals>& arrivals() const { return arrivals_; }
  const std::shared_ptr<SyncSocket>& socket() const { return socket_; }
  const std::shared_ptr<EntitlementStore>& entitlements() const { return entitlements_; }

  // --- Reads -----------------------------------------------------------------------------------
  // The stored session's root folder, else the index's "rootFolderId", else none. Never throws.
  std::optional<std::string> rootFolderId() const;
  // The account's devices, as the server lists them.
  std::vector<Device> devices(std::stop_token stop = {}) const;
  // The keychain's "session"; none when missing or not a valid session record.
  std::optional<SessionInfo> session() const;
  // The session's device name, else the device's configured name.
  std::string deviceName() const;

  // --- Remote reads and download ---------------------------------------------------------------
  // Brings one folder and its direct children up to date from the server (children it no longer
  // lists are marked deleted) and returns its live children: folders first, then by lower-case
  // name.
  std::vector<IndexItem> refreshFolder(const std::string& folderId,
                                       std::stop_token stop = {}) const;
  // Pulls the change feed; an index that was never filled is rebuilt from the root folder
  // (session's, else the index's) and gives no changes.
  std::vector<Change> syncChanges(std::stop_token stop = {}) const;
  // Writes the decrypted contents of the file to `destination`, replacing what is there only
  // once the new contents are complete and verified, and returns the file's refreshed entry.
  IndexItem download(const std::string& fileId, const std::filesystem::path& destination,
                     const DownloadProgress& progress = nullptr, std::stop_token stop = {}) const;

  // --- Tree changes ----------------------------------------------------------------------------
  // Names are made safe first (Naming::sanitized); a clash numbers the name, at most 50 tries.
  IndexItem createFolder(const std::string& named, const std::string& parentId,
                         const std::string& id, std::stop_token stop = {}) const;
  void trash(const IndexItem& item, std::stop_token stop = {}) const;
  void restore(const IndexItem& item, std::stop_token stop = {}) const;
  IndexItem renameOrMove(const IndexItem& item, const std::optional<std::string>& newName,
                         const std::optional<std::string>& newParentId,
                         std::stop_token stop = {}) const;
  // The decrypted thumbnail, or none (no thumbnail, no key, any failure). Never throws.
  std::optional<Bytes> thumbnail(const IndexItem& item, std::stop_token stop = {}) const;
  // Queues an upload of the file and returns its transfer id; with `existing`, a new version.
  std::string upload(const std::filesystem::path& file, const std::string& folderId,
                     const std::optional<std::string>& name,
                     const std::optional<IndexItem>& existing, bool deleteSourceWhenDone,
                     const TransferOrigin& origin, bool requiresUnmetered) const;

  // --- Trash, versions, copies -----------------------------------------------------------------
  // Every trashed item (written into the index), newest deletion first.
  std::vector<IndexItem> trashListing(std::stop_token stop = {}) const;
  void deletePermanently(const IndexItem& item, std::stop_token stop = {}) const;
  void emptyTrash(std::stop_token stop = {}) const;
  // Highest version first.
  std::vector<VersionInfo> versions(const std::string& fileId, std::stop_token stop = {}) const;
  void restoreVersion(const std::string& fileId, std::int64_t version,
                      std::stop_token stop = {}) const;
  // Decrypts the file into `destination` (which holds the old contents or the new, never
  // nothing); a file received through a drop link is quarantined there.
  IndexItem downloadToChosenLocation(const std::string& fileId,
                                     const std::filesystem::path& destination,
                                     std::stop_token stop = {}) const;
  // Decrypts the file into a new directory of "tmp-plain" and returns the file's path.
  std::filesystem::path downloadForPreview(const IndexItem& item, std::stop_token stop = {}) const;

  // --- Import ----------------------------------------------------------------------------------
  // Copies local files and folders into the cloud folder `folderId`: folders are recreated or
  // reused, unchanged files are left out, clutter, links and special files are skipped, every
  // other file is staged in "tmp-import" and queued for upload.
  ImportSummary importItems(const std::vector<std::filesystem::path>& items,
                            const std::string& folderId, const TransferOrigin& origin,
                            std::stop_token stop = {}) const;
  // The folder of that name in `parentId`, reused (true) or created (false).
  std::pair<IndexItem, bool> ensureFolder(const std::string& named, const std::string& parentId,
                                          std::stop_token stop = {}) const;
  // Whether the folder already holds this file's content under this name. Never throws.
  bool isAlreadyUploaded(const std::filesystem::path& file, const std::string& named,
                         const std::string& folderId) const;

  // --- Auth state ------------------------------------------------------------------------------
  // From the keychain and the vault at each call, without network: signedOut unless the session
  // and both tokens are stored; then signedIn with a master key, needsKey without one.
  AuthState currentAuthState() const;

  // --- Sign-up, sign-in, recovery ---------------------------------------------------------------
  // Asks about `email` when it contains "@", else about the probe address.
  SignUpAvailability signUpAvailability(const std::optional<std::string>& email,
                                        std::stop_token stop = {}) const;
  // Creates the account (built-in Argon2 costs) and adopts its session; keychain refusals are
  // reported in the result, not thrown. Server refusals arrive as APIErrorInfo.
  SignupResult signUp(const std::string& email, const std::string& password,
                      const std::optional<std::string>& inviteCode, const std::string& deviceName,
                      std::stop_token stop = {}) const;
  // Derives with the server's Argon2 costs once they pass the bounds check (ServerKDFError
  // before anything is sent), sends the device id remembered for this email, opens the master
  // key and adopts the session.
  SessionInfo signIn(const std::string& email, const std::string& password,
                     const std::string& deviceName, std::stop_token stop = {}) const;
  // Opens the master key with the recovery code, sets a new password and adopts the session.
  // A code that does not parse fails before any request.
  SessionInfo recover(const std::string& email, const std::string& recoveryCode,
                      const std::string& newPassword, const std::string& deviceName,
                      std::stop_token stop = {}) const;
  // Gives a signed-in device without master key its key; APIError::notSignedIn() without a
  // session or tokens, before any request.
  SessionInfo unlockWithRecoveryCode(const std::string& code, std::stop_token stop = {}) const;

  // --- Password, recovery code, deletion --------------------------------------------------------
  // A refused proof is an AccountActionError and never ends the session.
  void changePassword(const std::string& current, const std::string& replacement,
                      std::stop_token stop = {}) const;
  // The new recovery code; the old one stops working.
  std::string rotateRecoveryCode(const DeleteAccountProof& proof, std::stop_token stop = {}) const;
  // Deletes the account, forgets its remembered device id and signs out without the server.
  void deleteAccount(const DeleteAccountProof& proof, std::stop_token stop = {}) const;
  User accountUser(std::stop_token stop = {}) const;

  // --- Single sign-on and identity links ------------------------------------------------------
  // The identity token's "email" claim, read without checking the signature, only picks the
  // remembered device id to send. Signs in without the master key (any "master-key" item goes)
  // and returns needsKey; an answer 404 with reason "no_account" gives noAccount. Other server
  // failures arrive as APIErrorInfo.
  SSOSignInResult signInWithProvider(SSOProvider provider, const std::string& idToken,
                                     const std::string& nonce, const std::string& deviceName,
                                     std::stop_token stop = {}) const;
  // Creates an account without a password (only the recovery wrap of a new master key) and
  // adopts its session; keychain refusals are reported in the result. Server refusals arrive as
  // APIErrorInfo.
  SignupResult signUpWithProvider(SSOProvider provider, const std::string& idToken,
                                  const std::string& nonce,
                                  const std::optional<std::string>& inviteCode,
                                  const std::string& deviceName, std::stop_token stop = {}) const;
  // The provider names linked to the account afterwards. A refused proof is an
  // AccountActionError and never ends the session.
  std::vector<std::string> linkIdentity(SSOProvider provider, const std::string& idToken,
                                        const std::string& nonce, const DeleteAccountProof& proof,
                                        std::stop_token stop = {}) const;
  void unlinkIdentity(SSOProvider provider, const DeleteAccountProof& proof,
                      std::stop_token stop = {}) const;
  // The sentence for the user of a failure of the single-sign-on flows, and of a sign-up
  // (password or provider). Pure; any thread.
  static std::string ssoErrorMessage(const std::exception& error);
  static std::string signUpErrorMessage(const std::exception& error);

  // --- Sign-out --------------------------------------------------------------------------------
  // Stops the push channel and the queue, forgets the drop key pair and the last inbox result,
  // asks the server to end the session when `remote`
  // (before any token goes), removes the keychain items, forgets the vault's key and the
  // client's tokens, empties the index, the plan store and the status database, and removes the
  // working directories "Offline", "tmp-plain", "tmp-cipher", "tmp-import" and "NoteDrafts".
  // Never throws; every step is attempted.
  void signOut(bool remote) const;

  // --- Devices, usage and upkeep ----------------------------------------------------------------
  // Removes stale plaintext from the container at the clock's time: top-level entries of
  // "tmp-plain" older than `previewAge` seconds ("fp-" ones: at least seven days), then upload
  // sources that no stored upload row names and older than an hour, with the directories that
  // leaves empty. Never throws; when the upload rows cannot be read no source is removed.
  void purgeTemporaryFiles(double previewAge) const;
  // The account's storage figures, as the server reports them.
  Usage usage(std::stop_token stop = {}) const;
  // Revokes a device of the account on the server; nothing changes locally, also for this one.
  void revokeDevice(const std::string& id, std::stop_token stop = {}) const;
  // Sends this device's push token as lower-case hex. Without a session: nothing, no error.
  void registerPushToken(const Bytes& token, std::stop_token stop = {}) const;
  // Renames this device on the server with the trimmed name, cut to 100 user-perceived
  // characters, and stores the server's name as the preferred name and in the session. Without
  // a session, or for a blank name: nothing, no error.
  void renameThisDevice(const std::string& name, std::stop_token stop = {}) const;

  // --- Device pairing --------------------------------------------------------------------------
  // See core/pairing/PairingService.h for the exchange and its known gaps. The complete
  // operations wait (polling every 2 s of the service's clock) until the approving device
  // answers, the request expires or `stop` fires; the host runs them where it can cancel them.
  //
  // New device, any state: starts an unbound request under `deviceName`.
  PairingSession startPairing(const std::string& deviceName, std::stop_token stop = {}) const;
  // Waits for the approval and adopts its sign-in with the delivered master key, as a password
  // sign-in does (a local index of another account is emptied first).
  SessionInfo completePairing(const PairingSession& session, std::stop_token stop = {}) const;
  // Signed in without the master key (needsKey): a request bound to the account, under the
  // session's device name. APIError::notSignedIn() without a session or tokens.
  PairingSession startBoundPairing(std::stop_token stop = {}) const;
  // Waits for the approval and stores only its master key (vault and keychain); the tokens stay.
  // Returns the stored session; APIError::notSignedIn() without one.
  SessionInfo completeBoundPairing(const PairingSession& session, std::stop_token stop = {}) const;
  // Approving device: the waiting request the user typed or scanned (PairingService::resolve).
  PendingPairing resolvePairing(const PairingInvite& invite, std::stop_token stop = {}) const;
  // Approving device: seals the master key to the request's key and posts the approval
  // (APIError::notSignedIn() without a master key). This trusts the key the server lists: for a
  // request learned from PairingRequestWatcher, the host first shows the 16 digits of its key
  // (formattedCode in core/pairing/PairingInvite.h) and lets the user confirm that the new
  // device shows the same.
  void approvePairing(const PendingPairing& pairing, std::stop_token stop = {}) const;
  // Approving device: resolves the invite and approves it; returns the approved request. No
  // master key: APIError::notSignedIn() before any request.
  PendingPairing approvePairing(const PairingInvite& invite, std::stop_token stop = {}) const;

 private:
  struct AdoptedSession {
    SessionInfo session;
    std::int32_t keychainStatus = 0;  // of the first tolerated refusal; 0 when none
    bool credentialsStored = true;
  };

  TarnwellService(TWConfiguration configuration, std::shared_ptr<KeychainStore> keychain,
                  std::shared_ptr<APIClient> api, std::shared_ptr<LocalIndex> index,
                  std::shared_ptr<KeyVault> vault, std::shared_ptr<ChangeFeedClient> feed,
                  std::shared_ptr<BlobTransport> transport, std::shared_ptr<TransferQueue> queue,
                  std::shared_ptr<ShareManager> shares, std::shared_ptr<DropManager> drops,
                  std::shared_ptr<DropArrivals> arrivals, std::shared_ptr<SyncSocket> socket,
                  std::shared_ptr<EntitlementStore> entitlements, std::shared_ptr<Clock> clock,
                  std::shared_ptr<platform::BookmarkProvider> bookmarks, Argon2Params argon2);

  // Makes a server's answer the local session: tokens, master key, index owner, session record,
  // remembered device id. Taking on another user's session ends every key wait in flight; with
  // `wait`, nothing is adopted (CancellationError) once the session it began in has ended.
  AdoptedSession adoptSession(const AuthResponse& response, const std::optional<MasterKey>& mk,
                              bool tolerateKeychainFailure,
                              const SessionWaits::Wait* wait = nullptr) const;
  // What a sign-up returns for its adopted session and the new account's recovery secret.
  static SignupResult signupResult(const AdoptedSession& adopted,
                                   const SecretBytes& recoverySecret);
  // What a different account must not find of the previous one: the plan snapshot, the status
  // database and the working directories (the note drafts only at sign-out).
  void wipeAccountFiles(bool noteDrafts) const;
  std::string supportAddress() const;
  // The vault's master key; APIError::notSignedIn() without one.
  MasterKey requireMasterKey() const;
  DeleteAccountRequest proofRequest(const DeleteAccountProof& proof, const std::string& email,
                                    std::stop_token stop) const;
  static AccountActionError proofRejectionError(const DeleteAccountProof& proof);
  // Hands the item and everything below it to the share upkeep; returns the item.
  IndexItem maintainedTree(IndexItem item, std::stop_token stop) const;
  // Imports one local entry into the cloud folder `folderId`, adding to `summary`; recurses
  // into folders, whose entries it walks in a fixed order.
  void importEntry(const std::filesystem::path& entry, const std::string& folderId,
                   const TransferOrigin& origin, ImportSummary& summary,
                   std::stop_token stop) const;

  // Constant after construction.
  const TWConfiguration configuration_;
  const std::shared_ptr<KeychainStore> keychain_;
  const std::shared_ptr<APIClient> api_;
  const std::shared_ptr<LocalIndex> index_;
  const std::shared_ptr<KeyVault> vault_;
  const std::shared_ptr<ChangeFeedClient> feed_;
  const std::shared_ptr<BlobTransport> transport_;
  const std::shared_ptr<TransferQueue> queue_;
  const std::shared_ptr<ShareManager> shares_;
  const std::shared_ptr<DropManager> drops_;
  const std::shared_ptr<DropArrivals> arrivals_;
  const std::shared_ptr<SyncSocket> socket_;
  const std::shared_ptr<EntitlementStore> entitlements_;
  const std::shared_ptr<Clock> clock_;  // the components' clock: deletion stamps
  const std::shared_ptr<platform::BookmarkProvider> bookmarks_;
  const Argon2Params argon2_;  // of new password keys, and the least a server may ask for
  // Pairings and unlocks waiting for a key; sign-out and another user's session end them.
  mutable SessionWaits keyWaits_;
};

// Copies a local regular file into "tmp-import" under a new lower-case UUID name (with the
// file's extension) and returns the copy's path.
std::filesystem::path stageImportCopy(const std::filesystem::path& file);

// Shared-defaults key of the device id the server gave this device for `email`.
std::string rememberedDeviceIdKey(const std::string& email);

}  // namespace tw
