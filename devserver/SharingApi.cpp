/*
 * Serves shares, drop links and the drop inbox from the shared State. Handlers with a body parse
 * and check it before taking state_.mutex, then authenticate, find what the caller owns and change
 * the state once the checks have passed. Share changes are also recorded in the account's change
 * list under the calling device. Drop items enter through seedDropItem, which charges them to a
 * link and its owner's quota; a claim then turns an item into a file, and a deletion drops it.
 * Metadata and keys arrive sealed and are stored without being opened.
 */
#include "devserver/SharingApi.h"

#include <algorithm>
#include <cstdio>

#include "devserver/BodyReader.h"
#include "devserver/Crypto.h"
#include "devserver/WireFormat.h"

namespace tw::devserver {
namespace {

using nlohmann::json;

constexpr std::size_t kMetaBytes = 65536;
constexpr std::size_t kKeyBytes = 1024;
constexpr std::size_t kSeedBlobBytes = 16 << 20;
// Eight hex digits; with the 56 that seedDropItem appends, a blob id comes to 64. A prefix of
// another length would change the length of the ids.
constexpr const char* kDropBlobPrefix = "d40bb10b";

// The maximum alone would let an empty value through, so emptiness is tested separately.
std::string requiredBytes(const BodyReader& body, const std::string& key, std::size_t max) {
  std::string bytes = body.bytes(key, max);
  if (bytes.empty()) body.fail(key, "must not be empty");
  return bytes;
}

// The size doubles as the maximum for the reader; the comparison then catches values that are too
// short.
std::string exactBytes(const BodyReader& body, const std::string& key, std::size_t size) {
  std::string bytes = body.bytes(key, size);
  if (bytes.size() != size) body.fail(key, "must be " + std::to_string(size) + " bytes");
  return bytes;
}

// The match is exact and case-sensitive, and createShare branches on "folder" alone, so a further
// type added here needs a branch there.
std::string readEntityType(const BodyReader& body) {
  std::string type = body.string("entityType", 16);
  if (type != "file" && type != "folder") body.fail("entityType", "must be file or folder");
  return type;
}

// A share entry as the client's encoder writes it: all nine keys, null or 0 for absent values.
json readEntry(const BodyReader& e) {
  // A default json() is null, so an absent value keeps its key in the entry instead of dropping
  // it.
  const auto orNull = [](const std::optional<std::string>& text) {
    return text ? json(*text) : json();
  };
  // The bytes are decoded and encoded again, so the entry holds the server's own base64 text and
  // not the client's.
  const auto wrappedKey = e.optionalBytes("wrappedKey", kKeyBytes);
  return {{"entryId", e.id("entryId")},
          {"entityType", readEntityType(e)},
          {"entityId", e.id("entityId")},
          {"parentEntryId", orNull(e.optionalId("parentEntryId"))},
          {"metaEnc", wire::base64Encode(requiredBytes(e, "metaEnc", kMetaBytes))},
          {"wrappedKey", wrappedKey ? json(wire::base64Encode(*wrappedKey)) : json()},
          {"blobId", orNull(e.optionalHex("blobId"))},
          {"encryptedSize", e.optionalInteger("encryptedSize").value_or(0)},
          {"chunkCount", e.optionalInteger("chunkCount").value_or(0)}};
}

// Keeps the order of the list and does not look for repeated ids; callers store the entries by
// entryId, so the last of several wins.
std::vector<json> readEntries(const BodyReader& body, const std::string& key) {
  const auto& list = body.array(key, SharingApi::kMaxEntriesPerRequest);
  std::vector<json> entries;
  for (std::size_t i = 0; i < list.size(); ++i) entries.push_back(readEntry(body.element(key, i)));
  return entries;
}

// Inbox order: oldest first; the key sorts as text.
std::string inboxKey(const DropItem& item) {
  // Padding to 20 digits makes text order equal number order: unpadded, "1000" would sort before
  // "999". 20 digits and the terminator fit the 32 bytes. The id appended below separates items of
  // the same millisecond, which also makes the key usable as a page cursor.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%020lld", static_cast<long long>(item.createdAt));
  return buffer + item.id;
}

json keyJson(const DropKey& key) {
  return {{"publicKey", wire::base64Encode(key.publicKey)},
          {"wrappedPrivateKey", wire::base64Encode(key.wrappedPrivateKey)}};
}

}  // namespace

// Keeps a reference, so the State must outlive this object.
SharingApi::SharingApi(State& state) : state_(state) {}

// The handlers capture this, so the object must outlive the router's use of them. p[0] is the {id}
// segment. No method has both a fixed name and an {id} in the same place: adding GET
// /v1/drops/{id}, for example, would overlap with "key" and "inbox".
void SharingApi::addRoutes(Router& router) {
  using P = const Params&;
  using R = const Request&;
  router.add("POST", "/v1/shares", [this](R r, P) { return createShare(r); });
  router.add("GET", "/v1/shares", [this](R r, P) { return listShares(r); });
  router.add("GET", "/v1/shares/{id}", [this](R r, P p) { return getShare(r, p[0]); });
  router.add("PUT", "/v1/shares/{id}/entries", [this](R r, P p) { return updateEntries(r, p[0]); });
  router.add("PATCH", "/v1/shares/{id}", [this](R r, P p) { return updateShare(r, p[0]); });
  router.add("DELETE", "/v1/shares/{id}", [this](R r, P p) { return revokeShare(r, p[0]); });
  router.add("GET", "/v1/drops/key", [this](R r, P) { return getDropKey(r); });
  router.add("PUT", "/v1/drops/key", [this](R r, P) { return putDropKey(r); });
  router.add("GET", "/v1/drops/inbox", [this](R r, P) { return dropInbox(r); });
  router.add("POST", "/v1/drops/inbox/{id}/claim",
             [this](R r, P p) { return claimDropItem(r, p[0]); });
  router.add("DELETE", "/v1/drops/inbox/{id}",
             [this](R r, P p) { return deleteDropItem(r, p[0]); });
  router.add("POST", "/v1/drops", [this](R r, P) { return createDropLink(r); });
  router.add("GET", "/v1/drops", [this](R r, P) { return listDropLinks(r); });
  router.add("DELETE", "/v1/drops/{id}", [this](R r, P p) { return revokeDropLink(r, p[0]); });
}

// --- shares ---

Share& SharingApi::ownedShare(const Caller& caller, const std::string& id) {
  // A share of another account gives the same error as a missing one, so the answer does not tell
  // that the id exists. Callers hold state_.mutex, and the reference is for use under that lock
  // only.
  const auto it = state_.shares.find(id);
  if (it == state_.shares.end() || it->second.accountId != caller.account->id) {
    throw ApiError::notFound("share not found");
  }
  return it->second;
}

Response SharingApi::createShare(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  Share share;
  share.entityType = readEntityType(body);
  share.entityId = body.id("entityId");
  if (body.has("passwordSalt")) share.passwordSalt = exactBytes(body, "passwordSalt", 16);
  share.expiresAt = body.optionalDate("expiresAt");
  for (auto& entry : readEntries(body, "entries")) {
    // Copied out before the move below, which empties the entry.
    const std::string entryId = entry["entryId"];
    share.entries[entryId] = std::move(entry);
  }

  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  // The results are not used: the lookups are there to stop the request when the caller has no
  // such folder or file.
  if (share.entityType == "folder") {
    state_.ownedFolder(*caller.account, share.entityId);
  } else {
    state_.ownedFile(*caller.account, share.entityId);
  }
  share.id = crypto::newId();
  share.accountId = caller.account->id;
  // 128 random bits, in the base64 alphabet made for URLs.
  share.token = wire::base64UrlEncode(crypto::randomBytes(16));
  share.createdAt = state_.nowMs();
  // std::move is only a cast, and the index is evaluated before the assignment empties the share,
  // so share.id is still intact as the key. From here on only stored may be read.
  const Share& stored = state_.shares[share.id] = std::move(share);
  state_.recordChange(*caller.account, "share", stored.id, "create", caller.device->id,
                      state_.shareJson(stored));
  return Response::json(201, {{"share", state_.shareJson(stored)}});
}

Response SharingApi::listShares(const Request& request) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  // Pointers into the map save copying the shares; they hold because the lock is kept until the
  // answer is built. Revoked shares are listed too.
  std::vector<const Share*> owned;
  for (const auto& [id, share] : state_.shares) {
    if (share.accountId == caller.account->id) owned.push_back(&share);
  }
  // The id breaks ties between shares created in the same millisecond, so the order is the same on
  // every call.
  std::sort(owned.begin(), owned.end(), [](const Share* a, const Share* b) {
    return std::tie(a->createdAt, a->id) < std::tie(b->createdAt, b->id);
  });
  json list = json::array();
  for (const Share* share : owned) list.push_back(state_.shareJson(*share));
  return Response::json(200, {{"shares", list}});
}

