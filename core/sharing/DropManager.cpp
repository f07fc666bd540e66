/*
 * Handles the owner's half of encrypted drop uploads: the account's key pair, the links, and
 * moving inbox items into the folder tree. Creating, listing and draining start alike, with the
 * master key and then the key pair, which comes from the cache or from a fetch that overlapping
 * callers share. A drain then maps links to folders and takes each item through opening, cleaning,
 * a size check, re-wrapping of its key and the claim; a failing item is counted and the next one
 * follows. A generation number, raised when the key is forgotten, keeps a late fetch from
 * refilling the cache.
 */
#include "core/sharing/DropManager.h"

#include <algorithm>
#include <future>
#include <set>
#include <utility>

#include "core/api/APIErrorInfo.h"
#include "core/api/APIRequest.h"
#include "core/foundation/BestEffort.h"
#include "core/foundation/CheckedArithmetic.h"
#include "core/foundation/Encoding.h"
#include "core/foundation/Naming.h"
#include "core/foundation/Text.h"
#include "crypto/Argon2Params.h"
#include "crypto/B64.h"
#include "crypto/ChunkCrypto.h"
#include "crypto/TWCrypto.h"
#include "crypto/TWCryptoError.h"

namespace tw {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// The plain name and the numbered names for 2 to this.
constexpr std::int64_t kMaxNameAttempts = 64;
// Compared with the sealed length, before any decryption: 65,536 bytes still pass, 65,537 do not.
constexpr std::size_t kMaxSealedMetaBytes = 64 * 1024;

// The description a user may read: server failures have one, crypto and other failures none.
std::optional<std::string> userFacingDescription(std::exception_ptr error) {
  // Rethrowing recovers the type of the stored exception. The pointer must not be null, so callers
  // pass std::current_exception() from inside a catch block.
  try {
    std::rethrow_exception(error);
  } catch (const APIErrorInfo& info) {
    return info.errorDescription();
  } catch (const APIError& api) {
    return api.errorDescription();
  } catch (...) {
    return std::nullopt;
  }
}

// The item's declared layout matches what its metadata's size encrypts to. A size whose
// encrypted size would not fit 64 bits (encryptedSize throws) never matches.
bool layoutMatches(const DropItem& item, const FileMeta& meta) {
  try {
    return item.encryptedSize ==
               ChunkCrypto::encryptedSize(meta.size, TWCrypto::effectiveChunkSize) &&
           item.chunkCount == ChunkCrypto::chunkCount(meta.size, TWCrypto::effectiveChunkSize);
  } catch (const TWCryptoError&) {
    return false;
  }
}

// Overwrites a string's characters before it goes.
struct WipeOnExit {
  // May be null, when there is nothing to wipe. Otherwise the string must outlive this object.
  std::string* text;
  ~WipeOnExit() {
    if (text != nullptr) cleanse(text->data(), text->size());
  }
};

}  // namespace

// --- APIClientDrops ---------------------------------------------------------------------------

std::optional<DropKeyRecord> APIClientDrops::dropKey(std::stop_token stop) {
  return api_->dropKey(std::move(stop));
}

std::optional<DropKeyRecord> APIClientDrops::putDropKey(const Bytes& publicKey,
                                                        const Bytes& wrappedPrivateKey,
                                                        std::stop_token stop) {
  return api_->putDropKey(publicKey, wrappedPrivateKey, std::move(stop));
}

DropLink APIClientDrops::createDropLink(const CreateDropLinkRequest& request,
                                        std::stop_token stop) {
  return decodeAnswer<DropLinkEnvelope>(api_->send({.method = "POST",
                                                    .path = "/drops",
                                                    .body = request.toJSON(),
                                                    .authenticated = true},
                                                   std::move(stop)))
      .link;
}

std::vector<DropLink> APIClientDrops::dropLinks(std::stop_token stop) {
  return api_->dropLinks(std::move(stop));
}

