/*
 * Serves requests on a tree of folders and files kept in a shared State, from creating and moving
 * items to trashing, restoring and purging them. addRoutes binds paths to handlers; a handler
 * takes the mutex, authenticates the caller, then works on records through references into the
 * state's maps. Handlers that change something run their checks first and write afterwards, so a
 * refused request leaves the tree as it was, and then hand the changed record to the state to be
 * recorded for the account's feed. Trashing marks one item alone through deletedAt, so the
 * contents of a trashed folder keep their own flag unset. Both listings go through one paging
 * helper that puts folders and files in a single order.
 */
#include "devserver/TreeApi.h"

#include <algorithm>

#include "devserver/BodyReader.h"
#include "devserver/Crypto.h"
#include "devserver/WireFormat.h"

namespace tw::devserver {
namespace {

using nlohmann::json;

constexpr std::size_t kMetaBytes = 65536;
constexpr std::size_t kKeyBytes = 1024;
// 1 << 20 is 1,048,576 bytes; a thumbnail of exactly that size is still accepted, one byte more is
// a 413.
constexpr std::size_t kThumbnailBytes = 1 << 20;

struct Listed {
  std::string key;  // ordering key: folders first, then files, each by id
  bool isFolder;
  json record;
};

// One page of a listing: items after the cursor's key, at most `limit` of them.
json page(std::vector<Listed> items, const Request& request) {
  // The limit counts folders and files together, not each kind on its own.
  const std::size_t limit = pageLimit(request, 1000, 1000);
  // Map order is not relied on: the cursor search below is a binary search and needs the items
  // sorted by this same key.
  std::sort(items.begin(), items.end(),
            [](const Listed& a, const Listed& b) { return a.key < b.key; });
  auto it = items.begin();
  if (const auto cursor = request.query.find("cursor"); cursor != request.query.end()) {
    const std::string after = decodeCursor(cursor->second);
    // upper_bound starts strictly after the cursor's key, so the last item of the previous page is
    // not repeated, and it works even if that item has gone since. With keys 0a, 0b, 1a, 1c and a
    // limit of 2, the first page ends at 0b and the next starts at 1a, whether or not 0b still
    // exists.
    it =
        std::upper_bound(items.begin(), items.end(), after,
                         [](const std::string& key, const Listed& item) { return key < item.key; });
  }
  json folders = json::array(), files = json::array();
  std::size_t taken = 0;
  for (; it != items.end() && taken < limit; ++it, ++taken) {
    (it->isFolder ? folders : files).push_back(std::move(it->record));
  }
  json out = {{"folders", folders}, {"files", files}};
  // it stands on the first item left out, so the one before it is the last item sent. Its record
  // has been moved away by now, but its key has not, which is why the cursor can still be built
  // from it. A listing that ends exactly at the limit gets no cursor.
  if (it != items.end()) out["nextCursor"] = encodeCursor(std::prev(it)->key);
  return out;
}

// Builds the error without throwing it, so callers write the throw themselves and the compiler
// sees where the path ends.
ApiError inTrash(const char* what) {
  return ApiError::notFound(std::string(what) + " is in the trash");
}

// metaEnc and nameBlindIndex travel together: a rename changes both.
void readRename(const BodyReader& body, std::optional<std::string>& metaEnc,
                std::optional<std::string>& blindIndex) {
  metaEnc = body.optionalBytes("metaEnc", kMetaBytes);
  blindIndex = body.optionalHex("nameBlindIndex");
  // After this check, callers may test blindIndex alone and then dereference metaEnc. updateFile
  // does so.
  if (metaEnc.has_value() != blindIndex.has_value()) {
    throw ApiError::badRequest("metaEnc and nameBlindIndex must be sent together");
  }
}

// Adds the lower bound to the reader's upper one: a field that is present but empty is refused
// too.
std::string requiredBytes(const BodyReader& body, const std::string& key, std::size_t max) {
  std::string bytes = body.bytes(key, max);
  if (bytes.empty()) body.fail(key, "must not be empty");
  return bytes;
}

}  // namespace

// Keeps a reference, so the State must outlive this object.
TreeApi::TreeApi(State& state) : state_(state) {}

// The handlers capture this, so the TreeApi must stay alive and in place for as long as the router
// can call them. Path parameters arrive in the order of the braces: in the version restore route
// p[0] is the file id and p[1] the version text.
void TreeApi::addRoutes(Router& router) {
  using P = const Params&;
  using R = const Request&;
  router.add("POST", "/v1/folders", [this](R r, P) { return createFolder(r); });
  router.add("GET", "/v1/folders/{id}", [this](R r, P p) { return getFolder(r, p[0]); });
  router.add("GET", "/v1/folders/{id}/children", [this](R r, P p) { return children(r, p[0]); });
  router.add("PATCH", "/v1/folders/{id}", [this](R r, P p) { return updateFolder(r, p[0]); });
  router.add("DELETE", "/v1/folders/{id}", [this](R r, P p) { return trashFolder(r, p[0]); });
  router.add("POST", "/v1/folders/{id}/restore",
             [this](R r, P p) { return restoreFolder(r, p[0]); });
  router.add("POST", "/v1/files", [this](R r, P) { return createFile(r); });
  router.add("GET", "/v1/files/{id}", [this](R r, P p) { return getFile(r, p[0]); });
  router.add("PATCH", "/v1/files/{id}", [this](R r, P p) { return updateFile(r, p[0]); });
  router.add("DELETE", "/v1/files/{id}", [this](R r, P p) { return trashFile(r, p[0]); });
  router.add("POST", "/v1/files/{id}/restore", [this](R r, P p) { return restoreFile(r, p[0]); });
  router.add("GET", "/v1/files/{id}/versions", [this](R r, P p) { return versions(r, p[0]); });
  router.add("POST", "/v1/files/{id}/versions/{version}/restore",
             [this](R r, P p) { return restoreVersion(r, p[0], p[1]); });
  router.add("GET", "/v1/files/{id}/download", [this](R r, P p) { return downloadInfo(r, p[0]); });
  router.add("PUT", "/v1/files/{id}/thumbnail", [this](R r, P p) { return putThumbnail(r, p[0]); });
  router.add("GET", "/v1/files/{id}/thumbnail", [this](R r, P p) { return getThumbnail(r, p[0]); });
  router.add("GET", "/v1/trash", [this](R r, P) { return trash(r); });
  router.add("DELETE", "/v1/trash", [this](R r, P) { return emptyTrash(r); });
  router.add("POST", "/v1/trash/{id}/restore",
             [this](R r, P p) { return restoreFromTrash(r, p[0]); });
  router.add("DELETE", "/v1/trash/{id}", [this](R r, P p) { return deleteFromTrash(r, p[0]); });
  router.add("GET", "/v1/changes", [this](R r, P) { return changes(r); });
}

// --- folders ---

Response TreeApi::createFolder(const Request& request) {
  // The body is parsed before the mutex is taken, so a large or malformed one does not hold up
  // other requests. It also means a bad body is answered before the caller is authenticated.
  const auto body = BodyReader::parse(request.body);
  const auto id = body.optionalId("id");
  const std::string parentId = body.id("parentId");
  const std::string metaEnc = requiredBytes(body, "metaEnc", kMetaBytes);
  const std::string blindIndex = body.hex("nameBlindIndex");

  // Held until the answer is built. The account and device pointers in the caller and the
  // references into the maps all point into shared state that other handlers change.
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  Account& account = *caller.account;
  // Folders and files share one id space, since the trash endpoints take a bare id and look in
  // both maps. An id used by either kind is therefore taken.
  if (id && state_.files.contains(*id)) throw ApiError(409, "id_conflict", "the id is in use");
  if (id) {
    // This has to come before the name check: a repeated request would otherwise clash with the
    // name of the very folder it created. The replay counts only if owner, parent, name and
    // metadata all still match and the folder is not trashed; a folder renamed in the meantime
    // gives 409.
    if (const auto it = state_.folders.find(*id); it != state_.folders.end()) {
      const Folder& existing = it->second;
      // A repeated request whose answer was lost finds the folder it made.
      if (existing.accountId == account.id && existing.parentId == parentId &&
          existing.nameBlindIndex == blindIndex && existing.metaEnc == metaEnc &&
          !existing.deletedAt) {
        return Response::json(200, {{"folder", state_.folderJson(existing)}});
      }
      throw ApiError(409, "id_conflict", "the id is in use");
    }
  }
  state_.liveTarget(account, parentId);
  // The last argument is the id to leave out of the clash check. It is empty here because the new
  // folder is not stored yet.
  state_.requireFreeName(account, parentId, blindIndex, "");
  Folder folder;
  folder.id = id.value_or(crypto::newId());
  folder.accountId = account.id;
  folder.parentId = parentId;
  folder.metaEnc = metaEnc;
  folder.nameBlindIndex = blindIndex;
  folder.createdAt = folder.updatedAt = state_.nowMs();
  // The local folder is moved from here, so everything after this line must use stored.
  Folder& stored = state_.folders[folder.id] = std::move(folder);
  state_.recordFolder(account, stored, "create", caller.device->id);
  return Response::json(201, {{"folder", state_.folderJson(stored)}});
}

Response TreeApi::getFolder(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  return Response::json(200,
                        {{"folder", state_.folderJson(state_.ownedFolder(*caller.account, id))}});
}

Response TreeApi::children(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  // Ownership is tested on the parent alone; the loops then pick children by parent id without
  // looking at the account. A trashed parent can be listed too, as ownedFolder also returns
  // trashed folders.
  const Folder& parent = state_.ownedFolder(*caller.account, id);
  std::vector<Listed> items;
  for (const auto& [childId, folder] : state_.folders) {
    if (folder.parentId == parent.id && !folder.deletedAt) {
      // The leading 0 or 1 makes each folder key sort before each file key, whatever the ids are.
      items.push_back({"0" + childId, true, state_.folderJson(folder)});
    }
  }
  for (const auto& [childId, file] : state_.files) {
    if (file.folderId == parent.id && !file.deletedAt) {
      items.push_back({"1" + childId, false, state_.fileJson(file)});
    }
  }
  return Response::json(200, page(std::move(items), request));
}

Response TreeApi::updateFolder(const Request& request, const std::string& id) {
  const auto body = BodyReader::parse(request.body);
  const auto parentId = body.optionalId("parentId");
  std::optional<std::string> metaEnc, blindIndex;
  readRename(body, metaEnc, blindIndex);
  const auto baseUpdatedAt = body.optionalDate("baseUpdatedAt");

  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  Account& account = *caller.account;
  Folder& folder = state_.ownedFolder(account, id);
  // The root is the folder without a parent id. Refusing it here also makes the later dereferences
  // of folder.parentId valid.
  if (!folder.parentId) throw ApiError::forbidden("the root folder cannot be changed");
  if (state_.isTrashed(folder)) throw inTrash("the folder");
  // The base is optional: without it the last writer wins. With it, the date must equal the stored
  // one exactly, and the current record goes back with the 409 so the client can merge.
  if (baseUpdatedAt && *baseUpdatedAt != folder.updatedAt) {
    throw ApiError(409, "version_conflict", "the folder was changed since",
                   {{"folder", state_.folderJson(folder)}});
  }
  // Sending the present parent is not a move. It counts as one only if the id differs, so a client
  // may send all fields back unchanged.
  const bool moves = parentId && *parentId != *folder.parentId;
  // Either half differing makes it a rename: the same blind index with new metaEnc is stored as
  // well.
  const bool renames =
      blindIndex && (blindIndex != folder.nameBlindIndex || metaEnc != folder.metaEnc);
  // Nothing changed, so updatedAt stays put and no entry goes into the feed. Other clients' base
  // dates remain valid.
  if (!moves && !renames) return Response::json(200, {{"folder", state_.folderJson(folder)}});
  const std::string newParent = parentId.value_or(*folder.parentId);
  if (moves) {
    const Folder& target = state_.liveTarget(account, newParent);
    // Hanging a folder below its own descendant would close a loop that no longer reaches the
    // root, and walks up the parents would not end.
    if (state_.isInside(target, folder.id)) {
      throw ApiError::badRequest("a folder cannot move into itself");
    }
  }
  // A plain move sends no index, so the current one is checked against the new siblings. The
  // folder's own id is left out of the check, or a rename that keeps the index would clash with
  // itself.
  const auto newIndex = blindIndex ? blindIndex : folder.nameBlindIndex;
  if (newIndex) state_.requireFreeName(account, newParent, *newIndex, folder.id);
  folder.parentId = newParent;
  if (renames) {
    folder.metaEnc = metaEnc;
    folder.nameBlindIndex = blindIndex;
  }
  folder.updatedAt = state_.nowMs();
  // A request that moves and renames at once is recorded as a single "move"; the record carries
  // the new name as well.
  state_.recordFolder(account, folder, moves ? "move" : "update", caller.device->id);
  return Response::json(200, {{"folder", state_.folderJson(folder)}});
}

Response TreeApi::trashFolder(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  Folder& folder = state_.ownedFolder(*caller.account, id);
  if (!folder.parentId) throw ApiError::forbidden("the root folder cannot be trashed");
  // Repeating the request keeps the first deletion time and adds no second feed entry.
  if (!folder.deletedAt) {
    folder.deletedAt = folder.updatedAt = state_.nowMs();
    state_.recordFolder(*caller.account, folder, "delete", caller.device->id);
  }
  return Response::json(200, {{"folder", state_.folderJson(folder)}});
}

// Needs the mutex held and a folder the caller owns. A folder that is not trashed is returned
// unchanged, which makes restoring repeatable.
json TreeApi::restoreFolderLocked(const Caller& caller, Folder& folder) {
  if (folder.deletedAt) {
    // The parent may have been trashed and the name taken by a sibling since the deletion. Both
    // checks throw before deletedAt is cleared, so a refused restore leaves the folder in the
    // trash. The dereference relies on the root never getting deletedAt from trashFolder.
    state_.liveTarget(*caller.account, *folder.parentId);
    if (folder.nameBlindIndex) {
      state_.requireFreeName(*caller.account, *folder.parentId, *folder.nameBlindIndex, folder.id);
    }
    folder.deletedAt.reset();
    folder.updatedAt = state_.nowMs();
    state_.recordFolder(*caller.account, folder, "restore", caller.device->id);
  }
  return state_.folderJson(folder);
}

Response TreeApi::restoreFolder(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  Folder& folder = state_.ownedFolder(*caller.account, id);
  return Response::json(200, {{"folder", restoreFolderLocked(caller, folder)}});
}

// --- files ---

Response TreeApi::createFile(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  FileContentRequest content;
  content.id = body.optionalId("id");
  content.folderId = body.id("folderId");
  content.metaEnc = requiredBytes(body, "metaEnc", kMetaBytes);
  content.nameBlindIndex = body.hex("nameBlindIndex");
  content.blobId = body.hex("blobId");
  content.wrappedFileKey = requiredBytes(body, "wrappedFileKey", kKeyBytes);
  content.chunkCount = body.integer("chunkCount");
  content.encryptedSize = body.integer("encryptedSize");
  content.fileId = body.optionalId("fileId");
  content.baseVersion = body.optionalInteger("baseVersion");
  // id names a file to be created, fileId an existing one that gets new content, so a request with
  // both would be ambiguous.
  if (content.id && content.fileId) {
    throw ApiError::badRequest("id and fileId exclude each other");
  }

  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  // The lookup is limited to the caller's account, so a blob stored under another account is
  // reported as missing.
  const auto blob = caller.account->blobs.find(content.blobId);
  if (blob == caller.account->blobs.end()) {
    throw ApiError(404, "not_found", "no blob with this id is stored",
                   {{"reason", "blob_missing"}});
  }
  // The map holds the stored size for each blob id. The client's figures must match it, because
  // downloadInfo later passes them on to whoever decrypts the file.
  if (blob->second != content.encryptedSize ||
      !isValidLayout(content.encryptedSize, content.chunkCount)) {
    throw ApiError::badRequest("encryptedSize and chunkCount do not match the stored blob");
  }
  // The result of the check is not read, so a refusal has to arrive as an exception, before
  // applyFileContent changes anything. The mutex stays held across both calls, so what was checked
  // still holds when it is applied.
  state_.checkFileContent(caller, content);
  const auto [file, created] = state_.applyFileContent(caller, content);
  return Response::json(created ? 201 : 200, {{"file", state_.fileJson(*file)}});
}

Response TreeApi::getFile(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  return Response::json(200, {{"file", state_.fileJson(state_.ownedFile(*caller.account, id))}});
}

Response TreeApi::updateFile(const Request& request, const std::string& id) {
  const auto body = BodyReader::parse(request.body);
  const auto folderId = body.optionalId("folderId");
  std::optional<std::string> metaEnc, blindIndex;
  readRename(body, metaEnc, blindIndex);
  const auto baseVersion = body.optionalInteger("baseVersion");

  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  Account& account = *caller.account;
  File& file = state_.ownedFile(account, id);
  if (file.deletedAt) throw inTrash("the file");
  // If the client sends 3 and the file is at 4, it gets a 409 with the current record. Moves and
  // renames below do not touch file.version, so this compares content versions, not names or
  // places.
  if (baseVersion && *baseVersion != file.version) {
    throw ApiError(409, "version_conflict", "the file was changed since that version",
                   {{"file", state_.fileJson(file)}});
  }
  const bool moves = folderId && *folderId != file.folderId;
  const bool renames =
      blindIndex && (*blindIndex != file.nameBlindIndex || *metaEnc != file.metaEnc);
  if (!moves && !renames) return Response::json(200, {{"file", state_.fileJson(file)}});
  const std::string newFolder = folderId.value_or(file.folderId);
  // Checked even for a plain rename, unlike in updateFolder: a file has no deletedAt of its own
  // when only its folder was trashed, so the test above would let it through.
  state_.liveTarget(account, newFolder);
  state_.requireFreeName(account, newFolder, blindIndex.value_or(file.nameBlindIndex), file.id);
  file.folderId = newFolder;
  // The name is kept twice, in the file and in its last version. Without the second copy,
  // restoring this version later would bring back the name from before the rename. The versions
  // list must not be empty here.
  if (renames) {
    file.metaEnc = *metaEnc;
    file.nameBlindIndex = *blindIndex;
    // The current version carries the current name.
    file.versions.back().metaEnc = *metaEnc;
    file.versions.back().nameBlindIndex = *blindIndex;
  }
  file.updatedAt = state_.nowMs();
  state_.recordFile(account, file, moves ? "move" : "update", caller.device->id);
  return Response::json(200, {{"file", state_.fileJson(file)}});
}

Response TreeApi::trashFile(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  File& file = state_.ownedFile(*caller.account, id);
  if (!file.deletedAt) {
    file.deletedAt = file.updatedAt = state_.nowMs();
    state_.recordFile(*caller.account, file, "delete", caller.device->id);
  }
  return Response::json(200, {{"file", state_.fileJson(file)}});
}

// The file counterpart of restoreFolderLocked, with the same order: folder and name are checked
// while the file is still trashed, and a live file comes back unchanged.
json TreeApi::restoreFileLocked(const Caller& caller, File& file) {
  if (file.deletedAt) {
    state_.liveTarget(*caller.account, file.folderId);
    state_.requireFreeName(*caller.account, file.folderId, file.nameBlindIndex, file.id);
    file.deletedAt.reset();
    file.updatedAt = state_.nowMs();
    state_.recordFile(*caller.account, file, "restore", caller.device->id);
  }
  return state_.fileJson(file);
}

Response TreeApi::restoreFile(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  File& file = state_.ownedFile(*caller.account, id);
  return Response::json(200, {{"file", restoreFileLocked(caller, file)}});
}

Response TreeApi::versions(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  const File& file = state_.ownedFile(*caller.account, id);
  json list = json::array();
  // The current version sits at the back of the list, so walking it in reverse sends the newest
  // first.
  for (auto it = file.versions.rbegin(); it != file.versions.rend(); ++it) {
    list.push_back(state_.versionJson(*it));
  }
  return Response::json(200, {{"versions", list}});
}

Response TreeApi::restoreVersion(const Request& request, const std::string& id,
                                 const std::string& versionText) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  File& file = state_.ownedFile(*caller.account, id);
  if (file.deletedAt) throw inTrash("the file");
  // The path text is compared with the printed number instead of being parsed. Text such as "abc"
  // or "02" therefore matches nothing and ends in the same 404 as an unknown version.
  const auto version =
      std::find_if(file.versions.begin(), file.versions.end(),
                   [&](const Version& v) { return std::to_string(v.version) == versionText; });
  if (version == file.versions.end()) throw ApiError::notFound("version not found");
  // Restoring the current version would only add a duplicate, so the file is returned as it
  // stands.
  if (version->version == file.version) {
    return Response::json(200, {{"file", state_.fileJson(file)}});
  }
  // The old content comes back as the newest version, with the name it had then.
  FileContentRequest content;
  // Setting fileId and leaving id unset addresses the existing file. The base is the version read
  // under this same lock, so it cannot be stale.
  content.folderId = file.folderId;
  content.fileId = file.id;
  content.baseVersion = file.version;
  content.metaEnc = version->metaEnc;
  content.nameBlindIndex = version->nameBlindIndex;
  content.wrappedFileKey = version->wrappedFileKey;
  content.blobId = version->blobId;
  content.encryptedSize = version->encryptedSize;
  content.chunkCount = version->chunkCount;
  state_.checkFileContent(caller, content);
  const auto [restored, created] = state_.applyFileContent(caller, content);
  return Response::json(200, {{"file", state_.fileJson(*restored)}});
}