Response SharingApi::getShare(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  // Revocation is not checked here: a revoked share can still be read by its owner, though no
  // longer changed.
  const Share& share = ownedShare(caller, id);
  json entries = json::array();
  for (const auto& [entryId, entry] : share.entries) entries.push_back(entry);
  return Response::json(200, {{"share", state_.shareJson(share)}, {"entries", entries}});
}

Response SharingApi::updateEntries(const Request& request, const std::string& id) {
  const auto body = BodyReader::parse(request.body);
  auto upsert = readEntries(body, "upsert");
  const auto& deleteList = body.array("delete", kMaxEntriesPerRequest);
  std::vector<std::string> removals;
  for (const auto& entryId : deleteList) {
    // Only the type is checked. An id the share does not hold passes and erases nothing.
    if (!entryId.is_string()) body.fail("delete", "expected entry ids");
    removals.push_back(entryId.get<std::string>());
  }

  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  Share& share = ownedShare(caller, id);
  if (share.revokedAt) throw ApiError::notFound("the share was revoked");
  // Works on a copy, so a request refused for its size leaves the share as it was.
  auto entries = share.entries;
  // Removals go first: an id in both lists ends up with the new entry. In the other order it would
  // be gone.
  for (const auto& entryId : removals) entries.erase(entryId);
  for (auto& entry : upsert) {
    const std::string entryId = entry["entryId"];
    entries[entryId] = std::move(entry);
  }
  // Counted after both steps, so a full share can still swap entries: ten removed and ten new ones
  // added leave the size unchanged.
  if (entries.size() > kMaxEntriesPerShare) {
    throw ApiError(413, "payload_too_large", "the share holds too many entries");
  }
  share.entries = std::move(entries);
  state_.recordChange(*caller.account, "share", share.id, "update", caller.device->id,
                      state_.shareJson(share));
  return Response::noContent();
}