void APIClientDrops::revokeDropLink(const std::string& linkId, std::stop_token stop) {
  api_->revokeDropLink(linkId, std::move(stop));
}

DropInboxResponse APIClientDrops::dropInbox(const std::optional<std::string>& cursor,
                                            std::stop_token stop) {
  return api_->dropInbox(cursor, std::move(stop));
}

RemoteFile APIClientDrops::claimDropItem(const std::string& itemId,
                                         const ClaimDropItemRequest& request,
                                         std::stop_token stop) {
  return api_->claimDropItem(itemId, request, std::move(stop));
}

void APIClientDrops::deleteDropItem(const std::string& itemId, std::stop_token stop) {
  api_->deleteDropItem(itemId, std::move(stop));
}

// --- DropManager ------------------------------------------------------------------------------

DropManager::DropManager(std::shared_ptr<DropAPI> api, std::shared_ptr<DropIndex> index,
                         MasterKeyProvider masterKey, TWConfiguration configuration,
                         std::shared_ptr<Clock> clock)
    : api_(std::move(api)),
      index_(std::move(index)),
      masterKey_(std::move(masterKey)),
      configuration_(std::move(configuration)),
      clock_(clock ? std::move(clock) : SystemClock::shared()) {}

// Holds the lock throughout, so no other thread sees the pair gone but the old generation or
// result still in place.
void DropManager::forgetKey() {
  // Locals are destroyed in reverse order, so this must stay declared before the lock to outlast
  // it.
  std::optional<CachedPair> dropped;  // wiped after the lock is released
  MutexLock lock(mutex_);
  dropped = std::move(cachedPair_);
  // A moved-from optional still holds a value; without the reset the cache would look filled.
  cachedPair_.reset();
  // A fetch that began at generation 3 finds 4 when it ends and leaves the cache empty.
  ++keyGeneration_;
  lastResult_ = {};
}

DropManager::InboxResult DropManager::lastResult() const {
  MutexLock lock(mutex_);
  return lastResult_;
}

MasterKey DropManager::requireMasterKey() const {
  auto mk = masterKey_();
  if (!mk) throw APIError::notSignedIn();
  return std::move(*mk);
}

// --- Key pair ---------------------------------------------------------------------------------

PairingKeyPair DropManager::keyPair(const MasterKey& mk, std::stop_token stop) {
  // A cached pair counts only if it was opened with the same master key, so after a change of
  // account the old pair is passed over and replaced by the fetch.
  for (;;) {
    {
      MutexLock lock(mutex_);
      if (cachedPair_ && cachedPair_->mk == mk.bytes()) return cachedPair_->pair;
    }
    // The run is shared between callers, so it carries its own copy of the key bytes and does not
    // lean on this call's `mk`.
    CachedPair fetched = keyFetch_.run([this, mk = mk.bytes()] { return fetchKeyPair(mk); }, stop);
    if (fetched.mk == mk.bytes()) return std::move(fetched.pair);
    // The fetch this call joined was one for another master key: fetch again for this one.
  }
}

// The server calls here get empty stop tokens: the run serves several callers, and one of them
// giving up must not end it for the others.
DropManager::CachedPair DropManager::fetchKeyPair(const SecretBytes& mk) {
  std::uint64_t generation = 0;
  {
    MutexLock lock(mutex_);
    // Read before the first server call; read later, it would miss a forgetKey that came during
    // the request.
    generation = keyGeneration_;
  }
  // An existing record that does not open is thrown, never replaced.
  if (const auto stored = api_->dropKey({})) {
    return CachedPair{mk, openAndCache(*stored, mk, generation)};
  }
  // The private half leaves the device only wrapped under the master key.
  const PairingKeyPair generated = PairingKeyPair::generate();
  const auto uploaded = api_->putDropKey(
      generated.publicKey(),
      DropCrypto::wrapPrivateKey(mk, generated.privateKey().rawRepresentation()), {});
  // Without a record in the answer nothing shows that the new pair is in force, so it is neither
  // returned nor cached.
  if (!uploaded) throw APIError::decoding("drop key missing");
  // The server's answer is the pair in force, whatever was generated here.
  return CachedPair{mk, openAndCache(*uploaded, mk, generation)};
}

