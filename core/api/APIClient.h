#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/api/APIError.h"
#include "core/api/CrossProcessLock.h"
#include "core/api/HTTPSession.h"
#include "core/api/URLEncoding.h"
#include "core/foundation/Log.h"
#include "core/foundation/TWConfiguration.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/concurrency/SingleFlight.h"
#include "core/wire/AccountBodies.h"
#include "core/wire/Entities.h"
#include "core/wire/WireForward.h"
#include "crypto/CryptoBytes.h"

namespace tw {

// The client's calls name these only in declarations; a caller includes the headers of what it
// passes and reads (the wire bodies through core/wire/WireForward.h).
class KeychainStore;  // core/keychain/KeychainStore.h
struct ByteRange;     // crypto/ChunkCrypto.h
struct APIRequest;    // core/api/APIRequest.h

// What an APIClient takes from its surroundings; tests replace it.
struct APIClientEnvironment {
  std::shared_ptr<Clock> clock = nullptr;  // the system clock when absent
  // Where the "token-refresh" lock lives; the app group's "locks" directory when absent.
  std::optional<std::filesystem::path> lockDirectory = std::nullopt;
};

// Every child of a folder, in listing order.
struct FolderChildren {
  std::vector<RemoteFolder> folders;
  std::vector<RemoteFile> files;

  bool operator==(const FolderChildren&) const = default;
};

// The core's single door to the server's REST API: builds requests under "<API base>/v1",
// attaches the bearer access token, renews the token pair shortly before it expires or after
// a 401 (once at a time per client, and once at a time across the processes of the app group
// through the file lock "token-refresh"), repeats a request once after such a renewal, and
// maps every failed answer to APIError or APIErrorInfo.
//
// Token storage: the pair lives in the keychain items "access-token" and "refresh-token",
// shared by all processes; the client keeps a copy in memory and reads the keychain again when
// it holds none.
//
// Auth failures (deviceRevoked, notSignedIn or unauthorized that end the session) are told to
// the auth-failure handler exactly once per failure, on the failing call's thread (or the
// renewal's), with no lock of the client held, before the error is thrown. The handler may call
// the client but must not destroy it (it may run on the renewal's thread, which the destructor
// joins).
//
// Ending a session: `stopRenewals()` stops a renewal in flight and waits for it; a renewal stopped
// that way stores nothing, and none starts again until a pair is set. The caller then removes the
// stored pair while holding `holdRefreshLock()`, so that a renewal in another process has either
// stored its pair before the removal or finds none to renew.
//
// Cancellation: every call takes a stop token. A stop while the request is on the network
// throws APIError::cancelled(); a stop while waiting for a renewal that another call started
// throws CancellationError and leaves that renewal running for the others.
//
// Thread safety: every method may be called from any thread; requests run in parallel and no
// lock is held across a request, the renewal or a handler. The destructor stops a renewal in
// progress and waits for it.
class APIClient {
 public:
  using AuthFailureHandler = std::function<void(const APIError&)>;

  // Seconds before its expiry at which an access token is renewed ahead of use.
  static constexpr double renewalMargin = 30;
  // How long a renewal waits for another process's renewal before going on unguarded.
  static constexpr double refreshLockTimeout = 20;

  using Environment = APIClientEnvironment;

  // Without a session the client uses a CurlHTTPSession.
  APIClient(TWConfiguration configuration, std::shared_ptr<KeychainStore> keychain,
            std::shared_ptr<HTTPSession> session = nullptr, Environment environment = {});
  ~APIClient();
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  const TWConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<KeychainStore>& keychain() const { return keychain_; }

  void setAuthFailureHandler(AuthFailureHandler handler);

  // Caches the pair and writes both items (both writes are attempted; the first failure is
  // thrown). An absent pair clears only the cache: the stored items stay. A pair allows
  // renewals again after `stopRenewals()`.
  void setTokens(const std::optional<TokenPair>& tokens);