Response SharingApi::updateShare(const Request& request, const std::string& id) {
  const auto body = BodyReader::parse(request.body);
  // optionalDate gives the same empty result for null and for a missing key, so the difference has
  // to be asked for separately.
  const bool mentionsExpiry = body.mentions("expiresAt");
  const auto expiresAt = body.optionalDate("expiresAt");

  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  Share& share = ownedShare(caller, id);
  if (share.revokedAt) throw ApiError::notFound("the share was revoked");
  // A null expiry clears it; a body without the key leaves it as it is.
  if (mentionsExpiry) share.expiresAt = expiresAt;
  // Recorded even if the body named no expiry and nothing changed.
  state_.recordChange(*caller.account, "share", share.id, "update", caller.device->id,
                      state_.shareJson(share));
  return Response::json(200, {{"share", state_.shareJson(share)}});
}

Response SharingApi::revokeShare(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  Share& share = ownedShare(caller, id);
  // A repeated call succeeds but keeps the first time and records no second change. The share
  // stays in the map, marked as revoked, although the change is called "delete".
  if (!share.revokedAt) {
    share.revokedAt = state_.nowMs();
    state_.recordChange(*caller.account, "share", share.id, "delete", caller.device->id,
                        state_.shareJson(share));
  }
  return Response::noContent();
}

// --- drop key and links ---

Response SharingApi::getDropKey(const Request& request) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  const auto& key = caller.account->dropKey;
  // An account without a key gets 200 and an empty object, not an error.
  return Response::json(200, key ? json{{"key", keyJson(*key)}} : json::object());
}

Response SharingApi::putDropKey(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  DropKey key{exactBytes(body, "publicKey", 32),
              requiredBytes(body, "wrappedPrivateKey", kKeyBytes)};
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  // Replaces an earlier key pair without asking. The key is copied, not moved, because the answer
  // below still reads it.
  caller.account->dropKey = key;
  return Response::json(200, {{"key", keyJson(key)}});
}