PairingKeyPair DropManager::openAndCache(const DropKeyRecord& record, const SecretBytes& mk,
                                         std::uint64_t generation) {
  // Opened before the lock is taken: decryption blocks no other caller, and a record that fails to
  // open leaves the cache as it was.
  PairingKeyPair pair = DropCrypto::openKeyPair(mk, record.wrappedPrivateKey, record.publicKey);
  std::optional<CachedPair> replaced;  // wiped after the lock is released
  MutexLock lock(mutex_);
  // A sign-out while the key was on its way must not leave it cached.
  if (keyGeneration_ == generation) {
    replaced = std::move(cachedPair_);
    cachedPair_ = CachedPair{mk, pair};
  }
  // Returned even when it was not cached, so the operation that asked for it can still finish.
  return pair;
}

// --- Links ------------------------------------------------------------------------------------

std::optional<URL> DropManager::linkURL(const std::string& token, const Bytes& publicKey,
                                        const std::string& label) const {
  return configuration_.dropURL(token, DropCrypto::fragment(publicKey, label));
}

DropManager::OwnedLink DropManager::create(const std::string& label, const std::string& folderId,
                                           std::int64_t days, std::int64_t maxTotalBytes,
                                           std::int64_t maxFiles,
                                           std::optional<std::string> password,
                                           std::stop_token stop) {
  // First in the function, so the password is wiped on every way out, the throw for a missing
  // master key included.
  const WipeOnExit wipePassword{password ? &*password : nullptr};
  const MasterKey mk = requireMasterKey();
  // Obtained before the link is created: if it fails, no link is left on the server without a key
  // for its URL.
  const PairingKeyPair pair = keyPair(mk, stop);
  const std::string token = B64::encodeURL(TWCrypto::randomBytes(16));
  // The cleaned label goes both into the sealed secret and into the URL below, so `list` can later
  // rebuild the same URL from the secret.
  const DropCrypto::LinkSecret secret(token, DropCrypto::sanitizeLabel(label), folderId);

  CreateDropLinkRequest request;
  // Declared after `request` and so destroyed before it, while the derived key is still there to
  // overwrite.
  struct WipeKey {
    CreateDropLinkRequest& request;
    ~WipeKey() {
      if (request.passwordKey) cleanse(request.passwordKey->data(), request.passwordKey->size());
    }
  } wipeKey{request};
  // An empty password is treated as none: salt and key stay unset.
  if (password && !password->empty()) {
    Bytes salt = TWCrypto::randomBytes(16);
    // Argon2 runs on a thread of its own, which the caller's stop token does not cut short.
    const SecretBytes key =
        std::async(std::launch::async, [&] {
          return DropCrypto::derivePasswordKey(*password, salt, Argon2Params::defaults());
        }).get();
    // Moved only now, because the derivation above reads the salt by reference; get() has already
    // waited for it.
    request.passwordSalt = std::move(salt);
    request.passwordKey = Bytes(key.begin(), key.end());
  }
  // The server gets the hash of the token's text, not of the 16 bytes behind it; the token itself
  // goes along only inside the sealed link.
  request.tokenHash = Hex::encode(TWCrypto::sha256(bytesOf(token)));
  request.folderId = folderId;
  request.linkEnc = DropCrypto::sealLink(mk.bytes(), secret);
  // 45 days become 30, or 2,592,000 seconds. Negative days pass through, so -1 expires a day ago,
  // and the saturating product keeps a huge negative count from overflowing.
  const std::int64_t lifetime = saturatingMultiply(std::min(days, maxDays), kSecondsPerDay);
  request.expiresAt = Date{clock_->now().secondsSince1970 + static_cast<double>(lifetime)};
  request.maxTotalBytes = maxTotalBytes;
  request.maxFiles = maxFiles;

  DropLink link = api_->createDropLink(request, std::move(stop));
  std::optional<URL> url = linkURL(token, pair.publicKey(), secret.label);
  return OwnedLink{std::move(link), secret, std::move(url)};
}

