#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "core/transfer/LocalStat.h"
#include "core/transfer/UploadJob.h"
#include "crypto/MasterKey.h"

namespace tw {

// The local side of an upload: the source file, its digest and blob id, and whether what the
// job recorded about them still holds. Nothing here talks to the server; the old upload of a
// changed source is released through the callback the pipeline passes.
//
// One file key must never encrypt two different plaintexts (chunk nonces come from the chunk
// index). So the recorded key of an open upload is used again only for the content it was made
// for: a source whose stat changed is hashed anew and loses its upload and key, and a source
// whose stat did not change but whose upload would be resumed under the recorded key is hashed
// again to prove that its content is the same.
//
// Thread safety: stateless; call from any thread.
namespace UploadSource {

inline constexpr std::int64_t kHashBufferSize = 4194304;
inline constexpr std::int64_t kMaxParts = 10000;

// 1 for an empty file, else the number of 10 MiB parts.
std::int64_t partCount(std::int64_t plainSize);

// Throws APIError::badRequest("File too large (max 10000 parts)") above kMaxParts parts.
void checkSize(std::int64_t plainSize);

struct Prepared {
  LocalStat stat;           // of the source at the start of this attempt
  bool hashedAnew = false;  // the job's hash, blob id and source stat were (re)written
};

// Brings the job's hash state up to date with the source (its `sourceStat`, `sha256`,
// `plainSize`, `blobId`, and `mtime` when it has none). When the content is hashed anew the
// job's `uploadId` is released with `abortUpload` (its failure ignored) and cleared together
// with `wrappedFileKey`.
//
// Throws TransferDropReason("Source file no longer exists") for a missing source or a
// directory, "Source file is not a regular file" for a FIFO, a socket or a device, and "Source
// file cannot be read: <the system's reason>" for a source whose stat fails otherwise (a path
// too long, no permission); APIError::decoding("hash state") when a reusable hash lacks its size
// or blob id, the error of checkSize before reading a source that is too large, and hashing
// failures (the hashing's open refuses what is not a regular file).
Prepared prepare(UploadJob& job, const MasterKey& mk,
                 const std::function<void(const std::string& uploadId)>& abortUpload,
                 std::stop_token stop = {});

}  // namespace UploadSource
}  // namespace tw