Response SharingApi::createDropLink(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  DropLink link;
  link.tokenHash = body.hex("tokenHash");
  // SHA-256 yields 32 bytes, so 64 hex digits.
  if (link.tokenHash.size() != 64) body.fail("tokenHash", "expected a SHA-256 in hex");
  link.folderId = body.id("folderId");
  link.linkEnc = requiredBytes(body, "linkEnc", kMetaBytes);
  link.expiresAt = body.date("expiresAt");
  // The default is 10 GiB (10 * 1024^3). It applies only to an absent value; an explicit 0 is
  // refused below.
  link.maxTotalBytes = body.optionalInteger("maxTotalBytes").value_or(10737418240);
  link.maxFiles = body.optionalInteger("maxFiles").value_or(1000);
  if (link.maxTotalBytes < 1) body.fail("maxTotalBytes", "must be positive");
  if (link.maxFiles < 1) body.fail("maxFiles", "must be positive");
  if (body.has("passwordSalt")) link.passwordSalt = exactBytes(body, "passwordSalt", 16);
  link.passwordKey = body.optionalBytes("passwordKey", kKeyBytes);
  // Comparing the two flags accepts both or neither and refuses one alone.
  if (link.passwordSalt.has_value() != link.passwordKey.has_value()) {
    throw ApiError::badRequest("passwordSalt and passwordKey must be sent together");
  }

  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  // Needs the server clock and so waits for the lock. A link ending at this very millisecond is
  // refused, in line with seedDropItem, which treats it as closed at that moment.
  if (link.expiresAt <= state_.nowMs()) body.fail("expiresAt", "lies in the past");
  state_.liveTarget(*caller.account, link.folderId);
  // Looks through the links of all accounts, revoked and expired ones included, so a hash is not
  // reused while its old link is still held.
  for (const auto& [id, other] : state_.dropLinks) {
    if (other.tokenHash == link.tokenHash) throw ApiError(409, "token_taken", "token in use");
  }
  link.id = crypto::newId();
  link.accountId = caller.account->id;
  link.createdAt = state_.nowMs();
  const DropLink& stored = state_.dropLinks[link.id] = std::move(link);
  return Response::json(201, {{"link", state_.dropLinkJson(stored)}});
}

Response SharingApi::listDropLinks(const Request& request) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  std::vector<const DropLink*> owned;
  // Revoked and expired links are listed as well.
  for (const auto& [id, link] : state_.dropLinks) {
    if (link.accountId == caller.account->id) owned.push_back(&link);
  }
  std::sort(owned.begin(), owned.end(), [](const DropLink* a, const DropLink* b) {
    return std::tie(a->createdAt, a->id) < std::tie(b->createdAt, b->id);
  });
  json list = json::array();
  for (const DropLink* link : owned) list.push_back(state_.dropLinkJson(*link));
  return Response::json(200, {{"links", list}});
}

Response SharingApi::revokeDropLink(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  const auto it = state_.dropLinks.find(id);
  if (it == state_.dropLinks.end() || it->second.accountId != caller.account->id) {
    throw ApiError::notFound("drop link not found");
  }
  // Keeps the time of the first revocation. Items already received through the link stay in the
  // inbox.
  if (!it->second.revokedAt) it->second.revokedAt = state_.nowMs();
  return Response::noContent();
}

// --- drop inbox ---

DropItem& SharingApi::ownedDropItem(const Caller& caller, const std::string& id) {
  // Follows the same rules as ownedShare; the reference ends as soon as the item is erased from
  // the map.
  const auto it = state_.dropItems.find(id);
  if (it == state_.dropItems.end() || it->second.accountId != caller.account->id) {
    throw ApiError::notFound("drop item not found");
  }
  return it->second;
}

Response SharingApi::dropInbox(const Request& request) {
  const std::size_t limit = pageLimit(request, 500, 1000);
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  std::vector<std::pair<std::string, const DropItem*>> items;
  for (const auto& [id, item] : state_.dropItems) {
    if (item.accountId == caller.account->id) items.emplace_back(inboxKey(item), &item);
  }
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  auto it = items.begin();
  if (const auto cursor = request.query.find("cursor"); cursor != request.query.end()) {
    const std::string after = decodeCursor(cursor->second);
    // upper_bound starts strictly after the cursor's key and does not need that item to exist, so
    // paging goes on even if it was claimed or deleted in between.
    it =
        std::upper_bound(items.begin(), items.end(), after,
                         [](const std::string& key, const auto& item) { return key < item.first; });
  }
  json list = json::array();
  for (std::size_t taken = 0; it != items.end() && taken < limit; ++it, ++taken) {
    list.push_back(state_.dropItemJson(*it->second));
  }
  json out = {{"items", list}};
  // Sent only when items remain. With five items and a limit of 2, the first page carries the key
  // of item 2, and the third page ends with item 5 and no cursor. std::prev needs at least one
  // item taken, so the limit must not be 0.
  if (it != items.end()) out["nextCursor"] = encodeCursor(std::prev(it)->first);
  return Response::json(200, out);
}

