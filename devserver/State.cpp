/*
 * Keeps the dev server's accounts, devices, folders, files, shares and drops in memory, and
 * enforces the rules its handlers share. A request is first resolved to an account and device;
 * file content is then checked and applied in two separate steps, and the result goes into the
 * account's change feed and out over the push channel. Folder and file records are stamped with
 * their feed number before they are turned into JSON, so a snapshot in the feed matches its own
 * entry. Blobs live as long as a file version or drop item refers to them. Everything is shared
 * state, and many methods return references or pointers into it, so callers must hold the mutex
 * while they use them.
 */
#include "devserver/State.h"

#include <algorithm>
#include <chrono>

#include "devserver/Crypto.h"
#include "devserver/WireFormat.h"

namespace tw::devserver {
namespace {

using nlohmann::json;

// An unset date leaves the key out altogether, so readers test for its presence rather than for
// null.
void putIf(json& object, const char* key, const std::optional<std::int64_t>& date) {
  if (date) object[key] = wire::formatDate(*date);
}

// The token of an "Authorization: Bearer <token>" value: the scheme compared without case
// (RFC 9110 11.1), then one or more spaces and a token.
std::optional<std::string_view> bearerToken(std::string_view value) {
  // "Basic abc" fails on the scheme, and "Bearer" alone has no space and fails too.
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos || !equalsIgnoringCase(value.substr(0, space), "Bearer")) {
    return std::nullopt;
  }
  // The rest starts at the space itself: "bearer  abc" leaves "  abc", which the loop trims to
  // "abc", while "Bearer " leaves nothing. The result is a view into the header value and lives no
  // longer than it.
  std::string_view token = value.substr(space);
  while (token.starts_with(' ')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  return token;
}

// Starting from an explicit array makes an account without identities give [] instead of null.
json identityNames(const Account& account) {
  json names = json::array();
  for (const Identity& identity : account.identities) names.push_back(identity.provider);
  return names;
}

// Missing and trashed folders share one reason code, and the trashed flag in the details tells
// them apart.
ApiError folderMissing(const std::string& folderId, bool trashed) {
  return ApiError(404, "not_found", trashed ? "the folder is in the trash" : "folder not found",
                  {{"reason", "folder_missing"}, {"folderId", folderId}, {"trashed", trashed}});
}

}  // namespace

// A fresh salt each time means that two verifiers of the same secret have different hashes; the
// salt must be kept with the hash to check it later.
Verifier Verifier::of(std::string_view secret) {
  Verifier v;
  v.salt = crypto::randomBytes(16);
  v.hash = crypto::sha256(v.salt + std::string(secret));
  return v;
}

// An empty hash means that no secret was set, and then nothing matches, not even an empty secret.
bool Verifier::matches(std::string_view secret) const {
  return !hash.empty() &&
         crypto::equalConstantTime(hash, crypto::sha256(salt + std::string(secret)));
}

State::State(BlobStore& blobs, std::string baseUrl, std::string googleClientId)
    : blobs(blobs), baseUrl(std::move(baseUrl)), googleClientIdAtStart(std::move(googleClientId)) {
  MutexLock lock(mutex);
  // The starting client id is also kept apart from sso, so that reset can put it back after
  // replacing the settings.
  sso.googleClientId = googleClientIdAtStart;
}

// Scans all accounts, as there is no index by identity. The pointer leads into the map and must
// not be kept past deleteAccount or reset.
Account* State::accountWithIdentity(const Identity& identity) {
  for (auto& [id, account] : accounts) {
    const auto& bound = account.identities;
    if (std::find(bound.begin(), bound.end(), identity) != bound.end()) return &account;
  }
  return nullptr;
}

// Real time plus an adjustable offset, so timestamps and expiry checks that read it move together
// when the offset changes.
std::int64_t State::nowMs() const {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return now.count() + clockOffsetMs;
}

std::string State::emailKey(const std::string& email) {
  std::string key = email;
  for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return key;
}

// Each entry in accountByEmail must point at an existing account, since `at` throws otherwise;
// deleteAccount therefore removes both.
Account* State::accountWithEmail(const std::string& email) {
  const auto it = accountByEmail.find(emailKey(email));
  return it == accountByEmail.end() ? nullptr : &accounts.at(it->second);
}

// Leaves baseUrl and the token signer as they are. An access token issued earlier is still refused
// afterwards, because authenticate no longer finds its device.
void State::reset() {
  accounts.clear();
  accountByEmail.clear();
  devices.clear();
  deviceByRefresh.clear();
  folders.clear();
  files.clear();
  uploads.clear();
  shares.clear();
  dropLinks.clear();
  dropItems.clear();
  pairings.clear();
  blobs.clear();
  settings = Settings();
  sso = SSOSettings();
  sso.googleClientId = googleClientIdAtStart;
  authorizationCodes.clear();
  clockOffsetMs = 0;
  push.reset();
}

// The id is taken by value because a caller may pass the account's own id field, and it is still
// needed after that account has been erased.
void State::deleteAccount(std::string accountId) {
  push.close({accountId, std::nullopt}, PushChannel::kRevoked);
  const auto owned = [&](const auto& entry) { return entry.second.accountId == accountId; };
  for (auto it = devices.begin(); it != devices.end();) {
    if (owned(*it)) {
      // The index entry goes first, while the device record still holds the hash that finds it.
      deviceByRefresh.erase(it->second.refreshHash);
      it = devices.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = uploads.begin(); it != uploads.end();) {
    if (owned(*it)) {
      // The upload's id is the map key, so its stored parts are removed before the record is
      // erased.
      blobs.removeUpload(it->first);
      it = uploads.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(folders, owned);
  std::erase_if(files, owned);
  std::erase_if(shares, owned);
  std::erase_if(dropLinks, owned);
  std::erase_if(dropItems, owned);
  // A pairing names up to two accounts, and losing either of them ends it.
  std::erase_if(pairings, [&](const auto& entry) {
    return entry.second.boundAccountId == accountId || entry.second.approverAccountId == accountId;
  });
  if (const auto it = accounts.find(accountId); it != accounts.end()) {
    // Matches by account id rather than by email key, so every address that leads to this account
    // goes.
    std::erase_if(accountByEmail, [&](const auto& entry) { return entry.second == accountId; });
    accounts.erase(it);
  }
  blobs.removeAccount(accountId);
}

// --- sessions ---

Caller State::authenticate(const Request& request) {
  // The token is a view into this header value, so the header stays in a named variable until the
  // token is copied for checkAccess.
  const auto header = request.header("Authorization");
  const auto token = header ? bearerToken(*header) : std::nullopt;
  if (!token) throw ApiError::unauthorized("authentication required");
  AccessClaims claims;
  // Expired and malformed tokens get different codes, so a client can tell when renewing the token
  // is enough.
  switch (tokens.checkAccess(std::string(*token), nowSeconds(), claims)) {
    case Tokens::Check::malformed:
      throw ApiError::unauthorized("invalid access token", "invalid_token");
    case Tokens::Check::expired:
      throw ApiError::unauthorized("access token expired", "token_expired");
    case Tokens::Check::valid:
      break;
  }
  // Both records must still exist, and the device must belong to the user named in the token.
  const auto device = devices.find(claims.deviceId);
  const auto account = accounts.find(claims.userId);
  if (device == devices.end() || account == accounts.end() ||
      device->second.accountId != claims.userId) {
    throw ApiError::unauthorized("unknown device");
  }
  // Comes before the session check: a revoked device whose session was also ended would otherwise
  // be reported as having an invalid token.
  if (device->second.revokedAt) {
    throw ApiError(401, "device_revoked", "this device was revoked");
  }
  // A new session id refuses the access tokens of earlier sessions at once, even those not yet
  // expired. The test for empty keeps an ended session from matching a token with an empty session
  // id.
  if (device->second.sessionId.empty() || device->second.sessionId != claims.sessionId) {
    throw ApiError::unauthorized("invalid access token", "invalid_token");
  }
  device->second.lastSeenAt = nowMs();
  return {&account->second, &device->second};
}

// Replaces the device's refresh token and issues an access token for its current session. The
// session id does not change here, so access tokens already issued for that session stay usable
// until they expire.
std::pair<std::string, std::string> State::issueTokens(Device& device) {
  // The old hash has to leave the index before it is overwritten, or the previous refresh token
  // would still lead to this device.
  if (!device.refreshHash.empty()) deviceByRefresh.erase(device.refreshHash);
  std::string refresh = wire::base64UrlEncode(crypto::randomBytes(32));
  // Only the hash is kept; the token itself exists just in the returned pair.
  device.refreshHash = crypto::sha256(refresh);
  // The TTL is in seconds and this time in milliseconds: a TTL of 60 adds 60000. The access
  // token's expiry below stays in seconds.
  device.refreshExpiresAt = nowMs() + settings.refreshTokenTtl * 1000;
  deviceByRefresh[device.refreshHash] = device.id;
  const AccessClaims claims{device.accountId, device.id, device.sessionId,
                            nowSeconds() + settings.accessTokenTtl};
  return {tokens.issueAccess(claims, nowSeconds()), std::move(refresh)};
}

// The new session id must be set before issueTokens, which writes it into the access token.
std::pair<std::string, std::string> State::startSession(Device& device) {
  device.sessionId = crypto::newId();
  device.lastSeenAt = nowMs();
  return issueTokens(device);
}

// The device record stays, but with an empty session id authenticate refuses its access tokens,
// and its refresh token no longer leads to it.
void State::endSession(Device& device) {
  deviceByRefresh.erase(device.refreshHash);
  device.refreshHash.clear();
  device.sessionId.clear();
}

// Building this answer starts a new session, so the device's earlier tokens stop working. That
// happens before deviceJson, which then shows the new lastSeenAt.
json State::authResponse(const Account& account, Device& device) {
  auto [access, refresh] = startSession(device);
  return {{"user", userJson(account)},
          {"device", deviceJson(device, device.id)},
          {"accessToken", access},
          {"refreshToken", refresh},
          {"wrappedMasterKey", wire::base64Encode(account.wrappedMasterKey)}};
}

// --- ownership and tree rules ---

Folder& State::ownedFolder(const Account& account, const std::string& id) {
  // A folder of another account gives the same 404 as an unknown id. Trashed folders are returned
  // too; use liveTarget where the folder must be usable.
  const auto it = folders.find(id);
  if (it == folders.end() || it->second.accountId != account.id) {
    throw ApiError::notFound("folder not found");
  }
  return it->second;
}

File& State::ownedFile(const Account& account, const std::string& id) {
  // Trashed files are found as well, so callers that need a live file must check deletedAt
  // themselves.
  const auto it = files.find(id);
  if (it == files.end() || it->second.accountId != account.id) {
    throw ApiError::notFound("file not found");
  }
  return it->second;
}

// Looks at the folder and all its ancestors, since deleting a folder need not mark what is inside
// it: in A/B/C with only A deleted, C counts as trashed.
bool State::isTrashed(const Folder& folder) const {
  const Folder* current = &folder;
  // Moves never make cycles; the bound only keeps a broken tree from hanging a request.
  for (int depth = 0; depth < 100000; ++depth) {
    if (current->deletedAt) return true;
    if (!current->parentId) return false;
    const auto parent = folders.find(*current->parentId);
    // A folder whose parent is gone cannot be reached from the root, so it counts as trashed.
    if (parent == folders.end()) return true;
    current = &parent->second;
  }
  return true;
}

bool State::isInside(const Folder& folder, const std::string& ancestorId) const {
  const Folder* current = &folder;
  for (int depth = 0; depth < 100000; ++depth) {
    // Tested before moving up, so a folder is inside itself; purge relies on this to include the
    // top folder.
    if (current->id == ancestorId) return true;
    if (!current->parentId) return false;
    const auto parent = folders.find(*current->parentId);
    if (parent == folders.end()) return false;
    current = &parent->second;
  }
  return false;
}

// Finds a folder that can take new content. Unlike ownedFolder, it refuses trashed folders and
// puts the folder id in the error details. A folder of another account is reported as not found,
// not as trashed.
Folder& State::liveTarget(const Account& account, const std::string& folderId) {
  const auto it = folders.find(folderId);
  if (it == folders.end() || it->second.accountId != account.id) {
    throw folderMissing(folderId, false);
  }
  if (isTrashed(it->second)) throw folderMissing(folderId, true);
  return it->second;
}

// Folders and files share one set of names within a parent, compared by blind index because the
// server has no plain names. Items that are themselves deleted do not hold their name. selfId lets
// an item keep its own name; a new item passes "".
void State::requireFreeName(const Account& account, const std::string& parentId,
                            const std::string& blindIndex, const std::string& selfId) {
  for (const auto& [id, folder] : folders) {
    if (folder.accountId == account.id && folder.parentId == parentId && !folder.deletedAt &&
        folder.nameBlindIndex == blindIndex && id != selfId) {
      throw ApiError::nameConflict();
    }
  }
  for (const auto& [id, file] : files) {
    if (file.accountId == account.id && file.folderId == parentId && !file.deletedAt &&
        file.nameBlindIndex == blindIndex && id != selfId) {
      throw ApiError::nameConflict();
    }
  }
}

// Throws if the content may not be stored, and changes nothing itself. With fileId the request is
// a new version, with id a new file under an id the client chose, and with neither a new file
// whose id the server picks.
void State::checkFileContent(const Caller& caller, const FileContentRequest& request) {
  const Account& account = *caller.account;
  if (request.fileId) {
    const auto it = files.find(*request.fileId);
    if (it == files.end() || it->second.accountId != account.id || it->second.deletedAt) {
      throw ApiError::notFound("file not found");
    }
    const File& file = it->second;
    if (!request.baseVersion) throw ApiError::badRequest("baseVersion: required with fileId");
    // Keeps a stale client from overwriting newer content: with the file at version 3, a request
    // based on 2 gets a 409 that carries the current record.
    if (*request.baseVersion != file.version) {
      throw ApiError(409, "version_conflict", "the file was changed since that version",
                     {{"file", fileJson(file)}});
    }
    liveTarget(account, request.folderId);
    requireFreeName(account, request.folderId, request.nameBlindIndex, file.id);
    return;
  }
  if (request.id) {
    // Ids must be unique across folders and files and across accounts, because purge takes an id
    // without knowing its kind.
    if (folders.contains(*request.id)) throw ApiError(409, "id_conflict", "the id is in use");
    const auto it = files.find(*request.id);
    if (it != files.end()) {
      const File& file = it->second;
      // The conflict with another account's file says only that the id is taken, without that
      // file's record.
      if (file.accountId != account.id) throw ApiError(409, "id_conflict", "the id is in use");
      // A repeated request whose answer was lost finds the file it made: it succeeds again.
      if (file.folderId == request.folderId && file.blobId == request.blobId &&
          file.metaEnc == request.metaEnc && file.nameBlindIndex == request.nameBlindIndex &&
          file.wrappedFileKey == request.wrappedFileKey && !file.deletedAt) {
        // Returns before the name check, which would find this very file holding the name and
        // refuse the repeat.
        return;
      }
      throw ApiError(409, "version_conflict", "a file with this id already exists",
                     {{"file", fileJson(file)}});
    }
  }
  liveTarget(account, request.folderId);
  requireFreeName(account, request.folderId, request.nameBlindIndex, "");
}

// Stores the content and returns the file and whether it was created. checkFileContent must have
// accepted the same request under the same lock: the new-version branch does no checks of its own,
// and an existing id is taken to be a repeat.
std::pair<File*, bool> State::applyFileContent(const Caller& caller,
                                               const FileContentRequest& request) {
  Account& account = *caller.account;
  const std::int64_t now = nowMs();
  // The number 0 is a placeholder. setContent captures this object by reference, so each branch
  // must set the real number before calling it.
  Version version{0,
                  request.blobId,
                  request.encryptedSize,
                  request.chunkCount,
                  request.wrappedFileKey,
                  request.metaEnc,
                  request.nameBlindIndex,
                  now,
                  caller.device->id};
  const auto setContent = [&](File& file) {
    file.folderId = request.folderId;
    file.metaEnc = request.metaEnc;
    file.nameBlindIndex = request.nameBlindIndex;
    file.blobId = request.blobId;
    file.encryptedSize = request.encryptedSize;
    file.chunkCount = request.chunkCount;
    file.wrappedFileKey = request.wrappedFileKey;
    file.version = version.version;
    file.updatedAt = now;
    file.versions.push_back(version);
  };
  if (request.fileId) {
    File& file = files.at(*request.fileId);
    version.version = file.version + 1;
    setContent(file);
    // The old thumbnail shows the old content.
    file.hasThumbnail = false;
    // Cleared before the change is recorded, so the feed's snapshot shows the file without a
    // thumbnail.
    blobs.removeThumbnail(account.id, file.id);
    recordFile(account, file, "version", caller.device->id);
    return {&file, false};
  }
  if (request.id) {
    // For a repeated request the file is returned as it stands, with no new version and no second
    // change entry.
    if (const auto it = files.find(*request.id); it != files.end()) return {&it->second, false};
  }
  File file;
  file.id = request.id.value_or(crypto::newId());
  file.accountId = account.id;
  file.createdAt = now;
  file.createdByDeviceId = caller.device->id;
  version.version = 1;
  setContent(file);
  // The id is read as the key before the move assignment empties the local. Recording then works
  // on the stored record, so its seq is kept.
  File& stored = files[file.id] = std::move(file);
  recordFile(account, stored, "create", caller.device->id);
  return {&stored, true};
}

// --- change feed ---

void State::recordChange(Account& account, const std::string& entityType,
                         const std::string& entityId, const std::string& op,
                         const std::string& deviceId, json entity) {
  Change change;
  // Numbers run 1, 2, 3 without gaps because they come from the list's length; removing entries
  // from the list would hand out a number twice.
  change.seq = static_cast<std::int64_t>(account.changes.size()) + 1;
  change.entityType = entityType;
  change.entityId = entityId;
  change.op = op;
  change.deviceId = deviceId;
  change.createdAt = nowMs();
  change.entity = std::move(entity);
  account.changes.push_back(std::move(change));
  const std::int64_t seq = account.changes.back().seq;
  // The message carries only the sequence number, not the content, which stays in the feed.
  push.sendText({account.id, std::nullopt},
                json{{"type", "changes"}, {"fromSeq", seq}, {"toSeq", seq}}.dump());
}

void State::recordFolder(Account& account, Folder& folder, const std::string& op,
                         const std::string& deviceId) {
  // Must use the same formula as recordChange, so that the snapshot carries the number of its own
  // entry: after 7 changes both are 8.
  folder.seq = static_cast<std::int64_t>(account.changes.size()) + 1;
  recordChange(account, "folder", folder.id, op, deviceId, folderJson(folder));
}

void State::recordFile(Account& account, File& file, const std::string& op,
                       const std::string& deviceId) {
  // Sets the number ahead for the same reason as recordFolder; no other change may be recorded in
  // between.
  file.seq = static_cast<std::int64_t>(account.changes.size()) + 1;
  recordChange(account, "file", file.id, op, deviceId, fileJson(file));
}

// --- purging and storage ---

void State::purge(Account& account, const std::string& id, const std::string& deviceId) {
  // The id may name a file or a folder; files are tried first. The caller's string must outlive
  // the erase below, as the change entry is written from it afterwards.
  if (const auto it = files.find(id); it != files.end() && it->second.accountId == account.id) {
    blobs.removeThumbnail(account.id, id);
    files.erase(it);
    recordChange(account, "file", id, "purge", deviceId, nullptr);
    collectBlobs(account);
    return;
  }
  // Throws a 404 if the id is neither a file nor a folder of this account.
  const Folder& top = ownedFolder(account, id);
  std::vector<std::string> subtree;
  for (const auto& [folderId, folder] : folders) {
    // The subtree is collected before anything is erased, because isInside follows parent links
    // and would lose folders whose parent had already gone.
    if (folder.accountId == account.id && isInside(folder, top.id)) subtree.push_back(folderId);
  }
  const std::set<std::string> inside(subtree.begin(), subtree.end());
  for (auto it = files.begin(); it != files.end();) {
    if (it->second.accountId == account.id && inside.contains(it->second.folderId)) {
      blobs.removeThumbnail(account.id, it->first);
      // Recorded before the erase, while the key still exists. The entity is null, since a purged
      // item has no record left to show.
      recordChange(account, "file", it->first, "purge", deviceId, nullptr);
      it = files.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& folderId : subtree) {
    recordChange(account, "folder", folderId, "purge", deviceId, nullptr);
    folders.erase(folderId);
  }
  // Runs once after the whole tree is gone, so shared blobs are judged by the final references and
  // at most one usage message is sent.
  collectBlobs(account);
}

void State::forgetExpiredUploads() {
  // Goes first because it finds the stored parts through the upload records that are erased next.
  removeExpiredUploadParts();
  const std::int64_t now = nowMs();
  std::erase_if(uploads, [&](const auto& entry) { return now >= entry.second.expiresAt; });
}

// Frees the stored parts but keeps the records. An upload counts as expired from the very
// millisecond of expiresAt.
void State::removeExpiredUploadParts() {
  const std::int64_t now = nowMs();
  for (const auto& [id, upload] : uploads) {
    if (now >= upload.expiresAt) blobs.removeUpload(id);
  }
}

// Sends the totals, not the difference, so a client that missed a message is right again after the
// next.
void State::usageChanged(const Account& account) {
  push.sendText(
      {account.id, std::nullopt},
      json{{"type", "quota"}, {"usedBytes", usedBytes(account)}, {"quotaBytes", account.quotaBytes}}
          .dump());
}

// Gathers the blob ids still in use, then removes the account's others. Older versions and trashed
// files keep their blobs, since every version of every file record counts. A new blob must be tied
// to a file or drop item before this runs, or it is removed.
void State::collectBlobs(Account& account) {
  std::set<std::string> referenced;
  for (const auto& [id, file] : files) {
    if (file.accountId != account.id) continue;
    for (const auto& version : file.versions) referenced.insert(version.blobId);
  }
  // Items waiting in the inbox belong to no file yet, so their blobs need their own reference.
  for (const auto& [id, item] : dropItems) {
    if (item.accountId == account.id) referenced.insert(item.blobId);
  }
  bool removed = false;
  for (auto it = account.blobs.begin(); it != account.blobs.end();) {
    if (referenced.contains(it->first)) {
      ++it;
    } else {
      blobs.removeBlob(account.id, it->first);
      it = account.blobs.erase(it);
      removed = true;
    }
  }
  if (removed) usageChanged(account);
}

// Counts each stored blob once, however many versions use it, and includes those of unclaimed drop
// items.
std::int64_t State::usedBytes(const Account& account) const {
  std::int64_t total = 0;
  for (const auto& [id, size] : account.blobs) total += size;
  return total;
}

// Searches older versions and trashed files too. A blob that only a drop item uses has no file key
// and gives nullopt.
std::optional<std::string> State::wrappedKeyForBlob(const Account& account,
                                                    const std::string& blobId) const {
  for (const auto& [id, file] : files) {
    if (file.accountId != account.id) continue;
    for (const auto& version : file.versions) {
      if (version.blobId == blobId) return version.wrappedFileKey;
    }
  }
  return std::nullopt;
}

// The signature covers the method and the path without baseUrl, so it is tied to both. The path
// must not contain a query, as one is appended here.
std::string State::signedUrl(const std::string& method, const std::string& path) const {
  return baseUrl + path + "?" + tokens.signUrl(method, path, nowSeconds() + settings.urlTtl);
}

// --- records as JSON ---

json State::userJson(const Account& account) const {
  return {{"id", account.id},
          {"email", account.email},
          {"rootFolderId", account.rootFolderId},
          {"plan", "free"},
          {"quotaBytes", account.quotaBytes},
          {"createdAt", wire::formatDate(account.createdAt)},
          {"hasPassword", account.hasPassword()},
          {"identities", identityNames(account)}};
}

// "current" depends on who asks: it is true just for the device whose id the caller passes.
json State::deviceJson(const Device& device, const std::string& callerDeviceId) const {
  json out = {{"id", device.id},
              {"name", device.name},
              {"platform", device.platform},
              {"createdAt", wire::formatDate(device.createdAt)},
              {"lastSeenAt", wire::formatDate(device.lastSeenAt)},
              {"current", device.id == callerDeviceId}};
  putIf(out, "revokedAt", device.revokedAt);
  return out;
}

json State::folderJson(const Folder& folder) const {
  json out = {{"id", folder.id},
              {"createdAt", wire::formatDate(folder.createdAt)},
              {"updatedAt", wire::formatDate(folder.updatedAt)},
              {"seq", folder.seq}};
  // These three are optional, and an unset one is left out rather than sent as null.
  if (folder.parentId) out["parentId"] = *folder.parentId;
  if (folder.metaEnc) out["metaEnc"] = wire::base64Encode(*folder.metaEnc);
  if (folder.nameBlindIndex) out["nameBlindIndex"] = *folder.nameBlindIndex;
  putIf(out, "deletedAt", folder.deletedAt);
  return out;
}

// Also used for feed snapshots and the details of version conflicts, so a change here reaches
// those as well.
json State::fileJson(const File& file) const {
  json out = {{"id", file.id},
              {"folderId", file.folderId},
              {"metaEnc", wire::base64Encode(file.metaEnc)},
              {"nameBlindIndex", file.nameBlindIndex},
              {"blobId", file.blobId},
              {"encryptedSize", file.encryptedSize},
              {"chunkCount", file.chunkCount},
              {"wrappedFileKey", wire::base64Encode(file.wrappedFileKey)},
              {"version", file.version},
              {"hasThumbnail", file.hasThumbnail},
              {"createdAt", wire::formatDate(file.createdAt)},
              {"updatedAt", wire::formatDate(file.updatedAt)},
              {"createdByDeviceId", file.createdByDeviceId},
              {"seq", file.seq}};
  putIf(out, "deletedAt", file.deletedAt);
  return out;
}

// The version's nameBlindIndex is stored but not listed here.
json State::versionJson(const Version& version) const {
  return {{"version", version.version},
          {"blobId", version.blobId},
          {"encryptedSize", version.encryptedSize},
          {"chunkCount", version.chunkCount},
          {"wrappedFileKey", wire::base64Encode(version.wrappedFileKey)},
          {"metaEnc", wire::base64Encode(version.metaEnc)},
          {"createdAt", wire::formatDate(version.createdAt)},
          {"createdByDeviceId", version.createdByDeviceId}};
}

// Gives the number of entries, not the entries themselves; downloads and views are fixed at zero.
json State::shareJson(const Share& share) const {
  json out = {{"id", share.id},
              {"token", share.token},
              {"entityType", share.entityType},
              {"entityId", share.entityId},
              {"downloads", 0},
              {"views", 0},
              {"createdAt", wire::formatDate(share.createdAt)},
              {"entryCount", share.entries.size()}};
  if (share.passwordSalt) out["passwordSalt"] = wire::base64Encode(*share.passwordSalt);
  putIf(out, "expiresAt", share.expiresAt);
  putIf(out, "revokedAt", share.revokedAt);
  return out;
}

json State::dropLinkJson(const DropLink& link) const {
  std::int64_t pending = 0;
  // Counted from the inbox at each call, so it falls as items leave, while usedBytes and usedFiles
  // are read from the link.
  for (const auto& [id, item] : dropItems) pending += item.linkId == link.id ? 1 : 0;
  json out = {{"id", link.id},
              {"linkEnc", wire::base64Encode(link.linkEnc)},
              {"hasPassword", link.passwordSalt.has_value()},
              {"expiresAt", wire::formatDate(link.expiresAt)},
              {"maxTotalBytes", link.maxTotalBytes},
              {"maxFiles", link.maxFiles},
              {"usedBytes", link.usedBytes},
              {"usedFiles", link.usedFiles},
              {"pendingCount", pending},
              {"createdAt", wire::formatDate(link.createdAt)}};
  putIf(out, "revokedAt", link.revokedAt);
  return out;
}

// The item's blobId is not part of the listing.
json State::dropItemJson(const DropItem& item) const {
  json out = {{"id", item.id},
              {"linkId", item.linkId},
              {"encryptedSize", item.encryptedSize},
              {"chunkCount", item.chunkCount},
              {"ephemeralPublicKey", wire::base64Encode(item.ephemeralPublicKey)},
              {"wrappedKey", wire::base64Encode(item.wrappedKey)},
              {"metaEnc", wire::base64Encode(item.metaEnc)},
              {"createdAt", wire::formatDate(item.createdAt)}};
  putIf(out, "expiresAt", item.expiresAt);
  return out;
}

json State::changeJson(const Change& change) const {
  json out = {{"seq", change.seq},
              {"entityType", change.entityType},
              {"entityId", change.entityId},
              {"op", change.op},
              {"createdAt", wire::formatDate(change.createdAt)}};
  // An empty device id and a null entity are left out, so a purge entry has no "entity" key.
  if (!change.deviceId.empty()) out["deviceId"] = change.deviceId;
  if (!change.entity.is_null()) out["entity"] = change.entity;
  return out;
}

// --- layout and paging ---

bool isValidLayout(std::int64_t encryptedSize, std::int64_t chunkCount) {
  // Limiting the chunk count first also keeps the products below from overflowing.
  if (chunkCount < 1 || chunkCount > 10000) return false;
  if (encryptedSize < BlobStore::kTagSize * chunkCount ||
      encryptedSize > chunkCount * BlobStore::kPartSize) {
    return false;
  }
  const std::int64_t plain = encryptedSize - BlobStore::kTagSize * chunkCount;
  // Rounds up, so kChunkSize + 1 plain bytes need 2 chunks. Empty content still takes one chunk,
  // which holds nothing but its tag.
  const std::int64_t expected =
      plain == 0 ? 1 : (plain + BlobStore::kChunkSize - 1) / BlobStore::kChunkSize;
  return expected == chunkCount;
}

// Part numbers start at 1, and all but the last are full: with 3 chunks, part 3 is encryptedSize -
// 2 * kPartSize. Expects sizes that isValidLayout has accepted.
std::int64_t partSize(std::int64_t encryptedSize, std::int64_t chunkCount,
                      std::int64_t partNumber) {
  return partNumber < chunkCount ? BlobStore::kPartSize
                                 : encryptedSize - (chunkCount - 1) * BlobStore::kPartSize;
}

// The URL variant of base64 keeps characters such as "/" and "+" out of the query string.
std::string encodeCursor(const std::string& key) { return wire::base64UrlEncode(key); }

std::string decodeCursor(const std::string& cursor) {
  auto key = wire::base64UrlDecode(cursor);
  // An empty key is refused along with undecodable text, so paging code can rely on having a key.
  if (!key || key->empty()) throw ApiError::badRequest("cursor: invalid");
  return *key;
}

std::size_t pageLimit(const Request& request, std::size_t defaultLimit, std::size_t maxLimit) {
  const auto it = request.query.find("limit");
  // The default is returned as given; maxLimit applies to limits sent by the client.
  if (it == request.query.end()) return defaultLimit;
  std::size_t used = 0;
  long long value = 0;
  try {
    // Throws on text without digits and on numbers out of range; both then end in the same 400.
    value = std::stoll(it->second, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // Comparing the length read refuses trailing text: "10x" reads 2 of 3 characters. Zero and
  // negative numbers fail on the value.
  if (used == 0 || used != it->second.size() || value < 1) {
    throw ApiError::badRequest("limit: expected a positive integer");
  }
  // Too large a limit is lowered, not refused: 5000 with a maximum of 1000 gives 1000. The cast
  // needs the value to be positive, which was checked above.
  return std::min(static_cast<std::size_t>(value), maxLimit);
}

}  // namespace tw::devserver
