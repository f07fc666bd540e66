/*
 * Walks through the places where a key may be kept, from those at hand to those that need server
 * requests, and returns the first candidate that passes one shared test. The result stays wrapped,
 * ready to go into a file record.
 */
#include "core/transfer/UploadKeyRecovery.h"

#include <set>

#include "core/wire/FolderFileBodies.h"
#include "crypto/TWCryptoError.h"

namespace tw::UploadKeyRecovery {

Bytes findWrappedKey(APIClient& api, LocalIndex& index, const MasterKey& mk,
                     const std::string& blobId, const std::optional<Bytes>& offered,
                     const UploadJob& job, const StoredBlobCheck& decryptsStoredBlob,
                     std::stop_token stop) {
  // Only a failed unwrapping or a failed check rejects a candidate. The stored-blob check runs
  // outside the try, so an exception from it stops the search instead of discarding a key that may
  // be good.
  const auto usable = [&](const Bytes& wrapped) {
    std::optional<SecretBytes> fk;
    try {
      fk = mk.unwrapFileKey(wrapped);
    } catch (const TWCryptoError&) {
      return false;
    }
    return fk->size() == 32 && (!decryptsStoredBlob || decryptsStoredBlob(*fk));
  };
  if (offered && usable(*offered)) return *offered;

  for (auto& key : index.wrappedFileKeys(blobId)) {
    if (usable(key)) return std::move(key);
  }

  if (job.blobId == blobId && job.wrappedFileKey && usable(*job.wrappedFileKey)) {
    return *job.wrappedFileKey;
  }

  std::optional<std::string> cursor;
  std::set<std::string> seen;
  while (true) {
    const ChildrenPage page = api.trash(cursor, kTrashPageSize, stop);
    for (const auto& file : page.files) {
      if (file.blobId == blobId && usable(file.wrappedFileKey)) return file.wrappedFileKey;
    }
    if (!page.nextCursor) break;
    // A server that hands out a cursor twice would keep this loop going for ever.
    if (!seen.insert(*page.nextCursor).second) {
      // The set catches cycles of any length: the cursors A, B, A fail on the third page.
      throw APIError::decoding("ChildrenPage: the trash listing repeated a page cursor");
    }
    cursor = page.nextCursor;
  }

  if (job.fileId) {
    try {
      for (const auto& version : api.versions(*job.fileId, stop)) {
        if (version.blobId == blobId && usable(version.wrappedFileKey)) {
          return version.wrappedFileKey;
        }
      }
    } catch (const CancellationError&) {
      throw;
    } catch (const APIError& e) {
      // A cancellation must get out, or a stopped job would be reported as one without a key.
      if (e.kind() == APIError::Kind::cancelled) throw;
      // Otherwise the user is told what to do instead; the listing's failure would not help.
    }
  }

  throw APIError::badRequest(std::string(kNoKeyMessage));
}

}  // namespace tw::UploadKeyRecovery
