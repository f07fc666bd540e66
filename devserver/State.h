#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/foundation/concurrency/Mutex.h"
#include "devserver/BlobStore.h"
#include "devserver/Http.h"
#include "devserver/PushChannel.h"
#include "devserver/Tokens.h"

// Everything the server knows, in memory, and the rules every endpoint shares: who is calling,
// who owns what, which folders are live, which names clash, how a mutation enters the account's
// change feed. It holds only what a real server holds: verifiers of authentication keys (never
// the keys), wrapped keys, sealed metadata, blind indexes, and the ids of ciphertext blobs that
// `BlobStore` keeps on disk.
//
// Thread safety: `mutex` guards every record below and every change to the blob store's files;
// the endpoint classes take it for the whole of a request, except while a large body is staged
// to disk. Member functions expect the caller to hold it. `tokens`, `blobs` and `push` are safe to
// use from any thread.
namespace tw::devserver {

struct Argon2Params {
  std::int64_t memoryKib = 65536;
  std::int64_t iterations = 3;
  std::int64_t parallelism = 1;
  std::int64_t outputLength = 32;
};

// Knobs the control API may turn; the defaults are those of a production-like server.
struct Settings {
  std::int64_t accessTokenTtl = 900;       // seconds
  std::int64_t refreshTokenTtl = 2592000;  // seconds
  std::int64_t urlTtl = 3600;              // seconds a pre-signed URL stays valid
  std::int64_t uploadTtl = 86400;          // seconds an open upload is kept
  std::int64_t defaultQuotaBytes = 10737418240;
  std::string signupMode = "open";  // "open", "invite" or "closed"
  std::vector<std::string> inviteCodes;
  Argon2Params argon2;  // for accounts created from now on
  // The code a pairing start answers: "key" (the first 8 pairing digits of the device key),
  // "short" (only 7 of them) or "fixed" (`pairingCode`, whatever the key).
  std::string pairingCodes = "key";
  std::string pairingCode;
};

// A salted SHA-256 of a secret the client derived (an authentication key). The keys are already
// Argon2id outputs of high entropy, so a fast hash is enough to keep them out of memory dumps.
struct Verifier {
  std::string salt;
  std::string hash;
  static Verifier of(std::string_view secret);
  bool matches(std::string_view secret) const;
};

struct Change {
  std::int64_t seq = 0;
  std::string entityType;
  std::string entityId;
  std::string op;
  std::string deviceId;
  std::int64_t createdAt = 0;
  nlohmann::json entity;  // the record after the change; null for a purge
};

struct DropKey {
  std::string publicKey;
  std::string wrappedPrivateKey;
};

// An identity of a sign-in provider ("apple" or "google") bound to an account.
struct Identity {
  std::string provider;
  std::string subject;
  bool operator==(const Identity&) const = default;
};

struct Account {
  std::string id;
  std::string email;
  Verifier auth;
  Verifier recovery;
  std::string kdfSalt;
  Argon2Params argon2;
  std::string wrappedMasterKey;
  std::string wrappedMasterKeyRecovery;
  std::string rootFolderId;
  std::int64_t createdAt = 0;
  std::int64_t quotaBytes = 0;
  std::optional<DropKey> dropKey;
  std::vector<Change> changes;                // seq of changes[i] is i + 1
  std::map<std::string, std::int64_t> blobs;  // stored blob id -> size in bytes
  std::vector<Identity> identities;           // in the order they were linked