  // Stops a renewal in flight and returns once it has ended; it stores no pair (keychain or
  // cache). Until a pair is set, a renewal throws APIError::notSignedIn() without a request.
  void stopRenewals();
  // The cross-process "token-refresh" lock, which renewals hold from reading the stored pair to
  // storing the renewed one; held until the returned object is dropped. Waits at most
  // `refreshLockTimeout` seconds, then returns a lock that holds nothing.
  CrossProcessLock holdRefreshLock();
  // A pair is cached, or both items are stored. Does not fill the cache.
  bool hasTokens();

  // The access token to send, renewed first when it expires within `renewalMargin` seconds.
  // Throws APIError::notSignedIn() when no pair exists, or what the renewal throws.
  std::string currentAccessToken(std::stop_token stop = {});

  // Renews the pair (joining a renewal in progress). `current` is the access token the caller
  // sent or found stale: when the stored token differs from it and is still fresh, another
  // process or call has renewed already and the stored pair is adopted without a request.
  TokenPair refreshTokens(const std::optional<std::string>& current, std::stop_token stop = {});

  // The request pipeline: returns the answer of a 2xx status, else throws as described on
  // APIRequest's flags. Body encoding failures are thrown before anything is sent.
  HTTPResponse send(const APIRequest& request, std::stop_token stop = {});

  // Sends one prepared request; transport failures are folded by APIError::from.
  HTTPResponse perform(const HTTPRequest& request, std::stop_token stop = {});

  // --- Account, sign-in and pairing ----------------------------------------------------------
  // Thin calls of the pipeline. Unless noted, server failures arrive as APIError; those marked
  // "info" throw APIErrorInfo (with the server's own sentence) for failures other than an
  // ended session. "Strict" calls renew on a 401 only when it is a refreshable one, so that a
  // refused password proof reaches the caller as its APIErrorInfo.

  AuthParams authParams(const std::string& email, std::stop_token stop = {});
  AuthResponse signup(const SignupRequest& request, std::stop_token stop = {});  // info
  AuthResponse login(const LoginRequest& request, std::stop_token stop = {});
  void logout(std::stop_token stop = {});
  MeResponse me(std::stop_token stop = {});
  RecoveryBeginResponse recoveryBegin(const std::string& email, std::stop_token stop = {});
  AuthResponse recoveryComplete(const RecoveryCompleteRequest& request, std::stop_token stop = {});
  void changePassword(const ChangePasswordRequest& request, std::stop_token stop = {});  // strict
  void deleteAccount(const DeleteAccountRequest& request, std::stop_token stop = {});    // info
  void rotateRecoveryKey(const RotateRecoveryRequest& request,
                         std::stop_token stop = {});  // info, strict
  Usage usage(std::stop_token stop = {});
  Entitlement entitlement(std::stop_token stop = {});
  SSOConfig ssoConfig(std::stop_token stop = {});
  AuthResponse ssoLogin(const SSOLoginRequest& request, std::stop_token stop = {});    // info
  AuthResponse ssoSignup(const SSOSignupRequest& request, std::stop_token stop = {});  // info
  // The account's identities after linking (provider raw texts, in the server's order).
  std::vector<std::string> linkIdentity(const LinkIdentityRequest& request,
                                        std::stop_token stop = {});  // info, strict
  void unlinkIdentity(SSOProvider provider, const DeleteAccountRequest& proof,
                      std::stop_token stop = {});  // info, strict
  RecoveryWrappedKeyResponse recoveryWrappedKey(std::stop_token stop = {});
  // For a device that is not signed in: no bearer token.
  PairStartResponse pairStart(const PairStartRequest& request, std::stop_token stop = {});
  // The same request from a signed-in device (a bound pairing).
  PairStartResponse pairStartBound(const PairStartRequest& request, std::stop_token stop = {});
  // Never sends the bearer token; the poll secret travels in "X-Pairing-Secret".
  PairPollResponse pairPoll(const std::string& pairingId, const std::string& code,
                            const std::string& pollSecret, std::stop_token stop = {});
  std::vector<PendingPairing> pairPending(const std::optional<std::string>& code,
                                          std::stop_token stop = {});
  void pairApprove(const PairApproveRequest& request, std::stop_token stop = {});

