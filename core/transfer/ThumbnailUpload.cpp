/*
 * Makes, seals and uploads the preview of an uploaded image in one pass that cannot throw at its
 * caller. run takes its cheap exits first, the type and then the decoding, before it opens the
 * file key, and hands the sealed bytes to store. store sends them and touches the index only once
 * the upload went through.
 */
#include "core/transfer/ThumbnailUpload.h"

#include "core/foundation/BestEffort.h"
#include "core/foundation/Naming.h"
#include "core/transfer/Thumbnailer.h"
#include "crypto/ChunkCrypto.h"

namespace tw::ThumbnailUpload {

namespace {
const Logger logger("ThumbnailUpload");
}  // namespace

void run(APIClient& api, LocalIndex& index, const UploadJob& job, const RemoteFile& file,
         const MasterKey& mk, std::stop_token stop) noexcept {
  bestEffort(logger, "making a file's thumbnail", [&] {
    const std::string mime = job.mime ? *job.mime : Naming::mimeType(job.name);
    if (!Thumbnailer::canThumbnail(mime)) return;
    const auto jpeg = Thumbnailer::jpegThumbnail(job.sourcePath, Thumbnailer::kMaxPixel);
    if (!jpeg) return;
    const Bytes sealed = ChunkCrypto::sealThumbnail(mk.unwrapFileKey(file.wrappedFileKey), *jpeg);
    store(api, index, file.id, sealed, std::move(stop));
  });
}

bool store(APIClient& api, LocalIndex& index, const std::string& fileId, const Bytes& sealed,
           std::stop_token stop) noexcept {
  if (sealed.size() > kMaxSealedSize) return false;
  if (!bestEffort(logger, "uploading a thumbnail",
                  [&] { api.uploadThumbnail(fileId, sealed, std::move(stop)); })) {
    return false;
  }
  // A failed index write does not change the result, since the server already has the preview.
  bestEffort(logger, "marking a file as having a thumbnail",
             [&] { index.setHasThumbnail(fileId, true); });
  return true;
}

}  // namespace tw::ThumbnailUpload