std::vector<DropManager::OwnedLink> DropManager::list(std::stop_token stop) {
  const MasterKey mk = requireMasterKey();
  const PairingKeyPair pair = keyPair(mk, stop);
  std::vector<OwnedLink> owned;
  for (DropLink& link : api_->dropLinks(std::move(stop))) {
    OwnedLink entry{std::move(link), std::nullopt, std::nullopt};
    // A link that does not open stays in the list without secret and URL, so its id is still there
    // for revoking it.
    bestEffort(log_, "opening a drop link's secret",
               [&] { entry.secret = DropCrypto::openLink(mk.bytes(), entry.link.linkEnc); });
    if (entry.secret)
      entry.url = linkURL(entry.secret->token, pair.publicKey(), entry.secret->label);
    owned.push_back(std::move(entry));
  }
  return owned;
}

void DropManager::revoke(const std::string& linkId, std::stop_token stop) {
  api_->revokeDropLink(linkId, std::move(stop));
}

void DropManager::deleteItem(const std::string& itemId, std::stop_token stop) {
  api_->deleteDropItem(itemId, std::move(stop));
  // Reached only after the server has deleted the item; if that call throws, the stored result
  // keeps its entry.
  MutexLock lock(mutex_);
  std::erase_if(lastResult_.unreadable, [&](const DropItem& item) { return item.id == itemId; });
}

// --- Inbox ------------------------------------------------------------------------------------

DropManager::InboxResult DropManager::processInbox() {
  return inbox_.run([this] {
    // Runs without the lock and is stored inside the shared run, so once per drain. A drain that
    // could not start stores an empty result too, replacing the previous one.
    InboxResult result = drainInbox();
    MutexLock lock(mutex_);
    lastResult_ = result;
    return result;
  });
}

void DropManager::logCheckFailure(std::exception_ptr error) {
  index_->log("drop", "Couldn't check received files", userFacingDescription(error), false);
}

DropManager::InboxResult DropManager::drainInbox() {
  const auto mk = masterKey_();
  // Being signed out is no failure: no activity row is written.
  if (!mk) return {};

  std::optional<PairingKeyPair> pair;
  std::map<std::string, std::string> linkFolders;
  try {
    pair = keyPair(*mk, {});
    // Built before any item is read, since an item names only its link, not the folder.
    for (const DropLink& link : api_->dropLinks({})) {
      // A link whose secret does not open sends its items to the root.
      bestEffort(log_, "opening a drop link's secret", [&] {
        linkFolders[link.id] = DropCrypto::openLink(mk->bytes(), link.linkEnc).folderId;
      });
    }
  } catch (...) {
    logCheckFailure(std::current_exception());
    return {};
  }

  InboxResult result;
  std::optional<std::string> cursor;
  std::set<std::string> cursorsSeen;
  // The first request carries no cursor; the loop ends with the first page that names no next one.
  do {
    DropInboxResponse page;
    try {
      page = api_->dropInbox(cursor, {});
      // A server that hands out a cursor twice would keep the drain going for ever.
      if (page.nextCursor && !cursorsSeen.insert(*page.nextCursor).second) {
        throw APIError::decoding("the drop inbox repeated a page cursor");
      }
    } catch (...) {
      logCheckFailure(std::current_exception());
      // Pages handled before the failure keep their counts; only the rest is left for a later
      // drain.
      return result;
    }
    for (const DropItem& item : page.items) {
      // Metadata is a name, a type, a size and a digest: anything larger is not opened at all.
      if (item.metaEnc.size() > kMaxSealedMetaBytes) {
        result.unreadable.push_back(item);
        continue;
      }
      std::optional<DropCrypto::ReceivedItem> received;
      bestEffort(log_, "opening a drop item", [&] {
        received =
            DropCrypto::openItem(*pair, item.ephemeralPublicKey, item.wrappedKey, item.metaEnc);
      });
      if (!received) {
        result.unreadable.push_back(item);
        continue;
      }
      PreparedItem prepared{DropCrypto::sanitizeMeta(received->meta), {}};
      // Compares the size inside the opened metadata with the size and chunk count declared
      // outside it. A mismatch keeps the item from being claimed.
      if (!layoutMatches(item, prepared.meta)) {
        result.unreadable.push_back(item);
        continue;
      }
      const auto linkFolder = linkFolders.find(item.linkId);
      // The && skips the claim when wrapping fails, so no claim is sent without a file key. Either
      // failure counts the item as waiting, and the drain goes on.
      const bool claimed =
          bestEffort(log_, "wrapping a received file's key",
                     [&] { prepared.wrappedFileKey = mk->wrapFileKey(received->fileKey); }) &&
          bestEffort(log_, "claiming a received file", [&] {
            claimItem(
                item, prepared,
                linkFolder == linkFolders.end() ? std::nullopt : std::optional(linkFolder->second),
                *mk);
          });
      ++(claimed ? result.claimed : result.waiting);
    }
    cursor = page.nextCursor;
  } while (cursor);
  return result;
}

