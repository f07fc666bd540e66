#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/api/APIClient.h"
#include "core/foundation/Bytes.h"
#include "core/index/LocalIndex.h"
#include "core/transfer/UploadJob.h"
#include "crypto/CryptoBytes.h"
#include "crypto/MasterKey.h"

namespace tw {

// Finds the wrapped file key of a blob the server already stores, so that an upload of the
// same content can create its file record over that blob without sending a byte.
//
// Sources, in order; the first usable key wins: the key the server offered with its "exists"
// answer, the local index's items with that blob, the job's own key when it opened an upload
// for this very blob earlier, the trash (every page), and the versions of the file the job
// updates. A candidate counts only when it opens under the master key to a 32-byte file key and,
// when the caller can check it, decrypts the stored blob: a key that does not (another
// account's, damaged, the key of another upload of the same content that lost the race to
// store it) would give a file record nobody can read, so the search goes on past it.
//
// Thread safety: stateless; call from any thread.
namespace UploadKeyRecovery {

inline constexpr std::int64_t kTrashPageSize = 500;
inline constexpr std::string_view kNoKeyMessage =
    "This content already exists in an older file version whose key isn't available on this "
    "device. Restore that version instead.";

// Whether a file key decrypts the stored blob; it may throw what reading the blob throws.
using StoredBlobCheck = std::function<bool(ByteView fileKey)>;

// Throws what a trash request or `decryptsStoredBlob` throws, or
// APIError::badRequest(kNoKeyMessage) when no source has a usable key. A failed version listing
// ends the search like an empty one. Without a check, a key that opens is taken as it is.
Bytes findWrappedKey(APIClient& api, LocalIndex& index, const MasterKey& mk,
                     const std::string& blobId, const std::optional<Bytes>& offered,
                     const UploadJob& job, const StoredBlobCheck& decryptsStoredBlob,
                     std::stop_token stop = {});

}  // namespace UploadKeyRecovery
}  // namespace tw