  // An account made through single sign-on has no password, and only the recovery wrap.
  bool hasPassword() const { return !auth.hash.empty(); }
};

struct Device {
  std::string id;
  std::string accountId;
  std::string name;
  std::string platform;
  std::int64_t createdAt = 0;
  std::uint64_t sequence = 0;  // order of creation, for devices created in the same millisecond
  std::int64_t lastSeenAt = 0;
  std::optional<std::int64_t> revokedAt;
  std::optional<std::string> pushToken;
  std::string sessionId;    // empty when signed out; access tokens name it
  std::string refreshHash;  // SHA-256 of the one valid refresh token
  std::int64_t refreshExpiresAt = 0;
};

struct Folder {
  std::string id;
  std::string accountId;
  std::optional<std::string> parentId;  // absent for the root
  std::optional<std::string> metaEnc;
  std::optional<std::string> nameBlindIndex;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::optional<std::int64_t> deletedAt;  // set on the folder that was moved to the trash
  std::int64_t seq = 0;
};

struct Version {
  std::int64_t version = 0;
  std::string blobId;
  std::int64_t encryptedSize = 0;
  std::int64_t chunkCount = 0;
  std::string wrappedFileKey;
  std::string metaEnc;
  std::string nameBlindIndex;  // kept so that restoring a version restores its name's index
  std::int64_t createdAt = 0;
  std::string createdByDeviceId;
};

struct File {
  std::string id;
  std::string accountId;
  std::string folderId;
  std::string metaEnc;
  std::string nameBlindIndex;
  std::string blobId;
  std::int64_t encryptedSize = 0;
  std::int64_t chunkCount = 0;
  std::string wrappedFileKey;
  std::int64_t version = 0;
  bool hasThumbnail = false;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::optional<std::int64_t> deletedAt;
  std::string createdByDeviceId;
  std::int64_t seq = 0;
  std::vector<Version> versions;  // oldest first; the last is the current content
};

struct Upload {
  std::string id;
  std::string accountId;
  std::string blobId;
  std::int64_t encryptedSize = 0;
  std::int64_t chunkCount = 0;
  std::int64_t createdAt = 0;
  std::int64_t expiresAt = 0;
  std::set<std::int64_t> received;  // part numbers stored
};

struct Share {
  std::string id;
  std::string accountId;
  std::string token;
  std::string entityType;
  std::string entityId;
  std::optional<std::string> passwordSalt;
  std::optional<std::int64_t> expiresAt;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> revokedAt;
  std::map<std::string, nlohmann::json> entries;  // entry id -> entry as the client wrote it
};

struct DropLink {
  std::string id;
  std::string accountId;
  std::string tokenHash;
  std::string folderId;
  std::string linkEnc;
  std::optional<std::string> passwordSalt;
  std::optional<std::string> passwordKey;
  std::int64_t expiresAt = 0;
  std::int64_t maxTotalBytes = 0;
  std::int64_t maxFiles = 0;
  std::int64_t usedBytes = 0;
  std::int64_t usedFiles = 0;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> revokedAt;
};

struct DropItem {
  std::string id;
  std::string accountId;
  std::string linkId;
  std::string blobId;
  std::int64_t encryptedSize = 0;
  std::int64_t chunkCount = 0;
  std::string ephemeralPublicKey;
  std::string wrappedKey;
  std::string metaEnc;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> expiresAt;
};

// A device's request to join an account by pairing. Unbound requests come from devices that are
// not signed in; bound ones from a device of `boundAccountId` that lacks the master key. Only a
// hash of the poll secret is kept.
struct Pairing {
  std::string id;
  std::string code;
  std::string pollSecretHash;  // SHA-256
  std::string devicePublicKey;
  std::string deviceName;
  std::string platform;
  std::int64_t createdAt = 0;
  std::int64_t expiresAt = 0;
  std::uint64_t sequence = 0;  // order of creation
  std::optional<std::string> boundAccountId;
  std::string status = "pending";  // "approved" or "rejected" once decided
  // Set by the approval.
  std::string approverAccountId;
  std::string approverPublicKey;
  std::string encryptedMasterKey;
  std::string deviceId;  // the device an unbound approval registered
};

// The fake OpenID provider and single sign-on, as the control API sets them.
struct SSOSettings {
  std::string googleClientId;  // empty: no Google client configured
  // The user who signs in at the fake provider's authorization page.
  std::string googleSubject = "google-user";
  std::optional<std::string> googleEmail = "google-user@example.com";
  // How the authorization page answers: "ok", "deny" (error=access_denied), "error"
  // (error=server_error), "wrongState" or "emptyCode".
  std::string authorizeMode = "ok";
  // How the token endpoint answers: "ok", "error" (400, error and error_description),
  // "errorOnly" (400, error alone), "notJson" (200, not JSON), "notJsonFailure" (500, not
  // JSON) or "noIdToken" (200 without id_token).
  std::string tokenMode = "ok";
  // The details of the 404 for a provider sign-in without an account, verbatim; null gives
  // {"reason": "no_account", "email", "signupMode", "signupAvailable"} from the token and the
  // sign-up settings.
  nlohmann::json noAccountDetails;
};

// An authorization code the fake provider handed out, until the token endpoint takes it.
struct AuthorizationGrant {
  std::string clientId;
  std::string redirectUri;
  std::string codeChallenge;
  std::string nonce;
  std::string subject;
  std::optional<std::string> email;
};

// The authenticated account and device of a request.
struct Caller {
  Account* account;
  Device* device;
};

// What a content change of a file asks for; the shared rules of file creation over a blob,
// completion of an upload and claiming of a drop item.
struct FileContentRequest {
  std::optional<std::string> id;  // client-chosen id of a new file
  std::string folderId;
  std::optional<std::string> fileId;  // existing file that gets a new version
  std::optional<std::int64_t> baseVersion;
  std::string metaEnc;
  std::string nameBlindIndex;
  std::string wrappedFileKey;
  std::string blobId;
  std::int64_t encryptedSize = 0;
  std::int64_t chunkCount = 0;
};

class State {
 public:
  // `googleClientId` is the Google client the fake provider serves after every reset.
  State(BlobStore& blobs, std::string baseUrl, std::string googleClientId = {});

