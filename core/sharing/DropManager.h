#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/APIClient.h"
#include "core/foundation/Bytes.h"
#include "core/foundation/Log.h"
#include "core/foundation/TWConfiguration.h"
#include "core/foundation/URL.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/concurrency/SingleFlight.h"
#include "core/index/IndexItem.h"
#include "core/index/LocalIndex.h"
#include "core/keychain/KeyVault.h"
#include "core/wire/DropBodies.h"
#include "core/wire/Entities.h"
#include "crypto/CryptoBytes.h"
#include "crypto/DropCrypto.h"
#include "crypto/EntryMeta.h"
#include "crypto/MasterKey.h"
#include "crypto/PairingKeyPair.h"

namespace tw {

// What the drop manager needs of the server. Every call may throw the client's APIError (or
// APIErrorInfo) and CancellationError.
class DropAPI {
 public:
  virtual ~DropAPI() = default;
  virtual std::optional<DropKeyRecord> dropKey(std::stop_token stop) = 0;
  virtual std::optional<DropKeyRecord> putDropKey(const Bytes& publicKey,
                                                  const Bytes& wrappedPrivateKey,
                                                  std::stop_token stop) = 0;
  // POST "/drops"; the link of the answer (APIError::decoding naming DropLinkEnvelope when it
  // does not decode).
  virtual DropLink createDropLink(const CreateDropLinkRequest& request, std::stop_token stop) = 0;
  virtual std::vector<DropLink> dropLinks(std::stop_token stop) = 0;
  virtual void revokeDropLink(const std::string& linkId, std::stop_token stop) = 0;
  virtual DropInboxResponse dropInbox(const std::optional<std::string>& cursor,
                                      std::stop_token stop) = 0;
  virtual RemoteFile claimDropItem(const std::string& itemId, const ClaimDropItemRequest& request,
                                   std::stop_token stop) = 0;
  virtual void deleteDropItem(const std::string& itemId, std::stop_token stop) = 0;
};

// The drop manager's view of the API client.
class APIClientDrops final : public DropAPI {
 public:
  explicit APIClientDrops(std::shared_ptr<APIClient> api) : api_(std::move(api)) {}
  std::optional<DropKeyRecord> dropKey(std::stop_token stop) override;
  std::optional<DropKeyRecord> putDropKey(const Bytes& publicKey, const Bytes& wrappedPrivateKey,
                                          std::stop_token stop) override;
  DropLink createDropLink(const CreateDropLinkRequest& request, std::stop_token stop) override;
  std::vector<DropLink> dropLinks(std::stop_token stop) override;
  void revokeDropLink(const std::string& linkId, std::stop_token stop) override;
  DropInboxResponse dropInbox(const std::optional<std::string>& cursor,
                              std::stop_token stop) override;
  RemoteFile claimDropItem(const std::string& itemId, const ClaimDropItemRequest& request,
                           std::stop_token stop) override;
  void deleteDropItem(const std::string& itemId, std::stop_token stop) override;

 private:
  const std::shared_ptr<APIClient> api_;
};

// What the drop manager needs of the local index: the root folder id, folder lookups, the
// claimed file and activity rows. Reads never throw; `apply` throws the SQLite error.
class DropIndex {
 public:
  virtual ~DropIndex() = default;
  virtual std::optional<std::string> value(std::string_view key) = 0;
  virtual std::optional<IndexItem> item(std::string_view id) = 0;
  // The first live child whose name equals `named` in canonical lower-case form.
  virtual std::optional<IndexItem> child(std::string_view parentId, std::string_view named) = 0;
  virtual IndexItem apply(const RemoteFile& file, const MasterKey& mk) = 0;
  virtual void log(std::string_view kind, std::string_view title,
                   const std::optional<std::string>& detail, bool isError) = 0;
};

// The drop manager's view of the local index.
class LocalIndexDrops final : public DropIndex {
 public:
  explicit LocalIndexDrops(std::shared_ptr<LocalIndex> index) : index_(std::move(index)) {}
  std::optional<std::string> value(std::string_view key) override { return index_->value(key); }
  std::optional<IndexItem> item(std::string_view id) override { return index_->item(id); }
  std::optional<IndexItem> child(std::string_view parentId, std::string_view named) override {
    return index_->child(parentId, named);
  }
  IndexItem apply(const RemoteFile& file, const MasterKey& mk) override {
    return index_->apply(file, mk);
  }
  void log(std::string_view kind, std::string_view title, const std::optional<std::string>& detail,
           bool isError) override {
    index_->log(kind, title, detail, isError);
  }

 private:
  const std::shared_ptr<LocalIndex> index_;
};

// The owner's side of drop links, through which anyone holding a link uploads encrypted files
// into the account's inbox: the account's drop key pair (created and uploaded the first time it
// is needed), creating, listing and revoking links, and draining the inbox: every waiting item
// is opened with the drop private key, checked, re-sealed under the master key and claimed into
// the link's folder (else the root) under a free name.
//
// Every byte of an inbox item is a stranger's until it has been opened, its sizes checked and
// its metadata cleaned by DropCrypto::sanitizeMeta; only the cleaned name and type are used.
// Tokens, link URLs, fragments and passwords never reach a log or an error text.
//
// Thread safety: every method may be called from any thread. The manager's lock guards only
// its cached key pair and last result and is never held across a call to the server, the index,
// the key provider or the password derivation. `processInbox` is single-flight: callers that
// arrive while a drain runs wait for it and get its result; the drain runs on a thread of its
// own and nothing cancels it. Overlapping callers of the key pair share one fetch (and at most
// one upload of a new pair). The password derivation of `create` runs on a thread of its own.
// The destructor waits for a drain or key fetch in progress.
class DropManager {
 public:
  static constexpr std::string_view receivedFileWarning =
      "This file came through a drop link, from anyone who had the link. It's encrypted, but "
      "nobody has checked what's inside. Only open it if you expected it and trust the sender: "
      "files like this can contain malware.";
  static constexpr std::string_view linksNotice =
      "Files sent through these links come from anyone who has the link. They're encrypted, but "
      "nobody has checked what's inside. Only open what you expected, from a sender you trust: "
      "files like this can contain malware.";
  static constexpr std::int64_t defaultMaxBytes = 2'000'000'000;
  static constexpr std::int64_t defaultMaxFiles = 100;
  // `create` caps a link's lifetime at this many days.
  static constexpr std::int64_t maxDays = 30;