Response TreeApi::downloadInfo(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  const File& file = state_.ownedFile(*caller.account, id);
  // The clock and the lifetime are in seconds while formatDate is given milliseconds. At second
  // 1,000 with a lifetime of 300 this gives 1,300,000.
  const std::int64_t expiresAt = (state_.nowSeconds() + state_.settings.urlTtl) * 1000;
  // The wrapped key is raw bytes, which a JSON string cannot carry unless they are valid UTF-8,
  // hence the Base64.
  return Response::json(
      200,
      {{"url", state_.signedUrl("GET", "/storage/blobs/" + file.accountId + "/" + file.blobId)},
       {"expiresAt", wire::formatDate(expiresAt)},
       {"blobId", file.blobId},
       {"encryptedSize", file.encryptedSize},
       {"chunkCount", file.chunkCount},
       {"wrappedFileKey", wire::base64Encode(file.wrappedFileKey)},
       {"version", file.version}});
}

Response TreeApi::putThumbnail(const Request& request, const std::string& id) {
  if (request.body.empty()) throw ApiError::badRequest("the thumbnail is empty");
  if (request.body.size() > kThumbnailBytes) {
    throw ApiError(413, "payload_too_large", "the thumbnail is too large");
  }
  // The bytes are staged before the lock is taken, so storing up to a megabyte does not block
  // other handlers. In return, each later failure, a rejected caller or an unknown file included,
  // has to discard the staged data; the catch below does that and passes the error on.
  const auto staged = state_.blobs.stage(request.body);
  MutexLock lock(state_.mutex);
  try {
    const Caller caller = state_.authenticate(request);
    File& file = state_.ownedFile(*caller.account, id);
    state_.blobs.placeThumbnail(staged, caller.account->id, file.id);
    // Set only once the thumbnail is in place, so a failed placement does not announce one.
    // updatedAt is left alone, though the feed still gets an "update".
    file.hasThumbnail = true;
    state_.recordFile(*caller.account, file, "update", caller.device->id);
  } catch (...) {
    state_.blobs.discard(staged);
    throw;
  }
  return Response::noContent();
}