  Mutex mutex;  // guards the records below; `tokens`, `blobs` and `push` guard themselves

  Tokens tokens;
  Tokens identityTokens;  // signs the fake providers' identity tokens, with a secret of its own
  BlobStore& blobs;
  PushChannel push;
  const std::string baseUrl;  // "http://127.0.0.1:<port>", for pre-signed URLs
  const std::string googleClientIdAtStart;

  Settings settings GUARDED_BY(mutex);
  std::int64_t clockOffsetMs GUARDED_BY(mutex) = 0;

  std::unordered_map<std::string, Account> accounts GUARDED_BY(mutex);
  // lower-cased e-mail -> id
  std::unordered_map<std::string, std::string> accountByEmail GUARDED_BY(mutex);
  std::unordered_map<std::string, Device> devices GUARDED_BY(mutex);
  std::uint64_t devicesCreated GUARDED_BY(mutex) = 0;
  // refresh hash -> device id
  std::unordered_map<std::string, std::string> deviceByRefresh GUARDED_BY(mutex);
  std::unordered_map<std::string, Folder> folders GUARDED_BY(mutex);
  std::unordered_map<std::string, File> files GUARDED_BY(mutex);
  std::unordered_map<std::string, Upload> uploads GUARDED_BY(mutex);
  std::unordered_map<std::string, Share> shares GUARDED_BY(mutex);
  std::unordered_map<std::string, DropLink> dropLinks GUARDED_BY(mutex);
  std::unordered_map<std::string, DropItem> dropItems GUARDED_BY(mutex);
  std::unordered_map<std::string, Pairing> pairings GUARDED_BY(mutex);
  std::uint64_t pairingsCreated GUARDED_BY(mutex) = 0;
  SSOSettings sso GUARDED_BY(mutex);
  std::map<std::string, AuthorizationGrant> authorizationCodes GUARDED_BY(mutex);

  std::int64_t nowMs() const REQUIRES(mutex);
  std::int64_t nowSeconds() const REQUIRES(mutex) { return nowMs() / 1000; }

  // The account registered under `email` (compared without ASCII case), if any.
  Account* accountWithEmail(const std::string& email) REQUIRES(mutex);
  static std::string emailKey(const std::string& email);
  // The account that this provider identity is bound to, if any.
  Account* accountWithIdentity(const Identity& identity) REQUIRES(mutex);

  // Forgets every account and blob and returns to the default settings and the real clock.
  void reset() REQUIRES(mutex);
  // Removes an account with everything it owns, blobs included.
  // `accountId` is a copy: the caller may pass the id of the account it removes.
  void deleteAccount(std::string accountId) REQUIRES(mutex);

  // --- sessions ---
  // Checks the bearer token of `request`; throws the 401 envelopes the client understands.
  Caller authenticate(const Request& request) REQUIRES(mutex);
  // Starts a new session on `device`: returns {accessToken, refreshToken}.
  std::pair<std::string, std::string> startSession(Device& device) REQUIRES(mutex);
  // Rotates the refresh token of the device's current session and issues a new access token.
  std::pair<std::string, std::string> issueTokens(Device& device) REQUIRES(mutex);
  void endSession(Device& device) REQUIRES(mutex);
  // The AuthResponse body of a session just started.
  nlohmann::json authResponse(const Account& account, Device& device) REQUIRES(mutex);

