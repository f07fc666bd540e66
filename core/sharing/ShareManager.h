#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/Date.h"
#include "core/foundation/TWConfiguration.h"
#include "core/foundation/URL.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/keychain/KeyVault.h"
#include "core/sharing/ShareManagerServices.h"
#include "core/wire/ShareBodies.h"
#include "crypto/Argon2Params.h"
#include "crypto/CryptoBytes.h"
#include "crypto/MasterKey.h"

namespace tw {

// What a share manager takes besides its components; tests replace it.
struct ShareManagerOptions {
  // The cost of the password derivation; the share record does not carry it, so every device
  // that opens links uses the defaults.
  Argon2Params argon2 = Argon2Params::defaults();
  // Runs a password link's entry-key derivation, handed in as `derive`, on the derivation's own
  // thread and returns its key; runs `derive` itself when empty. Tests wrap it to hold a
  // derivation under way.
  std::function<SecretBytes(const std::function<SecretBytes()>& derive)> runDerivation = nullptr;
};

// Public share links to one file or folder of the drive, and their upkeep.
//
// A link's 32-byte key travels only in the URL fragment; every shared item becomes an entry on
// the server whose metadata is sealed, and whose file key is wrapped, under the link's entry key
// (the link key, or a key derived from it and a password). The device that made a link keeps
// its keys sealed under the master key in `share_keys`, so that it can show the URL again and
// re-seal entries when shared items change (`maintain`).
//
// Secrets: link keys, entry keys, tokens, URLs and passwords never reach a log, an error text or
// an activity row; keys live in SecretBytes and a password's bytes are wiped once derived.
//
// Thread safety: every method may be called from any thread. No lock is held while the server,
// the index, the vault or the Argon2 derivation is called; the derivation runs on a thread of
// its own that the caller's stop token does not stop. Upkeep steps of one share run one at a
// time: a step that finds its share busy waits for the other to end.
class ShareManager {
 public:
  // A new link: the share as the server returned it from the create call, and its URL.
  struct CreatedShare {
    Share share;
    URL url;
    bool operator==(const CreatedShare&) const = default;
  };

  // The keys of one link that this device made, stored sealed under the master key. As JSON
  // one compact object with the keys "token" (left out when absent), "linkKey", "entryKey"
  // (padded standard base64), "entityId" and "entityType"; the reader ignores other keys.
  struct LocalShareKey {
    std::optional<std::string> token;
    SecretBytes linkKey;
    SecretBytes entryKey;
    std::string entityId;
    std::string entityType;  // "folder" or "file"

    bool operator==(const LocalShareKey&) const = default;
    // The JSON text; it spells out the keys, so the caller wipes it after use.
    std::string serialized() const;
    // Throws JSONDecodingError or TWCryptoError for text that is not such a record.
    static LocalShareKey parse(std::string_view json);
  };

  // A share's entries by entity id.
  using EntryMap = std::map<std::string, ShareEntry>;

  using Options = ShareManagerOptions;

  // Entries per create request and per entries call.
  static constexpr std::size_t kBatchSize = 500;
  static constexpr std::string_view kActivityKind = "share";
  static constexpr std::string_view kCreatedTitle = "Created link";

  ShareManager(std::shared_ptr<ShareAPI> api, std::shared_ptr<ShareIndex> index,
               std::shared_ptr<KeyVault> vault, TWConfiguration configuration,
               Options options = {});
  ShareManager(const ShareManager&) = delete;
  ShareManager& operator=(const ShareManager&) = delete;

  // Makes a link to the file or folder with every entry below it; an empty password makes a
  // link without password. Fails with notSignedIn without a master key; a server answer
  // without a usable token fails with decoding("share token missing") and stores nothing.
  CreatedShare create(const std::string& itemId, std::optional<std::string> password,
                      const std::optional<Date>& expiresAt, std::stop_token stop = {});
  // The URL of a link this device holds the keys of; none without master key or keys.
  std::optional<URL> linkURL(const std::string& shareId);
  // The ids of every `share_keys` row, opened or not.
  std::set<std::string> knownShareIds();
  // The account's links as the server lists them, also those of other devices.
  std::vector<Share> list(std::stop_token stop = {});
  // Revokes on the server, then forgets the keys and the cached entries.
  void revoke(const std::string& shareId, std::stop_token stop = {});
  // An absent date removes the expiry.
  Share setExpiry(const std::string& shareId, const std::optional<Date>& expiresAt,
                  std::stop_token stop = {});
  // The URL of any link this device holds for the item.
  std::optional<URL> existingLink(const std::string& itemId);

  // Brings the entries of every link this device holds in step with the changed items, as the
  // local index now shows them: items inside a link are sealed again, items that left it or are
  // in the trash or gone lose their entries, together with every entry whose parent chain leads
  // to one of them (unless that entry's own item is among the changed items that stay in the
  // link). Shares in share-id order; never throws. Every request carries `stop`; once it is
  // requested the call ends without starting another share.
  void maintain(const std::set<std::string>& changedEntityIds, std::stop_token stop = {});

  // The cached entries of a share (empty when none are cached).
  EntryMap entryCache(const std::string& shareId) const;

 private:
  class Ancestry;
  struct ShareStep;

  // Every `share_keys` row that opens under the master key, by share id.
  std::map<std::string, LocalShareKey> loadLocalKeys(const MasterKey& mk);
  std::optional<URL> urlOf(const LocalShareKey& key) const;
  // The entries of a new link in walk order.
  std::vector<ShareEntry> walkEntries(const std::string& itemId, bool isFolder, const MasterKey& mk,
                                      ByteView entryKey, std::stop_token stop);
  void maintainShare(const std::string& shareId, const LocalShareKey& key,
                     const std::set<std::string>& changedEntityIds, const MasterKey& mk,
                     Ancestry& ancestry, std::stop_token stop);

  // Marks the share busy, first waiting until no other upkeep step holds it.
  void beginStep(const std::string& shareId) EXCLUDES(mutex_);
  void endStep(const std::string& shareId) EXCLUDES(mutex_);
  void storeCache(const std::string& shareId, EntryMap map) EXCLUDES(mutex_);
  void dropCache(const std::string& shareId) EXCLUDES(mutex_);

  // Constant after construction.
  const std::shared_ptr<ShareAPI> api_;
  const std::shared_ptr<ShareIndex> index_;
  const std::shared_ptr<KeyVault> vault_;
  const TWConfiguration configuration_;
  const Options options_;

  mutable Mutex mutex_;  // guards everything below
  CondVar stepEnded_;
  std::map<std::string, EntryMap> entryCache_ GUARDED_BY(mutex_);
  std::set<std::string> busyShares_ GUARDED_BY(mutex_);
};

}  // namespace tw