// Tries names and destinations until the server accepts one. Only a missing folder or a taken name
// leads to another try; other errors go to the caller.
void DropManager::claimItem(const DropItem& item, const PreparedItem& prepared,
                            const std::optional<std::string>& linkFolderId, const MasterKey& mk) {
  const std::string root = index_->value("rootFolderId").value_or("root");
  std::string destination = root;
  if (linkFolderId) {
    const auto folder = index_->item(*linkFolderId);
    // The link's folder may have been deleted since the link was made, so it is used only while
    // the local index knows it as a live folder.
    if (folder && folder->isFolder && !folder->isDeleted()) destination = *linkFolderId;
  }
  const std::string& name = prepared.meta.name;
  // The local index knows names the server would refuse; start numbering at once then.
  const auto firstAttempt = [&] {
    // Number 1 stands for the plain name. If "a.bin" is already there, trying it would cost a
    // request that is bound to be refused.
    return index_->child(destination, name) ? std::int64_t{2} : std::int64_t{1};
  };
  std::int64_t n = firstAttempt();
  for (;;) {
    // Normalised once, so the sealed name, its blind index and the activity row all come from the
    // same text.
    const std::string candidate = Text::nfc(Naming::numbered(name, n));
    try {
      // A fresh copy for each try: only the name changes, while size and type stay as cleaned.
      FileMeta meta = prepared.meta;
      meta.name = candidate;
      const RemoteFile file = api_->claimDropItem(
          item.id,
          ClaimDropItemRequest{destination, mk.sealMeta(meta), mk.nameBlindIndex(candidate),
                               prepared.wrappedFileKey},
          {});
      index_->apply(file, mk);
      index_->log("drop", "Received a file", candidate, false);
      return;
    } catch (...) {
      const auto error = apiErrorOf(std::current_exception());
      if (!error) throw;
      if (error->kind() == APIError::Kind::folderMissing) {
        // The fallback happens at most once: a missing root ends the claim instead of looping.
        if (destination == root) throw;
        destination = root;
        // A plain name not yet refused is checked again against the root's children. A higher
        // number is kept, so changing folder does not restart the count.
        if (n == 1) n = firstAttempt();
      } else if (error->kind() == APIError::Kind::nameConflict) {
        // Number 64 is the last one tried; the conflict that raises n to 65 gives up, and the
        // drain counts the item as waiting.
        if (++n > kMaxNameAttempts) {
          throw APIError::badRequest("couldn't find a free name for a received file");
        }
      } else {
        throw;
      }
    }
  }
}

}  // namespace tw
