/*
 * Turns the folder, file, version, download and trash records into JSON and back. In each pair of
 * methods, fromJSON picks members by key from a JSONReader and toJSON hands the same keys to a
 * JSONObjectWriter, so a key has to be spelt alike in both for a body to survive the round trip. A
 * required member that is missing or null raises a JSONDecodingError and no half-filled record is
 * returned; an optional one reads as unset in both cases and is left out when written. Nested
 * records and lists go through the same methods of their element type, so one bad element fails
 * the whole body.
 */
#include "core/wire/FolderFileBodies.h"

#include "core/foundation/TWJSON.h"
#include "core/wire/WireCoding.h"

namespace tw {

ChildrenPage ChildrenPage::fromJSON(const JSONReader& r) {
  ChildrenPage p;
  // Both lists have to be there even when they are empty: {"folders":[]} fails with keyNotFound
  // instead of reading as a page without files.
  p.folders = r.required<std::vector<RemoteFolder>>("folders");
  p.files = r.required<std::vector<RemoteFile>>("files");
  // A null cursor reads like a missing one, so either of them marks the last page.
  p.nextCursor = r.optional<std::string>("nextCursor");
  return p;
}

JSON ChildrenPage::toJSON() const {
  return JSONObjectWriter()
      .put("folders", folders)
      .put("files", files)
      .putIfPresent("nextCursor", nextCursor)
      .take();
}

CreateFolderRequest CreateFolderRequest::fromJSON(const JSONReader& r) {
  CreateFolderRequest q;
  q.id = r.optional<std::string>("id");
  q.parentId = r.required<std::string>("parentId");
  q.metaEnc = r.required<Bytes>("metaEnc");
  q.nameBlindIndex = r.required<std::string>("nameBlindIndex");
  return q;
}

JSON CreateFolderRequest::toJSON() const {
  // The order of the put calls is the order of the keys in the output, so an id that is set comes
  // first.
  return JSONObjectWriter()
      .putIfPresent("id", id)
      .put("parentId", parentId)
      .put("metaEnc", metaEnc)
      .put("nameBlindIndex", nameBlindIndex)
      .take();
}

// No member is required, so {} is a valid body that changes nothing. A null reads as unset as
// well, which means it cannot be told from "unchanged" and cannot serve to clear a field.
UpdateFolderRequest UpdateFolderRequest::fromJSON(const JSONReader& r) {
  UpdateFolderRequest q;
  q.parentId = r.optional<std::string>("parentId");
  q.metaEnc = r.optional<Bytes>("metaEnc");
  q.nameBlindIndex = r.optional<std::string>("nameBlindIndex");
  q.baseUpdatedAt = r.optional<Date>("baseUpdatedAt");
  return q;
}

JSON UpdateFolderRequest::toJSON() const {
  return JSONObjectWriter()
      .putIfPresent("parentId", parentId)
      .putIfPresent("metaEnc", metaEnc)
      .putIfPresent("nameBlindIndex", nameBlindIndex)
      .putIfPresent("baseUpdatedAt", baseUpdatedAt)
      .take();
}

// Which of id, fileId and baseVersion belong together is not checked here. A body with both ids or
// with neither is read as it stands, so the caller picks the combination.
CreateFileRequest CreateFileRequest::fromJSON(const JSONReader& r) {
  CreateFileRequest q;
  q.id = r.optional<std::string>("id");
  q.folderId = r.required<std::string>("folderId");
  q.metaEnc = r.required<Bytes>("metaEnc");
  q.nameBlindIndex = r.required<std::string>("nameBlindIndex");
  q.blobId = r.required<std::string>("blobId");
  q.wrappedFileKey = r.required<Bytes>("wrappedFileKey");
  q.chunkCount = r.required<std::int64_t>("chunkCount");
  q.encryptedSize = r.required<std::int64_t>("encryptedSize");
  q.fileId = r.optional<std::string>("fileId");
  q.baseVersion = r.optional<std::int64_t>("baseVersion");
  return q;
}

JSON CreateFileRequest::toJSON() const {
  return JSONObjectWriter()
      .putIfPresent("id", id)
      .put("folderId", folderId)
      .put("metaEnc", metaEnc)
      .put("nameBlindIndex", nameBlindIndex)
      .put("blobId", blobId)
      .put("wrappedFileKey", wrappedFileKey)
      .put("chunkCount", chunkCount)
      .put("encryptedSize", encryptedSize)
      .putIfPresent("fileId", fileId)
      .putIfPresent("baseVersion", baseVersion)
      .take();
}

UpdateFileRequest UpdateFileRequest::fromJSON(const JSONReader& r) {
  UpdateFileRequest q;
  q.folderId = r.optional<std::string>("folderId");
  q.metaEnc = r.optional<Bytes>("metaEnc");
  q.nameBlindIndex = r.optional<std::string>("nameBlindIndex");
  // A missing version reads as unset, so this reader does not enforce that the client sends it.
  q.baseVersion = r.optional<std::int64_t>("baseVersion");
  return q;
}

JSON UpdateFileRequest::toJSON() const {
  return JSONObjectWriter()
      .putIfPresent("folderId", folderId)
      .putIfPresent("metaEnc", metaEnc)
      .putIfPresent("nameBlindIndex", nameBlindIndex)
      .putIfPresent("baseVersion", baseVersion)
      .take();
}

FileVersion FileVersion::fromJSON(const JSONReader& r) {
  FileVersion v;
  v.version = r.required<std::int64_t>("version");
  v.blobId = r.required<std::string>("blobId");
  v.encryptedSize = r.required<std::int64_t>("encryptedSize");
  v.chunkCount = r.required<std::int64_t>("chunkCount");
  v.wrappedFileKey = r.required<Bytes>("wrappedFileKey");
  v.metaEnc = r.required<Bytes>("metaEnc");
  // Time and device are extras: a version without them is still read, while one without its blob,
  // key or metadata is refused.
  v.createdAt = r.optional<Date>("createdAt");
  v.createdByDeviceId = r.optional<std::string>("createdByDeviceId");
  return v;
}

JSON FileVersion::toJSON() const {
  return JSONObjectWriter()
      .put("version", version)
      .put("blobId", blobId)
      .put("encryptedSize", encryptedSize)
      .put("chunkCount", chunkCount)
      .put("wrappedFileKey", wrappedFileKey)
      .put("metaEnc", metaEnc)
      .putIfPresent("createdAt", createdAt)
      .putIfPresent("createdByDeviceId", createdByDeviceId)
      .take();
}

VersionsResponse VersionsResponse::fromJSON(const JSONReader& r) {
  return {r.required<std::vector<FileVersion>>("versions")};
}

JSON VersionsResponse::toJSON() const {
  return JSONObjectWriter().put("versions", versions).take();
}

DownloadInfo DownloadInfo::fromJSON(const JSONReader& r) {
  DownloadInfo d;
  d.url = WireURL::decode(r.member("url"));
  d.expiresAt = r.optional<Date>("expiresAt");
  d.blobId = r.optional<std::string>("blobId");
  d.encryptedSize = r.required<std::int64_t>("encryptedSize");
  d.chunkCount = r.required<std::int64_t>("chunkCount");
  // Optional here but required in FileVersion, and the same goes for blobId and version. Only the
  // URL, the size and the chunk count are needed.
  d.wrappedFileKey = r.optional<Bytes>("wrappedFileKey");
  d.version = r.optional<std::int64_t>("version");
  return d;
}

JSON DownloadInfo::toJSON() const {
  return JSONObjectWriter()
      .put("url", url)
      .putIfPresent("expiresAt", expiresAt)
      .putIfPresent("blobId", blobId)
      .put("encryptedSize", encryptedSize)
      .put("chunkCount", chunkCount)
      .putIfPresent("wrappedFileKey", wrappedFileKey)
      .putIfPresent("version", version)
      .take();
}

TrashRestoreResponse TrashRestoreResponse::fromJSON(const JSONReader& r) {
  TrashRestoreResponse t;
  // Optional covers absence only. {} gives neither item, but a file that is present must be
  // complete: {"file":{"id":"f"}} fails with keyNotFound at "file".
  t.file = r.optional<RemoteFile>("file");
  t.folder = r.optional<RemoteFolder>("folder");
  return t;
}

JSON TrashRestoreResponse::toJSON() const {
  return JSONObjectWriter().putIfPresent("file", file).putIfPresent("folder", folder).take();
}

}  // namespace tw