  // One of the owner's links; `secret` and `url` are absent when its sealed secret does not
  // open (and `url` when its text is no URL). Identified by `link.id`.
  struct OwnedLink {
    DropLink link;
    std::optional<DropCrypto::LinkSecret> secret;
    std::optional<URL> url;

    const std::string& id() const { return link.id; }
    bool operator==(const OwnedLink&) const = default;
  };

  // The outcome of one drain: items claimed into the drive, items whose sealed metadata is over
  // 64 KiB (never opened), did not open or failed the size check (in the order met; they stay
  // in the inbox), and items that opened but whose
  // claim did not complete.
  struct InboxResult {
    std::int64_t claimed = 0;
    std::vector<DropItem> unreadable;
    std::int64_t waiting = 0;

    bool operator==(const InboxResult&) const = default;
  };

  // An opened item ready to claim: its cleaned metadata and its file key sealed under the
  // master key.
  struct PreparedItem {
    FileMeta meta;
    Bytes wrappedFileKey;

    bool operator==(const PreparedItem&) const = default;
  };

  DropManager(std::shared_ptr<DropAPI> api, std::shared_ptr<DropIndex> index,
              MasterKeyProvider masterKey, TWConfiguration configuration,
              std::shared_ptr<Clock> clock = SystemClock::shared());
  DropManager(const DropManager&) = delete;
  DropManager& operator=(const DropManager&) = delete;

  // Drops the cached key pair (the next operation fetches it again) and empties `lastResult`.
  // A drain in progress still ends and stores its result.
  void forgetKey();

  // A new link into `folderId`, alive for min(days, maxDays) days from the clock's now (no
  // lower bound: the server judges a past expiry). A non-empty password protects it: its salt
  // and derived key go to the server, the password itself nowhere. APIError::notSignedIn()
  // without a master key; otherwise what the key pair, the derivation and the server throw.
  OwnedLink create(const std::string& label, const std::string& folderId, std::int64_t days,
                   std::int64_t maxTotalBytes, std::int64_t maxFiles,
                   std::optional<std::string> password, std::stop_token stop = {});
  // The owner's links in the server's order, revoked and expired ones included.
  std::vector<OwnedLink> list(std::stop_token stop = {});
  void revoke(const std::string& linkId, std::stop_token stop = {});
  // Deletes an inbox item on the server, then every entry of `lastResult.unreadable` with its id.
  void deleteItem(const std::string& itemId, std::stop_token stop = {});

  // Drains the inbox once for every caller that arrives while it runs. Never fails: what went
  // wrong is an activity row ("Couldn't check received files") or counts in the result.
  InboxResult processInbox();
  // A drain is running now.
  bool isProcessingInbox() const { return inbox_.inFlight(); }
  // The result of the last completed drain.
  InboxResult lastResult() const;

 private:
  struct CachedPair {
    SecretBytes mk;  // the master key the pair was opened with
    PairingKeyPair pair;
  };

  PairingKeyPair keyPair(const MasterKey& mk, std::stop_token stop) EXCLUDES(mutex_);
  // Fetches the stored pair, or makes and uploads one, and caches it unless `forgetKey` came
  // in between.
  CachedPair fetchKeyPair(const SecretBytes& mk) EXCLUDES(mutex_);
  PairingKeyPair openAndCache(const DropKeyRecord& record, const SecretBytes& mk,
                              std::uint64_t generation) EXCLUDES(mutex_);
  MasterKey requireMasterKey() const;
  std::optional<URL> linkURL(const std::string& token, const Bytes& publicKey,
                             const std::string& label) const;
  InboxResult drainInbox() EXCLUDES(mutex_);
  void claimItem(const DropItem& item, const PreparedItem& prepared,
                 const std::optional<std::string>& linkFolderId, const MasterKey& mk)
      EXCLUDES(mutex_);
  // The activity row of a drain that could not go on.
  void logCheckFailure(std::exception_ptr error);

  // Constant after construction.
  const std::shared_ptr<DropAPI> api_;
  const std::shared_ptr<DropIndex> index_;
  const MasterKeyProvider masterKey_;
  const TWConfiguration configuration_;
  const std::shared_ptr<Clock> clock_;
  const Logger log_{"DropManager"};

  mutable Mutex mutex_;  // guards everything below
  std::optional<CachedPair> cachedPair_ GUARDED_BY(mutex_);
  std::uint64_t keyGeneration_ GUARDED_BY(mutex_) = 0;  // raised by every `forgetKey`
  InboxResult lastResult_ GUARDED_BY(mutex_);

  // Last: their destructors wait for the runs that use the members above.
  SingleFlight<CachedPair> keyFetch_;
  SingleFlight<InboxResult> inbox_;
};

}  // namespace tw
