#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/index/LocalIndex.h"
#include "core/index/TransferRecord.h"
#include "core/transfer/DownloadJob.h"
#include "core/transfer/PipelineServices.h"
#include "core/transfer/TransferPipeline.h"
#include "core/wire/FolderFileBodies.h"

namespace tw {

// The work of one download job: fetch the file's record and download information, fetch the
// encrypted chunks by byte range, decrypt them strictly in order into a hidden partial file
// beside the destination (".tarnwell-<transfer id>.partial") with a running SHA-256, check the
// whole plaintext against the digest in the sealed metadata, and put the file in place under
// the job's collision rule (DownloadPlacement). The partial file is 0600; the placed file keeps
// that mode inside the app-group container (SharedContainer::contains) and elsewhere, in a place
// the user chose, gets the mode of a new file there (0666 minus the umask).
//
// Resume: the job records the partial file and the version whose bytes it holds; a later
// attempt of the same version reads the whole chunks back into the digest and fetches from
// there (the last chunk always again). A partial file of another version, or one that fails the
// whole-file check, is removed. The verified file goes to the queue's placing handler
// (TransferJobContext::beforePlacing) just before it is moved into place.
//
// Rollback: a record or download information whose version is below the version the local
// index holds for the file (from the change feed or an earlier transfer) fails the attempt with
// the integrity error TWCryptoError::hashMismatch before anything on disk is touched. The server
// never hands out an older version as current: restoring one makes a new, higher version.
//
// Nothing on disk is touched before the destination and the server's download information have
// been checked: the destination must be an exact absolute path (else TransferPermanentFailure),
// its name must fit its folder's file system (else TransferPermanentFailure, and a partial file
// of an earlier attempt is removed), and the chunk count and encrypted size must describe chunks
// that are all non-empty and inside the object (else APIError::decoding). A chunk that does not
// authenticate fails the attempt with the cryptography library's error, which the queue does not
// retry.
//
// Thread safety: `download` runs on several job threads at once; each call owns its job and
// record, and each job its own partial file.
class DownloadPipeline {
 public:
  // Seconds to wait when the download information belongs to another version than the record.
  static constexpr double kVersionRetryDelay = 1.0;

  explicit DownloadPipeline(PipelineServices services);

  DownloadResult download(DownloadJob& job, TransferRecord& record,
                          const TransferJobContext& context);

  // Throws APIError::decoding unless the chunk count is at least 1 (or 0 with `allowNoChunks`:
  // the facade's download takes that for empty content) and every chunk's byte range is
  // non-empty and lies inside an object of `encryptedSize` bytes.
  static void validate(std::int64_t chunkCount, std::int64_t encryptedSize,
                       bool allowNoChunks = false);

  // The version `index` holds for the file `fileId`; absent when it holds none. A failed read
  // passes its error on: the check below is never skipped silently.
  static std::optional<std::int64_t> knownVersion(LocalIndex& index, const std::string& fileId);

  // Throws TWCryptoError::hashMismatch ("version <known>" expected, "version <offered>" got)
  // when the server offers a version below the one known locally; nothing to compare when either
  // is absent.
  static void refuseRollback(std::optional<std::int64_t> known,
                             std::optional<std::int64_t> offered);

 private:
  const PipelineServices services_;  // constant after construction
};

}  // namespace tw