Response TreeApi::getThumbnail(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  const File& file = state_.ownedFile(*caller.account, id);
  // The flag decides first and the store is asked only when it is set. A thumbnail that is flagged
  // but not found in the store gives the same 404.
  const auto bytes =
      file.hasThumbnail ? state_.blobs.thumbnail(file.accountId, file.id) : std::nullopt;
  if (!bytes) throw ApiError::notFound("the file has no thumbnail");
  return Response::bytes(200, *bytes, "application/octet-stream");
}

// --- trash ---

Response TreeApi::trash(const Request& request) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  std::vector<Listed> items;
  for (const auto& [id, folder] : state_.folders) {
    // Only items trashed themselves are listed. A file inside a trashed folder does not show up
    // separately, because trashFolder marks just the folder.
    if (folder.accountId == caller.account->id && folder.deletedAt) {
      items.push_back({"0" + id, true, state_.folderJson(folder)});
    }
  }
  for (const auto& [id, file] : state_.files) {
    if (file.accountId == caller.account->id && file.deletedAt) {
      items.push_back({"1" + id, false, state_.fileJson(file)});
    }
  }
  return Response::json(200, page(std::move(items), request));
}

Response TreeApi::restoreFromTrash(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  // Files are tried first. Another account's file falls through to the folder lookup, so it is
  // answered like an id that does not exist.
  if (const auto it = state_.files.find(id);
      it != state_.files.end() && it->second.accountId == caller.account->id) {
    return Response::json(200, {{"file", restoreFileLocked(caller, it->second)}});
  }
  Folder& folder = state_.ownedFolder(*caller.account, id);
  // The root cannot be trashed, so it is reported as absent from the trash instead of being
  // returned as restored.
  if (!folder.parentId) throw ApiError::notFound("the item is not in the trash");
  return Response::json(200, {{"folder", restoreFolderLocked(caller, folder)}});
}

