/*
 * Turns a download job into the JSON of its queue row and back. Both directions must use the same
 * keys, so a new field has to be added to each. Optional fields are written only when set, so a
 * job without a partial file reads back equal.
 */
#include "core/transfer/DownloadJob.h"

#include "core/foundation/TWJSON.h"

namespace tw {

DownloadJob DownloadJob::fromJSON(const JSONReader& r) {
  DownloadJob job;
  job.fileId = r.required<std::string>("fileId");
  job.destinationPath = r.required<std::string>("destinationPath");
  job.origin = r.required<TransferOrigin>("origin");
  job.guardLocal = r.optional<LocalStat>("guardLocal");
  job.collision = r.required<Collision>("collision");
  job.tempPath = r.optional<std::string>("tempPath");
  job.version = r.optional<std::int64_t>("version");
  return job;
}

JSON DownloadJob::toJSON() const {
  return JSONObjectWriter()
      .put("fileId", fileId)
      .put("destinationPath", destinationPath)
      .put("origin", origin)
      .putIfPresent("guardLocal", guardLocal)
      .put("collision", collision)
      .putIfPresent("tempPath", tempPath)
      .putIfPresent("version", version)
      .take();
}

}  // namespace tw
