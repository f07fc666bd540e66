/*
 * Cleans the name of a new upload job and converts jobs to and from JSON. A job built from a
 * request passes through sanitizedName once, while fromJSON keeps the stored name exactly as it
 * finds it. The two JSON functions mirror each other field by field, so a field added to only one
 * of them would be lost when a stored job is read back.
 */
#include "core/transfer/UploadJob.h"

#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"

namespace tw {

UploadJob::UploadJob(UploadRequest request) : UploadRequest(std::move(request)) {
  // The base has already taken the request over, so this reads the member and not the moved-from
  // parameter.
  name = sanitizedName(name);
}

std::string UploadJob::sanitizedName(std::string_view name) {
  std::string replaced;
  replaced.reserve(name.size());
  // Going byte by byte is sound for UTF-8, because the byte of "/" never occurs inside a
  // multi-byte character. For example " a/b " gives "a∕b", while "/" alone gives "∕" and not
  // "Untitled".
  for (const char c : name) {
    if (c == '/') {
      replaced += "\u2215";
    } else {
      replaced += c;
    }
  }
  std::string trimmed = Text::trimmingWhitespace(replaced);
  return trimmed.empty() ? "Untitled" : trimmed;
}

UploadJob UploadJob::fromJSON(const JSONReader& r) {
  UploadJob job;
  job.sourcePath = r.required<std::string>("sourcePath");
  job.deleteSourceWhenDone = r.required<bool>("deleteSourceWhenDone");
  job.folderId = r.required<std::string>("folderId");
  job.name = r.required<std::string>("name");
  job.mime = r.optional<std::string>("mime");
  job.mtime = r.optional<Date>("mtime");
  job.fileId = r.optional<std::string>("fileId");
  job.baseVersion = r.optional<std::int64_t>("baseVersion");
  // Absent has to mean false, because toJSON leaves the member out in that case.
  job.keepsCloudName = r.optional<bool>("keepsCloudName").value_or(false);
  job.clientFileId = r.required<std::string>("clientFileId");
  job.origin = r.required<TransferOrigin>("origin");
  job.requiresUnmetered = r.required<bool>("requiresUnmetered");
  job.quickSend = r.optional<QuickSendFileRequest>("quickSend");
  job.sourceStat = r.optional<LocalStat>("sourceStat");
  job.sha256 = r.optional<std::string>("sha256");
  job.plainSize = r.optional<std::int64_t>("plainSize");
  job.wrappedFileKey = r.optional<Bytes>("wrappedFileKey");
  job.uploadId = r.optional<std::string>("uploadId");
  job.blobId = r.optional<std::string>("blobId");
  job.nameAttempt = r.required<std::int64_t>("nameAttempt");
  job.isConflictCopy = r.required<bool>("isConflictCopy");
  job.originalName = r.optional<std::string>("originalName");
  return job;
}

JSON UploadJob::toJSON() const {
  return JSONObjectWriter()
      .put("sourcePath", sourcePath)
      .put("deleteSourceWhenDone", deleteSourceWhenDone)
      .put("folderId", folderId)
      .put("name", name)
      .putIfPresent("mime", mime)
      .putIfPresent("mtime", mtime)
      .putIfPresent("fileId", fileId)
      .putIfPresent("baseVersion", baseVersion)
      // Written only when set, so that the payloads of other jobs stay as they were.
      .putIfPresent("keepsCloudName", keepsCloudName ? std::optional(true) : std::nullopt)
      .put("clientFileId", clientFileId)
      .put("origin", origin)
      .put("requiresUnmetered", requiresUnmetered)
      .putIfPresent("quickSend", quickSend)
      .putIfPresent("sourceStat", sourceStat)
      .putIfPresent("sha256", sha256)
      .putIfPresent("plainSize", plainSize)
      .putIfPresent("wrappedFileKey", wrappedFileKey)
      .putIfPresent("uploadId", uploadId)
      .putIfPresent("blobId", blobId)
      .put("nameAttempt", nameAttempt)
      .put("isConflictCopy", isConflictCopy)
      .putIfPresent("originalName", originalName)
      .take();
}

}  // namespace tw