Response SharingApi::claimDropItem(const Request& request, const std::string& id) {
  const auto body = BodyReader::parse(request.body);
  FileContentRequest content;
  // "root" names the account's root folder, for a device that does not know its id.
  const std::string folderId = body.string("folderId", 64);
  if (folderId != "root" && !wire::isUuid(folderId)) {
    body.fail("folderId", "expected a lower-case UUID or \"root\"");
  }
  content.metaEnc = requiredBytes(body, "metaEnc", kMetaBytes);
  content.nameBlindIndex = body.hex("nameBlindIndex");
  content.wrappedFileKey = requiredBytes(body, "wrappedFileKey", kKeyBytes);

  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  // "root" can be resolved only now, since it takes the authenticated account.
  content.folderId = folderId == "root" ? caller.account->rootFolderId : folderId;
  const DropItem& item = ownedDropItem(caller, id);
  // Blob, size and chunk count come from the item and not from the body, so a claim cannot name
  // other content. They are copied because the erase below ends the reference.
  content.blobId = item.blobId;
  content.encryptedSize = item.encryptedSize;
  content.chunkCount = item.chunkCount;
  // Has to come before the erase: if it throws, the item is still in the inbox and can be claimed
  // again.
  state_.checkFileContent(caller, content);
  state_.dropItems.erase(id);
  const auto [file, created] = state_.applyFileContent(caller, content);
  return Response::json(201, {{"file", state_.fileJson(*file)}});
}

Response SharingApi::deleteDropItem(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  // Called only for its ownership check; without it any account could delete the item by its id.
  ownedDropItem(caller, id);
  state_.dropItems.erase(id);
  // Runs after the erase, when the item no longer refers to its blob. claimDropItem has no such
  // call, as the new file takes the blob over.
  state_.collectBlobs(*caller.account);
  return Response::noContent();
}

// Takes bare JSON text instead of a request, so there is no caller to authenticate; the account is
// the one that owns the link.
json SharingApi::seedDropItem(const std::string& text) {
  const auto body = BodyReader::parse(text);
  DropItem item;
  item.linkId = body.id("linkId");
  item.ephemeralPublicKey = exactBytes(body, "ephemeralPublicKey", 32);
  item.wrappedKey = requiredBytes(body, "wrappedKey", kKeyBytes);
  // Seeding plays any sender: the sealed metadata may be as large as a blob.
  item.metaEnc = requiredBytes(body, "metaEnc", kSeedBlobBytes);
  item.chunkCount = body.integer("chunkCount");
  item.expiresAt = body.optionalDate("expiresAt");
  const std::string blob = body.bytes("blob", kSeedBlobBytes);
  item.encryptedSize = static_cast<std::int64_t>(blob.size());
  if (!isValidLayout(item.encryptedSize, item.chunkCount)) {
    throw ApiError(400, "invalid_part_layout", "blob size and chunkCount do not match");
  }

  MutexLock lock(state_.mutex);
  const auto link = state_.dropLinks.find(item.linkId);
  if (link == state_.dropLinks.end()) throw ApiError::notFound("drop link not found");
  DropLink& dropLink = link->second;
  if (dropLink.revokedAt || state_.nowMs() >= dropLink.expiresAt) {
    throw ApiError(410, "expired", "the drop link is no longer open");
  }
  // Counts the new item in, so a limit can be reached but not passed: with maxFiles 1000 and 999
  // used, 1000 > 1000 is false and the item is accepted; the next one is refused. The owner's
  // quota below works the same way.
  if (dropLink.usedFiles + 1 > dropLink.maxFiles ||
      dropLink.usedBytes + item.encryptedSize > dropLink.maxTotalBytes) {
    throw ApiError(413, "payload_too_large", "the drop link's limits are reached");
  }
  Account& account = state_.accounts.at(dropLink.accountId);
  if (state_.usedBytes(account) + item.encryptedSize > account.quotaBytes) {
    throw ApiError(507, "quota_exceeded", "the owner's storage quota is used up");
  }
  item.id = crypto::newId();
  item.accountId = account.id;
  item.blobId = kDropBlobPrefix + wire::hexEncode(crypto::randomBytes(28));
  item.createdAt = state_.nowMs();
  // Stored before the bookkeeping, so if the write throws, neither the link's counters nor the
  // account's blobs mention an item that does not exist.
  state_.blobs.storeBlob(account.id, item.blobId, blob);
  account.blobs[item.blobId] = item.encryptedSize;
  dropLink.usedBytes += item.encryptedSize;
  dropLink.usedFiles += 1;
  // Comes after account.blobs has the new size, so that whatever it works out from the account
  // includes this blob.
  state_.usageChanged(account);
  const DropItem& stored = state_.dropItems[item.id] = std::move(item);
  return state_.dropItemJson(stored);
}

}  // namespace tw::devserver