  // --- Devices, folders and files ------------------------------------------------------------
  // Authenticated calls of the pipeline; failures arrive as APIError. Every id becomes exactly
  // one path segment; an id that is empty, "." or ".." is refused with badRequest("bad url").

  std::vector<Device> devices(std::stop_token stop = {});
  void revokeDevice(const std::string& id, std::stop_token stop = {});
  // An absent argument leaves its key out of the patch.
  Device updateDevice(const std::string& id, const std::optional<std::string>& name,
                      const std::optional<std::string>& pushToken, std::stop_token stop = {});
  RemoteFolder folder(const std::string& id, std::stop_token stop = {});
  ChildrenPage children(const std::string& folderId, const std::optional<std::string>& cursor,
                        std::int64_t limit, std::stop_token stop = {});
  // Every page of 1000 in turn. A stop before a page throws CancellationError; a page that
  // repeats an earlier cursor throws APIError::decoding (the listing would never end). Nothing
  // is returned unless every page arrived.
  FolderChildren allChildren(const std::string& folderId, std::stop_token stop = {});
  RemoteFolder createFolder(const CreateFolderRequest& request, std::stop_token stop = {});
  RemoteFolder updateFolder(const std::string& id, const UpdateFolderRequest& request,
                            std::stop_token stop = {});
  RemoteFolder deleteFolder(const std::string& id, std::stop_token stop = {});
  RemoteFolder restoreFolder(const std::string& id, std::stop_token stop = {});
  RemoteFile file(const std::string& id, std::stop_token stop = {});
  RemoteFile createFile(const CreateFileRequest& request, std::stop_token stop = {});
  RemoteFile updateFile(const std::string& id, const UpdateFileRequest& request,
                        std::stop_token stop = {});
  RemoteFile deleteFile(const std::string& id, std::stop_token stop = {});
  RemoteFile restoreFile(const std::string& id, std::stop_token stop = {});
  std::vector<FileVersion> versions(const std::string& fileId, std::stop_token stop = {});
  RemoteFile restoreVersion(const std::string& fileId, std::int64_t version,
                            std::stop_token stop = {});
  DownloadInfo downloadInfo(const std::string& fileId, std::stop_token stop = {});

  // Outside the pipeline: the bearer token (renewed first when about to expire) but no renewal
  // after a 401, no report to the auth-failure handler and no Retry-After; a failure is the
  // mapped APIError. The sealed bytes travel raw.
  void uploadThumbnail(const std::string& fileId, const Bytes& sealed, std::stop_token stop = {});
  // The sealed bytes, or absent when the file has no thumbnail (404).
  std::optional<Bytes> thumbnail(const std::string& fileId, std::stop_token stop = {});

  // --- Trash, uploads, change feed ------------------------------------------------------------
  // Authenticated calls of the pipeline, one page or one step each; failures arrive as
  // APIError. Operations without a result take any 2xx answer, with or without a body.

  ChildrenPage trash(const std::optional<std::string>& cursor, std::int64_t limit,
                     std::stop_token stop = {});
  TrashRestoreResponse restoreFromTrash(const std::string& id, std::stop_token stop = {});
  void deletePermanently(const std::string& id, std::stop_token stop = {});
  void emptyTrash(std::stop_token stop = {});
  CreateUploadResponse createUpload(const CreateUploadRequest& request, std::stop_token stop = {});
  UploadStatusResponse uploadStatus(const std::string& uploadId, std::stop_token stop = {});
  // Throws UploadBlobExists when the server already stores the upload's blob.
  RemoteFile completeUpload(const std::string& uploadId, const CompleteUploadRequest& request,
                            std::stop_token stop = {});
  void abortUpload(const std::string& uploadId, std::stop_token stop = {});
  ChangesPage changes(std::int64_t since, std::int64_t limit, std::stop_token stop = {});

  // --- Pre-signed blob URLs -------------------------------------------------------------------
  // Outside the pipeline: no bearer token, no renewal, no auth-failure report, no Retry-After;
  // redirects and bounds as BlobTransfer and BlobRangeBody describe. Failures are APIError.

