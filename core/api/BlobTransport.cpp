#include "core/api/BlobTransport.h"

#include "core/api/APIClient.h"
#include "core/wire/UploadBodies.h"

namespace tw {

ForegroundBlobTransport::ForegroundBlobTransport(std::shared_ptr<APIClient> api)
    : api_(std::move(api)) {}

void ForegroundBlobTransport::put(const std::string& url, Bytes data, std::stop_token stop) {
  api_->putPart(url, std::move(data), std::move(stop));
}

Bytes ForegroundBlobTransport::get(const std::string& url, ByteRange range, std::stop_token stop) {
  return api_->getRange(url, range, std::move(stop));
}

}  // namespace tw
