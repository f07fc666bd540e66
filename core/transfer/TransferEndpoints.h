#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "APIClient.h"
#include "Bytes.h"
#include "ChunkCrypto.h"
#include "FolderFileBodies.h"
#include "UploadBodies.h"

namespace tw {

// The server calls of the transfer pipelines that the API client does not offer: the trash
// listing, the multipart upload endpoints and the two pre-signed blob transfers, built on the
// client's request pipeline (`send`, bearer token, one renewal on a 401) and on its plain
// `perform` for the pre-signed URLs (no token). Errors are the client's APIError values.
namespace TransferEndpoints {

ChildrenPage trash(APIClient& api, const std::optional<std::string>& cursor, std::int64_t limit,
                   std::stop_token stop);
CreateUploadResponse createUpload(APIClient& api, const CreateUploadRequest& request,
                                  std::stop_token stop);
UploadStatusResponse uploadStatus(APIClient& api, const std::string& uploadId,
                                  std::stop_token stop);
RemoteFile completeUpload(APIClient& api, const std::string& uploadId,
                          const CompleteUploadRequest& request, std::stop_token stop);
void abortUpload(APIClient& api, const std::string& uploadId, std::stop_token stop);

}  // namespace TransferEndpoints

// Moves encrypted bytes to and from pre-signed URLs: one part up, one byte range down. Both
// throw APIError.
//
// Thread safety: implementations may be called from several job threads at once.
class BlobTransport {
 public:
  virtual ~BlobTransport() = default;
  virtual void put(const std::string& url, const Bytes& data, std::stop_token stop) = 0;
  virtual Bytes get(const std::string& url, ByteRange range, std::stop_token stop) = 0;
};

// The in-process transport over the API client: PUT with "application/octet-stream"; ranged GET
// where a 206 is taken as it is and a 200 (storage that ignored the range) is cut to the range,
// or fails with decoding("short blob body") when it ends before the range does.
class ForegroundBlobTransport final : public BlobTransport {
 public:
  explicit ForegroundBlobTransport(std::shared_ptr<APIClient> api) : api_(std::move(api)) {}
  void put(const std::string& url, const Bytes& data, std::stop_token stop) override;
  Bytes get(const std::string& url, ByteRange range, std::stop_token stop) override;

 private:
  const std::shared_ptr<APIClient> api_;
};

}  // namespace tw