  // --- ownership and tree rules ---
  Folder& ownedFolder(const Account& account, const std::string& id) REQUIRES(mutex);  // else 404
  File& ownedFile(const Account& account, const std::string& id) REQUIRES(mutex);      // else 404
  bool isTrashed(const Folder& folder) const REQUIRES(mutex);  // it or an ancestor is in the trash
  // The folder must exist, belong to the account and be live; else 404 "folder_missing".
  Folder& liveTarget(const Account& account, const std::string& folderId) REQUIRES(mutex);
  // No live item under `parentId` may carry `blindIndex` (except `selfId`); else 409.
  void requireFreeName(const Account& account, const std::string& parentId,
                       const std::string& blindIndex, const std::string& selfId) REQUIRES(mutex);
  bool isInside(const Folder& folder, const std::string& ancestorId) const REQUIRES(mutex);

  // Validates a file content change; throws before anything changes.
  void checkFileContent(const Caller& caller, const FileContentRequest& request) REQUIRES(mutex);
  // Applies a checked content change; returns the file and whether it was created.
  std::pair<File*, bool> applyFileContent(const Caller& caller, const FileContentRequest& request)
      REQUIRES(mutex);

  // Appends a change for the entity to the account's feed; sets the record's seq first. Every
  // change is announced to the account's push sockets ("changes").
  void recordFolder(Account& account, Folder& folder, const std::string& op,
                    const std::string& deviceId) REQUIRES(mutex);
  void recordFile(Account& account, File& file, const std::string& op, const std::string& deviceId)
      REQUIRES(mutex);
  void recordChange(Account& account, const std::string& entityType, const std::string& entityId,
                    const std::string& op, const std::string& deviceId, nlohmann::json entity)
      REQUIRES(mutex);

  // Removes an item from the trash for good (a folder with everything inside it).
  void purge(Account& account, const std::string& id, const std::string& deviceId) REQUIRES(mutex);
  // Deletes blobs of the account that no file version and no drop item refers to any more.
  void collectBlobs(Account& account) REQUIRES(mutex);
  // Uploads whose time is up (`Settings::uploadTtl` after they were opened): forgets them and
  // removes their parts.
  void forgetExpiredUploads() REQUIRES(mutex);
  // The same, but only their parts go: a client that asks about one later still learns that it
  // expired (410).
  void removeExpiredUploadParts() REQUIRES(mutex);

  std::int64_t usedBytes(const Account& account) const REQUIRES(mutex);
  // Tells the account's push sockets its byte counts ("quota"); called after every change of
  // its stored blobs or its quota.
  void usageChanged(const Account& account) REQUIRES(mutex);
  // A wrapped key under which the account already stored `blobId`, if any.
  std::optional<std::string> wrappedKeyForBlob(const Account& account,
                                               const std::string& blobId) const REQUIRES(mutex);

  std::string signedUrl(const std::string& method, const std::string& path) const REQUIRES(mutex);

  // --- records as JSON ---
  nlohmann::json userJson(const Account& account) const REQUIRES(mutex);
  nlohmann::json deviceJson(const Device& device, const std::string& callerDeviceId) const
      REQUIRES(mutex);
  nlohmann::json folderJson(const Folder& folder) const REQUIRES(mutex);
  nlohmann::json fileJson(const File& file) const REQUIRES(mutex);
  nlohmann::json versionJson(const Version& version) const REQUIRES(mutex);
  nlohmann::json shareJson(const Share& share) const REQUIRES(mutex);
  nlohmann::json dropLinkJson(const DropLink& link) const REQUIRES(mutex);
  nlohmann::json dropItemJson(const DropItem& item) const REQUIRES(mutex);
  nlohmann::json changeJson(const Change& change) const REQUIRES(mutex);
};

// Size rules of the chunked format: `encryptedSize` and `chunkCount` must describe a real file
// (the plain size split into 10 MiB chunks, 16 bytes of tag each, one chunk for an empty file).
bool isValidLayout(std::int64_t encryptedSize, std::int64_t chunkCount);
// Size of part `partNumber` (from 1) of a blob with that layout.
std::int64_t partSize(std::int64_t encryptedSize, std::int64_t chunkCount, std::int64_t partNumber);

// Opaque page cursors over an ordering key.
std::string encodeCursor(const std::string& key);
std::string decodeCursor(const std::string& cursor);  // throws 400 on a bad cursor
// The page size of a listing from its "limit" query item; throws 400 on a bad value.
std::size_t pageLimit(const Request& request, std::size_t defaultLimit, std::size_t maxLimit);

}  // namespace tw::devserver
