#include "core/transfer/UploadKeyRecovery.h"

#include <set>

#include "core/wire/FolderFileBodies.h"
#include "crypto/TWCryptoError.h"

namespace tw::UploadKeyRecovery {

namespace {

bool usable(const MasterKey& mk, const Bytes& wrapped) {
  try {
    return mk.unwrapFileKey(wrapped).size() == 32;
  } catch (const TWCryptoError&) {
    return false;
  }
}

}  // namespace

std::vector<Bytes> localWrappedKeys(LocalIndex& index, const std::string& blobId) {
  std::vector<Bytes> keys;
  try {
    index.withDatabase([&](SQLiteDatabase& db) {
      for (const auto& row : db.query("SELECT wrapped_file_key FROM items WHERE blob_id=? AND "
                                      "wrapped_file_key IS NOT NULL",
                                      blobId)) {
        if (auto key = row.data("wrapped_file_key")) keys.push_back(std::move(*key));
      }
    });
  } catch (const std::exception&) {
    keys.clear();
  }
  return keys;
}

Bytes findWrappedKey(APIClient& api, LocalIndex& index, const MasterKey& mk,
                     const std::string& blobId, const std::optional<Bytes>& offered,
                     const UploadJob& job, std::stop_token stop) {
  if (offered && usable(mk, *offered)) return *offered;

  for (auto& key : localWrappedKeys(index, blobId)) {
    if (usable(mk, key)) return std::move(key);
  }

  if (job.blobId == blobId && job.wrappedFileKey && usable(mk, *job.wrappedFileKey)) {
    return *job.wrappedFileKey;
  }

  std::optional<std::string> cursor;
  std::set<std::string> seen;
  while (true) {
    const ChildrenPage page = api.trash(cursor, kTrashPageSize, stop);
    for (const auto& file : page.files) {
      if (file.blobId == blobId && usable(mk, file.wrappedFileKey)) return file.wrappedFileKey;
    }
    if (!page.nextCursor) break;
    // A server that hands out a cursor twice would keep this loop going for ever.
    if (!seen.insert(*page.nextCursor).second) {
      throw APIError::decoding("ChildrenPage: the trash listing repeated a page cursor");
    }
    cursor = page.nextCursor;
  }

  if (job.fileId) {
    try {
      for (const auto& version : api.versions(*job.fileId, stop)) {
        if (version.blobId == blobId && usable(mk, version.wrappedFileKey)) {
          return version.wrappedFileKey;
        }
      }
    } catch (const CancellationError&) {
      throw;
    } catch (const APIError& e) {
      if (e.kind() == APIError::Kind::cancelled) throw;
      // Otherwise the user is told what to do instead; the listing's failure would not help.
    }
  }

  throw APIError::badRequest(std::string(kNoKeyMessage));
}

}  // namespace tw::UploadKeyRecovery
