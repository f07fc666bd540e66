#include "core/transfer/UploadSource.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include "core/api/APIError.h"
#include "core/foundation/Encoding.h"
#include "core/transfer/TransferQueueErrors.h"
#include "crypto/ChunkCrypto.h"
#include "crypto/TWCrypto.h"

namespace tw::UploadSource {

std::int64_t partCount(std::int64_t plainSize) {
  return ChunkCrypto::chunkCount(plainSize, TWCrypto::effectiveChunkSize);
}

void checkSize(std::int64_t plainSize) {
  if (partCount(plainSize) > kMaxParts) {
    throw APIError::badRequest("File too large (max " + std::to_string(kMaxParts) + " parts)");
  }
}

Prepared prepare(UploadJob& job, const MasterKey& mk,
                 const std::function<void(const std::string& uploadId)>& abortUpload,
                 std::stop_token stop) {
  const auto stat = LocalStat::of(job.sourcePath);
  if (!stat) {
    const std::error_code error(errno, std::generic_category());
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
      throw TransferDropReason("Source file no longer exists");
    }
    throw TransferDropReason("Source file cannot be read: " + error.message());
  }
  if (stat->isDirectory) throw TransferDropReason("Source file no longer exists");
  // Reading a FIFO or a device might never end.
  if (stat->isSpecial) throw TransferDropReason("Source file is not a regular file");

  std::optional<FileDigest> digest;
  if (job.sourceStat && job.sourceStat->sameContent(*stat) && job.sha256) {
    if (!job.plainSize || !job.blobId) throw APIError::decoding("hash state");
    // Without an open upload no part will be encrypted under the recorded key.
    if (!job.uploadId || !job.wrappedFileKey) return {*stat, false};
    digest = ChunkCrypto::sha256OfFile(job.sourcePath, kHashBufferSize, stop);
    if (Hex::encode(digest->hash) == *job.sha256 && digest->size == *job.plainSize) {
      return {*stat, false};
    }
  }

  // The source is new or changed: its old upload (and the key of that upload) goes.
  if (job.uploadId) {
    try {
      abortUpload(*job.uploadId);
    } catch (const std::exception&) {
    }
  }
  job.sourceStat.reset();
  job.sha256.reset();
  job.plainSize.reset();
  job.wrappedFileKey.reset();
  job.uploadId.reset();
  job.blobId.reset();

  // A source over the part limit is refused before it is read (a sparse file may claim
  // terabytes).
  checkSize(stat->size);
  if (!digest) digest = ChunkCrypto::sha256OfFile(job.sourcePath, kHashBufferSize, stop);

  LocalStat recorded = *stat;
  recorded.isDirectory = false;
  job.sha256 = Hex::encode(digest->hash);
  job.plainSize = digest->size;
  job.sourceStat = recorded;
  job.blobId = mk.blobId(digest->hash);
  if (!job.mtime) job.mtime = Date{stat->mtime};
  return {*stat, true};
}

}  // namespace tw::UploadSource