  // PUT of one encrypted part from memory; any 2xx succeeds (a receipt that does not decode
  // gives one with both fields absent).
  // The bytes are sent from where they lie, without a copy.
  PartUploadResponse putPart(const std::string& url, ByteView data, std::stop_token stop = {});
  // The bytes of `range` (lower bound included, upper excluded) of a stored blob.
  Bytes getRange(const std::string& url, ByteRange range, std::stop_token stop = {});
  // The same into `into`, whose storage is reused (see BlobRangeBody).
  void getRange(const std::string& url, ByteRange range, ByteBuffer& into,
                std::stop_token stop = {});

  // --- Share links ----------------------------------------------------------------------------

  Share createShare(const CreateShareRequest& request, std::stop_token stop = {});
  std::vector<Share> shares(std::stop_token stop = {});
  ShareDetail share(const std::string& shareId, std::stop_token stop = {});
  void updateShareEntries(const std::string& shareId, const std::vector<ShareEntry>& upsert,
                          const std::vector<std::string>& deleteEntryIds,
                          std::stop_token stop = {});
  // An absent date clears the expiry.
  Share updateShare(const std::string& shareId, const std::optional<Date>& expiresAt,
                    std::stop_token stop = {});
  void revokeShare(const std::string& shareId, std::stop_token stop = {});

  // --- Drop links -----------------------------------------------------------------------------

  // Absent while the account has no drop key pair; a 404 is a failure like any other.
  std::optional<DropKeyRecord> dropKey(std::stop_token stop = {});
  std::optional<DropKeyRecord> putDropKey(const Bytes& publicKey, const Bytes& wrappedPrivateKey,
                                          std::stop_token stop = {});
  std::vector<DropLink> dropLinks(std::stop_token stop = {});
  void revokeDropLink(const std::string& linkId, std::stop_token stop = {});
  // One page of up to 500 items, with the cursor of the next page when there is one.
  DropInboxResponse dropInbox(const std::optional<std::string>& cursor, std::stop_token stop = {});
  RemoteFile claimDropItem(const std::string& itemId, const ClaimDropItemRequest& request,
                           std::stop_token stop = {});
  void deleteDropItem(const std::string& itemId, std::stop_token stop = {});

 private:
  HTTPRequest buildRequest(const std::string& method, const std::string& path,
                           const std::vector<QueryItem>& query, const std::optional<Bytes>& body,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::optional<std::string>& token) const;
  HTTPResponse judge(const APIRequest& request, HTTPResponse response);
  HTTPResponse thumbnailRequest(const std::string& method, const std::string& fileId,
                                std::optional<Bytes> body, const std::string& accept,
                                std::stop_token stop);
  std::filesystem::path lockDirectory() const;
  TokenPair renew(const std::optional<std::string>& current) EXCLUDES(mutex_);
  // The renewal proper, under the cross-process "token-refresh" file lock.
  TokenPair renewUnderFileLock(const std::optional<std::string>& current, std::stop_token stop)
      EXCLUDES(mutex_);
  void report(const APIError& error) EXCLUDES(mutex_);

  // Constant after construction.
  const TWConfiguration configuration_;
  const std::string apiBaseURL_;
  const std::shared_ptr<KeychainStore> keychain_;
  const std::shared_ptr<HTTPSession> session_;
  const std::shared_ptr<Clock> clock_;
  const std::optional<std::filesystem::path> lockDirectory_;
  const Logger log_{"APIClient"};
  Mutex mutex_;  // guards everything below but the renewal
  std::optional<TokenPair> cachedTokens_ GUARDED_BY(mutex_);
  // Stops the renewal in flight (sign-out, destruction); replaced when a pair is set again.
  std::stop_source renewalStop_ GUARDED_BY(mutex_);
  bool renewalsStopped_ GUARDED_BY(mutex_) = false;
  AuthFailureHandler authFailureHandler_ GUARDED_BY(mutex_);

  // Last: its destructor joins the renewal thread, which uses the members above.
  SingleFlight<TokenPair> renewal_;
};

}  // namespace tw