Response TreeApi::deleteFromTrash(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  bool trashed = false;
  if (const auto it = state_.files.find(id);
      it != state_.files.end() && it->second.accountId == caller.account->id) {
    // A file also counts as trashed when its folder is trashed or gone, even with its own
    // deletedAt unset. This lets a client delete one file for good out of a trashed folder.
    const auto folder = state_.folders.find(it->second.folderId);
    trashed =
        it->second.deletedAt || folder == state_.folders.end() || state_.isTrashed(folder->second);
  } else {
    trashed = state_.isTrashed(state_.ownedFolder(*caller.account, id));
  }
  // This keeps the permanent delete away from live items: they have to be trashed first.
  if (!trashed) throw ApiError::notFound("the item is not in the trash");
  state_.purge(*caller.account, id, caller.device->id);
  return Response::noContent();
}

Response TreeApi::emptyTrash(const Request& request) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  // The ids are copied out before anything is purged, since purging removes entries from the maps
  // and would break a loop still running over them.
  std::vector<std::string> trashed;
  for (const auto& [id, folder] : state_.folders) {
    if (folder.accountId == caller.account->id && folder.deletedAt) trashed.push_back(id);
  }
  for (const auto& [id, file] : state_.files) {
    if (file.accountId == caller.account->id && file.deletedAt) trashed.push_back(id);
  }
  for (const auto& id : trashed) {
    // An earlier purge of an enclosing folder may already have removed it.
    if (state_.folders.contains(id) || state_.files.contains(id)) {
      state_.purge(*caller.account, id, caller.device->id);
    }
  }
  return Response::noContent();
}

