#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/foundation/Bytes.h"
#include "core/foundation/Date.h"
#include "core/foundation/TWJSONForward.h"
#include "core/transfer/LocalStat.h"
#include "core/transfer/TransferOrigin.h"
#include "core/wire/QuickSendFileRequest.h"

namespace tw {

// What to upload where: the order a caller gives for a new upload job. Built with designated
// initializers (`UploadJob(UploadRequest{.sourcePath = ..., .folderId = ..., ...})`); every
// member without a default must be given (g++ warns about one left out).
struct UploadRequest {
  std::string sourcePath;                        // absolute; read afresh on every attempt
  bool deleteSourceWhenDone = false;             // the source is a staged copy owned by the job
  std::string folderId;                          // server folder that receives the file
  std::string name;                              // changed on name clashes and for conflict copies
  std::optional<std::string> mime = {};          // absent: derived from `name`
  std::optional<Date> mtime = {};                // absent: the source's mtime at hashing
  std::optional<std::string> fileId = {};        // set: a new version of this server file
  std::optional<std::int64_t> baseVersion = {};  // the version the local change was made against
  // With `fileId`: the new version keeps the name and folder the file has in the cloud when it
  // is recorded, which another device may have changed since; `name` and `folderId` are then
  // what this device last knew. Otherwise the version is recorded as `name` in `folderId`.
  bool keepsCloudName = false;
  std::string clientFileId;  // id proposed for a new file record (lower-case UUID)
  TransferOrigin origin;
  bool requiresUnmetered = false;  // may start only while the network is not metered

  bool operator==(const UploadRequest&) const = default;
};

// One upload as the transfer queue stores it in its row's payload. Besides the order (the
// request's fields) it is the checkpoint of its own progress: the upload pipeline writes back
// what it has settled (digest, blob id, multipart upload, wrapped key, final name) and the queue
// re-encodes the job, so a job interrupted by a crash or a failed attempt resumes where it
// stopped. A plain value; copy it freely.
//
// JSON: one object with the field names as members; absent optionals are left out and read
// back as absent when missing or null; unknown members are ignored.
struct UploadJob : UploadRequest {
  std::optional<QuickSendFileRequest> quickSend;
  // Cached results, valid only while the source's stat has the same content as `sourceStat`.
  std::optional<LocalStat> sourceStat;
  std::optional<std::string> sha256;  // hex SHA-256 of the plaintext
  std::optional<std::int64_t> plainSize;
  std::optional<Bytes> wrappedFileKey;  // kept with `uploadId` so every part uses one key
  std::optional<std::string> uploadId;  // the server's multipart upload, resumed by later tries
  std::optional<std::string> blobId;
  std::int64_t nameAttempt = 1;             // raised at each name clash of a new file
  bool isConflictCopy = false;              // uploads a conflict copy instead of a new version
  std::optional<std::string> originalName;  // the name before the first renaming

  // For decoding; callers build jobs from a request.
  UploadJob() = default;
  // A new job with nothing settled yet. The name is sanitised: "/" becomes "∕" (U+2215), white
  // space and line breaks around it are trimmed, and an empty result becomes "Untitled".
  explicit UploadJob(UploadRequest request);

  static std::string sanitizedName(std::string_view name);

  bool operator==(const UploadJob&) const = default;

  static UploadJob fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

}  // namespace tw
