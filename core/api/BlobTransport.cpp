/*
 * Forwards the foreground transport's calls to APIClient and builds the get that returns new
 * memory on the one that fills a caller's buffer.
 */
#include "core/api/BlobTransport.h"

#include "core/api/APIClient.h"
#include "core/wire/UploadBodies.h"

namespace tw {

ForegroundBlobTransport::ForegroundBlobTransport(std::shared_ptr<APIClient> api)
    : api_(std::move(api)) {}

Bytes BlobTransport::get(const std::string& url, ByteRange range, std::stop_token stop) {
  ByteBuffer bytes;
  get(url, range, bytes, std::move(stop));
  return toBytes(bytes);
}

void ForegroundBlobTransport::put(const std::string& url, ByteView data, std::stop_token stop) {
  // The part's receipt is dropped; a refused part arrives as an exception.
  api_->putPart(url, data, std::move(stop));
}

void ForegroundBlobTransport::get(const std::string& url, ByteRange range, ByteBuffer& into,
                                  std::stop_token stop) {
  api_->getRange(url, range, into, std::move(stop));
}

}  // namespace tw
