#pragma once

#include <cstdint>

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
// whole-file check, is removed.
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

 private:
  const PipelineServices services_;  // constant after construction
};

}  // namespace tw