// --- change feed ---

Response TreeApi::changes(const Request& request) {
  const auto sinceText = request.query.find("since");
  if (sinceText == request.query.end()) throw ApiError::badRequest("since: required");
  // -1 stands for any unusable input. stoll throws on text without a number or out of range, and
  // used catches trailing characters: "12abc" stops after 2 of 5 characters and is refused.
  // Negative numbers fail the same test below.
  std::int64_t since = -1;
  try {
    std::size_t used = 0;
    since = std::stoll(sinceText->second, &used);
    if (used != sinceText->second.size()) since = -1;
  } catch (const std::exception&) {
    since = -1;
  }
  if (since < 0) throw ApiError::badRequest("since: expected a sequence number");
  const std::size_t limit = pageLimit(request, 500, 1000);

  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  const auto& feed = caller.account->changes;
  // since is the number of entries the client already has, which is also the index of the next
  // one, so the feed must only grow at its end. With 1,200 entries, since 500 and a limit of 500,
  // entries 500 to 999 are sent and hasMore is true. A since beyond the end is cut to the feed's
  // size and gives an empty list.
  const std::size_t start = std::min(static_cast<std::size_t>(since), feed.size());
  const std::size_t end = std::min(feed.size(), start + limit);
  json list = json::array();
  for (std::size_t i = start; i < end; ++i) list.push_back(state_.changeJson(feed[i]));
  return Response::json(200, {{"changes", list},
                              {"latestSeq", static_cast<std::int64_t>(feed.size())},
                              {"hasMore", end < feed.size()}});
}

}  // namespace tw::devserver
