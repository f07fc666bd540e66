#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/Bytes.h"
#include "core/foundation/Date.h"
#include "core/foundation/TWJSONForward.h"
#include "core/wire/Entities.h"

namespace tw {

// Bodies of the folder, file, version, download and trash endpoints. The client writes the
// requests and reads the answers; every record can do both. Requests send only what changes:
// an absent optional field is left out and means "unchanged" (see Entities.h for the rules that
// all bodies share).

// One page of a folder listing or of the trash; no `nextCursor` ends the listing.
struct ChildrenPage {
  static constexpr std::string_view kRecordName = "ChildrenPage";

  std::vector<RemoteFolder> folders;
  std::vector<RemoteFile> files;
  std::optional<std::string> nextCursor;

  bool operator==(const ChildrenPage&) const = default;
  static ChildrenPage fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct CreateFolderRequest {
  static constexpr std::string_view kRecordName = "CreateFolderRequest";

  std::optional<std::string> id;  // the id the caller chose, when it chose one
  std::string parentId;
  Bytes metaEnc;
  std::string nameBlindIndex;

  bool operator==(const CreateFolderRequest&) const = default;
  static CreateFolderRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// A rename sets `metaEnc` and `nameBlindIndex`, a move sets `parentId`.
struct UpdateFolderRequest {
  static constexpr std::string_view kRecordName = "UpdateFolderRequest";

  std::optional<std::string> parentId;
  std::optional<Bytes> metaEnc;
  std::optional<std::string> nameBlindIndex;
  std::optional<Date> baseUpdatedAt;

  bool operator==(const UpdateFolderRequest&) const = default;
  static UpdateFolderRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// A file record over a blob the server already holds: a new file carries `id`, a new version
// of an existing file carries `fileId` and `baseVersion` instead.
struct CreateFileRequest {
  static constexpr std::string_view kRecordName = "CreateFileRequest";

  std::optional<std::string> id;
  std::string folderId;
  Bytes metaEnc;
  std::string nameBlindIndex;
  std::string blobId;
  Bytes wrappedFileKey;
  std::int64_t chunkCount = 0;
  std::int64_t encryptedSize = 0;
  std::optional<std::string> fileId;
  std::optional<std::int64_t> baseVersion;

  bool operator==(const CreateFileRequest&) const = default;
  static CreateFileRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// A rename sets `metaEnc` and `nameBlindIndex`, a move sets `folderId`; the client always sends
// `baseVersion`.
struct UpdateFileRequest {
  static constexpr std::string_view kRecordName = "UpdateFileRequest";

  std::optional<std::string> folderId;
  std::optional<Bytes> metaEnc;
  std::optional<std::string> nameBlindIndex;
  std::optional<std::int64_t> baseVersion;

  bool operator==(const UpdateFileRequest&) const = default;
  static UpdateFileRequest fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// One stored version of a file; `version` is its identity.
struct FileVersion {
  static constexpr std::string_view kRecordName = "FileVersion";

  std::int64_t version = 0;
  std::string blobId;
  std::int64_t encryptedSize = 0;
  std::int64_t chunkCount = 0;
  Bytes wrappedFileKey;
  Bytes metaEnc;
  std::optional<Date> createdAt;
  std::optional<std::string> createdByDeviceId;

  bool operator==(const FileVersion&) const = default;
  static FileVersion fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

struct VersionsResponse {
  static constexpr std::string_view kRecordName = "VersionsResponse";

  std::vector<FileVersion> versions;

  bool operator==(const VersionsResponse&) const = default;
  static VersionsResponse fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// Where the current encrypted content of a file can be fetched. `url` is an http(s) URL (see
// WireURL); without `wrappedFileKey` the caller uses the key of the file record it holds.
struct DownloadInfo {
  static constexpr std::string_view kRecordName = "DownloadInfo";

  std::string url;
  std::optional<Date> expiresAt;
  std::optional<std::string> blobId;
  std::int64_t encryptedSize = 0;
  std::int64_t chunkCount = 0;
  std::optional<Bytes> wrappedFileKey;
  std::optional<std::int64_t> version;

  bool operator==(const DownloadInfo&) const = default;
  static DownloadInfo fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

// The item a trash restore brought back: a file, a folder, or neither.
struct TrashRestoreResponse {
  static constexpr std::string_view kRecordName = "TrashRestoreResponse";

  std::optional<RemoteFile> file;
  std::optional<RemoteFolder> folder;

  bool operator==(const TrashRestoreResponse&) const = default;
  static TrashRestoreResponse fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

}  // namespace tw
