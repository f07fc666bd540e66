#pragma once

#include <cstddef>
#include <stop_token>
#include <string>

#include "core/api/APIClient.h"
#include "core/foundation/Bytes.h"
#include "core/index/LocalIndex.h"
#include "core/transfer/UploadJob.h"
#include "core/wire/Entities.h"
#include "crypto/MasterKey.h"

namespace tw {

// The last step of a successful upload of an image: a JPEG preview sealed under the file's own
// key is stored next to the file record and the item's thumbnail flag is set. The step never
// fails towards the upload: every problem (no image type, an unreadable source, a key that does
// not open, a preview over the size limit, a refused request, a failed index write) ends it
// quietly, and nothing retries it. Nothing of it is logged; the key and the preview live only
// for the length of the call.
//
// Thread safety: stateless; call from any thread.
namespace ThumbnailUpload {

// The largest sealed preview that is sent (the sealed box's 29 bytes included).
inline constexpr std::size_t kMaxSealedSize = 524288;

void run(APIClient& api, LocalIndex& index, const UploadJob& job, const RemoteFile& file,
         const MasterKey& mk, std::stop_token stop) noexcept;

// Stores a sealed preview unless it is larger than kMaxSealedSize, then sets the item's flag.
// True when the server took it.
bool store(APIClient& api, LocalIndex& index, const std::string& fileId, const Bytes& sealed,
           std::stop_token stop) noexcept;

}  // namespace ThumbnailUpload
}  // namespace tw
