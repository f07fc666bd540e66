#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "APIClient.h"
#include "Bytes.h"
#include "ChunkCrypto.h"

namespace tw {

// Moves encrypted bytes to and from pre-signed URLs: one part up, one byte range of a stored
// blob down. Both throw APIError, so the queue decides retries the same way for every
// implementation.
//
// Thread safety: implementations may be called from several job threads at once.
class BlobTransport {
 public:
  virtual ~BlobTransport() = default;
  virtual void put(const std::string& url, const Bytes& data, std::stop_token stop) = 0;
  virtual Bytes get(const std::string& url, ByteRange range, std::stop_token stop) = 0;
};

// The in-process transport: the API client's pre-signed calls (`putPart`, whose receipt is not
// used, and `getRange`).
class ForegroundBlobTransport final : public BlobTransport {
 public:
  explicit ForegroundBlobTransport(std::shared_ptr<APIClient> api) : api_(std::move(api)) {}
  void put(const std::string& url, const Bytes& data, std::stop_token stop) override {
    api_->putPart(url, data, std::move(stop));
  }
  Bytes get(const std::string& url, ByteRange range, std::stop_token stop) override {
    return api_->getRange(url, range, std::move(stop));
  }

 private:
  const std::shared_ptr<APIClient> api_;  // constant after construction
};

}  // namespace tw
